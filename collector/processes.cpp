// Processes: one branch per process of /proc, sampled from its stat and
// statm files. This is the hot path (two files per process per pass), so the
// lines are read with a hand-written field reader and ids are built in
// place; a steady pass allocates nothing but its result records.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "procsift_internal.h"

namespace {

const CatalogueNode kCpuCounters[] = {
    {"C10042", "Total CPU Usage", "The percentage of cpu time used by this process and all its waited-for children", ""},
    {"C10043", "Process CPU Usage", "The percentage of cpu time used by this process", ""},
    {"C10044", "Process CPU User Mode Usage", "The percentage of time this process has spent  scheduled in user mode", ""},
    {"C10045", "Process CPU Kernel Mode Usage", "The percentage of time this process has spent scheduled in kernel mode", ""},
    {"C10046", "Children CPU Usage", "The percentage of cpu time this process' waited-for children used", ""},
    {"C10047", "Children CPU User Mode Usage", "The percentage of time this process' waited-for children have been scheduled in user mode", ""},
    {"C10048", "Children CPU Kernel Mode Usage", "The percentage of time this process' waited-for children have been scheduled in kernel mode", ""},
};
const CatalogueNode kCpuTimeCounter = {
    "C30042", "Accumulated CPU Time",
    "CPU time this process has used in user and kernel mode, in milliseconds", ""};

const CatalogueNode kMemCounters[] = {
    {"C10075", "Memory Usage", "Percentage memory usage for this process", ""},
    {"C10063", "Virtual Image", "Total program size", "kb"},
    {"C10064", "Resident Size", "The non-swapped physical memory a task has used", "kb"},
    {"C10070", "Swapped Size", "The swapped out portion of a tasks total virtual memory used", "kb"},
    {"C10065", "Shared Memory Size", "The amount of shared memory (memory that could be shared with another task) used by a task", "kb"},
    {"C10066", "Code Size", "The amount of physical memory devoted to executable code, the Text Resident Set (TRS)", "kb"},
    {"C10067", "Data+Stack Size", "The amount of physical memory used for data and stack by the task, also known as the Data Resident Set (DRS)", "kb"},
    {"C10068", "Shared Library Size", "The amount of physical memory used by shared libraries", "kb"},
    {"C10069", "Dirty Pages", "Number of dirty pages", ""},
    {"C10073", "Major Page Fault Count", "The number of major faults the process has made which have required loading a memory page from disk", ""},
    {"C10072", "Minor Page Fault Count", "The number of minor faults the process has made which have not required loading a memory page from disk", ""},
    {"C10074", "Children Major Page Fault Count", "The number of major faults that the process' waited-for children have made", ""},
    {"C10071", "Children Minor Page Fault Count", "The number of minor faults that the process' waited-for children have made", ""},
    {"C10061", "Pages Swapped", "Number of pages swapped - not maintained", ""},
    {"C10062", "Children Pages Swapped", "Cumulative pages swapped for child processes", ""},
};

const CatalogueNode kOtherCounters[] = {
    {"C10056", "Process ID", "The process id of this task", ""},
    {"C10057", "Parent Process ID", "The process ID of the parent", ""},
    {"C10058", "Processor", "The CPU number last executed on", ""},
};
const CatalogueNode kThreadsCounter = {"C30056", "Thread Count", "The number of threads in this process", ""};
const CatalogueNode kStartCounter = {"C30057", "Start Time",
                                     "The time this process started, in milliseconds since the epoch", ""};

// Kernel field numbers of /proc/PID/stat.
enum {
    kPpid = 4, kMinflt = 10, kCminflt = 11, kMajflt = 12, kCmajflt = 13,
    kUtime = 14, kStime = 15, kCutime = 16, kCstime = 17,
    kStartTime = 22, kVsize = 23, kRss = 24, kNswap = 36, kCnswap = 37, kProcessor = 39,
};

// num_threads; before 2.6 the kernel prints a constant 0 there.
enum { kThreads = 20 };

// Per-process file paths, rebuilt in place for each process.
std::string pathBuf;

const char *procFile(std::string_view pid, const char *file) {
    pathBuf.assign(procDirPath());
    pathBuf.push_back('/');
    pathBuf.append(pid);
    pathBuf.push_back('/');
    pathBuf.append(file);
    return pathBuf.c_str();
}

// Keys of processHash, listed on every pass into an array that only grows.
std::vector<char *> keyList(128);

// The ids one process's results are looked up under, in the order the
// lookups happen. Built once per process: each is a fixed prefix, "_" and
// the pid text.
enum Slot {
    sNode,
    sMinflt, sCminflt, sMajflt, sCmajflt,
    sUtime, sStime, sCutime, sCstime, sProcess, sChildren, sTotal,
    sVsize, sRss, sNswap, sCnswap,
    sMemShare, sSize, sResident, sSwapped, sShared, sText, sData, sLibrary, sDirty,
    sPid, sPpid, sProcessor,
    sCpuTime, sThreads, sStart,
    kSlots
};

const char *const kSlotPrefix[kSlots] = {
    "10040",
    "C10072", "C10071", "C10073", "C10074",
    "C10044", "C10045", "C10047", "C10048", "C10043", "C10046", "C10042",
    "C10049", "C10060", "C10061", "C10062",
    "C10075", "C10063", "C10064", "C10070", "C10065", "C10066", "C10067", "C10068", "C10069",
    "C10056", "C10057", "C10058",
    "C30042", "C30056", "C30057",
};

// Keys are pid texts (at most ten digits); longer ones are cut, as no
// process can have them.
const size_t kKeyRoom = 24;
const size_t kIdRoom = 8 + kKeyRoom;

struct ProcessIds {
    char text[kSlots][kIdRoom];
    uint8_t length[kSlots];
    int32_t hash[kSlots]; // the table's hash of each id
    bool wanted[kSlots];  // as the filter table answered for this pass
};

// getHash runs h = h * i + c over the bytes, so the hash of prefix_key is
// the prefix's state times the product of the key's positions plus the
// hash the key alone gives from those positions: the key is hashed once
// per process, not once per id.
struct PrefixState {
    uint32_t state[kSlots];
    char text[kSlots][8]; // prefix and '_', NUL-padded
    size_t length[kSlots];
    PrefixState() {
        for (int s = 0; s < kSlots; ++s) {
            std::string p = std::string(kSlotPrefix[s]) + "_";
            state[s] = uint32_t(getHash(p.c_str()));
            memset(text[s], 0, sizeof text[s]);
            memcpy(text[s], p.data(), p.size());
            length[s] = p.size();
        }
    }
};

void buildIds(ProcessIds &ids, const char *key) {
    static const PrefixState prefixes;
    // The key NUL-padded to a fixed room, so that every copy below has a
    // constant size (a few register moves, no library call).
    char padded[kKeyRoom] = {};
    size_t k = strnlen(key, kKeyRoom - 1);
    memcpy(padded, key, k);
    // Hash parts of the key from position 6 (after "10040_") and 7 (after
    // "C10042_"): the factor the prefix state is multiplied by, and the
    // key's own sum.
    uint32_t factor[2] = {1, 1}, part[2] = {0, 0};
    for (int v = 0; v < 2; ++v) {
        uint32_t start = uint32_t(6 + v);
        for (size_t j = 0; j < k; ++j) {
            uint32_t i = start + uint32_t(j);
            factor[v] *= i;
            part[v] = part[v] * i + uint32_t(int32_t(static_cast<signed char>(padded[j])));
        }
    }
    for (int s = 0; s < kSlots; ++s) {
        size_t p = prefixes.length[s];
        memcpy(ids.text[s], prefixes.text[s], sizeof prefixes.text[s]);
        memcpy(ids.text[s] + p, padded, sizeof padded); // with its NUL
        ids.length[s] = uint8_t(p + k);
        int v = p == 7 ? 1 : 0;
        ids.hash[s] = int32_t(prefixes.state[s] * factor[v] + part[v]);
    }
}

void lookupIds(ProcessIds &ids) {
    lookupWanted(ids.text[0], kIdRoom, ids.hash, kSlots, ids.wanted);
}

// What every process of one results pass shares, read once per pass.
struct PassValues {
    int64_t elapsed;  // "10014": the machine's ticks of this interval
    int64_t memTotal; // "C10030": physical memory in kB, 0 when unknown
    int64_t bootTime; // "C10012": seconds since the epoch, 0 when unknown
};

PassValues passValues() {
    return PassValues{tableGet(currentValues, "10014"), tableGet(currentValues, "C10030"),
                      tableGet(currentValues, "C10012")};
}

// Clock ticks (the unit of the stat file's times) to milliseconds; false
// when the result does not fit.
bool ticksToMs(uint64_t ticks, uint64_t &ms) {
    static const uint64_t hz = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? uint64_t(t) : 100;
    }();
    uint64_t whole;
    if (__builtin_mul_overflow(ticks / hz, uint64_t(1000), &whole))
        return false;
    return !__builtin_add_overflow(whole, ticks % hz * 1000 / hz, &ms);
}

bool wantedSlot(const ProcessIds &ids, Slot s) {
    return ids.wanted[s];
}

bool anyWanted(const ProcessIds &ids, Slot from, Slot to) {
    for (int s = from; s <= to; ++s)
        if (ids.wanted[s])
            return true;
    return false;
}

void addCounterIfWanted(const ProcessIds &ids, Slot s, bool present, uint64_t value) {
    if (present && wantedSlot(ids, s))
        addCounter64(value, ids.text[s], ids.length[s]);
}

// What the collector keeps of each sampled process between passes, by pid:
// the start time that tells a reused pid apart and the previous time
// readings (utime, stime, cutime, cstime). An open table of pids: one probe
// per process rather than eight lookups of ids in a table of the fixed hash.
// It holds the processes of the latest tree build; one found ended by a
// results pass leaves it, as it leaves processHash.
struct ProcessRecord {
    int32_t pid; // -1: free slot
    bool found;  // by the tree build under way
    bool hasStartTime;
    uint64_t startTime; // field 22: clock ticks after boot at which it started
    uint64_t value[4];
    bool present[4];
};

const ProcessRecord kFreeRecord{-1, false, false, 0, {}, {}};

struct ProcessTable {
    std::vector<ProcessRecord> slots; // a power of two, at most half used
    size_t used = 0;

    static size_t slotOf(int32_t pid, size_t mask) { return (uint32_t(pid) * 2654435761u) & mask; }

    ProcessRecord *find(int32_t pid) {
        if (slots.empty())
            return nullptr;
        size_t mask = slots.size() - 1;
        for (size_t i = slotOf(pid, mask);; i = (i + 1) & mask) {
            if (slots[i].pid == pid)
                return &slots[i];
            if (slots[i].pid == -1)
                return nullptr;
        }
    }

    // The record of pid, a fresh one when it has none.
    ProcessRecord &insert(int32_t pid) {
        if (ProcessRecord *r = find(pid))
            return *r;
        if ((used + 1) * 2 > slots.size())
            grow();
        size_t mask = slots.size() - 1;
        size_t i = slotOf(pid, mask);
        while (slots[i].pid != -1)
            i = (i + 1) & mask;
        slots[i] = kFreeRecord;
        slots[i].pid = pid;
        ++used;
        return slots[i];
    }

    // Removes pid's record; the records after it in its run move back so
    // that every lookup still finds its record without markers.
    void erase(int32_t pid) {
        ProcessRecord *r = find(pid);
        if (r == nullptr)
            return;
        size_t mask = slots.size() - 1;
        size_t hole = size_t(r - slots.data());
        for (size_t i = (hole + 1) & mask; slots[i].pid != -1; i = (i + 1) & mask) {
            size_t home = slotOf(slots[i].pid, mask);
            // Moves back when its home does not lie in (hole, i].
            if (((i - home) & mask) >= ((i - hole) & mask)) {
                slots[hole] = slots[i];
                hole = i;
            }
        }
        slots[hole] = kFreeRecord;
        --used;
    }

    // Removes every record whose process the tree build did not find.
    void eraseUnfound() {
        static std::vector<int32_t> gone;
        gone.clear();
        for (ProcessRecord &r : slots) {
            if (r.pid != -1 && !r.found)
                gone.push_back(r.pid);
            r.found = false;
        }
        for (int32_t pid : gone)
            erase(pid);
    }

    void grow() {
        std::vector<ProcessRecord> old = std::move(slots);
        slots.assign(old.empty() ? 256 : old.size() * 2, kFreeRecord);
        used = 0;
        for (const ProcessRecord &r : old)
            if (r.pid != -1)
                insert(r.pid) = r;
    }
};
ProcessTable processTable;

// Whether the record still describes the process whose stat line gave st:
// a pid the kernel has handed to a new process comes with another start
// time, and then nothing of the old one may be compared with it.
bool sameProcess(const ProcessRecord &r, const ProcStatFields::Start &start) {
    return !start.known || !r.hasStartTime || r.startTime == start.ticks;
}

// Takes the process that started at start as the record's: a different
// process starts afresh.
void adopt(ProcessRecord &r, const ProcStatFields::Start &start) {
    if (!sameProcess(r, start)) {
        int32_t pid = r.pid;
        r = kFreeRecord;
        r.pid = pid;
    }
    if (start.known) {
        r.hasStartTime = true;
        r.startTime = start.ticks;
    }
}

// The processes a tree build found, in the order found; applied to
// processHash and the records by processesTreeDone. The build may run on a
// thread of its own (DC_CollectionGetTree): what the collector keeps is then
// allocated on the caller's heap, not between the tree's records.
struct FoundProcess {
    int32_t pid;
    ProcStatFields::Start start;
    // A new process under the pid of one the agent has described: left out
    // of this tree, so the agent and the communications library forget the
    // old one's ids and name; the next tree describes it afresh.
    bool reused;
};
std::vector<FoundProcess> found;

int32_t pidOf(const char *key) {
    int32_t pid = -1;
    std::from_chars(key, key + strlen(key), pid);
    return pid;
}

// The share of the interval's machine ticks one time field took. Stores the
// reading either way; gives false when there is no previous reading or no
// ticks elapsed.
bool getProcessCounter(const ProcessIds &ids, Slot s, ProcessRecord &prev, int slot, uint64_t value,
                       int64_t elapsed, double &pct) {
    bool existed = prev.present[slot];
    uint64_t previous = prev.value[slot];
    prev.value[slot] = value;
    prev.present[slot] = true;
    if (!existed || elapsed <= 0)
        return false;
    // Whole percentages, truncated toward zero (a share under one whole is 0,
    // never "-0"). Not through int64_t: a share beyond its range (a field
    // that jumped) made that conversion undefined.
    double share = double(int64_t(value - previous)) / double(elapsed) * 100.0;
    pct = share > -1.0 && share < 1.0 ? 0.0 : std::trunc(share);
    if (wantedSlot(ids, s))
        addDouble(pct, ids.text[s], ids.length[s]);
    return true;
}

// Pages to kB in 64 bits; false when the product does not fit.
bool pagesToKb(uint64_t pages, uint64_t &kb) {
    uint64_t bytes;
    if (__builtin_mul_overflow(pages, uint64_t(pageSize), &bytes))
        return false;
    kb = bytes / 1024;
    return true;
}

void addProcessCpuChild(const std::string &pid, const std::string &node) {
    static std::string group, id;
    joinId(group, "10041", pid);
    addToTreeArray(node.c_str(), group.c_str(), "CPU", "CPU counters for this process and its children", "");
    for (const CatalogueNode &n : kCpuCounters)
        addToTreeArray(group.c_str(), joinId(id, n.id, pid), n.name, n.description, n.unit);
}

void addProcessMemChild(const std::string &pid, const std::string &node) {
    static std::string group, id;
    joinId(group, "10059", pid);
    addToTreeArray(node.c_str(), group.c_str(), "Memory", "Memory counters for this process and its children", "");
    for (const CatalogueNode &n : kMemCounters)
        addToTreeArray(group.c_str(), joinId(id, n.id, pid), n.name, n.description, n.unit);
}

void addProcessOtherChild(const std::string &pid, const std::string &node) {
    static std::string group, id;
    joinId(group, "10055", pid);
    addToTreeArray(node.c_str(), group.c_str(), "Other", "Miscellaneous counters for this process and its children", "");
    for (const CatalogueNode &n : kOtherCounters)
        addToTreeArray(group.c_str(), joinId(id, n.id, pid), n.name, n.description, n.unit);
}

// A counter node of the stat line's later fields, when this kernel gives them.
void addProcessNode(bool present, const char *group, const std::string &pid, const CatalogueNode &n) {
    static std::string parent, id;
    if (present)
        addToTreeArray(joinId(parent, group, pid), joinId(id, n.id, pid), n.name, n.description, n.unit);
}

bool field(const ProcStatFields &st, int f) { return st.present[f] && !st.negative[f]; }

// The thread count, when the kernel gives one: every process has a thread.
bool threadCount(const ProcStatFields &st, uint64_t &n) {
    n = st.value[kThreads];
    return field(st, kThreads) && n > 0;
}

// utime + stime in milliseconds; false when a field is missing or it overflows.
bool cpuTimeMs(const ProcStatFields &st, uint64_t &ms) {
    uint64_t ticks;
    return field(st, kUtime) && field(st, kStime) &&
           !__builtin_add_overflow(st.value[kUtime], st.value[kStime], &ticks) && ticksToMs(ticks, ms);
}

// Boot time (seconds since the epoch, 0 when unknown) plus field 22 (ticks
// after boot), in milliseconds since the epoch.
bool startTimeMs(const ProcStatFields &st, int64_t bootTime, uint64_t &ms) {
    uint64_t sinceBoot, bootMs;
    return field(st, kStartTime) && bootTime > 0 && ticksToMs(st.value[kStartTime], sinceBoot) &&
           !__builtin_mul_overflow(uint64_t(bootTime), uint64_t(1000), &bootMs) &&
           !__builtin_add_overflow(bootMs, sinceBoot, &ms);
}

} // namespace

// Fields of the stat line the collector reads; the others are skipped
// without being converted.
constexpr uint64_t kNeededFields = (1ull << kThreads) |
                                   (1ull << kPpid) | (1ull << kMinflt) | (1ull << kCminflt) | (1ull << kMajflt) |
                                   (1ull << kCmajflt) | (1ull << kUtime) | (1ull << kStime) | (1ull << kCutime) |
                                   (1ull << kCstime) | (1ull << kVsize) | (1ull << kRss) | (1ull << kNswap) |
                                   (1ull << kCnswap) | (1ull << kProcessor) | (1ull << kStartTime);

// The value of the digits [from, to) with overflow checked: false when it
// exceeds 64 bits (leading zeros are allowed).
static bool exactU64(const char *from, const char *to, uint64_t &value) {
    uint64_t v = 0;
    for (const char *d = from; d < to; ++d)
        if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(*d - '0'), &v))
            return false;
    value = v;
    return true;
}

bool parseProcStat(std::string_view text, ProcStatFields &out) {
    for (int i = 0; i < ProcStatFields::kMax; ++i)
        out.present[i] = false;
    // The command name is everything between the first '(' and the last ')':
    // a process may name itself "a) R 1 (b", and only the last ')' is sure
    // to be the kernel's.
    size_t open = text.find('(');
    // memrchr: the last ')' lies near the start of a 300-byte line.
    const void *last = memrchr(text.data(), ')', text.size());
    if (open == std::string_view::npos || last == nullptr)
        return false;
    size_t close = size_t(static_cast<const char *>(last) - text.data());
    if (close < open)
        return false;
    std::string_view head = text.substr(0, open);
    uint64_t pid;
    if (!readU64(head, pid) || pid > INT32_MAX)
        return false;
    out.pid = int32_t(pid);
    out.name = text.substr(open + 1, close - open - 1);
    const char *p = text.data() + close + 1;
    const char *end = text.data() + text.size();
    // Field 3 (the state) and on: blank-separated tokens, numbered as the
    // kernel documents them.
    for (int field = 3; field < ProcStatFields::kMax; ++field) {
        while (p < end && isBlank(*p))
            ++p;
        const char *token = p;
        if (!(kNeededFields >> field & 1)) {
            while (p < end && !isBlank(*p) && *p != '\n')
                ++p;
            if (p == token)
                break; // the line ends early: the remaining fields are absent
            continue;
        }
        // The digits are summed as they are passed. A token that is not
        // wholly a number (or overflows) leaves its field absent; the fields
        // after it keep their positions.
        bool negative = p < end && *p == '-';
        if (negative)
            ++p;
        const char *digits = p;
        uint64_t v = 0;
        while (p < end && isDigit(*p)) {
            v = v * 10 + unsigned(*p - '0');
            ++p;
        }
        bool number = p > digits;
        bool fits = p - digits <= 19 || exactU64(digits, p, v); // 19 digits always fit
        while (p < end && !isBlank(*p) && *p != '\n') {
            number = false;
            ++p;
        }
        if (p == token)
            break;
        // A negative value must fit a signed 64-bit number: at most 2^63.
        if (!number || !fits || (negative && v > uint64_t(1) << 63))
            continue;
        out.value[field] = negative ? uint64_t(0) - v : v;
        out.present[field] = true;
        out.negative[field] = negative;
    }
    return true;
}

int parseProcStatm(std::string_view text, uint64_t out[7]) {
    int count = 0;
    while (count < 7 && readU64(text, out[count]))
        ++count;
    return count;
}

void getProcessesTree(const char *parent) {
    DIR *dir = opendir(procDirPath().c_str());
    if (dir == nullptr)
        crash("/proc");
    addToTreeArray(parent, "10050", "Processes", "Counters representing specific process statistics", "");
    // The processes of this build replace those of the last: one that has
    // ended is forgotten with its previous readings, and one found again
    // keeps them unless its pid now belongs to a new process.
    found.clear();
    std::string pid, node, name;
    while (struct dirent *entry = readdir(dir)) {
        if (!isDigit(entry->d_name[0]))
            continue;
        if (!readProcInfo(procFile(entry->d_name, "stat")))
            continue;
        ProcStatFields st;
        if (!parseProcStat(loadedText(), st))
            continue;
        pid = std::to_string(st.pid);
        // The records are the caller's, who waits for this build.
        const ProcessRecord *known = processTable.find(st.pid);
        bool reused = known != nullptr && !sameProcess(*known, st.start());
        found.push_back(FoundProcess{st.pid, st.start(), reused});
        if (reused)
            continue;
        joinId(node, "10040", pid);
        nameText(name, st.name);
        name.append(" [");
        name.append(pid);
        name.append("]");
        addToTreeArray("10050", node.c_str(), name.c_str(), "", "");
        uint64_t v = 0;
        addProcessCpuChild(pid, node);
        addProcessNode(cpuTimeMs(st, v), "10041", pid, kCpuTimeCounter);
        if (readProcInfo(procFile(pid, "statm")))
            addProcessMemChild(pid, node);
        addProcessOtherChild(pid, node);
        addProcessNode(threadCount(st, v), "10055", pid, kThreadsCounter);
        addProcessNode(field(st, kStartTime), "10055", pid, kStartCounter);
    }
    closedir(dir);
}

void processesTreeDone() {
    tableClear(processHash);
    char key[kKeyRoom];
    for (const FoundProcess &f : found) {
        ProcessRecord &record = processTable.insert(f.pid);
        adopt(record, f.start); // a reused pid's record now holds the new process
        record.found = true;
        if (f.reused)
            continue; // not sampled until a tree has described it
        snprintf(key, sizeof key, "%d", f.pid);
        tablePut(processHash, key, 1);
    }
    processTable.eraseUnfound();
    std::vector<FoundProcess>().swap(found);
}

namespace {

void processResults(const ProcessIds &ids, const PassValues &pass, ProcessRecord &prev,
                    const ProcStatFields &st) {
    auto counter = [&](int field) { return st.present[field] && !st.negative[field]; };
    addCounterIfWanted(ids, sMinflt, counter(kMinflt), st.value[kMinflt]);
    addCounterIfWanted(ids, sCminflt, counter(kCminflt), st.value[kCminflt]);
    addCounterIfWanted(ids, sMajflt, counter(kMajflt), st.value[kMajflt]);
    addCounterIfWanted(ids, sCmajflt, counter(kCmajflt), st.value[kCmajflt]);

    int64_t elapsed = pass.elapsed;
    adopt(prev, st.start());
    double u = 0, s = 0, cu = 0, cs = 0;
    bool hu = st.present[kUtime] && getProcessCounter(ids, sUtime, prev, 0, st.value[kUtime], elapsed, u);
    bool hs = st.present[kStime] && getProcessCounter(ids, sStime, prev, 1, st.value[kStime], elapsed, s);
    bool hcu = st.present[kCutime] && getProcessCounter(ids, sCutime, prev, 2, st.value[kCutime], elapsed, cu);
    bool hcs = st.present[kCstime] && getProcessCounter(ids, sCstime, prev, 3, st.value[kCstime], elapsed, cs);
    if (hu && hs && wantedSlot(ids, sProcess))
        addDouble(u + s, ids.text[sProcess], ids.length[sProcess]);
    if (hcu && hcs && wantedSlot(ids, sChildren))
        addDouble(cu + cs, ids.text[sChildren], ids.length[sChildren]);
    if (hu && hs && hcu && hcs && wantedSlot(ids, sTotal))
        addDouble(u + s + cu + cs, ids.text[sTotal], ids.length[sTotal]);

    addCounterIfWanted(ids, sVsize, counter(kVsize), st.value[kVsize]);
    addCounterIfWanted(ids, sRss, counter(kRss), st.value[kRss]);
    addCounterIfWanted(ids, sNswap, counter(kNswap), st.value[kNswap]);
    addCounterIfWanted(ids, sCnswap, counter(kCnswap), st.value[kCnswap]);
    uint64_t ms = 0;
    bool hasCpuTime = cpuTimeMs(st, ms);
    addCounterIfWanted(ids, sCpuTime, hasCpuTime, ms);
}

void processMemResults(const ProcessIds &ids, const PassValues &pass, const uint64_t statm[7], int count) {
    enum { kSize, kResident, kShared, kText, kFifth, kSixth, kDirty };
    uint64_t kb[7];
    bool has[7];
    for (int i = 0; i < 7; ++i)
        has[i] = i < count && pagesToKb(statm[i], kb[i]);
    int64_t total = pass.memTotal;
    // No physical memory total stored yet (memory group never wanted): no share.
    if (has[kResident] && total > 0 && wantedSlot(ids, sMemShare))
        addDouble(double(kb[kResident]) / double(total) * 100.0, ids.text[sMemShare], ids.length[sMemShare]);
    addCounterIfWanted(ids, sSize, has[kSize], kb[kSize]);
    addCounterIfWanted(ids, sResident, has[kResident], kb[kResident]);
    bool swapped = has[kSize] && has[kResident] && statm[kResident] <= statm[kSize];
    uint64_t swappedKb = 0;
    swapped = swapped && pagesToKb(statm[kSize] - statm[kResident], swappedKb);
    addCounterIfWanted(ids, sSwapped, swapped, swappedKb);
    addCounterIfWanted(ids, sShared, has[kShared], kb[kShared]);
    addCounterIfWanted(ids, sText, has[kText], kb[kText]);
    uint64_t dataPages, dataKb = 0;
    bool data = has[kFifth] && has[kSixth] && !__builtin_add_overflow(statm[kFifth], statm[kSixth], &dataPages) &&
                pagesToKb(dataPages, dataKb);
    addCounterIfWanted(ids, sData, data, dataKb);
    addCounterIfWanted(ids, sLibrary, has[kSixth], kb[kSixth]);
    addCounterIfWanted(ids, sDirty, count > kDirty, statm[kDirty]);
}

void processOtherResults(const ProcessIds &ids, const PassValues &pass, const ProcStatFields &st) {
    addCounterIfWanted(ids, sPid, st.pid >= 0, uint64_t(st.pid));
    addCounterIfWanted(ids, sPpid, st.present[kPpid] && !st.negative[kPpid], st.value[kPpid]);
    addCounterIfWanted(ids, sProcessor, st.present[kProcessor] && !st.negative[kProcessor], st.value[kProcessor]);
    uint64_t threads = 0, start = 0;
    bool hasThreads = threadCount(st, threads);
    bool hasStart = startTimeMs(st, pass.bootTime, start);
    addCounterIfWanted(ids, sThreads, hasThreads, threads);
    addCounterIfWanted(ids, sStart, hasStart, start);
}

} // namespace

void addProcessResults(const char *key, const ProcStatFields &st) {
    ProcessIds ids;
    buildIds(ids, key);
    lookupIds(ids);
    processResults(ids, passValues(), processTable.insert(pidOf(key)), st);
}

void addProcessMemResults(const char *key, const uint64_t statm[7], int count) {
    ProcessIds ids;
    buildIds(ids, key);
    lookupIds(ids);
    processMemResults(ids, passValues(), statm, count);
}

void addProcessOtherResults(const char *key, const ProcStatFields &st) {
    ProcessIds ids;
    buildIds(ids, key);
    lookupIds(ids);
    processOtherResults(ids, passValues(), st);
}

namespace {

void sampleProcess(const ProcessIds &ids, const char *key, const PassValues &pass, ProcStatFields &st,
                   uint64_t statm[7]) {
    if (!wantedSlot(ids, sNode))
        return;
    int32_t pid = pidOf(key);
    if (!readProcInfo(procFile(key, "stat"))) {
        // Ended: the reader has named it once; it is not sampled again. Its
        // record stays until the next tree build, so that a new process
        // under its pid is told apart there (and described afresh).
        tableRemove(processHash, key);
        return;
    }
    if (!parseProcStat(loadedText(), st))
        return;
    ProcessRecord &record = processTable.insert(pid);
    if (!sameProcess(record, st.start())) {
        // A new process under the pid: none of its values may go out under
        // the old one's node and name. It is not sampled again until a tree
        // build has left the old node out and then described the new one
        // (the record keeps the old start time, which tells that build).
        tableRemove(processHash, key);
        return;
    }
    processResults(ids, pass, record, st);
    // No file is read for counters nobody wants.
    if (anyWanted(ids, sMemShare, sDirty) && readProcInfo(procFile(key, "statm"))) {
        int count = parseProcStatm(loadedText(), statm);
        processMemResults(ids, pass, statm, count);
    }
    processOtherResults(ids, pass, st);
}

} // namespace

void getProcessesResults() {
    int32_t capacity = int32_t(keyList.size());
    int32_t n;
    while ((n = tableKeysAsList(processHash, keyList.data(), capacity)) >= capacity) {
        capacity *= 2;
        keyList.resize(size_t(capacity));
    }
    // Written by the CPU and memory collectors earlier in this request; no
    // process changes them.
    PassValues pass = passValues();
    ProcStatFields st;
    uint64_t statm[7];
    // The ids of this process and of the next. The next one's lookups are
    // asked for from memory before this one's files are read, so the
    // kernel's work covers the waits on the filter table's memory.
    ProcessIds idsOf[2];
    char keyOf[2][kKeyRoom];
    auto prepare = [&](int32_t i, int slot) {
        // A copy: forgetting a process frees the table's own key text.
        size_t k = strnlen(keyList[size_t(i)], kKeyRoom - 1);
        memcpy(keyOf[slot], keyList[size_t(i)], k);
        keyOf[slot][k] = '\0';
        buildIds(idsOf[slot], keyOf[slot]);
    };
    if (n > 0) {
        prepare(0, 0);
        lookupIds(idsOf[0]);
    }
    for (int32_t i = 0; i < n; ++i) {
        int now = i & 1;
        ProcessIds &ids = idsOf[now];
        const char *key = keyOf[now];
        if (i + 1 < n) {
            prepare(i + 1, now ^ 1);
            warmLookups(idsOf[now ^ 1].hash, kSlots);
        }
        sampleProcess(ids, key, pass, st, statm);
        if (i + 1 < n)
            lookupIds(idsOf[now ^ 1]);
    }
}

void processesShutdown() {
    keyList.assign(128, nullptr);
    processTable = ProcessTable();
}

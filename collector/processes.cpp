// Processes: one branch per process of /proc, sampled from its stat and
// statm files. This is the hot path (two files per process per pass), so the
// lines are read with a hand-written field reader and ids are built in
// place; a steady pass allocates nothing but its result records.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "procsift_internal.h"

namespace {

struct Node {
    const char *prefix;
    const char *name;
    const char *description;
    const char *unit;
};

const Node kCpuCounters[] = {
    {"C10042", "Total CPU Usage", "The percentage of cpu time used by this process and all its waited-for children", ""},
    {"C10043", "Process CPU Usage", "The percentage of cpu time used by this process", ""},
    {"C10044", "Process CPU User Mode Usage", "The percentage of time this process has spent  scheduled in user mode", ""},
    {"C10045", "Process CPU Kernel Mode Usage", "The percentage of time this process has spent scheduled in kernel mode", ""},
    {"C10046", "Children CPU Usage", "The percentage of cpu time this process' waited-for children used", ""},
    {"C10047", "Children CPU User Mode Usage", "The percentage of time this process' waited-for children have been scheduled in user mode", ""},
    {"C10048", "Children CPU Kernel Mode Usage", "The percentage of time this process' waited-for children have been scheduled in kernel mode", ""},
};

const Node kMemCounters[] = {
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

const Node kOtherCounters[] = {
    {"C10056", "Process ID", "The process id of this task", ""},
    {"C10057", "Parent Process ID", "The process ID of the parent", ""},
    {"C10058", "Processor", "The CPU number last executed on", ""},
};

// Kernel field numbers of /proc/PID/stat.
enum {
    kPpid = 4, kMinflt = 10, kCminflt = 11, kMajflt = 12, kCmajflt = 13,
    kUtime = 14, kStime = 15, kCutime = 16, kCstime = 17,
    kVsize = 23, kRss = 24, kNswap = 36, kCnswap = 37, kProcessor = 39,
};

// Builds "<prefix>_<key>" in a fixed buffer; keys are pid texts and
// prefixes at most six characters, so 64 bytes always hold them.
struct Id {
    char text[64];
    char key[40];
    size_t keyLength;
    explicit Id(const char *k) {
        keyLength = strnlen(k, sizeof key - 1);
        memcpy(key, k, keyLength);
    }
    const char *with(const char *prefix) {
        size_t p = strlen(prefix);
        memcpy(text, prefix, p);
        text[p] = '_';
        memcpy(text + p + 1, key, keyLength);
        text[p + 1 + keyLength] = '\0';
        return text;
    }
};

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

void addCounterIfWanted(Id &id, const char *prefix, bool present, uint64_t value) {
    if (present && wanted(id.with(prefix)))
        addCounter64(value, id.text);
}

// Previous time readings of each sampled process (utime, stime, cutime,
// cstime), by pid. They live here rather than as four entries per process in
// previousValues: in a table of that hash a lookup costs far more than the
// parsing, and this takes one lookup per process instead of eight.
struct ProcPrevious {
    uint64_t value[4];
    bool present[4];
};
std::unordered_map<int32_t, ProcPrevious> procPrevious;

// The share of the interval's machine ticks one time field took. Stores the
// reading either way; gives false when there is no previous reading or no
// ticks elapsed.
bool getProcessCounter(Id &id, const char *prefix, ProcPrevious &prev, int slot, uint64_t value,
                       int64_t elapsed, double &pct) {
    bool existed = prev.present[slot];
    uint64_t previous = prev.value[slot];
    prev.value[slot] = value;
    prev.present[slot] = true;
    if (!existed || elapsed <= 0)
        return false;
    // Whole percentages, truncated toward zero.
    pct = double(int64_t(double(int64_t(value - previous)) / double(elapsed) * 100.0));
    if (wanted(id.with(prefix)))
        addDouble(pct, id.text);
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
    for (const Node &n : kCpuCounters)
        addToTreeArray(group.c_str(), joinId(id, n.prefix, pid), n.name, n.description, n.unit);
}

void addProcessMemChild(const std::string &pid, const std::string &node) {
    static std::string group, id;
    joinId(group, "10059", pid);
    addToTreeArray(node.c_str(), group.c_str(), "Memory", "Memory counters for this process and its children", "");
    for (const Node &n : kMemCounters)
        addToTreeArray(group.c_str(), joinId(id, n.prefix, pid), n.name, n.description, n.unit);
}

void addProcessOtherChild(const std::string &pid, const std::string &node) {
    static std::string group, id;
    joinId(group, "10055", pid);
    addToTreeArray(node.c_str(), group.c_str(), "Other", "Miscellaneous counters for this process and its children", "");
    for (const Node &n : kOtherCounters)
        addToTreeArray(group.c_str(), joinId(id, n.prefix, pid), n.name, n.description, n.unit);
}

} // namespace

// Fields of the stat line the collector reports; the others are skipped
// without being converted.
constexpr uint64_t kNeededFields = (1ull << kPpid) | (1ull << kMinflt) | (1ull << kCminflt) | (1ull << kMajflt) |
                                   (1ull << kCmajflt) | (1ull << kUtime) | (1ull << kStime) | (1ull << kCutime) |
                                   (1ull << kCstime) | (1ull << kVsize) | (1ull << kRss) | (1ull << kNswap) |
                                   (1ull << kCnswap) | (1ull << kProcessor);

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
        while (p < end && !isBlank(*p) && *p != '\n')
            ++p;
        if (p == token)
            break; // the line ends early: the remaining fields are absent
        if (!(kNeededFields >> field & 1))
            continue;
        // A token that is not wholly a number (or overflows) leaves its
        // field absent; the fields after it keep their positions.
        bool negative = *token == '-';
        std::from_chars_result r;
        if (negative) {
            int64_t v = 0;
            r = std::from_chars(token, p, v);
            out.value[field] = uint64_t(v);
        } else {
            r = std::from_chars(token, p, out.value[field]);
        }
        if (r.ec != std::errc() || r.ptr != p || (!negative && !isDigit(*token)))
            continue;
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
        tablePut(processHash, pid.c_str(), 1);
        joinId(node, "10040", pid);
        name.assign(st.name);
        name.append(" [");
        name.append(pid);
        name.append("]");
        addToTreeArray("10050", node.c_str(), name.c_str(), "", "");
        addProcessCpuChild(pid, node);
        if (readProcInfo(procFile(pid, "statm")))
            addProcessMemChild(pid, node);
        addProcessOtherChild(pid, node);
    }
    closedir(dir);
}

void addProcessResults(const char *key, const ProcStatFields &st) {
    Id id(key);
    auto counter = [&](int field) { return st.present[field] && !st.negative[field]; };
    addCounterIfWanted(id, "C10072", counter(kMinflt), st.value[kMinflt]);
    addCounterIfWanted(id, "C10071", counter(kCminflt), st.value[kCminflt]);
    addCounterIfWanted(id, "C10073", counter(kMajflt), st.value[kMajflt]);
    addCounterIfWanted(id, "C10074", counter(kCmajflt), st.value[kCmajflt]);

    int64_t elapsed = tableGet(currentValues, "10014");
    int32_t pid = -1;
    std::from_chars(key, key + strlen(key), pid);
    ProcPrevious &prev = procPrevious.try_emplace(pid, ProcPrevious{}).first->second;
    double u = 0, s = 0, cu = 0, cs = 0;
    bool hu = st.present[kUtime] && getProcessCounter(id, "C10044", prev, 0, st.value[kUtime], elapsed, u);
    bool hs = st.present[kStime] && getProcessCounter(id, "C10045", prev, 1, st.value[kStime], elapsed, s);
    bool hcu = st.present[kCutime] && getProcessCounter(id, "C10047", prev, 2, st.value[kCutime], elapsed, cu);
    bool hcs = st.present[kCstime] && getProcessCounter(id, "C10048", prev, 3, st.value[kCstime], elapsed, cs);
    if (hu && hs && wanted(id.with("C10043")))
        addDouble(u + s, id.text);
    if (hcu && hcs && wanted(id.with("C10046")))
        addDouble(cu + cs, id.text);
    if (hu && hs && hcu && hcs && wanted(id.with("C10042")))
        addDouble(u + s + cu + cs, id.text);

    addCounterIfWanted(id, "C10049", counter(kVsize), st.value[kVsize]);
    addCounterIfWanted(id, "C10060", counter(kRss), st.value[kRss]);
    addCounterIfWanted(id, "C10061", counter(kNswap), st.value[kNswap]);
    addCounterIfWanted(id, "C10062", counter(kCnswap), st.value[kCnswap]);
}

void addProcessMemResults(const char *key, const uint64_t statm[7], int count) {
    Id id(key);
    enum { kSize, kResident, kShared, kText, kFifth, kSixth, kDirty };
    uint64_t kb[7];
    bool has[7];
    for (int i = 0; i < 7; ++i)
        has[i] = i < count && pagesToKb(statm[i], kb[i]);
    int64_t total = tableGet(currentValues, "C10030");
    // No physical memory total stored yet (memory group never wanted): no share.
    if (has[kResident] && total > 0 && wanted(id.with("C10075")))
        addDouble(double(kb[kResident]) / double(total) * 100.0, id.text);
    addCounterIfWanted(id, "C10063", has[kSize], kb[kSize]);
    addCounterIfWanted(id, "C10064", has[kResident], kb[kResident]);
    bool swapped = has[kSize] && has[kResident] && statm[kResident] <= statm[kSize];
    uint64_t swappedKb = 0;
    swapped = swapped && pagesToKb(statm[kSize] - statm[kResident], swappedKb);
    addCounterIfWanted(id, "C10070", swapped, swappedKb);
    addCounterIfWanted(id, "C10065", has[kShared], kb[kShared]);
    addCounterIfWanted(id, "C10066", has[kText], kb[kText]);
    uint64_t dataPages, dataKb = 0;
    bool data = has[kFifth] && has[kSixth] && !__builtin_add_overflow(statm[kFifth], statm[kSixth], &dataPages) &&
                pagesToKb(dataPages, dataKb);
    addCounterIfWanted(id, "C10067", data, dataKb);
    addCounterIfWanted(id, "C10068", has[kSixth], kb[kSixth]);
    addCounterIfWanted(id, "C10069", count > kDirty, statm[kDirty]);
}

void addProcessOtherResults(const char *key, const ProcStatFields &st) {
    Id id(key);
    addCounterIfWanted(id, "C10056", st.pid >= 0, uint64_t(st.pid));
    addCounterIfWanted(id, "C10057", st.present[kPpid] && !st.negative[kPpid], st.value[kPpid]);
    addCounterIfWanted(id, "C10058", st.present[kProcessor] && !st.negative[kProcessor], st.value[kProcessor]);
}

void getProcessesResults() {
    int32_t capacity = int32_t(keyList.size());
    int32_t n;
    while ((n = tableKeysAsList(processHash, keyList.data(), capacity)) >= capacity) {
        capacity *= 2;
        keyList.resize(size_t(capacity));
    }
    ProcStatFields st;
    uint64_t statm[7];
    for (int32_t i = 0; i < n; ++i) {
        const char *key = keyList[size_t(i)];
        Id nodeId(key);
        if (!wanted(nodeId.with("10040")))
            continue;
        if (!readProcInfo(procFile(key, "stat")))
            continue;
        if (!parseProcStat(loadedText(), st))
            continue;
        addProcessResults(key, st);
        if (readProcInfo(procFile(key, "statm"))) {
            int count = parseProcStatm(loadedText(), statm);
            addProcessMemResults(key, statm, count);
        }
        addProcessOtherResults(key, st);
    }
}

void processesShutdown() {
    keyList.assign(128, nullptr);
    procPrevious.clear();
}

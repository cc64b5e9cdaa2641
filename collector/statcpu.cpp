// /proc/stat: CPU use of the machine and of each processor, kernel counts.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "procsift_internal.h"

namespace {

// The CPU states in the order the kernel prints them. The catalogue rows
// below refer to them by this index. The tick sum of an interval covers the
// first seven; steal (2.6.11), guest (2.6.24) and guest_nice (2.6.33) follow.
enum { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kStates };
enum { kSteal = kStates, kGuest, kGuestNice, kValues };

struct CpuCounter {
    const char *total;     // id under CPU_Total
    const char *perCpu;    // prefix of the per-processor id
    const char *name;
    const char *description;
    int state;             // index of the state, or -1 for busy
    bool sevenOnly;        // tree node only when seven values are given
};

// Tree order; results are added in the order of kResultOrder.
const CpuCounter kCpuCounters[] = {
    {"C11020", "C11021", "CPU Usage", "Total CPU usage", -1, false},
    {"C10016", "C10001", "User CPU", "% of User CPU time", kUser, false},
    {"C10018", "C10003", "System CPU", "% of System CPU time", kSystem, false},
    {"C10017", "C10002", "Nice CPU", "% of Low Priority User CPU time", kNice, false},
    {"C10019", "C10004", "Idle CPU", "% of Idle CPU time", kIdle, false},
    {"C12320", "C12305", "IO Wait", "% of CPU time waiting for IO", kIowait, true},
    {"C12321", "C12306", "Hard Interrupt CPU", "% of CPU time dealing with hard interrupts", kIrq, true},
    {"C12322", "C12307", "Soft Interrupts CPU", "% of CPU time dealing with soft interrupts", kSoftirq, true},
};
// Busy, user, nice, system, idle, iowait, irq, softirq.
const int kResultOrder[] = {0, 1, 3, 2, 4, 5, 6, 7};

// Paging and swapping as kernels since 2.6 give them: /proc/stat lost its
// "page" and "swap" lines then, and /proc/vmstat has the same four counts.
enum { kPgpgin, kPgpgout, kPswpin, kPswpout, kVmCounts, kNoVm = -1 };
const char *const kVmKeys[kVmCounts] = {"pgpgin", "pgpgout", "pswpin", "pswpout"};

struct SysCounter {
    const char *id;
    const char *name;
    const char *description;
    const char *line; // keyword of the line that must exist; null = always
    bool notSeven;    // only when the CPU lines do not give seven values
    int vm;           // the /proc/vmstat count standing in for the line, or kNoVm
};

const SysCounter kSysCounters[] = {
    {"C10008", "Pages In", "Number of pages the system paged in", "page ", true, kPgpgin},
    {"C10009", "Pages Out", "Number of pages the system paged out", "page ", true, kPgpgout},
    {"C10007", "Swap Pages In", "Number of swap pages that have been taken out", "swap ", true, kPswpout},
    {"C10006", "Swap Pages Out", "Number of swap pages that have been brought in", "swap ", true, kPswpin},
    {"C10010", "Interrupts", "Interrupt count since last sample", "intr ", false, kNoVm},
    {"C10011", "Context Switches", "Context switch count since last sample", "ctxt ", false, kNoVm},
    {"C10012", "Boot Time", "Boot time (seconds) since the epoch", "btime ", false, kNoVm},
    {"C10013", "Process Forks", "Number of forks since boot", "processes ", false, kNoVm},
    {"C11022", "Process Number", "The total number of processes executing on the system", nullptr, false,
     kNoVm},
};

// The four counts of the last read of /proc/vmstat. Read before /proc/stat
// (whose text the rest of a pass parses), like the load averages: in a tree
// pass always, in a results pass when the System group or one of the four
// is wanted, so the previous readings are there the first time one is.
struct VmCounts {
    uint64_t value[kVmCounts] = {};
    bool has[kVmCounts] = {};
} vmCounts;

void readVmCounts(bool tree) {
    vmCounts = VmCounts();
    bool needed = tree || wanted("10005");
    for (const SysCounter &c : kSysCounters)
        needed = needed || (c.vm != kNoVm && wanted(c.id));
    if (needed && readVmStatInfo())
        parseVmStat();
}

// Shares that the percentages above leave out (steal) or already hold
// (guest time is counted in user and nice), of all ticks of the interval,
// steal included; a node only when the line gives the state.
struct VirtualCounter {
    const char *total;
    const char *perCpu;
    const char *name;
    const char *description;
    int values; // values the CPU line must give
};

const VirtualCounter kVirtualCounters[] = {
    {"C30016", "C30001", "Steal CPU", "% of CPU time the hypervisor gave to other virtual machines",
     kSteal + 1},
    {"C30017", "C30002", "Guest CPU",
     "% of CPU time running guest virtual machines, already counted in User and Nice CPU", kGuest + 1},
};

// Task counts of the moment, each from its own /proc/stat line.
const CatalogueNode kTaskCounters[] = {
    {"C30013", "Running Tasks", "Number of tasks running or ready to run"},
    {"C30014", "Blocked Tasks", "Number of tasks blocked waiting for IO"},
};

struct CpuLine {
    uint64_t value[kValues] = {};
    int count = 0;  // of the seven states: 4 on old kernels, 7 on later ones
    int values = 0; // all values read, up to ten
};

// The lines of one loaded text that the collector reads. The views point into
// the reader's buffer, which the next load overwrites or moves, so an index
// lives only within the call that built it from the text now loaded; a line
// the text lacks is absent, whatever earlier texts held.
struct StatText {
    std::string_view aggregate;             // after "cpu"
    std::vector<std::string_view> perCpu;   // after "cpuN", empty when absent
    std::string_view page, swap, intr, ctxt, btime, processes; // after the keyword
    bool hasPage = false, hasSwap = false, hasIntr = false, hasCtxt = false;
    bool hasBtime = false, hasProcesses = false, hasAggregate = false;
    std::string_view task[2]; // procs_running, procs_blocked
    bool hasTask[2] = {};
};

// One pass over the text finds every line of interest, so 480 processors do
// not cost 480 searches of a 40 KB text.
StatText indexStatText(std::string_view text) {
    StatText t;
    struct Keyword {
        std::string_view key;
        std::string_view *line;
        bool *present;
    } keywords[] = {
        {"page ", &t.page, &t.hasPage},       {"swap ", &t.swap, &t.hasSwap},
        {"intr ", &t.intr, &t.hasIntr},       {"ctxt ", &t.ctxt, &t.hasCtxt},
        {"btime ", &t.btime, &t.hasBtime},    {"processes ", &t.processes, &t.hasProcesses},
        {"procs_running ", &t.task[0], &t.hasTask[0]}, {"procs_blocked ", &t.task[1], &t.hasTask[1]},
    };
    std::string_view line;
    while (nextLine(text, line)) {
        if (startsWith(line, "cpu")) {
            std::string_view rest = line.substr(3);
            if (!rest.empty() && isBlank(rest[0])) {
                if (!t.hasAggregate) {
                    t.aggregate = rest;
                    t.hasAggregate = true;
                }
                continue;
            }
            uint64_t n;
            std::string_view digits = rest;
            if (!digits.empty() && isDigit(digits[0]) && readU64(digits, n) && !digits.empty() &&
                isBlank(digits[0]) && n < 65536) {
                if (t.perCpu.size() <= n)
                    t.perCpu.resize(n + 1);
                if (t.perCpu[n].empty())
                    t.perCpu[n] = digits;
            }
            continue;
        }
        for (Keyword &k : keywords) {
            if (!*k.present && startsWith(line, k.key)) {
                *k.line = line.substr(k.key.size());
                *k.present = true;
                break;
            }
        }
    }
    return t;
}

CpuLine scanCpu(std::string_view values) {
    CpuLine cpu;
    while (cpu.values < kValues && readU64(values, cpu.value[cpu.values]))
        ++cpu.values;
    cpu.count = cpu.values < kStates ? cpu.values : kStates;
    return cpu;
}

// Ticks of one CPU state since the last sample. While both readings fit in
// 32 bits the difference is taken in 32 bits, so a counter that wrapped
// there gives its small true step. A state that went down (the kernel's
// iowait can, per processor) counts no ticks for the interval: a negative
// step would give a share below 0 and push the others above 100. Wider
// readings are subtracted at full width, with the same floor.
uint64_t cpuDelta(uint64_t current, uint64_t previous) {
    if (current <= UINT32_MAX && previous <= UINT32_MAX) {
        int32_t step = int32_t(uint32_t(current - previous));
        return step > 0 ? uint64_t(step) : 0;
    }
    return current > previous ? current - previous : 0;
}

// Percentage of the interval for one counter; stores the reading either way.
void addCPUCounter(uint64_t current, uint64_t delta, bool previousExists, uint64_t elapsed,
                   const char *id) {
    uint64_t ignored;
    swapPrevious(id, current, &ignored);
    // No ticks elapsed (two requests within one tick): no percentage to give.
    // Every step is at least 0 and the states' steps make up elapsed, so a
    // share lies in [0, 100]; guest time, also inside user and nice, is held
    // there too.
    if (previousExists && elapsed != 0 && wanted(id))
        addDouble(std::min(double(delta) / double(elapsed) * 100.0, 100.0), id);
}

// Steal and guest shares of one CPU line, each with its own previous
// reading; elapsed is the tick sum of the seven states.
void addVirtualResults(const CpuLine &cpu, bool perCpu, int index, uint64_t elapsed) {
    uint64_t current[2] = {cpu.value[kSteal], cpu.value[kGuest] + cpu.value[kGuestNice]};
    char ids[2][32];
    uint64_t delta[2] = {};
    bool exists[2] = {};
    for (int k = 0; k < 2; ++k) {
        const VirtualCounter &c = kVirtualCounters[k];
        if (perCpu)
            snprintf(ids[k], sizeof ids[k], "%s_%d", c.perCpu, index);
        else
            snprintf(ids[k], sizeof ids[k], "%s", c.total);
        exists[k] = containsKey(previousValues, ids[k]) != 0;
        delta[k] = cpuDelta(current[k], uint64_t(tableGet(previousValues, ids[k])));
    }
    uint64_t all = elapsed + delta[0];
    for (int k = 0; k < 2; ++k)
        if (cpu.values >= kVirtualCounters[k].values)
            addCPUCounter(current[k], delta[k], exists[k], all, ids[k]);
}

// One CPU line's percentages; returns the ticks elapsed since the last sample.
uint64_t addCpuResults(const CpuLine &cpu, bool perCpu, int index) {
    int states = cpu.count >= 5 ? kStates : kIowait;
    char ids[kStates + 1][32];
    for (int k = 0; k < kStates + 1; ++k) {
        const CpuCounter &c = kCpuCounters[k];
        if (perCpu)
            snprintf(ids[k], sizeof ids[k], "%s_%d", c.perCpu, index);
        else
            snprintf(ids[k], sizeof ids[k], "%s", c.total);
    }
    uint64_t previous[kStates] = {};
    bool exists[kStates] = {};
    uint64_t delta[kStates] = {};
    uint64_t elapsed = 0;
    for (int k = 1; k <= states; ++k) {
        int s = kCpuCounters[k].state;
        exists[s] = containsKey(previousValues, ids[k]) != 0;
        previous[s] = uint64_t(tableGet(previousValues, ids[k]));
        delta[s] = cpuDelta(cpu.value[s], previous[s]);
        elapsed += delta[s];
    }
    // Busy: everything but idle (the four-value kernels know only three states).
    uint64_t busy = 0, busyDelta = 0;
    for (int s = 0; s < states; ++s) {
        if (s == kIdle)
            continue;
        busy += cpu.value[s];
        busyDelta += delta[s];
    }
    bool busyExists = containsKey(previousValues, ids[0]) != 0;
    for (int k : kResultOrder) {
        if (k == 0) {
            addCPUCounter(busy, busyDelta, busyExists, elapsed, ids[0]);
            continue;
        }
        int s = kCpuCounters[k].state;
        if (k <= states)
            addCPUCounter(cpu.value[s], delta[s], exists[s], elapsed, ids[k]);
    }
    if (cpu.values > kSteal)
        addVirtualResults(cpu, perCpu, index, elapsed);
    return elapsed;
}

// Count since the last sample; stores the reading either way.
void addSysCounter(uint64_t current, const char *id) {
    uint64_t previous;
    bool existed = swapPrevious(id, current, &previous);
    if (existed && wanted(id))
        addCounter64(counterDelta(current, previous), id);
}

void addSysPair(bool present, std::string_view line, const char *first, const char *second) {
    uint64_t a, b;
    if (!present || !readU64(line, a))
        return;
    addSysCounter(a, first);
    if (readU64(line, b))
        addSysCounter(b, second);
}

void addVmPair(int first, const char *firstId, int second, const char *secondId) {
    if (vmCounts.has[first])
        addSysCounter(vmCounts.value[first], firstId);
    if (vmCounts.has[second])
        addSysCounter(vmCounts.value[second], secondId);
}

void addSysSingle(bool present, std::string_view line, const char *id) {
    uint64_t a;
    if (present && readU64(line, a))
        addSysCounter(a, id);
}

void addVirtualTree(const char *parent, const CpuLine &aggregate, int index) {
    char id[32];
    for (const VirtualCounter &c : kVirtualCounters) {
        if (aggregate.values < c.values)
            continue;
        if (index < 0)
            snprintf(id, sizeof id, "%s", c.total);
        else
            snprintf(id, sizeof id, "%s_%d", c.perCpu, index);
        addToTreeArray(parent, id, c.name, c.description, "");
    }
}

} // namespace

// One more than the highest processor number present: a host with an
// offline processor (cpu0, cpu1, cpu3) or booted with nosmt has gaps, and
// every processor after one is described and sampled by its own number.
int processCpuCount() {
    StatText t = indexStatText(loadedText());
    int count = int(t.perCpu.size());
    while (count > 0 && t.perCpu[size_t(count - 1)].empty())
        --count;
    return count;
}

void getStatInfo(const char *parent) {
    addToTreeArray(parent, "/proc/stat", "Kernel and System",
                   "Overall counters representing kernel and system statistics, /proc/stat", "");
    readLoadAverage(true);
    readVmCounts(true);
    if (!readStatInfo())
        crash("/proc/stat");
    cpuCount = processCpuCount();
    getSysStatsInfoTree("/proc/stat");
    getDiskStatsInfoTree(parent);
}

void getSysStatsInfoTree(const char *parent) {
    StatText t = indexStatText(loadedText());
    // An absent aggregate line gives no values, whatever an earlier text had.
    CpuLine aggregate = t.hasAggregate ? scanCpu(t.aggregate) : CpuLine();
    bool seven = aggregate.count == kStates;
    addToTreeArray(parent, "10015", "CPU_Total", "Total System CPU Usage", "");
    for (const CpuCounter &c : kCpuCounters)
        if (!c.sevenOnly || seven)
            addToTreeArray("10015", c.total, c.name, c.description, "");
    addVirtualTree("10015", aggregate, -1);
    char node[32], id[32], name[32];
    for (int i = 0; i < cpuCount; ++i) {
        if (size_t(i) >= t.perCpu.size() || t.perCpu[size_t(i)].empty())
            continue;
        snprintf(node, sizeof node, "%s_%d", "10000", i);
        snprintf(name, sizeof name, "CPU_%d", i);
        addToTreeArray(parent, node, name, "CPU Counters", "");
        for (const CpuCounter &c : kCpuCounters) {
            if (c.sevenOnly && !seven)
                continue;
            snprintf(id, sizeof id, "%s_%d", c.perCpu, i);
            addToTreeArray(node, id, c.name, c.description, "");
        }
        addVirtualTree(node, aggregate, i);
    }
    addToTreeArray(parent, "10005", "System", "System Counters", "");
    for (const SysCounter &c : kSysCounters) {
        bool present = true;
        if (c.line != nullptr) {
            std::string_view key(c.line);
            present = key == "page "    ? t.hasPage
                      : key == "swap "  ? t.hasSwap
                      : key == "intr "  ? t.hasIntr
                      : key == "ctxt "  ? t.hasCtxt
                      : key == "btime " ? t.hasBtime
                                        : t.hasProcesses;
        }
        bool fromStat = present && !(c.notSeven && seven);
        if (fromStat || (c.vm != kNoVm && vmCounts.has[c.vm]))
            addToTreeArray("10005", c.id, c.name, c.description, "");
    }
    addLoadAverageTree("10005");
    for (int k = 0; k < 2; ++k)
        if (t.hasTask[k])
            addToTreeArray("10005", kTaskCounters[k].id, kTaskCounters[k].name, kTaskCounters[k].description,
                           "");
}

void getStatResults() {
    readLoadAverage(false);
    readVmCounts(false);
    if (!readStatInfo())
        crash("/proc/stat");
    getSysStatsInfoResults();
    getDiskStatsInfoResults();
}

void getSysStatsInfoResults() {
    StatText t = indexStatText(loadedText());
    int n = 0;
    if (t.hasAggregate) {
        CpuLine cpu = scanCpu(t.aggregate);
        n = cpu.count;
        if (cpu.count >= 4) {
            uint64_t elapsed = addCpuResults(cpu, false, 0);
            tablePut(currentValues, "10014", int64_t(elapsed));
        }
    }
    // Without a usable aggregate line the interval is unknown: the process
    // collector then gives no percentages rather than ones from an old interval.
    if (n < 4)
        tablePut(currentValues, "10014", 0);
    for (int i = 0; i < cpuCount; ++i) {
        if (size_t(i) >= t.perCpu.size() || t.perCpu[size_t(i)].empty())
            continue;
        CpuLine cpu = scanCpu(t.perCpu[size_t(i)]);
        n = cpu.count;
        if (cpu.count >= 4)
            addCpuResults(cpu, true, i);
    }
    // /proc/stat first, where the kernel still prints the lines.
    bool statPaging = n != kStates;
    if (statPaging && t.hasPage)
        addSysPair(true, t.page, "C10008", "C10009");
    else
        addVmPair(kPgpgin, "C10008", kPgpgout, "C10009");
    if (statPaging && t.hasSwap)
        addSysPair(true, t.swap, "C10006", "C10007");
    else
        addVmPair(kPswpin, "C10006", kPswpout, "C10007");
    addSysSingle(t.hasIntr, t.intr, "C10010");
    addSysSingle(t.hasCtxt, t.ctxt, "C10011");
    uint64_t v;
    std::string_view rest = t.btime;
    bool boot = t.hasBtime && readU64(rest, v);
    // Kept for the start times of the processes of this pass; 0 when unknown.
    tablePut(currentValues, "C10012", boot ? int64_t(v) : 0);
    if (boot && wanted("C10012"))
        addCounter64(v, "C10012");
    rest = t.processes;
    if (t.hasProcesses && readU64(rest, v) && wanted("C10013"))
        addDouble(double(v), "C10013");
    if (wanted("C11022"))
        addDouble(double(getProcessCount()), "C11022");
    addLoadAverageResults();
    for (int k = 0; k < 2; ++k) {
        rest = t.task[k];
        if (t.hasTask[k] && readU64(rest, v) && wanted(kTaskCounters[k].id))
            addCounter64(v, kTaskCounters[k].id);
    }
}

void parseVmStat() {
    std::string_view text = loadedText(), line;
    while (nextLine(text, line)) {
        std::string_view key = readWord(line);
        for (int k = 0; k < kVmCounts; ++k) {
            uint64_t v;
            if (!vmCounts.has[k] && key == kVmKeys[k] && readU64(line, v)) {
                vmCounts.value[k] = v;
                vmCounts.has[k] = true;
            }
        }
    }
}

int getProcessCount() {
    DIR *dir = opendir(procDirPath().c_str());
    if (dir == nullptr)
        crash("/proc");
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        if (isDigit(entry->d_name[0]))
            ++count;
    closedir(dir);
    return count;
}

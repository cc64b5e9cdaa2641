// Samples: the agent's messages read into the current pass, and a pass
// rendered into one text exposition and published whole.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "cadmeter_build_info.h"
#include "log.h"
#include "messages.h"
#include "qxprom_internal.h"

namespace qxprom {
namespace {

// The agent hands a pass over in messages of more than this many bytes but
// the last one.
const size_t batchBytes = 10240;
// A series or process name not seen for this many passes is forgotten.
const uint32_t forgetAfter = 16;
const char *const version = CADMETER_VERSION;

struct Series {
    uint32_t family;
    std::string prefix; // "name{labels} "
    uint64_t total = 0; // sumOfDeltas families
    uint32_t seenPass = 0;
    // Place in the order of the last pass of each parity (passNumber & 1),
    // so that starting a pass touches no series.
    uint32_t orderIndex[2] = {UINT32_MAX, UINT32_MAX};
};

// The agent sends a host's observations in the same order every pass, so
// the series of the last pass, in order, find nearly every id of the next
// one without a lookup in the (much larger, scattered) id table.
struct OrderEntry {
    std::string id;
    Series *series;
};

struct Point {
    Series *series;
    uint32_t offset, length; // value text in Pass::values
};

struct ProcessName {
    std::string comm;
    uint32_t seenPass;
};

// The running counts of a process that go into its group's counters.
struct Cumulative {
    uint64_t cpuMs = 0, majorFaults = 0, minorFaults = 0;
};

// A process as its group sees it: the latest values of its counters, and
// what of its running counts its group holds. A process ends (or is taken
// for another one under its pid: another start time, a count that went
// down, another group) by handing its counts to the group's `ended`, so the
// group's counters never go down.
const uint32_t noGroup = UINT32_MAX;
struct Member {
    uint32_t group = noGroup;
    uint32_t seenPass = 0;
    std::string comm;
    Cumulative now, held; // as read this pass; as counted in the group
    uint64_t residentBytes = 0, virtualBytes = 0, threads = 0;
    int64_t startMs = -1, heldStartMs = -1;
    double busy = 0; // CPU ms per pass, smoothed: ranks the top processes
    bool top = false;
};

struct Group {
    std::string name;
    Cumulative ended;      // of its members that ended
    uint32_t members = 0;  // Member records that name it
    uint32_t lastLive = 0; // last pass it had a live member
    // Of its live members, this pass.
    uint64_t processes = 0, threads = 0, residentBytes = 0, virtualBytes = 0;
    int64_t oldestStartMs = -1;
    Cumulative total;
};

struct Pass {
    bool open = false;
    bool counts = false;
    std::string time; // the agent's time stamp, ms since 1970
    int64_t lastMessageMs = 0;
    std::string values;
    std::vector<std::vector<Point>> byFamily;
};

// Builder state, touched by the agent's thread; guarded by buildLock (the
// tests build from several threads). Every id that gives the same
// series text (a directory mounted twice, ids the agent changed alike)
// shares one series, owned by seriesByPrefix.
std::mutex buildLock;
std::unordered_map<std::string, std::unique_ptr<Series>> seriesByPrefix;
std::unordered_map<std::string, Series *> seriesById;
std::unordered_map<std::string, ProcessName> processNames; // pid -> command name
Pass pass;
std::vector<OrderEntry> lastOrder, order;
size_t cursor = 0; // next expected place in lastOrder
uint32_t passNumber = 1;
uint64_t samplesTaken = 0;
std::string agent;
std::string converted; // scratch for one value

ExportSettings settings, nextSettings;
std::unordered_map<uint32_t, Member> members; // by pid
std::unordered_map<std::string, uint32_t> groupByName;
std::vector<Group> groups;
std::vector<uint32_t> freeGroups, groupOrder; // slots to reuse; live groups by name
bool groupOrderStale = false;
uint64_t processesEnded = 0;
uint64_t capDropped = 0; // series the cap left out of the latest sample
bool capWarned = false;
// A process is taken as ended once this many passes have not seen it.
const uint32_t goneAfter = 2;

bool exportsPids() {
    return settings.processes == ProcessMode::pid || settings.processes == ProcessMode::both;
}
bool exportsGroups() {
    return settings.processes == ProcessMode::group || settings.processes == ProcessMode::both;
}

// The published sample; the lock guards only the pointer.
std::mutex publishLock;
std::shared_ptr<const Exposition> published;

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The agent writes &, < and > as entities; quotes never occur in its values.
std::string undoEntities(std::string_view text) {
    std::string out(text);
    if (out.find('&') != std::string::npos)
        qxc::undoEntities(&out);
    return out;
}

// Value of name="..." inside element; empty when absent.
std::string_view attribute(std::string_view element, std::string_view name) {
    std::string_view value;
    qxc::attributeValue(element, name, &value);
    return value;
}

// The HELP and TYPE lines of a family.
void familyHead(std::string &out, const char *name, std::string_view help, const char *type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    appendHelp(out, help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One series of the library's own, with its HELP and TYPE lines.
void ownSeries(std::string &out, const char *name, const char *help, const char *type,
               const std::string &value) {
    familyHead(out, name, help, type);
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

std::string seconds(int64_t ms) {
    char frac[5] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    return std::to_string(ms / 1000) + frac;
}

// The family's HELP: the value as exported, then the catalogue's id.
std::string helpOf(const Family &f) {
    return std::string(f.help) + " Catalogue counter " + f.counter + ".";
}

// Cumulative running counts, in the units of the counters.
void add(Cumulative &to, const Cumulative &c) {
    to.cpuMs += c.cpuMs;
    to.majorFaults += c.majorFaults;
    to.minorFaults += c.minorFaults;
}

std::string readProcStat() {
    std::ifstream in(settings.procStat);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The raw CPU seconds follow the selection: they are served when the pass
// holds a CPU counter (QXC_COUNTERS left the processor group in).
bool cpuSelected(const Pass &p) {
    size_t count;
    const Family *table = families(&count);
    for (size_t f = 0; f < p.byFamily.size() && f < count; ++f)
        if (!p.byFamily[f].empty() && std::strncmp(table[f].name, "cadmeter_cpu_", 13) == 0)
            return true;
    return false;
}

// Series each tier may export under QXC_MAX_SERIES: the host's counters
// first, then the groups (whole groups, in name order, so the same ones
// stay), then per-pid series.
struct Budget {
    size_t host = SIZE_MAX, groups = SIZE_MAX, pids = SIZE_MAX;
};

size_t groupFamilyCount() {
    size_t n;
    groupFamilies(&n);
    return n;
}

size_t topCount() {
    size_t n = 0;
    for (const auto &m : members)
        n += m.second.top;
    return n;
}

// The process families the busiest processes are exported in.
const char *const topCounters[] = {"C30042", "C10064", "C10063", "C30056", "C30057", "C10073", "C10072"};

Budget share(const Pass &p, size_t fixed) {
    size_t count;
    const Family *table = families(&count);
    size_t host = fixed, pids = 0;
    for (size_t f = 0; f < p.byFamily.size() && f < count; ++f)
        (table[f].labels == Labels::process ? pids : host) += p.byFamily[f].size();
    size_t perGroup = groupFamilyCount();
    size_t groupSeries = exportsGroups() ? groupOrder.size() * perGroup : 0;
    pids += topCount() * (sizeof topCounters / sizeof topCounters[0]);
    size_t cap = settings.maxSeries;
    Budget b;
    b.host = std::min(host, cap);
    size_t left = cap - b.host;
    b.groups = std::min(groupSeries, left / perGroup * perGroup);
    left -= b.groups;
    b.pids = std::min(pids, left);
    capDropped = host + groupSeries + pids - b.host - b.groups - b.pids;
    b.host -= std::min(b.host, fixed);
    if (capDropped > 0 && !capWarned) {
        capWarned = true;
        qxc::logLine("warn",
                     "QXC_MAX_SERIES=" + std::to_string(cap) + " reached: " + std::to_string(capDropped) +
                         " series left out (cadmeter_exporter_series_dropped counts them)",
                     "series limit reached; series left out",
                     {{"limit", std::to_string(cap)}, {"dropped", std::to_string(capDropped)}});
    }
    return b;
}

void appendMs(std::string &out, uint64_t ms) {
    out += std::to_string(ms / 1000);
    char frac[5] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    out += frac;
}

// One line of a group family; false when the group has no such value.
bool groupValue(const Group &g, GroupField field, std::string &out) {
    switch (field) {
    case GroupField::processes:
        out += std::to_string(g.processes);
        return true;
    case GroupField::threads:
        out += std::to_string(g.threads);
        return true;
    case GroupField::cpuSeconds:
        appendMs(out, g.total.cpuMs);
        return true;
    case GroupField::resident:
        out += std::to_string(g.residentBytes);
        return true;
    case GroupField::virtualSize:
        out += std::to_string(g.virtualBytes);
        return true;
    case GroupField::majorFaults:
        out += std::to_string(g.total.majorFaults);
        return true;
    case GroupField::minorFaults:
        out += std::to_string(g.total.minorFaults);
        return true;
    case GroupField::oldestStart:
        if (g.oldestStartMs < 0)
            return false;
        appendMs(out, static_cast<uint64_t>(g.oldestStartMs));
        return true;
    }
    return false;
}

size_t renderGroups(std::string &out, size_t budget, Exposition *e) {
    if (!exportsGroups() || groupOrder.empty())
        return 0;
    size_t count;
    const GroupFamily *table = groupFamilies(&count);
    size_t shown = std::min(groupOrder.size(), budget / count);
    if (shown == 0)
        return 0;
    size_t series = 0;
    for (size_t f = 0; f < count; ++f) {
        familyHead(out, table[f].name,
                   std::string(table[f].help) + " From catalogue counter " + table[f].from + ".",
                   table[f].kind == Kind::counter ? "counter" : "gauge");
        size_t chunkStart = out.size();
        for (size_t i = 0; i < shown; ++i) {
            const Group &g = groups[groupOrder[i]];
            size_t lineStart = out.size();
            out += table[f].name;
            out += "{group=\"";
            appendLabelValue(out, g.name);
            out += "\"} ";
            if (!groupValue(g, table[f].field, out)) {
                out.resize(lineStart);
                continue;
            }
            out += '\n';
            ++series;
            if (out.size() - chunkStart >= chunkBytes) {
                e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
                chunkStart = out.size();
            }
        }
        if (out.size() != chunkStart)
            e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
    }
    return series;
}

// The busiest processes (QXC_TOP_PROCESSES) by pid, in the per-pid families.
size_t renderTop(std::string &out, size_t budget, Exposition *e) {
    std::vector<uint32_t> pids;
    for (const auto &m : members)
        if (m.second.top)
            pids.push_back(m.first);
    if (pids.empty())
        return 0;
    std::sort(pids.begin(), pids.end());
    size_t count;
    const Family *table = families(&count);
    size_t series = 0;
    size_t start = out.size();
    for (const char *counter : topCounters) {
        std::string_view instance;
        const Family &f = table[familyOf(counter, &instance)];
        familyHead(out, f.name, helpOf(f), f.kind == Kind::counter ? "counter" : "gauge");
        for (uint32_t pid : pids) {
            if (series == budget)
                break;
            const Member &m = members[pid];
            out += seriesPrefix(f, std::to_string(pid), m.comm);
            std::string_view c(counter);
            if (c == "C30042")
                appendMs(out, m.now.cpuMs);
            else if (c == "C10064")
                out += std::to_string(m.residentBytes);
            else if (c == "C10063")
                out += std::to_string(m.virtualBytes);
            else if (c == "C30056")
                out += std::to_string(m.threads);
            else if (c == "C30057")
                appendMs(out, static_cast<uint64_t>(std::max<int64_t>(m.startMs, 0)));
            else if (c == "C10073")
                out += std::to_string(m.now.majorFaults);
            else
                out += std::to_string(m.now.minorFaults);
            out += '\n';
            ++series;
        }
    }
    if (out.size() != start)
        e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
    return series;
}

// The pass's families in table order, the groups, the busiest processes,
// the machine's CPU time, then the library's per-sample series; durationMs
// < 0 before the first sample.
std::string render(const Pass &p, int64_t durationMs, Exposition *e) {
    size_t count;
    const Family *table = families(&count);
    std::string out;
    size_t bytes = 4096 + groupOrder.size() * 8 * 96;
    for (const auto &points : p.byFamily)
        bytes += points.size() * 96;
    out.reserve(bytes);
    size_t series = 0;
    bool counted = durationMs >= 0;
    std::string cpuText;
    size_t cpuSeries =
        counted && cpuSelected(p) ? appendCpuSeconds(cpuText, readProcStat(), sysconf(_SC_CLK_TCK)) : 0;
    size_t cpuDropped = 0;
    if (cpuSeries > settings.maxSeries) { // all or none: they are one family per processor set
        cpuDropped = cpuSeries;
        cpuSeries = 0;
        cpuText.clear();
    }
    Budget budget = counted ? share(p, cpuSeries) : Budget{};
    capDropped += cpuDropped;
    for (size_t f = 0; f < p.byFamily.size() && f < count; ++f) {
        const std::vector<Point> &points = p.byFamily[f];
        if (points.empty())
            continue;
        bool perPid = table[f].labels == Labels::process;
        size_t &left = perPid ? budget.pids : budget.host;
        if (left == 0)
            continue;
        familyHead(out, table[f].name, helpOf(table[f]),
                   table[f].kind == Kind::counter ? "counter" : "gauge");
        size_t chunkStart = out.size();
        size_t n = std::min(left, points.size());
        for (size_t i = 0; i < n; ++i) {
            const Point &pt = points[i];
            out += pt.series->prefix;
            out.append(p.values, pt.offset, pt.length);
            out += '\n';
            if (out.size() - chunkStart >= chunkBytes) {
                e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
                chunkStart = out.size();
            }
        }
        left -= n;
        if (out.size() != chunkStart)
            e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
        series += n;
    }
    series += renderGroups(out, budget.groups, e);
    series += renderTop(out, budget.pids, e);
    if (!cpuText.empty()) {
        out += cpuText;
        e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
        series += cpuSeries;
    }
    if (durationMs >= 0)
        ownSeries(out, "cadmeter_exporter_sample_duration_seconds",
                  "Time from the agent's time stamp of the latest sample to the library holding all of it.",
                  "gauge", seconds(durationMs));
    ownSeries(out, "cadmeter_exporter_samples_total", "Complete samples taken since the start.", "counter",
              std::to_string(samplesTaken));
    ownSeries(out, "cadmeter_exporter_series", "Series exported from the latest sample.", "gauge",
              std::to_string(series));
    ownSeries(out, "cadmeter_exporter_series_limit", "Most series a sample exports (QXC_MAX_SERIES).",
              "gauge", std::to_string(settings.maxSeries));
    ownSeries(out, "cadmeter_exporter_series_dropped",
              "Series the limit left out of the latest sample (processes first, then groups).", "gauge",
              std::to_string(capDropped));
    ownSeries(out, "cadmeter_exporter_processes_ended_total",
              "Processes seen in one sample and gone from a later one, those that ended while being read "
              "included.",
              "counter", std::to_string(processesEnded));
    out += "# HELP cadmeter_exporter_build_info The library's version and the agent it serves.\n"
           "# TYPE cadmeter_exporter_build_info gauge\n"
           "cadmeter_exporter_build_info{version=\"";
    out += version;
    out += "\",agent=\"";
    appendLabelValue(out, agent);
    out += "\"} 1\n";
    out += "# HELP cadmeter_build_info The version, git revision and build date of this build.\n"
           "# TYPE cadmeter_build_info gauge\n"
           "cadmeter_build_info{version=\"" CADMETER_VERSION "\",revision=\"" CADMETER_REVISION
           "\",builddate=\"" CADMETER_BUILD_DATE "\"} 1\n";
    e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
    e->series = series;
    return out;
}

void publish(std::shared_ptr<Exposition> e) {
    std::lock_guard<std::mutex> guard(publishLock);
    published = std::move(e);
}

// Old series and names go, so a host where processes come and go keeps a
// bounded set. Walking every series costs a cache miss each, so it is done
// only once those out of use are a quarter of the ones in use.
// A table's buckets and a buffer's room stay at their largest unless given
// back: after a burst of processes the memory must follow the load down.
template <class Map> bool shrink(Map &map) {
    if (map.bucket_count() <= 4 * map.size() + 64)
        return false;
    map.rehash(0);
    return true;
}

template <class Buffer> bool shrinkBuffer(Buffer &b) {
    if (b.capacity() <= 2 * b.size() + 1024)
        return false;
    b.shrink_to_fit();
    return true;
}

void forgetGroups() {
    bool gone = false;
    for (uint32_t i : groupOrder) {
        Group &g = groups[i];
        if (g.members == 0 && g.lastLive + forgetAfter < passNumber) {
            groupByName.erase(g.name);
            g = Group();
            freeGroups.push_back(i);
            gone = true;
        }
    }
    if (gone)
        groupOrderStale = true;
}

void forget() {
    auto old = [](uint32_t seen) { return seen + forgetAfter < passNumber; };
    for (auto it = processNames.begin(); it != processNames.end();)
        it = old(it->second.seenPass) ? processNames.erase(it) : std::next(it);
    forgetGroups();
    bool shrunk = shrink(processNames) | shrink(members) | shrink(groupByName);
    shrunk |= shrinkBuffer(order) | shrinkBuffer(lastOrder) | shrinkBuffer(pass.values);
    for (auto &points : pass.byFamily)
        shrunk |= shrinkBuffer(points);
    if (seriesById.size() > lastOrder.size() + lastOrder.size() / 4 + 1024) {
        for (auto it = seriesById.begin(); it != seriesById.end();)
            it = old(it->second->seenPass) ? seriesById.erase(it) : std::next(it);
        for (auto it = seriesByPrefix.begin(); it != seriesByPrefix.end();)
            it = old(it->second->seenPass) ? seriesByPrefix.erase(it) : std::next(it);
        shrunk = true;
    }
    shrunk |= shrink(seriesById) | shrink(seriesByPrefix);
    if (shrunk)
        malloc_trim(0); // the pages of what was freed go back to the system
}

// --- groups ----------------------------------------------------------------

uint32_t groupFor(std::string_view comm) {
    // Rules and labels see the kernel's name, not the collector's escaped text.
    std::string command = qxc::undoNameEscapes(comm);
    std::string name(groupOf(settings.groups, command.empty() ? std::string_view("unknown") : command));
    auto it = groupByName.find(name);
    if (it != groupByName.end())
        return it->second;
    uint32_t slot;
    if (!freeGroups.empty()) {
        slot = freeGroups.back();
        freeGroups.pop_back();
    } else {
        slot = static_cast<uint32_t>(groups.size());
        groups.emplace_back();
    }
    groups[slot].name = name;
    groups[slot].lastLive = passNumber;
    groupByName.emplace(std::move(name), slot);
    groupOrderStale = true;
    return slot;
}

// The member's counts go to its group's ended ones: the group keeps them.
void fold(Member &m) {
    if (m.group != noGroup)
        add(groups[m.group].ended, m.held);
    m.held = Cumulative();
    m.heldStartMs = -1;
}

void join(Member &m, std::string_view comm) {
    if (m.group != noGroup) {
        fold(m);
        --groups[m.group].members;
    }
    m.comm.assign(comm.data(), comm.size());
    m.group = groupFor(comm);
    ++groups[m.group].members;
}

std::string_view commOf(uint32_t pid) {
    auto it = processNames.find(std::to_string(pid));
    return it == processNames.end() ? std::string_view() : std::string_view(it->second.comm);
}

// A process counter's value, for its process's group; false when the id
// is not one.
bool noteMember(std::string_view c, std::string_view instance, std::string_view value) {
    uint32_t pid = 0;
    auto r = std::from_chars(instance.data(), instance.data() + instance.size(), pid);
    if (r.ec != std::errc() || r.ptr != instance.data() + instance.size())
        return true;
    double v = 0;
    auto n = std::from_chars(value.data(), value.data() + value.size(), v);
    if (n.ec != std::errc() || !(v >= 0 && v < 1e19)) // no sign, nan nor inf: a count fits 64 bits
        return true;
    Member &m = members[pid];
    if (m.group == noGroup)
        join(m, commOf(pid));
    m.seenPass = passNumber;
    uint64_t whole = static_cast<uint64_t>(v);
    if (c == "C30042")
        m.now.cpuMs = whole;
    else if (c == "C10073")
        m.now.majorFaults = whole;
    else if (c == "C10072")
        m.now.minorFaults = whole;
    else if (c == "C10060")
        m.residentBytes = whole * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    else if (c == "C10049")
        m.virtualBytes = whole;
    else if (c == "C10064") // with per-pid series too, the sizes come from statm
        m.residentBytes = whole * 1024;
    else if (c == "C10063")
        m.virtualBytes = whole * 1024;
    else if (c == "C30056")
        m.threads = whole;
    else if (c == "C30057")
        m.startMs = static_cast<int64_t>(whole);
    return true;
}

// Keeps the busiest processes (by smoothed CPU per pass) without flapping:
// one already shown stays while it ranks within twice the number asked for.
void chooseTop() {
    size_t n = settings.topProcesses;
    if (n == 0 || settings.processes != ProcessMode::group)
        return;
    std::vector<std::pair<double, uint32_t>> live;
    for (auto &m : members) {
        if (m.second.seenPass == passNumber)
            live.emplace_back(-m.second.busy, m.first);
        else
            m.second.top = false;
    }
    std::sort(live.begin(), live.end());
    size_t kept = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        Member &m = members[live[i].second];
        m.top = m.top && i < 2 * n && kept < n;
        kept += m.top;
    }
    for (size_t i = 0; i < live.size() && kept < n; ++i) {
        Member &m = members[live[i].second];
        if (!m.top) {
            m.top = true;
            ++kept;
        }
    }
}

// After a pass: which processes are new under an old pid or gone, and the
// groups' sums.
void settleGroups() {
    if (groupOrderStale) {
        groupOrder.clear();
        for (const auto &g : groupByName)
            groupOrder.push_back(g.second);
        std::sort(groupOrder.begin(), groupOrder.end(),
                  [](uint32_t a, uint32_t b) { return groups[a].name < groups[b].name; });
        groupOrderStale = false;
    }
    for (uint32_t i : groupOrder) {
        Group &g = groups[i];
        g.processes = g.threads = g.residentBytes = g.virtualBytes = 0;
        g.oldestStartMs = -1;
    }
    for (auto it = members.begin(); it != members.end();) {
        Member &m = it->second;
        Group *g = m.group == noGroup ? nullptr : &groups[m.group];
        if (m.seenPass == passNumber) {
            bool renewed = (m.heldStartMs >= 0 && m.startMs >= 0 && m.startMs != m.heldStartMs) ||
                           m.now.cpuMs < m.held.cpuMs || m.now.majorFaults < m.held.majorFaults ||
                           m.now.minorFaults < m.held.minorFaults;
            if (renewed) {
                fold(m);
                ++processesEnded;
            }
            double delta = renewed ? 0.0 : static_cast<double>(m.now.cpuMs - m.held.cpuMs);
            m.busy = m.busy * 0.5 + delta * 0.5;
            m.held = m.now;
            m.heldStartMs = m.startMs;
            if (g) {
                ++g->processes;
                g->threads += m.threads;
                g->residentBytes += m.residentBytes;
                g->virtualBytes += m.virtualBytes;
                if (m.startMs >= 0 && (g->oldestStartMs < 0 || m.startMs < g->oldestStartMs))
                    g->oldestStartMs = m.startMs;
                g->lastLive = passNumber;
            }
        } else if (m.seenPass + goneAfter < passNumber) {
            fold(m);
            if (g)
                --g->members;
            ++processesEnded;
            it = members.erase(it);
            continue;
        }
        ++it;
    }
    // Totals after every fold of this pass: ended ones and the members' held counts.
    for (uint32_t i : groupOrder)
        groups[i].total = groups[i].ended;
    for (const auto &m : members)
        if (m.second.group != noGroup)
            add(groups[m.second.group].total, m.second.held);
    chooseTop();
}

void closePass() {
    if (!pass.open)
        return;
    pass.open = false;
    if (exportsGroups())
        settleGroups();
    if (pass.counts) {
        ++samplesTaken;
        int64_t duration = 0;
        char *end = nullptr;
        long long stamp = std::strtoll(pass.time.c_str(), &end, 10);
        if (end && *end == '\0' && pass.lastMessageMs > stamp)
            duration = pass.lastMessageMs - stamp;
        auto e = std::make_shared<Exposition>();
        e->text = render(pass, duration, e.get());
        publish(std::move(e));
    }
    // Forgotten series are older than the last pass, never in its order.
    lastOrder.swap(order);
    order.clear();
    cursor = 0;
    if (++passNumber % forgetAfter == 0)
        forget();
}

void openPass(std::string_view time, bool counts) {
    size_t count;
    families(&count);
    pass.open = true;
    pass.counts = counts;
    pass.time.assign(time.data(), time.size());
    pass.values.clear();
    pass.byFamily.resize(count);
    for (auto &points : pass.byFamily)
        points.clear();
}

Series *seriesFor(std::string_view idText) {
    std::string id = undoEntities(idText);
    auto it = seriesById.find(id);
    if (it != seriesById.end())
        return it->second;
    std::string_view instance;
    int f = familyOf(id, &instance);
    if (f < 0)
        return nullptr;
    size_t count;
    const Family &family = families(&count)[f];
    std::string comm;
    if (family.labels == Labels::process) {
        auto name = processNames.find(std::string(instance));
        if (name != processNames.end()) {
            comm = name->second.comm;
            name->second.seenPass = passNumber;
        }
    }
    std::string prefix = seriesPrefix(family, instance, comm);
    auto &owner = seriesByPrefix[prefix];
    if (!owner) {
        owner = std::make_unique<Series>();
        owner->family = static_cast<uint32_t>(f);
        owner->prefix = std::move(prefix);
    }
    seriesById.emplace(std::move(id), owner.get());
    return owner.get();
}

Series *expected(std::string_view id) {
    if (cursor < lastOrder.size() && lastOrder[cursor].id == id)
        return lastOrder[cursor++].series;
    Series *s = seriesFor(id);
    // Where the last pass had it: the rest of the pass likely follows.
    uint32_t last = s ? s->orderIndex[(passNumber - 1) & 1] : UINT32_MAX;
    if (last < lastOrder.size() && lastOrder[last].series == s)
        cursor = last + 1;
    return s;
}

void observe(std::string_view id, std::string_view value) {
    if (exportsGroups()) {
        std::string_view instance;
        int f = familyOf(id, &instance);
        size_t count;
        const Family *table = families(&count);
        if (f >= 0 && table[f].labels == Labels::process) {
            noteMember(table[f].counter, instance, value);
            if (!exportsPids())
                return;
        } else if (f < 0 && id.size() > 7 && (id.substr(0, 7) == "C10049_" || id.substr(0, 7) == "C10060_")) {
            noteMember(id.substr(0, 6), id.substr(7), value); // asked for by id, for groups only
            return;
        }
    }
    Series *s = expected(id);
    // Once per pass: a mount table can list one directory twice.
    if (!s || s->seenPass == passNumber)
        return;
    size_t count;
    const Family &family = families(&count)[s->family];
    if (!convertValue(family, value, &s->total, converted))
        return;
    s->seenPass = passNumber;
    s->orderIndex[passNumber & 1] = static_cast<uint32_t>(order.size());
    order.push_back({std::string(id), s});
    pass.byFamily[s->family].push_back(
        {s, static_cast<uint32_t>(pass.values.size()), static_cast<uint32_t>(converted.size())});
    pass.values += converted;
}

// A new process under the pid of one that has gone (the agent describes
// it afresh): the series of that pid get the new command name.
void renameProcess(const std::string &pid, const std::string &comm) {
    size_t count;
    const Family *table = families(&count);
    for (size_t f = 0; f < count; ++f) {
        if (table[f].labels != Labels::process)
            continue;
        auto it = seriesById.find(std::string(table[f].counter) + "_" + pid);
        if (it == seriesById.end())
            continue;
        std::string prefix = seriesPrefix(table[f], pid, comm);
        auto owner = seriesByPrefix.find(it->second->prefix);
        if (owner == seriesByPrefix.end() || seriesByPrefix.count(prefix))
            continue;
        std::unique_ptr<Series> series = std::move(owner->second);
        seriesByPrefix.erase(owner);
        series->prefix = prefix;
        series->total = 0;
        seriesByPrefix.emplace(std::move(prefix), std::move(series));
    }
}

// A descriptor: a process node gives its command name (HELP texts are the
// library's own: the catalogue's state units the collector's, not the
// exported ones).
void describe(std::string_view element) {
    std::string id = undoEntities(attribute(element, "id"));
    if (id.compare(0, 6, "10040_") == 0) {
        // "E [N]": the command name, then the pid in brackets
        std::string name = undoEntities(attribute(element, "name"));
        size_t bracket = name.rfind(" [");
        if (bracket != std::string::npos)
            name.erase(bracket);
        std::string pid = id.substr(6);
        auto known = processNames.find(pid);
        if (known != processNames.end() && known->second.comm != name)
            renameProcess(pid, name);
        uint32_t number = 0;
        auto r = std::from_chars(pid.data(), pid.data() + pid.size(), number);
        auto member = r.ec == std::errc() ? members.find(number) : members.end();
        if (member != members.end() && member->second.comm != name)
            join(member->second, name); // another process under the pid, or one that took another name
        processNames[pid] = {std::move(name), passNumber};
    }
}

const std::string_view observationStart = "<ContiguousObservation ";

// The fields of an observation in the agent's own layout,
// memberDescriptor="..." time="..." value="..."; false for any other.
bool observationFields(std::string_view element, std::string_view *id, std::string_view *time,
                       std::string_view *value) {
    std::string_view rest = element.substr(observationStart.size());
    const std::string_view keys[3] = {"memberDescriptor=\"", " time=\"", " value=\""};
    std::string_view *fields[3] = {id, time, value};
    for (int i = 0; i < 3; ++i) {
        if (rest.substr(0, keys[i].size()) != keys[i])
            return false;
        rest.remove_prefix(keys[i].size());
        size_t quote = rest.find('"');
        if (quote == std::string_view::npos)
            return false;
        *fields[i] = rest.substr(0, quote);
        rest.remove_prefix(quote + 1);
    }
    return true;
}

// Reads every element of the message; true when it held an observation.
bool readElements(std::string_view text, bool counts) {
    bool observed = false;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        size_t end = text.find('>', at);
        if (end == std::string_view::npos)
            break;
        std::string_view element = text.substr(at, end - at);
        if (element.substr(0, observationStart.size()) == observationStart) {
            std::string_view id, time, value;
            if (!observationFields(element, &id, &time, &value)) {
                id = attribute(element, "memberDescriptor");
                time = attribute(element, "time");
                value = attribute(element, "value");
            }
            if (!pass.open || time != pass.time) {
                closePass();
                openPass(time, counts);
            }
            observed = true;
            observe(id, value);
        } else if (element.substr(0, 12) == "<Descriptor " ||
                   element.substr(0, 19) == "<CounterDescriptor ") {
            describe(element);
        }
        at = end;
    }
    return observed;
}

} // namespace

void sampleMessage(const char *text, size_t length, bool counts) {
    std::lock_guard<std::mutex> guard(buildLock);
    bool observed = readElements(std::string_view(text, length), counts);
    pass.lastMessageMs = wallMs();
    // Every message of a pass but the last is longer than a batch; a message
    // without observations (the tree pass, an empty pass) follows its end, as
    // does the next pass. No timer decides it: the agent can stall between
    // two messages of a pass, and a pass cut there would be served in halves.
    if (!observed || length <= batchBytes)
        closePass();
}

std::shared_ptr<const Exposition> latestSample() {
    std::lock_guard<std::mutex> guard(publishLock);
    return published;
}

void sampleReset(const std::string &agentName) {
    std::lock_guard<std::mutex> guard(buildLock);
    size_t count;
    families(&count);
    seriesById.clear();
    seriesByPrefix.clear();
    processNames.clear();
    settings = nextSettings;
    members.clear();
    groupByName.clear();
    groups.clear();
    freeGroups.clear();
    groupOrder.clear();
    groupOrderStale = false;
    processesEnded = capDropped = 0;
    capWarned = false;
    pass = Pass();
    lastOrder.clear();
    order.clear();
    cursor = 0;
    passNumber = 1;
    samplesTaken = 0;
    agent = agentName;
    auto e = std::make_shared<Exposition>();
    e->text = render(pass, -1, e.get());
    publish(std::move(e));
}

bool sampleComplete() {
    std::lock_guard<std::mutex> guard(buildLock);
    return samplesTaken > 0;
}

size_t sampleSeriesKept() {
    std::lock_guard<std::mutex> guard(buildLock);
    return seriesById.size();
}

size_t sampleProcessesKept() {
    std::lock_guard<std::mutex> guard(buildLock);
    return members.size() + processNames.size();
}

void sampleConfigure(const ExportSettings &s) {
    std::lock_guard<std::mutex> guard(buildLock);
    nextSettings = s;
}

size_t sampleExtra(const char *group, std::string *ids, size_t room) {
    {
        std::lock_guard<std::mutex> guard(buildLock);
        if (settings.processes != ProcessMode::group)
            return 0;
    }
    if (std::strncmp(group, "10040_", 6) != 0 || room < 2)
        return 0;
    ids[0] = std::string("C10049_") + (group + 6);
    ids[1] = std::string("C10060_") + (group + 6);
    return 2;
}

bool sampleUnused(const char *id) {
    std::lock_guard<std::mutex> guard(buildLock);
    if (settings.processes == ProcessMode::off)
        return std::strcmp(id, "10050") == 0; // the processes' group: none is walked
    if (settings.processes != ProcessMode::group)
        return false;
    // A process's memory group (10059_N): groups take their sizes from the
    // process node's C10049 and C10060, so nothing below it is walked.
    if (std::strncmp(id, "10059_", 6) == 0)
        return true;
    if (id[0] != 'C')
        return false;
    std::string_view instance;
    int f = familyOf(id, &instance);
    size_t count;
    const Family *table = families(&count);
    return f >= 0 && table[f].labels == Labels::process && !groupUses(table[f].counter);
}

std::string scrapeTail(uint64_t scrapes) {
    std::string out;
    ownSeries(out, "cadmeter_exporter_scrapes_total", "Scrapes of /metrics served since the start.",
              "counter", std::to_string(scrapes));
    return out;
}

} // namespace qxprom

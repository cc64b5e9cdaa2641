// Samples: the agent's messages read into the current pass, and a pass
// rendered into one text exposition and published whole.
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "cadmeter_build_info.h"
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
std::vector<std::string> help;                             // per family: first description seen
Pass pass;
std::vector<OrderEntry> lastOrder, order;
size_t cursor = 0; // next expected place in lastOrder
uint32_t passNumber = 1;
uint64_t samplesTaken = 0;
std::string agent;
std::string converted; // scratch for one value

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

// The pass's families in table order, then the library's per-sample
// series; durationMs < 0 before the first sample.
std::string render(const Pass &p, int64_t durationMs, Exposition *e) {
    size_t count;
    const Family *table = families(&count);
    std::string out;
    size_t bytes = 4096;
    for (const auto &points : p.byFamily)
        bytes += points.size() * 96;
    out.reserve(bytes);
    size_t series = 0;
    for (size_t f = 0; f < p.byFamily.size() && f < count; ++f) {
        const std::vector<Point> &points = p.byFamily[f];
        if (points.empty())
            continue;
        std::string fallback = std::string("Counter ") + table[f].counter;
        familyHead(out, table[f].name, help[f].empty() ? fallback : help[f],
                   table[f].kind == Kind::counter ? "counter" : "gauge");
        size_t chunkStart = out.size();
        for (const Point &pt : points) {
            out += pt.series->prefix;
            out.append(p.values, pt.offset, pt.length);
            out += '\n';
            if (out.size() - chunkStart >= chunkBytes) {
                e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
                chunkStart = out.size();
            }
        }
        if (out.size() != chunkStart)
            e->chunkEnds.push_back(static_cast<uint32_t>(out.size()));
        series += points.size();
    }
    if (durationMs >= 0)
        ownSeries(out, "cadmeter_exporter_sample_duration_seconds",
                  "Time from the agent's time stamp of the latest sample to the library holding all of it.",
                  "gauge", seconds(durationMs));
    ownSeries(out, "cadmeter_exporter_samples_total", "Complete samples taken since the start.", "counter",
              std::to_string(samplesTaken));
    ownSeries(out, "cadmeter_exporter_series", "Series exported from the latest sample.", "gauge",
              std::to_string(series));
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
void forget() {
    auto old = [](uint32_t seen) { return seen + forgetAfter < passNumber; };
    for (auto it = processNames.begin(); it != processNames.end();)
        it = old(it->second.seenPass) ? processNames.erase(it) : std::next(it);
    if (seriesById.size() <= lastOrder.size() + lastOrder.size() / 4 + 1024)
        return;
    for (auto it = seriesById.begin(); it != seriesById.end();)
        it = old(it->second->seenPass) ? seriesById.erase(it) : std::next(it);
    for (auto it = seriesByPrefix.begin(); it != seriesByPrefix.end();)
        it = old(it->second->seenPass) ? seriesByPrefix.erase(it) : std::next(it);
}

void closePass() {
    if (!pass.open)
        return;
    pass.open = false;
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

// A descriptor: a process node gives its command name, a counter node the
// help text of its family.
void describe(std::string_view element, std::string_view description) {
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
        processNames[pid] = {std::move(name), passNumber};
        return;
    }
    std::string_view instance;
    int f = familyOf(id, &instance);
    if (f < 0 || !help[f].empty())
        return;
    help[f] = undoEntities(description.empty() ? attribute(element, "name") : description);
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
            std::string_view description;
            if (element.back() == ' ' && text.substr(end + 1, 14) == "\n<description>") {
                size_t from = end + 15, to = text.find("</description>", from);
                if (to != std::string_view::npos)
                    description = text.substr(from, to - from);
            }
            describe(element, description);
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
    help.assign(count, std::string());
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

std::string scrapeTail(uint64_t scrapes) {
    std::string out;
    ownSeries(out, "cadmeter_exporter_scrapes_total", "Scrapes of /metrics served since the start.",
              "counter", std::to_string(scrapes));
    return out;
}

} // namespace qxprom

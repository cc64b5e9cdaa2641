// The communications library that serves the agent's counters to
// Prometheus: the shared driving core walks the tree and selects the
// counters, every message goes into the sample being built, and the
// listener serves the latest complete one.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver.h"
#include "log.h"
#include "qxprom_internal.h"
#include "settings.h"
#include "transfer.h"

namespace {

bool started = false;

// An exporter refreshes its tree unless told not to: new processes, mounts
// and interfaces then appear by themselves.
const int64_t defaultTreeRefresh = 10;

// QXC_PROCESSES, QXC_PROCESS_GROUPS, QXC_TOP_PROCESSES and QXC_MAX_SERIES;
// false when any was refused (each refusal has its line).
bool readExportSettings(qxprom::ExportSettings *settings) {
    qxprom::ExportSettings s;
    bool ok = true;
    if (const char *mode = qxc::settingText("QXC_PROCESSES")) {
        const struct {
            const char *name;
            qxprom::ProcessMode mode;
        } modes[] = {{"group", qxprom::ProcessMode::group},
                     {"pid", qxprom::ProcessMode::pid},
                     {"both", qxprom::ProcessMode::both},
                     {"off", qxprom::ProcessMode::off}};
        bool known = false;
        for (const auto &m : modes)
            if (std::string(mode) == m.name) {
                s.processes = m.mode;
                known = true;
            }
        if (!known) {
            qxc::refuse("QXC_PROCESSES", mode, "group, pid, both or off");
            ok = false;
        }
    }
    if (const char *rules = qxc::settingText("QXC_PROCESS_GROUPS")) {
        std::string why;
        if (!qxprom::parseGroupRules(rules, &s.groups, &why)) {
            qxc::refuse("QXC_PROCESS_GROUPS", rules,
                        "a comma list of GROUP=PATTERN|PATTERN... ('*' any run of characters); " + why);
            ok = false;
        }
    }
    int64_t top = 0, cap = static_cast<int64_t>(s.maxSeries);
    ok &= qxc::numberSetting("QXC_TOP_PROCESSES", 0, 1000,
                             "a whole number of processes from 0 (none) to 1000", &top);
    ok &= qxc::numberSetting("QXC_MAX_SERIES", 1, 100000000, "a whole number of series from 1 to 100000000",
                             &cap);
    s.topProcesses = static_cast<size_t>(top);
    s.maxSeries = static_cast<size_t>(cap);
    if (ok)
        *settings = s;
    return ok;
}

bool unused(const char *id) {
    return qxprom::sampleUnused(id);
}

size_t extra(const char *group, std::string *ids, size_t room) {
    return qxprom::sampleExtra(group, ids, room);
}

} // namespace

int DC_TransferSetAgentName(char *name) {
    qxc::driverSetAgentName(name);
    return 0;
}

int DC_TransferStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    if (started)
        return -1; // one agent per library
    try {
        qxc::setLogStyle(qxc::LogStyle::logfmt);
        // A sample's text is megabytes: with the allocator's threshold fixed,
        // every such block is mapped and unmapped whole, instead of the
        // threshold rising to its size and the blocks staying in the heap
        // after a burst of processes has gone.
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        qxc::Settings settings;
        settings.treeRefresh = defaultTreeRefresh;
        settings.walkAtOnce = true; // the first complete sample comes at once, not after a level per interval
        qxprom::ExportSettings exported;
        // A refused setting fails start-up, as for libqxc.so: the agent ends.
        bool ok = qxc::readDrivingSettings(&settings);
        if (!readExportSettings(&exported) || !ok)
            return -1;
        qxprom::HttpSettings http;
        if (!qxprom::readHttpSettings(&http))
            return -1;
        qxprom::sampleConfigure(exported);
        qxprom::sampleReset(qxc::driverAgentName());
        if (!qxprom::httpStart(http))
            return -1;
        qxc::DriverHooks hooks;
        hooks.unused = unused;
        hooks.extra = extra;
        if (qxc::driverStart(settings, variables, filters, tree, true, hooks) != 0) {
            qxprom::httpStop();
            return -1;
        }
        started = true;
        return 0;
    } catch (...) {
        qxprom::httpStop();
        return -1;
    }
}

int DC_TransferShutdown(void) {
    if (!started)
        return 0;
    qxc::driverStop();
    qxprom::httpStop();
    started = false;
    return 0;
}

int DC_SendMessage(char *text, int32_t, int32_t length) {
    if (!started || !text || length < 0)
        return 0;
    try {
        size_t n = static_cast<size_t>(length);
        bool counts = qxc::driverFollow(text, n);
        qxprom::sampleMessage(text, n, counts);
    } catch (...) {
    }
    return 0;
}

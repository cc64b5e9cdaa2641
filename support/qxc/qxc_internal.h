// Private parts of the communications library: settings and the message
// reading they drive.
#ifndef SUPPORT_QXC_INTERNAL_H
#define SUPPORT_QXC_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qxc {

const int32_t defaultInterval = 3000;

struct Settings {
    int32_t interval = defaultInterval; // QXC_INTERVAL, ms
    int64_t samples = 0;                // QXC_SAMPLES, 0 = until interrupted
    bool allCounters = true;            // QXC_COUNTERS unset or "all"
    std::vector<std::string> ids;       // exact ids
    std::vector<std::string> prefixes;  // entries written with a trailing '*'
    std::string output;                 // QXC_OUTPUT, empty = standard output
    std::string script;                 // QXC_SCRIPT, "-" = standard input
    std::string messageLog;             // QXC_MESSAGE_LOG: one length per message
    int64_t treeRefresh = 0;            // QXC_TREE_REFRESH, samples; 0 = never
};

// Reads the QXC_ variables; a malformed value gets one line on standard
// error naming the variable, and its default is used.
Settings readSettings();

bool selects(const Settings &s, const std::string &id);

// One descriptor found in a message.
struct Described {
    std::string id;
    std::string parent;
};

// The descriptors of a message, with their entities undone; and the time
// text of its first observation (empty when it has none).
std::vector<Described> describedIn(const char *text, size_t length);
std::string firstObservationTime(const char *text, size_t length);

} // namespace qxc

#endif

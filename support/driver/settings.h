// Settings of the communications libraries, read from QXC_ environment
// variables, and the counter selection they describe.  A value that is
// malformed or out of range is refused with one line on standard error
// naming the variable, the value and what is accepted; there is no fallback
// to a default.  Any library that drives the agent can read the settings it
// shares with libqxc.so through these calls.
#ifndef SUPPORT_DRIVER_SETTINGS_H
#define SUPPORT_DRIVER_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qxc {

const int32_t defaultInterval = 3000;

// QXC_COUNTERS: every counter, or the entries of the list.  An entry is an
// id or a pattern in which each '*' stands for any run of characters
// ("C1004*_8285", "*_eth0", "C10081_*"); an entry that names a group selects
// every counter below it; an entry after '!' excludes what it names (a
// counter, or a group with everything below it), whatever else selects it.
struct CounterSelection {
    bool all = true;                   // no entry to include: every counter not excluded
    std::vector<std::string> patterns; // as written, blanks around commas removed
    std::vector<bool> matched;         // per pattern: selected a described counter
    std::vector<std::string> excluded; // the '!' entries, without the '!'
};

struct Settings {
    int32_t interval = defaultInterval; // QXC_INTERVAL, ms
    int64_t samples = 0;                // QXC_SAMPLES, 0 = until interrupted
    CounterSelection counters;          // QXC_COUNTERS
    std::string output;                 // QXC_OUTPUT, empty = standard output
    std::string script;                 // QXC_SCRIPT, "-" = standard input
    std::string messageLog;             // QXC_MESSAGE_LOG: one length per message
    int64_t treeRefresh = 0;            // QXC_TREE_REFRESH, samples; 0 = never
    // The walk's passes follow one another without the interval between
    // them, and the first complete sample too (set by the library).
    bool walkAtOnce = false;
};

// The refusal line of a setting: its name, its value and what is accepted.
void refuse(const char *name, const char *value, const std::string &accepted);

// The variable's text, or null when it is unset or empty.
const char *settingText(const char *name);

// A whole number from min to max (blanks around it allowed).  Unset leaves
// *value alone; false after the refusal line when the text is not such a
// number.  `accepted` completes "accepted is ..." in that line.
bool numberSetting(const char *name, int64_t min, int64_t max, const char *accepted, int64_t *value);

// QXC_INTERVAL, QXC_TREE_REFRESH and QXC_COUNTERS, each as libqxc.so reads it.
bool intervalSetting(int32_t *interval);
bool treeRefreshSetting(int64_t *samples);
bool counterSetting(CounterSelection *selection);

// "all", or ids and patterns separated by commas with any blanks around
// them.  False, with *why saying what is wrong, when the list names nothing.
bool parseCounterList(const std::string &text, CounterSelection *selection, std::string *why);

// Whether the pattern ('*' = any run of characters) matches the whole id.
bool patternMatches(const std::string &pattern, const std::string &id);

// Whether the selection wants the id; marks every pattern that matches it.
// An excluded id is not wanted.
bool selectCounter(CounterSelection *selection, const std::string &id);

// The first pattern that matches the id, or -1 (marks nothing).
int matchingPattern(const CounterSelection &selection, const std::string &id);

// Whether a '!' entry matches the id.
bool isExcluded(const CounterSelection &selection, const std::string &id);

// The patterns that have matched nothing so far, in list order.
std::vector<std::string> unmatchedPatterns(const CounterSelection &selection);

// The variables of the driving core (QXC_INTERVAL, QXC_SAMPLES,
// QXC_TREE_REFRESH, QXC_COUNTERS), for every library that drives the agent;
// false when any was refused (each refusal has its line).
bool readDrivingSettings(Settings *settings);

// Every QXC_ variable of libqxc.so; false when any was refused (each
// refusal has its line).
bool readSettings(Settings *settings);

} // namespace qxc

#endif

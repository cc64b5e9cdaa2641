// The exporter's command line: flags in the form Prometheus's exporters use
// (--name=value or --name value), each also taken from its QXC_ variable,
// checked here and handed to libqxprom.so as that variable.
#ifndef EXPORTER_FLAGS_H
#define EXPORTER_FLAGS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

// How a value is checked; values the communications library reads itself
// (an address, a counter list, a path) are left to it, so that one reading
// decides, and it names the variable and the reason in one line.
enum class FlagKind {
    text,     // anything but empty
    duration, // 15s, 500ms, 1m30s, or whole milliseconds; held as milliseconds
    count,    // a whole number from 0
};

struct Flag {
    const char *name;         // "--web.listen-address"
    const char *variable;     // "QXC_LISTEN"
    const char *defaultValue; // null: the variable is left unset
    const char *unsetMeaning; // --help's default when defaultValue is null
    const char *placeholder;  // "ADDRESS"
    const char *help;
    FlagKind kind;
};

// Every flag that takes a value, in --help order.
const Flag *flags(size_t *count);

enum class Action { run, help, version };

struct Command {
    Action action = Action::run;
    // The variables the library is started with (values as it reads them);
    // a flag without value nor variable and without default is unset.
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> unset;
};

// Reads argv from the first argument on, left to right; --help (-h) and
// --version answer at once. Variables come from the environment. False,
// with *error holding one line (no newline), on an unknown flag, a flag
// without its value or given twice, an argument that is no flag, or a value
// that is refused.
bool parseCommand(int argc, char **argv, Command *command, std::string *error);

// Milliseconds of a duration text, or false: "15s", "500ms", "1m30s", "2h",
// or digits alone (milliseconds); at most 2147483647 ms.
bool parseDuration(const std::string &text, long long *milliseconds);

std::string helpText();
std::string versionText();

} // namespace exporter

#endif

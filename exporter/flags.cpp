// The exporter's flags: the table, their reading and checking, --help and
// --version.
#include "flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cadmeter_build_info.h"

namespace exporter {
namespace {

// Turns the command line and the environment into checked settings, and builds the help and
// version texts. One constant table drives all of it: parseCommand looks each flag up there, then
// takes every row's value from the flag, the variable or the default and passes it through
// convert, which checks it by kind and rewrites it in plain form. helpText prints the same rows.
// The caller's Command is written only on success; a refusal fills the error text instead.
const Flag table[] = {
    {"--web.listen-address", "QXC_LISTEN", "127.0.0.1:29110", nullptr, "ADDRESS",
     "Address and port to listen on: an IPv4 address, or an IPv6 one in brackets ([::1]:29110). "
     "0.0.0.0:29110 or [::]:29110 listens on every address.",
     FlagKind::text},
    {"--web.config.file", "QXC_WEB_CONFIG", nullptr, "none (plain HTTP, no authentication)", "FILE",
     "Web configuration file (YAML) with TLS and basic authentication, in the format the Prometheus "
     "exporters share.",
     FlagKind::text},
    {"--web.telemetry-path", "QXC_TELEMETRY_PATH", "/metrics", nullptr, "PATH",
     "Path under which the metrics are served.", FlagKind::text},
    {"--collector.interval", "QXC_INTERVAL", "3s", nullptr, "DURATION",
     "Time between two samples (15s, 500ms, 1m30s; digits alone are milliseconds). A scrape between "
     "samples gets the latest one again: set it to the scrape interval.",
     FlagKind::duration},
    {"--collector.counters", "QXC_COUNTERS", "all", nullptr, "LIST",
     "The counters to export: all, or a comma list of counter ids and patterns in which * stands for any "
     "run of characters (C10016, C1004*_8285, *_eth0).",
     FlagKind::text},
    {"--collector.tree-refresh", "QXC_TREE_REFRESH", "10", nullptr, "SAMPLES",
     "Every this many samples the counter tree is read again, so that processes, mounts and interfaces "
     "that appeared since are exported; 0 = never.",
     FlagKind::count},
    {"--collector.samples", "QXC_SAMPLES", "0", nullptr, "SAMPLES",
     "End after this many samples; 0 = run until stopped.", FlagKind::count},
    {"--collector.processes", "QXC_PROCESSES", nullptr, "the library's", "SELECTION",
     "Which processes get series of their own (see the README of libqxprom.so).", FlagKind::text},
    {"--collector.process-groups", "QXC_PROCESS_GROUPS", nullptr, "the library's", "GROUPS",
     "How processes are grouped into series (see the README of libqxprom.so).", FlagKind::text},
    {"--collector.max-series", "QXC_MAX_SERIES", nullptr, "the library's", "COUNT",
     "Bound on the series of one sample (see the README of libqxprom.so).", FlagKind::text},
};

const size_t flagCount = sizeof table / sizeof table[0];

const char *const program = "cadmeter_exporter";

// Matches the whole name exactly, so abbreviations are unknown flags. The result points into the
// table, and parseCommand relies on that to turn it into an index by subtraction.
const Flag *findFlag(const std::string &name) {
    for (const Flag &f : table)
        if (name == f.name)
            return &f;
    return nullptr;
}

// The parameter is unsigned so that bytes of 0x80 and above, as in UTF-8 text, do not count as
// control bytes; as negative chars they would be below 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Text of the command line as it goes into the one line of a refusal:
// control bytes (a line feed would make it two lines) as \xNN.
std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, so a typed \x0a comes out as \x5cx0a and cannot be
        // mistaken for an escaped line feed.
        if (isControl(c) || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Refuses empty text, signs and leading blanks, which strtoll by itself would accept.
bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number of at most max, digits only; false when it does not fit.
bool wholeNumber(const std::string &text, long long max, long long *out) {
    if (!allDigits(text))
        return false;
    // strtoll reports overflow through errno but never resets it, so an old error must be cleared
    // first. The value alone would not do: on overflow it is LLONG_MAX, which passes v > max when
    // max is LLONG_MAX, as it is for counts.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max)
        return false;
    *out = v;
    return true;
}

// Wording for the refusal in parseCommand. The limits are written out here, so they must be
// changed together with those in parseDuration and convert.
const char *accepted(FlagKind kind) {
    switch (kind) {
    case FlagKind::duration:
        return "a duration such as 15s, 500ms or 1m30s (digits alone are milliseconds), at most 2147483647ms";
    case FlagKind::count:
        return "a whole number from 0 to 9223372036854775807";
    case FlagKind::text:
        break;
    }
    return "a value that is not empty and holds no control character";
}

// The value as the library reads it, or false when refused.
bool convert(const Flag &flag, const std::string &value, std::string *out) {
    long long n;
    switch (flag.kind) {
    case FlagKind::duration:
        // The text is rebuilt from the number: 1m30s becomes 90000, and a count of 007 becomes 7.
        if (!parseDuration(value, &n))
            return false;
        *out = std::to_string(n);
        return true;
    case FlagKind::count:
        if (!wholeNumber(value, LLONG_MAX, &n))
            return false;
        *out = std::to_string(n);
        return true;
    case FlagKind::text:
        break;
    }
    // No setting of the library takes a control byte, and one would break
    // the library's one-line refusals.
    if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) { return isControl(c); }))
        return false;
    *out = value;
    return true;
}

// Words wrapped at width, each line after the first indented.
void appendWrapped(std::string &out, const std::string &text, size_t indent, size_t width) {
    size_t column = indent, start = 0;
    out.append(indent, ' ');
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - start;
        // Column counts the bytes already on the line. With width 80 and column 70, a word of 9
        // still fits (70 + 1 + 9) and one of 10 wraps. A word too long for any line stands whole
        // on its own, since nothing wraps while column equals indent.
        if (column > indent && column + 1 + length > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out.append(text, start, length);
        column += length;
        // After the last word this is one past the size, which ends the loop.
        start = end + 1;
    }
    out += '\n';
}

} // namespace

const Flag *flags(size_t *count) {
    *count = flagCount;
    return table;
}

bool parseDuration(const std::string &text, long long *milliseconds) {
    const long long max = INT32_MAX;
    if (allDigits(text))
        return wholeNumber(text, max, milliseconds);
    // Units from the largest down, each at most once: 1h30m, 2m15s500ms.
    static const struct {
        const char *unit;
        long long ms;
    } units[] = {{"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
    // Next is the first unit still allowed. Moving it past each unit used refuses both repeats
    // (1m1m) and rising order (30s1m).
    size_t pos = 0, next = 0;
    long long total = 0, n;
    if (text.empty())
        return false;
    while (pos < text.size()) {
        size_t digitsEnd = text.find_first_not_of("0123456789", pos);
        // Each number needs digits and then a unit: "m" and "-5s" fail the first test, the end of
        // "1m30" the second.
        if (digitsEnd == pos || digitsEnd == std::string::npos)
            return false;
        // The unit is everything up to the next digit, so "ms" is read whole and not as minutes,
        // and "1.5s" fails because "." is no unit.
        size_t unitEnd = text.find_first_of("0123456789", digitsEnd);
        if (unitEnd == std::string::npos)
            unitEnd = text.size();
        std::string unit = text.substr(digitsEnd, unitEnd - digitsEnd);
        size_t u = next;
        while (u < sizeof units / sizeof units[0] && unit != units[u].unit)
            ++u;
        // The index test must come first, as units[u] does not exist when nothing matched.
        // Dividing the room left avoids overflow: after 596h, 1883647 ms remain, so 31m is
        // accepted and 32m refused.
        if (u == sizeof units / sizeof units[0] || !wholeNumber(text.substr(pos, digitsEnd - pos), max, &n) ||
            n > (max - total) / units[u].ms)
            return false;
        total += n * units[u].ms;
        next = u + 1;
        pos = unitEnd;
    }
    *milliseconds = total;
    return true;
}

// Works in two passes: the arguments are first stored by table index, then every row is resolved.
// A malformed command line is therefore reported before any value is checked, and the settings
// come out in table order.
bool parseCommand(int argc, char **argv, Command *command, std::string *error) {
    Command c;
    std::vector<std::string> given(flagCount); // the flag's text, once seen
    std::vector<bool> seen(flagCount, false);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Ends the parsing at once: values given earlier are not checked and later arguments are
        // not looked at, but a mistake further left has already been refused.
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            c.action = arg == "--version" ? Action::version : Action::help;
            *command = c;
            return true;
        }
        if (arg.compare(0, 2, "--") != 0 || arg == "--") {
            *error =
                "unexpected argument \"" + shown(arg) + "\": every setting is a flag (--help lists them)";
            return false;
        }
        // Only the first = separates, so a value may contain more of them. Without one, equals is
        // npos and substr returns the whole argument.
        size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        const Flag *flag = findFlag(name);
        if (!flag) {
            // Only forms such as --help=x get here with these names, the bare ones having been
            // handled above.
            bool noValue = name == "--help" || name == "--version";
            *error = noValue ? name + " takes no value"
                             : "unknown flag " + shown(name) + " (--help lists every flag)";
            return false;
        }
        size_t k = static_cast<size_t>(flag - table);
        if (seen[k]) {
            *error = name + " is given twice";
            return false;
        }
        seen[k] = true;
        // A next argument that is itself a flag is not taken as the value:
        // "--web.listen-address --help" would listen on "--help". A value
        // that starts so is still given as --name=--value.
        if (equals != std::string::npos) {
            // "--name=" stores an empty text but still counts as seen, so convert refuses it
            // instead of the variable or default stepping in.
            given[k] = arg.substr(equals + 1);
        } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            given[k] = argv[++i];
        } else {
            *error = name + " needs a value (" + name + "=" + flag->placeholder + ")";
            return false;
        }
    }
    for (size_t k = 0; k < flagCount; ++k) {
        const Flag &f = table[k];
        const char *env = std::getenv(f.variable);
        std::string value, origin;
        if (seen[k]) {
            value = given[k];
            origin = std::string(f.name) + "=\"" + shown(value) + "\"";
        } else if (env && *env) { // an empty variable counts as unset, as for the library
            value = env;
            origin = std::string(f.variable) + "=\"" + shown(value) + "\" (for " + f.name + ")";
        } else if (f.defaultValue) {
            value = f.defaultValue;
        } else {
            // Neither flag, non-empty variable nor default: the name is listed apart from the
            // settings, so an empty variable ends up here too.
            c.unset.push_back(f.variable);
            continue;
        }
        // For a default, origin is still empty, so each default in the table must pass convert or
        // the refusal would not say what was refused.
        std::string converted;
        if (!convert(f, value, &converted)) {
            *error = origin + " is refused: accepted is " + accepted(f.kind);
            return false;
        }
        c.settings.emplace_back(f.variable, converted);
    }
    *command = c;
    return true;
}

std::string helpText() {
    std::string out = std::string("usage: ") + program +
                      " [<flags>]\n\n"
                      "Serves this host's counters to Prometheus: CPU, kernel counts, memory, swap, disks,\n"
                      "mounted partitions, every process and every network interface. Each flag can also\n"
                      "be given by its variable; a flag wins over its variable.\n\n"
                      "Flags:\n"
                      "  -h, --help\n";
    appendWrapped(out, "Show this help and exit.", 10, 80);
    // Six blanks put the long names in line with --help, which follows "  -h, ".
    out += "      --version\n";
    appendWrapped(out, "Show the version, git revision and build date and exit.", 10, 80);
    // A row without a default must have an unsetMeaning, because the Default text is built from it
    // and a null pointer cannot be made into a string.
    for (const Flag &f : table) {
        out += std::string("      ") + f.name + "=" + f.placeholder + "\n";
        appendWrapped(out, f.help, 10, 80);
        // The default and the variable on one line, or each on its own
        // when they do not fit: a name cut at a blank would be misread.
        std::string shown =
            std::string("Default: ") + (f.defaultValue ? f.defaultValue : f.unsetMeaning) + ".";
        std::string variable = std::string("Variable: ") + f.variable + ".";
        // Indent, both texts and the blank between them: --collector.interval needs 10 + 12 + 1 +
        // 23 = 46 and shares a line, --web.config.file needs 10 + 46 + 1 + 25 = 82 and takes two.
        if (10 + shown.size() + 1 + variable.size() <= 80) {
            appendWrapped(out, shown + " " + variable, 10, 80);
        } else {
            appendWrapped(out, shown, 10, 80);
            appendWrapped(out, variable, 10, 80);
        }
    }
    return out;
}

// The build macros are joined to the neighbouring text by the compiler, so each must expand to a
// string literal.
std::string versionText() {
    return std::string(program) + ", version " CADMETER_VERSION " (revision: " CADMETER_REVISION
                                  ")\n  build date: " CADMETER_BUILD_DATE "\n";
}

} // namespace exporter

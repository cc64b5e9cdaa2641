// The reader tests define qx_logServiceMessage themselves: the program's
// definition takes the place of the library's (ordinary ELF symbol
// interposition), so every message of the reader is seen with its source,
// line and severity, whatever the service log's threshold.
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include <string>
#include <vector>

namespace cfgtest {

struct LogEntry {
    std::string source;
    int line;
    int severity;
    std::string text;
};

std::vector<LogEntry> &capturedLog();

// Entries with exactly this text.
inline std::vector<LogEntry> logged(const std::string &text) {
    std::vector<LogEntry> out;
    for (const LogEntry &e : capturedLog())
        if (e.text == text)
            out.push_back(e);
    return out;
}

// Entries whose text starts with the prefix.
inline std::vector<LogEntry> loggedPrefix(const std::string &prefix) {
    std::vector<LogEntry> out;
    for (const LogEntry &e : capturedLog())
        if (e.text.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

} // namespace cfgtest

#endif

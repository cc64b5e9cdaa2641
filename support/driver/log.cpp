// Lines on standard error, plain or logfmt, the logfmt ones rate-limited.
#include "log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace qxc {
namespace {

// Guards style and recent, and stays held while a line is written. It is not recursive, so code
// that runs under it, as logLine does, reads style directly: a call to logStyle there would lock
// it twice.
std::mutex lock;
LogStyle style = LogStyle::plain;

struct Recent {
    std::chrono::steady_clock::time_point at;
    unsigned long held = 0; // lines left out since
};
std::unordered_map<std::string, Recent> recent; // by msg: a bounded set of texts

const auto quiet = std::chrono::seconds(60);

bool needsQuotes(const std::string &v) {
    if (v.empty())
        return true;
    // Unsigned, so that bytes of 0x80 and more compare above the blank and do not by themselves
    // force quotes.
    for (unsigned char c : v)
        if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7F)
            return true;
    return false;
}

void appendValue(std::string &out, const std::string &v) {
    if (!needsQuotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < ' ' || c == 0x7F) {
            // Four characters and the terminator fit: a tab becomes \x09.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

} // namespace

void setLogStyle(LogStyle s) {
    std::lock_guard<std::mutex> guard(lock);
    style = s;
}

LogStyle logStyle() {
    std::lock_guard<std::mutex> guard(lock);
    return style;
}

std::string logfmtLine(const char *level, const char *msg, std::initializer_list<LogField> fields) {
    std::string out = "level=";
    out += level;
    out += " msg=";
    appendValue(out, msg);
    for (const LogField &f : fields) {
        out += ' ';
        out += f.first;
        out += '=';
        appendValue(out, f.second);
    }
    return out;
}

void logLine(const char *level, const std::string &sentence, const char *msg,
             std::initializer_list<LogField> fields) {
    std::lock_guard<std::mutex> guard(lock);
    if (style == LogStyle::plain) {
        std::fprintf(stderr, "qxc: %s\n", sentence.c_str());
        return;
    }
    auto now = std::chrono::steady_clock::now();
    unsigned long held = 0;
    // An allocation failure in the table is swallowed here, and the line is still written.
    try {
        auto it = recent.find(msg);
        // A held line leaves the time alone, so the minute runs from the last written line: a
        // message sent once a second is written at 0 s, counted 59 times, and written again at 60
        // s with repeated=59.
        if (it != recent.end() && now - it->second.at < quiet) {
            ++it->second.held;
            return;
        }
        if (it != recent.end())
            held = it->second.held;
        // Clearing invalidates the iterator, so the count is copied out before this point.
        if (recent.size() > 256)
            recent.clear(); // a bound whatever messages come
        recent[msg] = Recent{now, 0};
    } catch (...) {
    }
    std::string line = logfmtLine(level, msg, fields);
    if (held > 0)
        line += " repeated=" + std::to_string(held);
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace qxc

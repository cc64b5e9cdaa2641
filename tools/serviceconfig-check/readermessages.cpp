// Keeps every message of the service libraries (see readermessages.h).
#include "readermessages.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The list is created on first use, so a message logged during static initialisation already finds
// it constructed.
std::vector<ReaderMessage> &readerMessages() {
    static std::vector<ReaderMessage> messages;
    return messages;
}

const char *severityName(int32_t severity) {
    switch (severity) {
    case 5:
        return "DEBUG";
    case 10:
        return "INFORMATION";
    case 20:
        return "HARMLESS";
    case 30:
        return "WARNING";
    case 40:
        return "MINOR";
    case 50:
        return "CRITICAL";
    case 55:
        return "SEVERE";
    case 60:
        return "FATAL";
    default:
        return "?";
    }
}

namespace {

typedef void (*LogFunction)(const char *, int32_t, int32_t, const char *, ...);

// Formats in two passes, first to measure and then to write. A va_list is used up by one pass, so
// measuring works on a copy.
std::string formatted(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n < 0)
        return format;
    // The count leaves out the terminating zero: "port 80" gives 7, so 8 bytes are allocated and
    // then cut back to 7.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Warnings and worse, and the lines that say which documents start read
// and applied: the other lines a start of thousands of plug-ins logs by the
// hundred thousand are no use to the check (they took 60 MB).
bool kept(int32_t severity, const std::string &text) {
    static const char *const needed[] = {"Started processing Configuration ",
                                         "Completed processing Configuration ",
                                         "Reading the plugins of directory "};
    if (severity >= 30)
        return true;
    for (const char *prefix : needed)
        if (text.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
qx_logServiceMessage(const char *source, int32_t line, int32_t severity, const char *format, ...) {
    if (format == nullptr)
        return;
    std::string text;
    try {
        va_list args;
        va_start(args, format);
        text = formatted(format, args);
        va_end(args);
        if (kept(severity, text))
            readerMessages().push_back({severity, text});
    } catch (...) {
        // Out of memory: the message still reaches the service log.
    }
    static LogFunction library = reinterpret_cast<LogFunction>(dlsym(RTLD_NEXT, "qx_logServiceMessage"));
    if (library != nullptr)
        library(source, line, severity, "%s", text.c_str());
}

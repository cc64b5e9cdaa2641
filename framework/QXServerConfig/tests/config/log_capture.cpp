/*
 * Formats the messages sent to qx_logServiceMessage and appends them to one process-wide list,
 * which the tests search and clear.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace cfgtest {
std::vector<LogEntry> &capturedLog() {
    static std::vector<LogEntry> log;
    return log;
}
} // namespace cfgtest

extern "C" __attribute__((visibility("default"))) void qx_logServiceMessage(const char *source, int32_t line,
                                                                            int32_t severity, const char *format,
                                                                            ...) {
    if (format == nullptr)
        return;
    // A longer message is cut to 8191 characters and the terminator, so an exact-text search would
    // miss it.
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cfgtest::capturedLog().push_back({source ? source : "", line, severity, text});
}

// The lines the communications libraries write on standard error. libqxc.so
// writes "qxc: " and a sentence; an exporter writes one logfmt line per
// problem (level=warn msg="..." key=value ...), as the components of a
// monitoring stack do, and the same problem at most once a minute (the next
// line after a quiet spell says how many were left out).
#ifndef SUPPORT_DRIVER_LOG_H
#define SUPPORT_DRIVER_LOG_H

#include <initializer_list>
#include <string>
#include <utility>

namespace qxc {

enum class LogStyle { plain, logfmt };

// One field of a logfmt line; the plain line shows none.
using LogField = std::pair<const char *, std::string>;

// Chooses the form of every later line (plain until then).
void setLogStyle(LogStyle style);
LogStyle logStyle();

// Writes one line: in the plain form "qxc: " and sentence; in logfmt
// level, msg and the fields, unless the same msg was written less than a
// minute ago (then it is counted, and the next one carries repeated=N).
void logLine(const char *level, const std::string &sentence, const char *msg,
             std::initializer_list<LogField> fields = {});

// The logfmt line itself (for the tests): values are quoted when they hold
// a blank, '=', '"' or a control byte, with '"', '\' and line feed escaped.
std::string logfmtLine(const char *level, const char *msg, std::initializer_list<LogField> fields);

} // namespace qxc

#endif

// The service log: one Common Base Event per line of servicelog.log, with a
// pre-buffer that holds the lines until the file is open (or writable).
#include "QXServerConfigBinding2.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kFirstBufferSize = 8192;
const size_t kGrowthStep = 1024;
const int32_t kPreBufferSize = 16384;
const size_t kLongestDirectory = 256 - 15; // less "/servicelog.log"

// Plain words read without a lock by every logging thread.
std::atomic<int32_t> _loggingLevel{QX_SEVERITY_INFORMATION};
std::atomic<int32_t> _loggingDetail{0};

// Guarded by cbeLogLock.
int32_t _loggingDirectorySet = 0;
qx_string_t _loggingDirectory = {0, nullptr};
int _logFile = -1;
char logFilePath[kLongestDirectory + sizeof "/servicelog.log"] = "";
bool writeFailing = false; // a write failure was reported and not yet cleared
char *_preBuffer = nullptr;
int32_t _prebufferSize = 0;
size_t preBufferUsed = 0; // length of the content, without its terminator
char eventBuffer[kFirstBufferSize];

// Guarded by messageLogLock.
char messageBuffer[kFirstBufferSize];
char formattedLocalIPAddress[16];
char processID[256];
bool identityMade = false;

// Static initialisers make the locks usable from load time, so a host that
// logs before service start is safe; messageLogLock is always taken first.
qx_mutex_t messageLogLock = PTHREAD_MUTEX_INITIALIZER;
qx_mutex_t cbeLogLock = PTHREAD_MUTEX_INITIALIZER;

struct Hold {
    qx_mutex_t *m;
    explicit Hold(qx_mutex_t *mutex) : m(mutex) { qx_mutexEnter(m); }
    ~Hold() { qx_mutexExit(m); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

// The first size of the sequence first, first + step, ... that holds n bytes.
size_t steppedSize(size_t first, size_t n) {
    if (n <= first)
        return first;
    return first + (n - first + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
}

const char *severityName(int32_t severity) {
    switch (severity) {
    case QX_SEVERITY_DEBUG: return "DEBUG";
    case QX_SEVERITY_INFORMATION: return "INFORMATION";
    case QX_SEVERITY_HARMLESS: return "HARMLESS";
    case QX_SEVERITY_WARNING: return "WARNING";
    case QX_SEVERITY_MINOR: return "MINOR";
    case QX_SEVERITY_CRITICAL: return "CRITICAL";
    case QX_SEVERITY_SEVERE: return "SEVERE";
    case QX_SEVERITY_FATAL: return "FATAL";
    default: return "UNKNOWN";
    }
}

// Grows the pre-buffer by `increment` bytes keeping its first `keep` bytes;
// a keep shorter than the content cuts the content there.  Called with
// cbeLogLock held.
void growPreBuffer(int32_t increment, int32_t keep) {
    if (increment < 0 || keep < 0 || keep > _prebufferSize || _prebufferSize > INT32_MAX - increment)
        return;
    int32_t size = _prebufferSize + increment;
    // realloc keeps the first bytes as a new block would, but a large block
    // usually grows in place or by remapping: copying the whole pre-buffer
    // for every 1024 bytes made collecting many lines quadratic.
    char *grown = static_cast<char *>(realloc(_preBuffer, static_cast<size_t>(size)));
    if (!grown)
        return;
    memset(grown + keep, 0, static_cast<size_t>(size - keep));
    _preBuffer = grown;
    _prebufferSize = size;
    // The content is what stays before the first zero byte; writing out the
    // old length would put zero bytes into the log file.
    if (static_cast<size_t>(keep) <= preBufferUsed)
        preBufferUsed = strnlen(_preBuffer, static_cast<size_t>(keep));
}

bool ensurePreBuffer() {
    if (_preBuffer)
        return true;
    _preBuffer = static_cast<char *>(calloc(kPreBufferSize, 1));
    if (!_preBuffer)
        return false;
    _prebufferSize = kPreBufferSize;
    preBufferUsed = 0;
    return true;
}

// Appends one line; false when memory runs out (the line is then dropped and
// the pre-buffer keeps what it had).
bool appendLine(const char *text, size_t length) {
    if (!ensurePreBuffer())
        return false;
    const size_t needed = length + 1;
    const size_t used = preBufferUsed + 1;
    if (needed + used > static_cast<size_t>(_prebufferSize)) {
        // Grow in steps of 1024 as the format asks, in one allocation.
        size_t target = steppedSize(static_cast<size_t>(_prebufferSize), needed + used);
        if (target > INT32_MAX)
            return false;
        growPreBuffer(static_cast<int32_t>(target - _prebufferSize), static_cast<int32_t>(used));
        if (needed + used > static_cast<size_t>(_prebufferSize))
            return false;
    }
    memcpy(_preBuffer + preBufferUsed, text, length);
    _preBuffer[preBufferUsed + length] = '\n';
    preBufferUsed += needed;
    _preBuffer[preBufferUsed] = '\0';
    return true;
}

// Writes the pre-buffer to the open file.  What could not be written stays
// in the pre-buffer, in order, for the next attempt, so a full disk loses
// nothing and duplicates nothing.
void writeOut() {
    if (_logFile < 0 || !_preBuffer || preBufferUsed == 0)
        return;
    size_t done = 0;
    int error = 0;
    while (done < preBufferUsed) {
        ssize_t n = write(_logFile, _preBuffer + done, preBufferUsed - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    memmove(_preBuffer, _preBuffer + done, preBufferUsed - done);
    preBufferUsed -= done;
    _preBuffer[preBufferUsed] = '\0';
    if (error && !writeFailing) {
        fprintf(stderr, "service log: cannot write %s: %s; %zu bytes kept in memory until it can\n",
                logFilePath, strerror(error), preBufferUsed);
        writeFailing = true;
    } else if (!error && writeFailing) {
        fprintf(stderr, "service log: writing %s again\n", logFilePath);
        writeFailing = false;
    }
}

// Renders the event, growing the buffer from 8192 bytes in steps of 1024
// bytes to the first size that holds it; the caller releases *heap.
int renderEvent(const zevt_CommonBaseEvent *event, char **text, char **heap) {
    *heap = nullptr;
    *text = eventBuffer;
    int length = zevt_commonBaseEventToCanonicalXMLString(event, eventBuffer, sizeof eventBuffer, 1);
    size_t size = sizeof eventBuffer;
    while (length < ZEVT_ERROR_INVALID) {
        size = steppedSize(size + kGrowthStep, static_cast<size_t>(-length));
        free(*heap);
        *heap = static_cast<char *>(malloc(size));
        if (!*heap)
            return ZEVT_ERROR_INVALID;
        *text = *heap;
        length = zevt_commonBaseEventToCanonicalXMLString(event, *heap, size, 1);
    }
    return length;
}

// The message text, in the 8192-byte buffer or in a heap block 1024 bytes
// larger for each step it needs; the caller releases *heap.
const char *formatMessage(const char *format, va_list args, char **heap) {
    *heap = nullptr;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(messageBuffer, sizeof messageBuffer, format, copy);
    va_end(copy);
    if (n < 0)
        return "";
    if (static_cast<size_t>(n) < sizeof messageBuffer)
        return messageBuffer;
    size_t size = steppedSize(sizeof messageBuffer + kGrowthStep, static_cast<size_t>(n) + 1);
    *heap = static_cast<char *>(malloc(size));
    if (!*heap)
        return messageBuffer; // out of memory: the first 8191 bytes
    va_copy(copy, args);
    vsnprintf(*heap, size, format, copy);
    va_end(copy);
    return *heap;
}

void makeIdentity() {
    if (identityMade)
        return;
    if (qx_getFormattedLocalIPAddress(formattedLocalIPAddress) < 0)
        snprintf(formattedLocalIPAddress, sizeof formattedLocalIPAddress, "127.0.0.1");
    formattedLocalIPAddress[sizeof formattedLocalIPAddress - 1] = '\0';
    snprintf(processID, sizeof processID, "%ld", static_cast<long>(getpid()));
    identityMade = true;
}

zevt_ComponentIdentification *newComponent(const char *source) {
    zevt_ComponentIdentification *c = zevt_componentIdentificationConstr();
    if (!c)
        return nullptr;
    makeIdentity();
    c->fp->setLocationType(c, "IPV4");
    c->fp->setLocation(c, formattedLocalIPAddress);
    c->fp->setComponent(c, "Zuva Zaviradiva Rizida");
    c->fp->setSubComponent(c, source);
    c->fp->setComponentIdType(c, "Application");
    c->fp->setComponentType(c, "Corvid_QLMR");
    c->fp->setProcessId(c, processID);
    return c;
}

zevt_Situation *newSituation() {
    int32_t status = 0;
    zevt_SituationType *type = zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, &status);
    zevt_Situation *s = zevt_situationConstr();
    if (!type || !s) {
        zevt_situationTypeDestr(type);
        zevt_situationDestr(s);
        return nullptr;
    }
    type->fp->setReasoningScope(type, "INTERNAL");
    type->fp->setReportCategory(type, "LOG");
    s->fp->setCategoryName(s, "ReportSituation");
    s->fp->setSituationType(s, type);
    return s;
}

void attachDetail(zevt_CommonBaseEvent *event, const char *source, int32_t line, int32_t severity) {
    char lineText[16];
    snprintf(lineText, sizeof lineText, "%d", line);
    const char *names[3] = {"file", "line", "severity"};
    const char *types[3] = {"string", "int", "string"};
    const char *values[3] = {source, lineText, severityName(severity)};
    zevt_ExtendedDataElement *elements[3];
    for (int i = 0; i < 3; ++i) {
        elements[i] = zevt_extendedDataElementConstr();
        if (!elements[i]) {
            for (int k = 0; k < i; ++k)
                zevt_extendedDataElementDestr(elements[k]);
            return;
        }
        elements[i]->fp->setName(elements[i], names[i]);
        elements[i]->fp->setType(elements[i], types[i]);
        elements[i]->fp->setValues(elements[i], &values[i], 1);
    }
    if (event->fp->setExtendedDataElements(event, elements, 3) != 0)
        for (int k = 0; k < 3; ++k)
            zevt_extendedDataElementDestr(elements[k]);
}

void buildAndLog(const char *source, int32_t line, int32_t severity, const char *format, va_list args) {
    zevt_CommonBaseEvent *event = zevt_commonBaseEventConstr();
    if (!event)
        return;
    char guid[64];
    char time[32];
    if (zevt_generateGUID(guid, sizeof guid) >= 0)
        event->fp->setGlobalInstanceId(event, guid);
    if (zevt_getCurrentTimeUTC(time, sizeof time) >= 0)
        event->fp->setCreationTime(event, time);
    char *heap = nullptr;
    event->fp->setMsg(event, formatMessage(format, args, &heap));
    free(heap);
    event->fp->setSeverity(event, static_cast<int16_t>(severity));
    event->fp->setSourceComponentId(event, newComponent(source ? source : ""));
    event->fp->setSituation(event, newSituation());
    if (_loggingDetail.load(std::memory_order_relaxed) == 1)
        attachDetail(event, source ? source : "", line, severity);
    qx_logServiceCommonBaseEvent(event);
    zevt_commonBaseEventDestr(event);
}

// Opens the log file for appending: created for the service's user alone
// (0600), never through a link and never blocking on a pipe planted in its
// place, and only a regular file of one link owned by the service's user is
// kept (in a directory others may write, a file planted there beforehand
// was written into); an existing one loses group write and any access of
// others.  Made 0666 and following links, anyone who
// could write the directory once could redirect or forge the log.  The
// descriptor, or -1 (errno set).
int openPrivately(const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_nlink > 1)
        error = EMLINK; // a hard link makes the log another file's content
    else if (st.st_uid != geteuid())
        error = EPERM; // planted by another user, who could read and forge it
    else if ((st.st_mode & (S_IWGRP | S_IRWXO)) != 0)
        fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IRWXO));
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

} // namespace

extern "C" {

QXCONF_EXPORT void qx_logServiceMessage(const char *source, int32_t line, int32_t severity, const char *format, ...) {
    Hold hold(&messageLogLock);
    if (severity < _loggingLevel.load(std::memory_order_relaxed) || !format)
        return;
    va_list args;
    va_start(args, format);
    buildAndLog(source, line, severity, format, args);
    va_end(args);
}

QXCONF_EXPORT void qx_logServiceCommonBaseEvent(zevt_CommonBaseEvent *event) {
    Hold hold(&cbeLogLock);
    if (event && event->fp->getSeverity(event) >= _loggingLevel.load(std::memory_order_relaxed)) {
        char *text = nullptr, *heap = nullptr;
        int length = renderEvent(event, &text, &heap);
        if (length >= 0 && !appendLine(text, static_cast<size_t>(length)))
            fprintf(stderr, "service log: out of memory, one %d-byte entry dropped\n", length);
        free(heap);
    }
    writeOut();
}

QXCONF_EXPORT void expandPreBuffer(int32_t increment, int32_t keep) {
    // A host has no way to take cbeLogLock itself; another thread may be
    // logging.
    Hold hold(&cbeLogLock);
    growPreBuffer(increment, keep);
}

QXCONF_EXPORT int32_t openLogFile(const char *directory, int32_t length) {
    Hold hold(&cbeLogLock);
    const char *dir = "";
    size_t dirLength = 0;
    if (_loggingDirectorySet == 1) {
        dir = _loggingDirectory.data ? _loggingDirectory.data : "";
        dirLength = strlen(dir);
    } else {
        if (!directory || length < 0)
            return -1;
        dir = directory;
        dirLength = strnlen(directory, static_cast<size_t>(length));
    }
    if (dirLength > kLongestDirectory)
        return -1;
    // Fits the 256 characters checked above: no allocation, so nothing can
    // throw out of this C entry point.
    char path[kLongestDirectory + sizeof "/servicelog.log"];
    memcpy(path, dir, dirLength);
    memcpy(path + dirLength, "/servicelog.log", sizeof "/servicelog.log");
    int fd = openPrivately(path);
    if (fd < 0) {
        int error = errno;
        qx_setLastError(QX_ERROR_LOG_NOT_OPENED, 0);
        fprintf(stderr, "service log: cannot open %s: %s; entries stay in memory\n", path, strerror(error));
        return -1;
    }
    // A file already open is replaced only once the new one is open, so a
    // failed reopening keeps the log going where it was.
    if (_logFile >= 0)
        close(_logFile);
    _logFile = fd;
    memcpy(logFilePath, path, sizeof path);
    writeFailing = false;
    return 0;
}

void qx_adoptLogFile(int fd, const char *directory) {
    Hold hold(&cbeLogLock);
    if (_logFile >= 0)
        close(_logFile);
    _logFile = fd;
    snprintf(logFilePath, sizeof logFilePath, "%s/servicelog.log", directory ? directory : "");
    writeFailing = false;
}

QXCONF_EXPORT void qx_setLoggingSeverityLevel(int32_t level) {
    _loggingLevel.store(level, std::memory_order_relaxed);
}

QXCONF_EXPORT void qx_setLoggingDetailLevel(int32_t detail) {
    _loggingDetail.store(detail, std::memory_order_relaxed);
}

QXCONF_EXPORT void qx_setLoggingDirectory(qx_string_t *directory) {
    if (!directory)
        return;
    Hold hold(&cbeLogLock);
    qx_string_t copy = {0, nullptr};
    if (qx_copyQXSTRING(&copy, directory) != 0)
        return;
    qx_destroyQXSTRING(&_loggingDirectory);
    _loggingDirectory = copy;
    _loggingDirectorySet = 1;
}

void qx_createLogPreBuffer(void) {
    Hold hold(&cbeLogLock);
    // Lines collected since an earlier stop stay; they are the log's too.
    ensurePreBuffer();
    _loggingLevel.store(QX_SEVERITY_INFORMATION, std::memory_order_relaxed);
}

void qx_createLogLocks(void) {
    // The locks are initialised statically (see above); initialising them
    // again while another thread might hold one would break it.
}

void qx_closeLogFile(void) {
    Hold hold(&cbeLogLock);
    if (_logFile >= 0)
        close(_logFile);
    _logFile = -1;
}

} // extern "C"

// Pure rules of the configuration reader and of service start, kept inline so
// that the library, its tests and its fuzz targets share one definition
// without exporting it from libqvioconf.so.
#ifndef QXSERVERCONFIGRULES_H
#define QXSERVERCONFIGRULES_H

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Data channel size of an "Agent": digits, optionally followed by "M"
// (mebibytes) or "K" (kibibytes).  Anything else gives 0.  Sizes beyond the
// signed 32-bit field (2048M and up, or too many digits) also give 0: storing
// a wrapped number would hand the agent a negative or tiny buffer.
inline int32_t qx_dataChannelSizeRule(const char *value) {
    size_t n = value ? std::strlen(value) : 0;
    if (n == 0)
        return 0;
    size_t d = 0;
    while (d < n && value[d] >= '0' && value[d] <= '9')
        ++d;
    if (d + 1 < n)
        return 0;
    int64_t multiplier = 1;
    if (d == n - 1) {
        if (value[n - 1] == 'M')
            multiplier = 1048576;
        else if (value[n - 1] == 'K')
            multiplier = 1024;
        else
            return 0;
    }
    int64_t number = 0;
    for (size_t i = 0; i < d; ++i) {
        number = number * 10 + (value[i] - '0');
        if (number > INT32_MAX)
            return 0;
    }
    number *= multiplier;
    return number > INT32_MAX ? 0 : static_cast<int32_t>(number);
}

// Splits a "requires" value at every run of blanks and commas; at most
// `limit` names are taken.
inline std::vector<std::string> qx_splitRequires(const std::string &value, size_t limit = 256) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < value.size() && names.size() < limit) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ','))
            ++i;
        size_t start = i;
        while (i < value.size() && value[i] != ' ' && value[i] != ',')
            ++i;
        if (i > start)
            names.emplace_back(value, start, i - start);
    }
    return names;
}

// A plug-in name is one folder of the plug-in directory: no path separator,
// and neither "." nor ".." (which would leave that directory).
inline bool qx_isPluginNameSafe(const char *name) {
    return name && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// Checks a just-opened descriptor: of file type `type` (else errno
// `wrongType`) and owned by the effective user (else EPERM); with
// `privatize`, group and other access are removed.  With `keep` the
// descriptor stays open when it passed; otherwise it is closed either way.
// Returns 0 when it passed, -1 (errno set) when not.
inline int qx_checkOwned(int fd, mode_t type, int wrongType, bool privatize, bool keep) {
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) != 0) {
        // errno from fstat
    } else if ((st.st_mode & S_IFMT) != type) {
        errno = wrongType;
    } else if (st.st_uid != geteuid()) {
        errno = EPERM;
    } else if (privatize && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
        // errno from fchmod
    } else {
        result = 0;
    }
    if (result == 0 && keep)
        return 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

// Makes `path` usable as the service's private log directory: created with
// mode 0700 when missing; an existing one must be a real directory (not a
// link) owned by the effective user, and loses any group or other access.
// Returns 0 when the directory may be used, -1 (errno set) when not.
inline int qx_prepareLogDirectory(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    return qx_checkOwned(fd, S_IFDIR, ENOTDIR, true, false);
}

// Opens `directory`/servicelog.log for appending in a directory that others
// may share: created (mode 0600) when missing, never through a link, and
// only a regular file of the effective user is accepted, as checked on the
// descriptor that is returned (and then written), so nothing can be swapped
// in between.  The descriptor, or -1 (errno set).
inline int qx_openPrivateLogFile(const char *directory) {
    std::string path = std::string(directory) + "/servicelog.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    return qx_checkOwned(fd, S_IFREG, EINVAL, false, true) == 0 ? fd : -1;
}

// Opens a configuration document for reading without blocking (a pipe or
// a device would otherwise stop start for good) and checks the descriptor
// it gives: only a regular file is a document.  The descriptor; -1 when the
// path cannot be opened (errno set); -2 when it is not a regular file.
inline int qx_openConfigurationDocument(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int result = fd;
    if (fstat(fd, &st) != 0)
        result = -1;
    else if (!S_ISREG(st.st_mode))
        result = -2;
    if (result < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return result;
}

// Variables that are lists of directories whatever position sets them, in
// which an empty entry means the working directory (a library or program
// planted there would be found).
inline bool qx_isSearchListName(const std::string &name) {
    static const char *const names[] = {"PATH", "LD_LIBRARY_PATH", "PYTHONPATH", "CLASSPATH", "PERL5LIB"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// Characters that separate the entries of a list variable: the dynamic
// loader splits LD_LIBRARY_PATH at ";" as well as ":", so "/opt/lib;" has
// an empty entry, the working directory, too.
inline const char *qx_listSeparators(const std::string &name) {
    return name == "LD_LIBRARY_PATH" ? ":;" : ":";
}

#endif

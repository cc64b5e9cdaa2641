// Pure rules of the configuration reader and of service start, kept inline so
// that the library, its tests and its fuzz targets share one definition
// without exporting it from libqvioconf.so.
#ifndef QXSERVERCONFIGRULES_H
#define QXSERVERCONFIGRULES_H

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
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
// `privatize`, group and other access are removed.  Closes the descriptor
// either way.  Returns 0 when it passed, -1 (errno set) when not.
inline int qx_checkOwnedAndClose(int fd, mode_t type, int wrongType, bool privatize) {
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
    return qx_checkOwnedAndClose(fd, S_IFDIR, ENOTDIR, true);
}

// Makes `directory`/servicelog.log safe to open by name in a directory that
// others may share: created (mode 0600) when missing, never through a link,
// and only a regular file of the effective user is accepted.  In a
// sticky or private directory nobody else can then swap the file for a link
// before the log opens it.  Returns 0 when usable, -1 (errno set) when not.
inline int qx_prepareLogFile(const char *directory) {
    std::string path = std::string(directory) + "/servicelog.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    return qx_checkOwnedAndClose(fd, S_IFREG, EINVAL, false);
}

namespace qx_rules_detail {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Replaces the character references to "%" that a declaration turns into
// parameter-entity references when the entity is expanded.
inline std::string decodePercentReferences(const std::string &value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        if (value.compare(i, 5, "&#37;") == 0) {
            out += '%';
            i += 5;
        } else if (value.compare(i, 6, "&#x25;") == 0 || value.compare(i, 6, "&#X25;") == 0) {
            out += '%';
            i += 6;
        } else {
            out += value[i++];
        }
    }
    return out;
}

inline size_t expansionCost(const std::string &name, const std::map<std::string, std::string> &entities,
                            std::map<std::string, size_t> &memo, std::vector<std::string> &open, size_t limit) {
    auto known = memo.find(name);
    if (known != memo.end())
        return known->second;
    for (const std::string &o : open)
        if (o == name)
            return limit + 1; // recursive: the parser refuses it anyway
    auto entity = entities.find(name);
    if (entity == entities.end())
        return 1;
    open.push_back(name);
    size_t cost = 1;
    const std::string &value = entity->second;
    for (size_t i = value.find('%'); i != std::string::npos && cost <= limit; i = value.find('%', i + 1)) {
        size_t end = value.find(';', i + 1);
        if (end == std::string::npos)
            break;
        cost += expansionCost(value.substr(i + 1, end - i - 1), entities, memo, open, limit);
    }
    open.pop_back();
    memo[name] = cost;
    return cost;
}

} // namespace qx_rules_detail

// Largest number of expansions that referring to one parameter entity
// declared in `document` sets off (internal declarations only, in an
// ASCII-compatible encoding), capped just above `limit`.  The parser's own
// expansion limit counts general entities only; a few lines of nested
// parameter entities would otherwise cost minutes.
inline size_t qx_parameterEntityExpansions(const std::string &document, size_t limit) {
    using namespace qx_rules_detail;
    std::map<std::string, std::string> entities;
    for (size_t at = document.find("<!ENTITY"); at != std::string::npos; at = document.find("<!ENTITY", at + 1)) {
        size_t i = at + 8;
        while (i < document.size() && isBlank(document[i]))
            ++i;
        if (i >= document.size() || document[i] != '%')
            continue;
        ++i;
        while (i < document.size() && isBlank(document[i]))
            ++i;
        size_t nameStart = i;
        while (i < document.size() && !isBlank(document[i]) && document[i] != '"' && document[i] != '\'')
            ++i;
        std::string name = document.substr(nameStart, i - nameStart);
        while (i < document.size() && isBlank(document[i]))
            ++i;
        if (i >= document.size() || (document[i] != '"' && document[i] != '\''))
            continue; // external: never read
        char quote = document[i];
        size_t end = document.find(quote, i + 1);
        if (end == std::string::npos)
            break;
        if (!entities.count(name)) // the first declaration binds
            entities[name] = decodePercentReferences(document.substr(i + 1, end - i - 1));
    }
    std::map<std::string, size_t> memo;
    std::vector<std::string> open;
    size_t worst = 0;
    for (const auto &entity : entities) {
        size_t cost = expansionCost(entity.first, entities, memo, open, limit);
        if (cost > worst)
            worst = cost;
        if (worst > limit)
            break;
    }
    return worst;
}

#endif

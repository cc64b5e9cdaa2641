// Loads one kernel text at a time into the shared buffer, plus the field
// readers every parser builds on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "procsift_internal.h"

namespace {

struct Paths {
    std::string root;
    std::string stat, meminfo, swaps, netDev, diskstats, loadavg, vmstat, procDir, mtab;
};

Paths &paths() {
    static Paths p = [] {
        Paths fresh;
        fresh.stat = "/proc/stat";
        fresh.meminfo = "/proc/meminfo";
        fresh.swaps = "/proc/swaps";
        fresh.netDev = "/proc/net/dev";
        fresh.diskstats = "/proc/diskstats";
        fresh.loadavg = "/proc/loadavg";
        fresh.vmstat = "/proc/vmstat";
        fresh.procDir = "/proc";
        fresh.mtab = "/etc/mtab";
        return fresh;
    }();
    return p;
}

// Reads until end of file or until the room is full; returns the byte count,
// or -1 on a read error. procfs hands out large files (an "intr" line of
// 130 KB, hundreds of interfaces) a page or so per read, so one read is not
// the whole file.
ssize_t readAll(int fd, char *into, size_t room) {
    size_t got = 0;
    while (got < room) {
        ssize_t n = read(fd, into + got, room - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

} // namespace

void procsiftSetRoot(const char *root) {
    Paths &p = paths();
    p.root = root != nullptr ? root : "";
    p.stat = p.root + "/proc/stat";
    p.meminfo = p.root + "/proc/meminfo";
    p.swaps = p.root + "/proc/swaps";
    p.netDev = p.root + "/proc/net/dev";
    p.diskstats = p.root + "/proc/diskstats";
    p.loadavg = p.root + "/proc/loadavg";
    p.vmstat = p.root + "/proc/vmstat";
    p.procDir = p.root + "/proc";
    p.mtab = p.root + "/etc/mtab";
}

const std::string &procDirPath() { return paths().procDir; }
const std::string &mtabPath() { return paths().mtab; }

char *expandBuffer() {
    char *grown = static_cast<char *>(realloc(buff, size_t(buflen) * 2));
    if (grown == nullptr)
        return nullptr;
    buff = grown;
    buflen *= 2;
    return buff;
}

int readFromFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Unable to open file %s\n", path);
        return 0;
    }
    for (;;) {
        ssize_t n = readAll(fd, buff, size_t(buflen) - 1);
        if (n < 0)
            n = 0; // a read error leaves an empty text, as a cleared buffer would
        // Only the terminator is written: nothing past it is ever looked at,
        // and clearing a buffer grown for a 130 KB file before every 300-byte
        // process file would cost more than reading it.
        buff[n] = '\0';
        if (n < buflen - 1)
            break;
        // The file may be longer than the room: grow and read it again whole.
        if (expandBuffer() == nullptr || lseek(fd, 0, SEEK_SET) < 0) {
            break;
        }
    }
    close(fd);
    return 1;
}

int readStatInfo() { return readFromFile(paths().stat.c_str()); }
int readMemInfo() { return readFromFile(paths().meminfo.c_str()); }
int readSwapInfo() { return readFromFile(paths().swaps.c_str()); }
int readNetDevInfo() { return readFromFile(paths().netDev.c_str()); }
int readDiskStats() { return readFromFile(paths().diskstats.c_str()); }
int readLoadAvgInfo() { return readFromFile(paths().loadavg.c_str()); }
// Kernels before 2.6 have no such file (their /proc/stat has the counts):
// its absence is not worth a line on every pass.
int readVmStatInfo() {
    const char *path = paths().vmstat.c_str();
    return access(path, F_OK) == 0 ? readFromFile(path) : 0;
}
int readProcInfo(const char *path) { return readFromFile(path); }

void procsiftLoadText(const char *data, size_t size) {
    while (size_t(buflen) < size + 1 && expandBuffer() != nullptr) {
    }
    size_t n = size < size_t(buflen) ? size : size_t(buflen) - 1;
    memcpy(buff, data, n);
    buff[n] = '\0';
}

// ---- Field readers -----------------------------------------------------------

static void skipBlanks(std::string_view &text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    text.remove_prefix(i);
}

bool readU64(std::string_view &text, uint64_t &value) {
    std::string_view t = text;
    skipBlanks(t);
    if (t.empty() || !isDigit(t[0]))
        return false;
    std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec != std::errc())
        return false;
    text.remove_prefix(size_t(r.ptr - text.data()));
    return true;
}

bool readSigned(std::string_view &text, uint64_t &value, bool &negative) {
    std::string_view t = text;
    skipBlanks(t);
    if (!t.empty() && t[0] == '-') {
        int64_t v;
        if (t.size() < 2 || !isDigit(t[1]))
            return false;
        std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec != std::errc())
            return false;
        value = uint64_t(v);
        negative = v < 0;
        text.remove_prefix(size_t(r.ptr - text.data()));
        return true;
    }
    negative = false;
    return readU64(text, value);
}

std::string_view readWord(std::string_view &text) {
    skipBlanks(text);
    size_t i = 0;
    while (i < text.size() && !isBlank(text[i]) && text[i] != '\n')
        ++i;
    std::string_view word = text.substr(0, i);
    text.remove_prefix(i);
    return word;
}

bool nextLine(std::string_view &text, std::string_view &line) {
    if (text.empty())
        return false;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
        line = text;
        text = std::string_view();
    } else {
        line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
    }
    return true;
}

void appendUnescaped(std::string &out, std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(char((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0')));
            i += 3;
        } else if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == '\\') {
            out.push_back('\\'); // as getmntent reads it; the kernel writes \134
            ++i;
        } else {
            out.push_back(field[i]);
        }
    }
}

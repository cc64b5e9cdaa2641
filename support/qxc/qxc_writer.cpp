// libqxc.so's own side of the communications library: the four calls the
// agent binds, every message written out whole and in order, and the
// scripted mode. The driving core (driver.h) does the rest.
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "dcinterface.h"
#include "driver.h"

namespace {

using qxc::Settings;
using qxc::Woken;

// Script "expect" gives up after this long.
const int expectTimeoutMs = 20000;

struct State {
    Settings settings;
    int out = -1; // written by the agent's thread only
    bool ownsOut = false;
    bool outFailed = false; // reported once; nothing more is written
    int lengths = -1;       // the message log, or -1

    // Script waiting (control thread) on what the agent sends.
    std::mutex lock;
    std::string seen; // scripted mode: everything received, for "expect"
    size_t seenCursor = 0;
};

State *state = nullptr;

void finish(State *) {
    qxc::driverFinish();
}

Woken pauseFor(State *, int ms, int fd, bool messages = false) {
    return qxc::driverWait(ms, fd, messages);
}

bool pause(State *s, int ms) {
    return pauseFor(s, ms, -1) == Woken::stop;
}

long long msUntil(std::chrono::steady_clock::time_point until) {
    auto left = until - std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

// Reads one line from fd without blocking a stop or a signal; false at the
// end of the input or on a stop.
bool readLine(State *s, int fd, std::string *pending, std::string *line) {
    for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            *line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return true;
        }
        Woken w = pauseFor(s, 1000, fd);
        if (w == Woken::stop)
            return false;
        if (w == Woken::timeout)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (pending->empty())
                return false;
            *line = *pending;
            pending->clear();
            return true;
        }
        pending->append(buf, static_cast<size_t>(n));
    }
}

// --- scripted mode --------------------------------------------------------

// True once text has arrived after the previous match.
bool takeExpected(State *s, const std::string &text) {
    std::lock_guard<std::mutex> guard(s->lock);
    size_t at = s->seen.find(text, s->seenCursor);
    if (at == std::string::npos)
        return false;
    s->seenCursor = at + text.size();
    return true;
}

bool expectText(State *s, const std::string &text, int line) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(expectTimeoutMs);
    for (;;) {
        if (takeExpected(s, text))
            return true;
        long long left = msUntil(until);
        if (left <= 0) {
            std::fprintf(stderr, "qxc: QXC_SCRIPT line %d: \"%s\" not received within %d ms\n", line,
                         text.c_str(), expectTimeoutMs);
            return false;
        }
        // A message that arrives after the look above nudges this wait.
        if (pauseFor(s, static_cast<int>(left), -1, true) == Woken::stop)
            return false;
    }
}

bool numberArgument(const std::string &text, int64_t *out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// One command; false ends the script.
bool runCommand(State *s, const std::string &command, const std::string &arg, int line) {
    int64_t n = 0;
    if (command == "monitor" && (arg == "on" || arg == "off")) {
        tablePut(qxc::driverControl(), DC_KEY_MONITORING, arg == "on" ? DC_VAL_TRUE : DC_VAL_FALSE);
    } else if (command == "waittime" && numberArgument(arg, &n)) {
        tablePut(qxc::driverControl(), DC_KEY_WAITTIME, n);
    } else if (command == "want" && !arg.empty()) {
        tablePut(qxc::driverFilter(), arg.c_str(), 1);
    } else if (command == "unwant" && !arg.empty()) {
        tableRemove(qxc::driverFilter(), arg.c_str());
    } else if (command == "describe" && !arg.empty()) {
        int64_t mark = 1;
        size_t space = arg.find(' ');
        std::string id = arg.substr(0, space);
        if (space != std::string::npos && !numberArgument(arg.substr(space + 1), &mark)) {
            std::fprintf(stderr, "qxc: QXC_SCRIPT line %d: bad mark in \"%s\"\n", line, arg.c_str());
            return false;
        }
        tablePut(qxc::driverTree(), id.c_str(), mark);
    } else if (command == "tree" && arg.empty()) {
        tablePut(qxc::driverControl(), DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
    } else if (command == "sleep" && numberArgument(arg, &n) && n >= 0) {
        return !pause(s, static_cast<int>(std::min<int64_t>(n, INT32_MAX)));
    } else if (command == "expect" && !arg.empty()) {
        if (!expectText(s, arg, line)) {
            finish(s);
            return false;
        }
    } else if (command == "finish" && arg.empty()) {
        finish(s);
    } else {
        std::fprintf(stderr, "qxc: QXC_SCRIPT line %d: unknown command \"%s %s\"; finishing\n", line,
                     command.c_str(), arg.c_str());
        finish(s);
        return false;
    }
    return true;
}

void runScript(State *s, int fd) {
    std::string pending, text;
    int line = 0;
    while (readLine(s, fd, &pending, &text)) {
        ++line;
        size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == '#')
            continue;
        size_t last = text.find_last_not_of(" \t\r");
        text = text.substr(first, last - first + 1);
        size_t space = text.find(' ');
        std::string command = text.substr(0, space);
        std::string arg = space == std::string::npos ? "" : text.substr(text.find_first_not_of(' ', space));
        if (!runCommand(s, command, arg, line))
            return;
    }
}

void runControl() {
    State *s = state;
    bool stdinScript = s->settings.script == "-";
    int fd = stdinScript ? 0 : open(s->settings.script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "qxc: QXC_SCRIPT \"%s\" cannot be read (%s); finishing\n",
                     s->settings.script.c_str(), std::strerror(errno));
        finish(s);
        return;
    }
    runScript(s, fd);
    if (!stdinScript)
        close(fd);
}

// A file that cannot be written is refused: the run must not put its
// messages anywhere but where it was told to.
int openSetting(const char *name, const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        std::fprintf(stderr, "qxc: %s=\"%s\" is refused: it cannot be written (%s)\n", name, path.c_str(),
                     std::strerror(errno));
    return fd;
}

bool openOutputs(State *s) {
    s->out = STDOUT_FILENO;
    if (!s->settings.output.empty()) {
        s->out = openSetting("QXC_OUTPUT", s->settings.output);
        if (s->out < 0) {
            s->out = STDOUT_FILENO;
            return false;
        }
        s->ownsOut = true;
    }
    if (!s->settings.messageLog.empty()) {
        s->lengths = openSetting("QXC_MESSAGE_LOG", s->settings.messageLog);
        if (s->lengths < 0)
            return false;
    }
    return true;
}

void closeOutputs(State *s) {
    if (s->ownsOut)
        close(s->out);
    if (s->lengths >= 0)
        close(s->lengths);
}

// Writes all n bytes, resuming after a signal, a partial write or a full
// non-blocking descriptor; stops only at a real error (errno says which).
// The bytes written go to *written either way.
bool writeAll(int fd, const char *data, size_t n, size_t *written) {
    *written = 0;
    while (*written < n) {
        ssize_t w = write(fd, data + *written, n - *written);
        if (w > 0) {
            *written += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (w == 0 || errno != EINTR) {
            if (w == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

// Writes one message; the message log gets the length actually written. A
// failed output is reported once and ends the run.
void writeMessage(State *s, const char *text, size_t n) {
    if (s->outFailed)
        return;
    if (s->out == STDOUT_FILENO)
        std::fflush(stdout); // the agent's own lines keep their place
    size_t written = 0;
    bool whole = writeAll(s->out, text, n, &written);
    int error = errno;
    if (s->lengths >= 0) {
        char line[32];
        int len = std::snprintf(line, sizeof line, "%zu\n", written);
        size_t ignored;
        if (!writeAll(s->lengths, line, static_cast<size_t>(len), &ignored)) {
            std::fprintf(stderr, "qxc: QXC_MESSAGE_LOG \"%s\" cannot be written (%s); not logging\n",
                         s->settings.messageLog.c_str(), std::strerror(errno));
            close(s->lengths);
            s->lengths = -1;
        }
    }
    if (whole)
        return;
    s->outFailed = true;
    const std::string where = s->ownsOut ? "QXC_OUTPUT \"" + s->settings.output + "\"" : "standard output";
    std::fprintf(stderr, "qxc: writing to %s failed after %zu of %zu bytes of a message (%s); finishing\n",
                 where.c_str(), written, n, std::strerror(error));
    finish(s);
}

} // namespace

int DC_TransferSetAgentName(char *name) {
    qxc::driverSetAgentName(name);
    return 0;
}

int DC_TransferStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    if (state)
        return -1; // one agent per library
    State *s = nullptr;
    try {
        s = new State;
        // A refused setting fails start-up: the agent then ends.
        if (!qxc::readSettings(&s->settings) || !openOutputs(s)) {
            closeOutputs(s);
            delete s;
            return -1;
        }
        bool scripted = !s->settings.script.empty();
        qxc::DriverHooks hooks;
        hooks.control = scripted ? runControl : nullptr;
        state = s;
        if (qxc::driverStart(s->settings, variables, filters, tree, !scripted, hooks) != 0) {
            state = nullptr;
            closeOutputs(s);
            delete s;
            return -1;
        }
        return 0;
    } catch (...) {
        state = nullptr;
        if (s) {
            closeOutputs(s);
            delete s;
        }
        return -1;
    }
}

int DC_TransferShutdown(void) {
    State *s = state;
    if (!s)
        return 0;
    qxc::driverStop();
    closeOutputs(s);
    state = nullptr;
    delete s;
    return 0;
}

int DC_SendMessage(char *text, int32_t, int32_t length) {
    State *s = state;
    if (!s || !text || length < 0)
        return 0;
    try {
        size_t n = static_cast<size_t>(length);
        writeMessage(s, text, n);
        if (!s->settings.script.empty()) {
            std::lock_guard<std::mutex> guard(s->lock);
            s->seen.append(text, n);
            qxc::driverNudge();
        } else {
            qxc::driverFollow(text, n);
        }
    } catch (...) {
    }
    return s->outFailed ? -1 : 0;
}

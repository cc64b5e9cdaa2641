// libqxc.so's own side of the communications library: the four calls the
// agent binds, every message written out whole and in order, and the
// scripted mode. The driving core (qxc_driver.h) does the rest.
#include "qxc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "dcinterface.h"
#include "qxc_driver.h"

namespace {

using qxc::Settings;
using qxc::Woken;

// Script "expect" gives up after this long.
const int expectTimeoutMs = 20000;

struct State {
    Settings settings;
    FILE *out = nullptr;
    bool ownsOut = false;
    FILE *lengths = nullptr;
    std::atomic<bool> closing{false};

    // Script waiting (control thread) on what the agent sends.
    std::mutex lock;
    std::condition_variable received;
    std::string seen; // scripted mode: everything received, for "expect"
    size_t seenCursor = 0;
};

State *state = nullptr;
std::string agentName;

void finish(State *) {
    qxc::driverFinish();
}

bool pause(State *, int ms) {
    return qxc::driverWait(ms, -1) == Woken::stop;
}

// Reads one line from fd without blocking a stop or a signal; false at the
// end of the input or on a stop.
bool readLine(State *, int fd, std::string *pending, std::string *line) {
    for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            *line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return true;
        }
        Woken w = qxc::driverWait(1000, fd);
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

bool expectText(State *s, const std::string &text, int line) {
    std::unique_lock<std::mutex> guard(s->lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(expectTimeoutMs);
    for (;;) {
        size_t at = s->seen.find(text, s->seenCursor);
        if (at != std::string::npos) {
            s->seenCursor = at + text.size();
            return true;
        }
        if (s->closing || qxc::driverStopping())
            return false;
        if (s->received.wait_until(guard, until) == std::cv_status::timeout) {
            std::fprintf(stderr, "qxc: QXC_SCRIPT line %d: \"%s\" not received within %d ms\n", line,
                         text.c_str(), expectTimeoutMs);
            return false;
        }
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
FILE *openSetting(const char *name, const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        std::fprintf(stderr, "qxc: %s=\"%s\" is refused: it cannot be written (%s)\n", name, path.c_str(),
                     std::strerror(errno));
    return f;
}

bool openOutputs(State *s) {
    s->out = stdout;
    if (!s->settings.output.empty()) {
        s->out = openSetting("QXC_OUTPUT", s->settings.output);
        if (!s->out) {
            s->out = stdout;
            return false;
        }
        s->ownsOut = true;
    }
    if (!s->settings.messageLog.empty()) {
        s->lengths = openSetting("QXC_MESSAGE_LOG", s->settings.messageLog);
        if (!s->lengths)
            return false;
    }
    return true;
}

void closeOutputs(State *s) {
    if (s->ownsOut)
        std::fclose(s->out);
    else if (s->out)
        std::fflush(s->out);
    if (s->lengths)
        std::fclose(s->lengths);
}

} // namespace

int DC_TransferSetAgentName(char *name) {
    try {
        agentName = name ? name : "";
    } catch (...) {
    }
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
        delete s;
        return -1;
    }
}

int DC_TransferShutdown(void) {
    State *s = state;
    if (!s)
        return 0;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->closing = true;
        s->received.notify_all();
    }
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
        std::fwrite(text, 1, n, s->out);
        std::fflush(s->out);
        if (s->lengths) {
            std::fprintf(s->lengths, "%d\n", length);
            std::fflush(s->lengths);
        }
        if (!s->settings.script.empty()) {
            std::lock_guard<std::mutex> guard(s->lock);
            s->seen.append(text, n);
            s->received.notify_all();
        } else {
            qxc::driverFollow(text, n);
        }
    } catch (...) {
    }
    return 0;
}

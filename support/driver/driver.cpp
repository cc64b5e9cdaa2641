// The driving core of the communications libraries (driver.h): drives
// the agent's control keys, walks the counter tree and selects counters.
#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "dcinterface.h"
#include "log.h"

namespace {

using qxc::DriverHooks;
using qxc::Settings;
using qxc::Woken;

// The self-pipe through which a signal handler wakes the control thread;
// only write() is done in the handler.
int wakePipe[2] = {-1, -1};
struct sigaction previousInt, previousTerm, previousHup, previousPipe;

// The groups of the live tree (counters have no children and need no
// record), with the parent link and depth the walk and the selection need.
// Ids are kept back to back in large blocks, nodes in a deque (no copying as
// it grows), and an open table of node numbers finds them by id; groups that
// have gone are dropped by rebuilding the store (retain).
class NodeStore {
  public:
    static constexpr uint32_t none = UINT32_MAX;

    struct Node {
        uint32_t id;     // block number << 16 | offset in the block
        uint32_t parent; // node number, or none (top level, or not known when described)
        uint32_t length;
        uint16_t depth;   // top-level nodes are 1
        uint16_t selects; // QXC_COUNTERS pattern + 1 that selected this group (or one above), 0 none
        bool wanted;
        bool parentPending; // parent named but not yet described; see pendingParents
    };

    const char *idOf(const Node &node) const { return blocks_[node.id >> 16].get() + (node.id & 0xFFFF); }

    uint32_t find(std::string_view id) const {
        if (slots_.empty())
            return none;
        size_t mask = slots_.size() - 1;
        for (size_t i = hashOf(id) & mask;; i = (i + 1) & mask) {
            uint32_t n = slots_[i];
            if (n == 0)
                return none;
            const Node &node = nodes_[n - 1];
            if (node.length == id.size() && std::memcmp(idOf(node), id.data(), id.size()) == 0)
                return n - 1;
        }
    }

    // Adds a node not yet present; returns its number.
    uint32_t add(std::string_view id, uint32_t parent, int depth) {
        if ((nodes_.size() + 1) * 2 > slots_.size())
            grow();
        Node node{keep(id),
                  parent,
                  static_cast<uint32_t>(id.size()),
                  static_cast<uint16_t>(std::min(depth, 65535)),
                  0,
                  false,
                  false};
        nodes_.push_back(node);
        uint32_t number = static_cast<uint32_t>(nodes_.size() - 1);
        place(number);
        return number;
    }

    Node &operator[](uint32_t n) { return nodes_[n]; }
    size_t size() const { return nodes_.size(); }

    // Keeps the nodes whose id keep() accepts, renumbered; a parent that
    // goes leaves its children without one.
    template <class Keep> void retain(Keep keep) {
        NodeStore kept;
        std::vector<uint32_t> number(nodes_.size(), none);
        for (uint32_t n = 0; n < nodes_.size(); ++n) {
            const Node &node = nodes_[n];
            std::string_view id(idOf(node), node.length);
            if (!keep(id))
                continue;
            number[n] = kept.add(id, none, node.depth);
            kept[number[n]].wanted = node.wanted;
            kept[number[n]].selects = node.selects;
            kept[number[n]].parentPending = node.parentPending;
        }
        if (kept.size() == nodes_.size())
            return;
        for (uint32_t n = 0; n < nodes_.size(); ++n)
            if (number[n] != none && nodes_[n].parent != none)
                kept[number[n]].parent = number[nodes_[n].parent];
        for (auto &pending : pendingParents)
            if (number[pending.first] != none)
                kept.pendingParents.emplace(number[pending.first], std::move(pending.second));
        *this = std::move(kept);
    }

    // Parent texts of nodes whose parent had not been described when they
    // were (the agent describes parents first, so this stays empty).
    std::unordered_map<uint32_t, std::string> pendingParents;

  private:
    static size_t hashOf(std::string_view id) {
        uint64_t h = 1469598103934665603ull;
        for (char c : id)
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }

    // Copies the id into the blocks; returns its reference. An id longer
    // than a block gets a block of its own, at offset 0.
    uint32_t keep(std::string_view id) {
        const size_t blockSize = 64 * 1024;
        size_t need = id.size() + 1;
        if (blocks_.empty() || blockUsed_ + need > blockRoom_) {
            blockRoom_ = std::max(blockSize, need);
            blocks_.emplace_back(new char[blockRoom_]);
            blockUsed_ = 0;
        }
        uint32_t ref = static_cast<uint32_t>((blocks_.size() - 1) << 16 | blockUsed_);
        char *at = blocks_.back().get() + blockUsed_;
        std::memcpy(at, id.data(), id.size());
        at[id.size()] = '\0';
        blockUsed_ += need;
        return ref;
    }

    void place(uint32_t number) {
        size_t mask = slots_.size() - 1;
        const Node &node = nodes_[number];
        size_t i = hashOf(std::string_view(idOf(node), node.length)) & mask;
        while (slots_[i] != 0)
            i = (i + 1) & mask;
        slots_[i] = number + 1;
    }

    void grow() {
        slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        for (uint32_t n = 0; n < nodes_.size(); ++n)
            place(n);
    }

    std::deque<Node> nodes_;
    std::vector<uint32_t> slots_; // node number + 1; 0 is free
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t blockUsed_ = 0, blockRoom_ = 0;
};

struct State {
    Settings settings;
    HashTable *control = nullptr;
    HashTable *filter = nullptr;
    HashTable *tree = nullptr;
    DriverHooks hooks;
    std::thread thread;
    std::atomic<bool> stopping{false};
    int nudge = -1; // eventfd: wakes the control thread's wait (a message, a stop)

    // Message reading (agent thread).
    std::mutex lock;
    NodeStore nodes; // the groups of the live tree
    size_t wantedCount = 0;
    int maxDepth = 0;
    int depthAtTreeStart = -1; // maxDepth when the last tree pass of the walk began
    int chaseLeft = 0;         // follow-up passes left after a refresh
    bool refreshing = false;   // the refresh's own tree pass has not described a group yet
    bool walkDone = false;
    std::string lastTime;
    int64_t samples = 0;
    // Which pass a message belongs to (see follow): the tree key as the last
    // message left it, whether a tree pass that described something may go
    // on, and whether the last message was an empty one taken as its end.
    int64_t keyLeft = 0;
    bool inTreePass = false;
    bool heldBack = false;
};

State *state = nullptr;
std::string agentName;

void onSignal(int) {
    int saved = errno;
    char c = 's';
    if (wakePipe[1] >= 0 && write(wakePipe[1], &c, 1) < 0) {
        // Nothing to do: the pipe is full, so a wake-up is already pending.
    }
    errno = saved;
}

void installSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    // A signal must not fail the agent's blocking calls (a message being
    // written to a slow reader); the wake-up goes through the pipe.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previousInt);
    sigaction(SIGTERM, &sa, &previousTerm);
    // A hang-up (the terminal closed, a service manager's stop) ends the
    // run as SIGTERM does: with the final flush and both libraries shut down.
    sigaction(SIGHUP, &sa, &previousHup);
    // A reader that has gone (a pipe, a FIFO) must not kill the agent
    // silently: the write fails with EPIPE, is reported and ends the run.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe);
}

// The ending signals go back to what they were; SIGPIPE stays ignored
// until the driver stops (restorePipe), since a write may still fail.
void restoreSignals() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGHUP, &previousHup, nullptr);
}

void restorePipe() {
    sigaction(SIGPIPE, &previousPipe, nullptr);
}

void finish(State *s) { tablePut(s->control, DC_KEY_FINISHED, DC_VAL_TRUE); }

void takeSignal(State *s) {
    char c;
    while (read(wakePipe[0], &c, 1) == 1) {
    }
    // A second signal ends the process the ordinary way.
    restoreSignals();
    qxc::logLine("info", "interrupted; the agent finishes after its current cycle",
                 "interrupted; the agent finishes after its current cycle");
    finish(s);
}

// Wakes a wait of the control thread: a message arrived, or a stop.
void nudge(State *s) {
    uint64_t one = 1;
    if (write(s->nudge, &one, sizeof one) < 0) {
        // Nothing to do: the counter is already non-zero, a wake-up is pending.
    }
}

void takeNudges(State *s) {
    uint64_t count;
    if (read(s->nudge, &count, sizeof count) < 0) {
        // Nothing was pending.
    }
}

long long msUntil(std::chrono::steady_clock::time_point until) {
    auto left = until - std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

// Waits up to ms for a stop, for fd (when not -1) to become readable or,
// with `messages`, for a message to arrive. A signal is taken at once and
// ends the wait as a stop: an interrupted script runs no further command.
Woken pauseFor(State *s, int ms, int fd, bool messages = false) {
    struct pollfd p[3] = {{wakePipe[0], POLLIN, 0}, {s->nudge, POLLIN, 0}, {fd, POLLIN, 0}};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (s->stopping)
            return Woken::stop;
        long long left = msUntil(until);
        if (left <= 0)
            return Woken::timeout;
        int step = static_cast<int>(std::min<long long>(left, INT_MAX));
        p[0].revents = p[1].revents = p[2].revents = 0;
        if (poll(p, fd >= 0 ? 3 : 2, step) <= 0)
            continue;
        if (p[0].revents & POLLIN) {
            takeSignal(s);
            return Woken::stop;
        }
        if (p[1].revents & POLLIN) {
            takeNudges(s);
            if (messages && !s->stopping)
                return Woken::received;
        }
        if (fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR)))
            return Woken::readable;
    }
}

bool pause(State *s, int ms) { return pauseFor(s, ms, -1) == Woken::stop; }

void controlThread(State *s) {
    if (s->hooks.control)
        s->hooks.control();
    // After the library's own work, or all along, only signals.
    while (!pause(s, 1000)) {
    }
}

// --- the ordinary mode's reading of messages -------------------------------

// A selected counter goes into the filter table with every group above it,
// since a group can gate the collection of the counters below it; this
// puts group n and the groups above it.
void want(State *s, uint32_t n) {
    for (int depth = 0; depth < 64 && n != NodeStore::none; ++depth) {
        NodeStore::Node &node = s->nodes[n];
        if (node.wanted)
            break;
        node.wanted = true;
        ++s->wantedCount;
        tablePut(s->filter, s->nodes.idOf(node), 1);
        uint32_t up = node.parent;
        if (node.parentPending) {
            // Described before its parent: look the parent up by its text now.
            auto pending = s->nodes.pendingParents.find(n);
            up = pending == s->nodes.pendingParents.end() ? NodeStore::none : s->nodes.find(pending->second);
        }
        n = up;
    }
}

// Counter ids begin with "C" and five digits; groups have numbers or paths
// (a group's instance part may hold a 'C', as in 10101_/mnt/CD).
bool isCounter(const std::string &id) {
    return !id.empty() && id[0] == 'C';
}

// Once the walk is done every counter of this host has been described: an
// entry that matched none of them is most likely mistyped.
void warnUnmatched(const qxc::CounterSelection &selection) {
    for (const std::string &p : qxc::unmatchedPatterns(selection)) {
        const char *hint = p[0] == 'c' ? " (ids are case-sensitive: counters begin with \"C\")" : "";
        qxc::logLine("warn", "QXC_COUNTERS entry \"" + p + "\" matches no counter of this host" + hint,
                     "QXC_COUNTERS entry selects no counter of this host", {{"entry", p}});
    }
}

// The walk is over: entries that selected nothing are named, and a run
// that samples nothing ends. False when it ends.
bool endWalk(State *s) {
    s->walkDone = true;
    warnUnmatched(s->settings.counters);
    if (s->wantedCount > 0)
        return true;
    qxc::logLine("error", "QXC_COUNTERS selects no counter of this host; finishing",
                 "QXC_COUNTERS selects no counter of this host; finishing");
    finish(s);
    return false;
}

// Whether a described counter is wanted: selected by an entry of its own
// or through a group above it (`selects`), neither excluded nor of no use
// to the library.
bool wantsCounter(State *s, const std::string &id, uint16_t selects) {
    qxc::CounterSelection &selection = s->settings.counters;
    if (s->hooks.unused && s->hooks.unused(id.c_str()))
        return false;
    if (qxc::selectCounter(&selection, id))
        return true;
    if (selects == 0 || qxc::isExcluded(selection, id))
        return false;
    selection.matched[selects - 1] = true;
    return true;
}

// The counters the library wants below group n that no descriptor names.
void wantExtra(State *s, uint32_t n, const std::string &id) {
    std::string ids[4];
    size_t count = s->hooks.extra ? s->hooks.extra(id.c_str(), ids, 4) : 0;
    bool wanted = false;
    for (size_t i = 0; i < count && i < 4; ++i) {
        if (!wantsCounter(s, ids[i], s->nodes[n].selects))
            continue;
        tablePut(s->filter, ids[i].c_str(), 1);
        ++s->wantedCount;
        wanted = true;
    }
    if (wanted)
        want(s, n);
}

// The agent forgets only the ids it described: those of wantExtra go with
// their group.
void forgetExtra(State *s, std::string_view group) {
    std::string ids[4];
    size_t count = s->hooks.extra ? s->hooks.extra(std::string(group).c_str(), ids, 4) : 0;
    for (size_t i = 0; i < count && i < 4; ++i)
        tableRemove(s->filter, ids[i].c_str());
}

// A group left out of the walk: excluded, or of no use to the library.
bool skipsGroup(State *s, const std::string &id) {
    return qxc::isExcluded(s->settings.counters, id) || (s->hooks.unused && s->hooks.unused(id.c_str()));
}

void countSample(State *s) {
    ++s->samples;
    if (s->samples == 1 && s->settings.walkAtOnce)
        tablePut(s->control, DC_KEY_WAITTIME, s->settings.interval);
    if (s->settings.samples > 0 && s->samples >= s->settings.samples)
        finish(s);
    else if (s->settings.treeRefresh > 0 && s->samples % s->settings.treeRefresh == 0) {
        // The groups the agent has taken out of the tree table since the
        // last refresh are gone from the tree (it forgets the ids a tree
        // pass no longer returns): their records go too.
        s->nodes.retain([s](std::string_view id) {
            if (containsKey(s->tree, std::string(id).c_str()) != 0)
                return true;
            forgetExtra(s, id);
            return false;
        });
        s->chaseLeft = s->maxDepth;
        s->refreshing = true;
        tablePut(s->control, DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
    }
}

// While an id is in the tree the agent describes it once, so a descriptor
// is always of a node that is new, or back after it had gone (a new process
// under an old pid): the tables get it afresh.
bool follow(State *s, const char *text, size_t length) {
    // The agent puts 0 under the key only just before a tree pass it was
    // asked for: a key found at 0 that the last message left set starts a
    // tree pass.
    bool treeStarts = tableGet(s->control, DC_KEY_TREE_REQUESTED) == 0 && s->keyLeft != 0;
    // An empty message held back before this one was a results pass if a
    // tree pass starts now (see below); judged by the walk as it was then.
    bool heldBackWasPass = s->heldBack && treeStarts && s->walkDone;
    // The walk is done when a tree pass finds nothing new (below), or, on a
    // host where processes keep starting, when a whole tree pass went by
    // without the tree growing deeper. Decided from tree passes alone, so
    // it ends whatever is selected, even nothing.
    if (treeStarts && !s->walkDone) {
        if (s->maxDepth == s->depthAtTreeStart && !endWalk(s))
            return false;
        s->depthAtTreeStart = s->maxDepth;
    }
    bool fresh = false;
    int shallowest = INT_MAX; // of the groups this message describes
    for (qxc::Described &d : qxc::describedIn(text, length)) {
        fresh = true;
        uint32_t up = d.parent.empty() ? NodeStore::none : s->nodes.find(d.parent);
        int depth = up == NodeStore::none ? 1 : s->nodes[up].depth + 1;
        s->maxDepth = std::max(s->maxDepth, depth);
        uint16_t above = up == NodeStore::none ? 0 : s->nodes[up].selects;
        if (isCounter(d.id)) {
            // No children to describe: no tree-table entry, no record.
            if (wantsCounter(s, d.id, above)) {
                tablePut(s->filter, d.id.c_str(), 1);
                ++s->wantedCount;
                want(s, up);
            }
            continue;
        }
        // Nothing below an excluded group is described, nor kept.
        if (skipsGroup(s, d.id))
            continue;
        shallowest = std::min(shallowest, depth);
        int own = above == 0 ? qxc::matchingPattern(s->settings.counters, d.id) : -1;
        uint16_t selects = above != 0 ? above : static_cast<uint16_t>(std::min(own + 1, 65535));
        uint32_t n = s->nodes.find(d.id);
        if (n == NodeStore::none) {
            n = s->nodes.add(d.id, up, depth);
        } else {
            s->nodes[n] = NodeStore::Node{
                s->nodes[n].id, up,   s->nodes[n].length, static_cast<uint16_t>(std::min(depth, 65535)), 0,
                false,          false};
            s->nodes.pendingParents.erase(n);
        }
        s->nodes[n].selects = selects;
        if (!d.parent.empty() && up == NodeStore::none) {
            s->nodes[n].parentPending = true;
            s->nodes.pendingParents.emplace(n, std::move(d.parent));
        }
        tablePut(s->tree, d.id.c_str(), 1);
        wantExtra(s, n, d.id);
    }
    // The next cycle describes the children of what was just described.
    // After the walk only a refresh does so, for as many passes as the tree
    // is deep: on a busy host every pass finds new processes, and chasing
    // them for ever would build the tree in every cycle. Inside a pass the
    // agent has put 0 under the key, so a pass is counted once.
    if (fresh && !s->walkDone) {
        tablePut(s->control, DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
    } else if (fresh && s->chaseLeft > 0 && tableGet(s->control, DC_KEY_TREE_REQUESTED) == 0) {
        // Below the groups the refresh found there are only so many levels
        // (a new process's counters are two below it): the passes after it
        // go that deep, not as deep as the whole tree.
        if (s->refreshing && shallowest != INT_MAX) {
            s->chaseLeft = std::min(s->chaseLeft, s->maxDepth - shallowest);
            s->refreshing = false;
        }
        if (!s->refreshing && s->chaseLeft > 0) {
            --s->chaseLeft;
            tablePut(s->control, DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
        }
    }

    std::string time = qxc::firstObservationTime(text, length);
    bool newPass = !time.empty() && time != s->lastTime;

    // A pass without observations (every selected counter has gone) is one
    // empty message, and so is a tree pass that describes nothing, or the
    // end of one. Every message of a pass but its last is full, so a tree
    // pass lasts from its start while its messages describe something, up
    // to its first empty one. That empty one may instead be the next
    // cycle's results pass, when the tree pass's last message described
    // something; it is held back, and counted if a tree pass starts right
    // after it (every tree pass follows its cycle's results pass). Else it
    // stays uncounted: a sample late at worst, never a tree pass counted.
    bool treeMessage = time.empty() && (treeStarts || s->inTreePass);
    bool emptyPass = time.empty() && !fresh && !treeMessage;
    s->heldBack = treeMessage && !fresh && !treeStarts;
    s->inTreePass = treeMessage && fresh;

    if (!s->walkDone && tableGet(s->control, DC_KEY_TREE_REQUESTED) == 0 && !endWalk(s))
        return false;
    if (newPass)
        s->lastTime = time;
    if (!s->walkDone)
        return false;
    if (heldBackWasPass)
        countSample(s);
    if (newPass || emptyPass)
        countSample(s);
    return true;
}

void closePipe() {
    for (int &fd : wakePipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// The wake-ups of the control thread: the signal pipe and the nudge.
bool openWakeups(State *s) {
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    s->nudge = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->nudge >= 0)
        return true;
    closePipe();
    return false;
}

void closeWakeups(State *s) {
    closePipe();
    if (s->nudge >= 0)
        close(s->nudge);
    s->nudge = -1;
}

// The text of the exception being handled, for a one-line refusal.
const char *currentError() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

namespace qxc {

void driverSetAgentName(const char *name) {
    try {
        agentName = name ? name : "";
    } catch (...) {
    }
}

const std::string &driverAgentName() { return agentName; }

int driverStart(const Settings &settings, HashTable *control, HashTable *filter, HashTable *tree, bool ordinary,
                DriverHooks hooks) {
    if (state)
        return -1; // one agent per library
    State *s = nullptr;
    try {
        s = new State;
        s->settings = settings;
        s->control = control;
        s->filter = filter;
        s->tree = tree;
        s->hooks = hooks;
        if (!openWakeups(s)) {
            std::fprintf(stderr, "qxc: cannot create its wake-up pipe (%s)\n", std::strerror(errno));
            delete s;
            return -1;
        }
        if (ordinary) {
            // Before the agent's first cycle: that cycle already describes
            // the top of the tree.
            tablePut(control, DC_KEY_WAITTIME, settings.walkAtOnce ? 0 : settings.interval);
            tablePut(control, DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
            tablePut(control, DC_KEY_MONITORING, DC_VAL_TRUE);
            s->keyLeft = DC_VAL_TRUE;
        }
        state = s;
        installSignals();
        s->thread = std::thread(controlThread, s);
        return 0;
    } catch (...) {
        // The refusal's one line: a thread or memory denied (a task limit)
        // would otherwise fail start-up without a word.
        const char *why = currentError();
        logLine("error", std::string("cannot start (") + why + "); not starting", "cannot start",
                {{"reason", why}});
        if (state) { // the handlers were installed
            restoreSignals();
            restorePipe();
        }
        if (s) {
            closeWakeups(s);
            delete s;
        }
        state = nullptr;
        return -1;
    }
}

void driverStop() {
    State *s = state;
    if (!s)
        return;
    s->stopping = true;
    nudge(s);
    if (s->thread.joinable())
        s->thread.join();
    restoreSignals();
    restorePipe();
    closeWakeups(s);
    state = nullptr;
    delete s;
}

bool driverFollow(const char *text, size_t length) {
    State *s = state;
    if (!s)
        return false;
    std::lock_guard<std::mutex> guard(s->lock);
    bool counts = follow(s, text, length);
    s->keyLeft = tableGet(s->control, DC_KEY_TREE_REQUESTED);
    return counts;
}

HashTable *driverControl() { return state ? state->control : nullptr; }
HashTable *driverFilter() { return state ? state->filter : nullptr; }
HashTable *driverTree() { return state ? state->tree : nullptr; }

void driverFinish() {
    if (state)
        finish(state);
}

void driverNudge() {
    if (state)
        nudge(state);
}

Woken driverWait(int ms, int fd, bool messages) { return state ? pauseFor(state, ms, fd, messages) : Woken::stop; }

} // namespace qxc

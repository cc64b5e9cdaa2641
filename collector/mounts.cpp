// Mounted partitions: the mount table and statfs of each mount directory.
//
// A statfs on a dead network file system, or a FUSE mount whose server
// never answers, can block for minutes. The calls of a pass run on worker
// threads and the pass has one deadline for all of them: when a call has
// not answered for a while, another worker takes the mounts after it, so
// several hung mounts are waited for side by side, not one after the other.
// A call still running at the deadline gives no results, its mount is
// marked and not asked again until the call returns; its worker is left to
// it. Without any worker (the thread limit reached) the mounts give nothing
// and the pass does not wait.
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "procsift_internal.h"

namespace {

const CatalogueNode kMountCounters[] = {
    {"C10102", "Partition Usage", "The percentage space used in this filesystem", ""},
    {"C10103", "Partition Free", "The percentage space available to be used in this filesystem, by a non-superuser", ""},
    {"C10104", "Total Space Size", "The total partition size", ""},
    {"C10105", "Free Space Size", "The unnused filesystem space size", ""},
    {"C10106", "Available Space Size", "The free space available to a non-superuser", ""},
    {"C10107", "Used Space Size", "The used filesystem space size", ""},
    {"C10108", "Total Blocks", "Tota data blocks in filesystem", ""},
    {"C10111", "Used Blocks", "Used blocks in filesystem", ""},
    {"C10109", "Free Blocks", "Free blocks in filesystem", ""},
    {"C10110", "Available Blocks", "Available blocks to non-superuser", ""},
    {"C10112", "Optimal Block Size", "Optimal transfer block size", "kb"},
    {"C10113", "Total File Nodes", "Total file nodes in filesystem", ""},
    {"C10115", "Used File Nodes", "Used file nodes in filesystem", ""},
    {"C10114", "Free File Nodes", "Free file nodes in filesystem", ""},
    {"C10116", "Maximum Filename Length", "Maximum length of filenames", ""},
};

std::atomic<StatfsFunction> statfsFunction{&statfs};
std::atomic<int> timeoutMs{2000};

// Mounts whose statfs has not returned yet. Never destroyed, like the worker
// record: an abandoned worker whose call returns while the process exits
// clears its mount here after the library's static destructors have run.
// A mount is its directory with its source and type: a dead network file
// system detached (umount -l) whose call never returns must not keep the
// file system mounted at its place afterwards from being asked.
struct HungMount {
    std::string dir, source; // source: file-system name and type
    bool operator==(const HungMount &o) const { return dir == o.dir && source == o.source; }
};
struct HungMounts {
    std::mutex lock;
    std::vector<HungMount> mounts;
};
HungMounts &hung = *new HungMounts;
std::atomic<int> hungCount{0};

void markHung(const HungMount &m) {
    std::lock_guard<std::mutex> hold(hung.lock);
    hung.mounts.push_back(m);
    hungCount.store(int(hung.mounts.size()));
}

void clearHung(const HungMount &m) {
    std::lock_guard<std::mutex> hold(hung.lock);
    auto it = std::find(hung.mounts.begin(), hung.mounts.end(), m);
    if (it != hung.mounts.end())
        hung.mounts.erase(it);
    hungCount.store(int(hung.mounts.size()));
}

bool isHung(const HungMount &m) {
    std::lock_guard<std::mutex> hold(hung.lock);
    return std::find(hung.mounts.begin(), hung.mounts.end(), m) != hung.mounts.end();
}

// One pass's calls, shared by the sampling thread and the workers. A worker
// left in a hung call keeps its batch alive (shared_ptr) after the pass.
struct Batch {
    enum State : uint8_t { waiting, asking, answered, failed, abandoned };
    std::vector<std::string> dirs;
    std::vector<std::string> sources; // of each dir, as HungMount::source
    std::vector<struct statfs> answers;
    std::vector<State> state;
    std::vector<std::chrono::steady_clock::time_point> started; // of each call
    size_t next = 0;                                            // first not yet taken
    size_t finished = 0;                                        // calls that returned in the pass
};

// The workers and the batch they serve, under one lock. Never destroyed:
// a worker whose hung call returns while the process exits still finds it.
struct Pool {
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<Batch> batch; // the pass under way, or null
    int live = 0;                 // workers not left to a hung call
    int idle = 0;                 // of those, waiting for work
    bool quit = false;
    bool failedStart = false; // reported once until a worker starts again
};
Pool &pool = *new Pool;

// Most workers a pass starts; also bounds the hung mounts waited for in
// parallel in one pass (the rest are asked in later passes).
const int kMostWorkers = 16;

void workerLoop() {
    std::unique_lock<std::mutex> hold(pool.lock);
    for (;;) {
        ++pool.idle;
        pool.changed.wait(
            hold, [] { return pool.quit || (pool.batch && pool.batch->next < pool.batch->dirs.size()); });
        --pool.idle;
        if (pool.quit) {
            --pool.live;
            pool.changed.notify_all();
            return;
        }
        std::shared_ptr<Batch> b = pool.batch;
        size_t i = b->next++;
        b->state[i] = Batch::asking;
        b->started[i] = std::chrono::steady_clock::now();
        HungMount m{b->dirs[i], b->sources[i]};
        const std::string &dir = m.dir;
        hold.unlock();
        struct statfs answer;
        int rc = statfsFunction.load()(dir.c_str(), &answer);
        hold.lock();
        if (b->state[i] == Batch::abandoned) {
            // The pass gave up on this mount: it may be asked again. This
            // worker is no longer counted in the pool.
            clearHung(m);
            return;
        }
        b->answers[i] = answer;
        b->state[i] = rc == 0 ? Batch::answered : Batch::failed;
        ++b->finished;
        pool.changed.notify_all();
        // One idle worker is enough between passes.
        if (pool.idle > 0 && (!pool.batch || pool.batch->next == pool.batch->dirs.size())) {
            --pool.live;
            return;
        }
    }
}

// Starts one more worker (pool.lock held); false when no thread can be had.
bool startWorker() {
    try {
        std::thread(workerLoop).detach();
    } catch (const std::system_error &e) {
        if (!pool.failedStart)
            fprintf(stderr,
                    "procsift: no thread to ask the mounted file systems (%s); their counters are "
                    "left out\n",
                    e.code().message().c_str());
        pool.failedStart = true;
        return false;
    }
    pool.failedStart = false;
    ++pool.live;
    return true;
}

void stopWorkers() {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.quit = true;
    pool.changed.notify_all();
    // Idle workers leave at once; none is working between passes.
    pool.changed.wait(hold, [] { return pool.live == 0; });
    pool.quit = false;
}

struct MountEntry {
    std::string fsname, dir, type;
};

// Reused from pass to pass so that a steady pass allocates nothing.
std::vector<MountEntry> entries;
size_t entryCount = 0;
std::vector<struct statfs> answers;
std::vector<char> answered;
std::vector<size_t> asked; // entry index of each call of the batch

// A directory listed more than once (a file system mounted over another:
// /dev/shm, /dev/pts on some hosts) is one partition: statfs of the path
// answers for the mount on top, the last listed. Keeps that entry alone, in
// its place in the table, so the tree has one node and the results one set
// of values per directory.
std::vector<size_t> byDir; // reused from pass to pass

void dropCoveredMounts() {
    byDir.resize(entryCount);
    for (size_t i = 0; i < entryCount; ++i)
        byDir[i] = i;
    std::sort(byDir.begin(), byDir.end(), [](size_t a, size_t b) {
        int order = entries[a].dir.compare(entries[b].dir);
        return order != 0 ? order < 0 : a < b;
    });
    size_t kept = 0;
    for (size_t k = 0; k < entryCount; ++k) {
        size_t i = byDir[k];
        bool covered = k + 1 < entryCount && entries[byDir[k + 1]].dir == entries[i].dir;
        byDir[k] = covered ? SIZE_MAX : i;
        kept += covered ? 0 : 1;
    }
    if (kept == entryCount)
        return;
    std::sort(byDir.begin(), byDir.end()); // the kept entries in table order, then SIZE_MAX
    for (size_t k = 0; k < kept; ++k)
        if (byDir[k] != k)
            std::swap(entries[k], entries[byDir[k]]);
    entryCount = kept;
}

// One blank-separated field of a mount table line, its escapes undone.
void readField(std::string_view &line, std::string &out) {
    out.clear();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return;
    }
    line.remove_prefix(start);
    std::string_view field = line.substr(0, line.find_first_of(" \t"));
    line.remove_prefix(field.size());
    appendUnescaped(out, field);
}

// The mount table, read line by line whatever a line's length: getmntent
// cuts a line at 4 KB, and a mount point of blanks (four bytes each once
// escaped) or a long file-system name passes that, so two mount points with
// a long common beginning became one directory, asked under a path that
// was neither.
bool readMountTable() {
    static char *line = nullptr; // kept from pass to pass
    static size_t room = 0;
    FILE *table = fopen(mtabPath().c_str(), "re");
    if (table == nullptr)
        return false;
    entryCount = 0;
    ssize_t length;
    while ((length = getline(&line, &room, table)) >= 0) {
        std::string_view rest(line, size_t(length));
        if (!rest.empty() && rest.back() == '\n')
            rest.remove_suffix(1);
        size_t first = rest.find_first_not_of(" \t");
        if (first == std::string_view::npos || rest[first] == '#')
            continue; // blank or a comment, as in /etc/fstab
        if (entries.size() <= entryCount)
            entries.emplace_back();
        MountEntry &e = entries[entryCount++];
        readField(rest, e.fsname);
        readField(rest, e.dir);
        readField(rest, e.type);
    }
    fclose(table);
    dropCoveredMounts();
    return true;
}

std::string sourceOf(const MountEntry &e) {
    std::string source = e.fsname;
    source.push_back('\0');
    source += e.type;
    return source;
}

// Whether the batch needs one more worker: mounts wait, no worker is free,
// and every call under way has gone unanswered for a slice of the deadline.
bool needsWorker(const Batch &b, std::chrono::steady_clock::time_point now, std::chrono::milliseconds slice) {
    if (b.next == b.dirs.size() || pool.idle > 0)
        return false;
    if (pool.live == 0)
        return true;
    if (pool.live >= kMostWorkers)
        return false;
    for (size_t i = 0; i < b.next; ++i)
        if (b.state[i] == Batch::asking && now - b.started[i] < slice)
            return false;
    return true;
}

// Runs statfs for every entry not marked as hung, all within one deadline.
void askMounts() {
    answers.resize(entryCount);
    answered.assign(entryCount, 0);
    asked.clear();
    for (size_t i = 0; i < entryCount; ++i)
        if (hungCount.load() == 0 || !isHung({entries[i].dir, sourceOf(entries[i])}))
            asked.push_back(i);
    if (asked.empty())
        return;
    auto b = std::make_shared<Batch>();
    b->dirs.resize(asked.size());
    b->sources.resize(asked.size());
    for (size_t k = 0; k < asked.size(); ++k) {
        b->dirs[k].assign(entries[asked[k]].dir);
        b->sources[k] = sourceOf(entries[asked[k]]);
    }
    b->answers.resize(asked.size());
    b->state.assign(asked.size(), Batch::waiting);
    b->started.resize(asked.size());
    const auto timeout = std::chrono::milliseconds(timeoutMs.load());
    const auto slice = std::max(timeout / 20, std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    std::unique_lock<std::mutex> hold(pool.lock);
    pool.batch = b;
    pool.changed.notify_all();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (b->finished == b->dirs.size() || now >= deadline)
            break;
        if (needsWorker(*b, now, slice) && !startWorker() && pool.live == 0)
            break; // no worker at all: the mounts give nothing this pass
        pool.changed.wait_until(hold, std::min(deadline, now + slice));
    }
    // Calls still running at the deadline: their mounts are marked and their
    // workers left to them. Mounts not asked yet give nothing this pass.
    for (size_t k = 0; k < b->dirs.size(); ++k) {
        if (b->state[k] == Batch::asking) {
            b->state[k] = Batch::abandoned;
            markHung({b->dirs[k], b->sources[k]});
            --pool.live;
        } else if (b->state[k] == Batch::answered || b->state[k] == Batch::failed) {
            answers[asked[k]] = b->answers[k];
            answered[asked[k]] = b->state[k] == Batch::answered;
        }
    }
    pool.batch.reset();
    b->next = b->dirs.size(); // nothing more is taken from it
}

void addMountCounterTree(const std::string &node, const std::string &dir) {
    static std::string id;
    for (const CatalogueNode &n : kMountCounters)
        addToTreeArray(node.c_str(), joinId(id, n.id, dir), n.name, n.description, n.unit);
}

bool product(uint64_t a, uint64_t b, uint64_t &out) { return !__builtin_mul_overflow(a, b, &out); }

} // namespace

void procsiftSetStatfs(StatfsFunction fn) { statfsFunction.store(fn != nullptr ? fn : &statfs); }
void procsiftSetStatfsTimeout(int milliseconds) { timeoutMs.store(milliseconds); }

bool mountIsHung(const std::string &dir) {
    std::lock_guard<std::mutex> hold(hung.lock);
    return std::any_of(hung.mounts.begin(), hung.mounts.end(),
                       [&](const HungMount &m) { return m.dir == dir; });
}

void mountsShutdown() {
    stopWorkers();
}

void getMountTree(const char *parent) {
    if (!readMountTable())
        return;
    addToTreeArray(parent, "10100", "Mounted Partitions",
                   "Contains counters representing system mounted partition statistics", "");
    static std::string node, name, description;
    for (size_t i = 0; i < entryCount; ++i) {
        const MountEntry &e = entries[i];
        joinId(node, "10101", e.dir);
        nameText(description, e.type);
        description.append(" [");
        appendName(description, e.dir);
        description.append("]");
        addToTreeArray("10100", node.c_str(), nameText(name, e.fsname), description.c_str(), "");
        addMountCounterTree(node, e.dir);
    }
}

void getMountResults() {
    if (!wanted("10100"))
        return;
    if (!readMountTable())
        return;
    askMounts();
    for (size_t i = 0; i < entryCount; ++i)
        if (answered[i])
            addMountCounterResults(entries[i].dir.c_str(), answers[i]);
}

void addMountCounterResults(const char *dir, const struct statfs &fs) {
    static std::string id;
    uint64_t bsize = uint64_t(fs.f_bsize);
    uint64_t blocks = fs.f_blocks, bfree = fs.f_bfree, bavail = fs.f_bavail;
    uint64_t files = fs.f_files, ffree = fs.f_ffree;
    // A file system with no blocks (proc, sysfs) has no percentages.
    if (blocks != 0) {
        if (bavail <= blocks && wanted(joinId(id, "C10102", dir)))
            addDouble(double(blocks - bavail) / double(blocks) * 100.0, id.c_str());
        if (wanted(joinId(id, "C10103", dir)))
            addDouble(double(bavail) / double(blocks) * 100.0, id.c_str());
    }
    uint64_t v;
    if (product(blocks, bsize, v) && wanted(joinId(id, "C10104", dir)))
        addCounter64(v, id.c_str());
    if (product(bfree, bsize, v) && wanted(joinId(id, "C10105", dir)))
        addCounter64(v, id.c_str());
    if (product(bavail, bsize, v) && wanted(joinId(id, "C10106", dir)))
        addCounter64(v, id.c_str());
    if (bfree <= blocks && product(blocks - bfree, bsize, v) && wanted(joinId(id, "C10107", dir)))
        addCounter64(v, id.c_str());
    if (wanted(joinId(id, "C10108", dir)))
        addCounter64(blocks, id.c_str());
    if (bfree <= blocks && wanted(joinId(id, "C10111", dir)))
        addCounter64(blocks - bfree, id.c_str());
    if (wanted(joinId(id, "C10109", dir)))
        addCounter64(bfree, id.c_str());
    if (wanted(joinId(id, "C10110", dir)))
        addCounter64(bavail, id.c_str());
    if (wanted(joinId(id, "C10112", dir)))
        addCounter64(bsize, id.c_str());
    if (wanted(joinId(id, "C10113", dir)))
        addCounter64(files, id.c_str());
    if (ffree <= files && wanted(joinId(id, "C10115", dir)))
        addCounter64(files - ffree, id.c_str());
    if (wanted(joinId(id, "C10114", dir)))
        addCounter64(ffree, id.c_str());
    if (wanted(joinId(id, "C10116", dir)))
        addCounter64(uint64_t(fs.f_namelen), id.c_str());
}

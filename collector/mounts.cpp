// Mounted partitions: the mount table and statfs of each mount directory.
//
// A statfs on a dead network file system can block for minutes, so the calls
// of a pass run on a worker thread and each one gets a bounded wait. A mount
// that does not answer in time gives no results, is marked, and is not asked
// again until its pending call returns; the worker stuck in it is left behind
// and a fresh one serves the other mounts.
#include <mntent.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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
struct HungMounts {
    std::mutex lock;
    std::vector<std::string> dirs;
};
HungMounts &hung = *new HungMounts;
std::atomic<int> hungCount{0};

void markHung(const std::string &dir) {
    std::lock_guard<std::mutex> hold(hung.lock);
    hung.dirs.push_back(dir);
    hungCount.store(int(hung.dirs.size()));
}

void clearHung(const std::string &dir) {
    std::lock_guard<std::mutex> hold(hung.lock);
    auto it = std::find(hung.dirs.begin(), hung.dirs.end(), dir);
    if (it != hung.dirs.end())
        hung.dirs.erase(it);
    hungCount.store(int(hung.dirs.size()));
}

// Work shared by the sampling thread and one worker. An abandoned channel is
// owned by its stuck worker alone (the sampling thread drops its reference).
struct Channel {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> dirs;
    std::vector<struct statfs> answers;
    std::vector<char> answered; // statfs returned 0
    size_t done = 0;            // calls finished
    std::chrono::steady_clock::time_point itemStart; // when call `done` began
    bool posted = false;        // a batch waits to be run
    bool quit = false;
    bool abandoned = false;
};

void workerLoop(std::shared_ptr<Channel> ch) {
    std::unique_lock<std::mutex> hold(ch->lock);
    for (;;) {
        ch->changed.wait(hold, [&] { return ch->posted || ch->quit; });
        if (ch->quit)
            return;
        while (ch->done < ch->dirs.size()) {
            size_t i = ch->done;
            const char *dir = ch->dirs[i].c_str();
            struct statfs answer;
            ch->itemStart = std::chrono::steady_clock::now();
            hold.unlock();
            int rc = statfsFunction.load()(dir, &answer);
            hold.lock();
            if (ch->abandoned) {
                // The sampling thread gave up on this mount; it may be asked again.
                clearHung(ch->dirs[i]);
                return;
            }
            ch->answers[i] = answer;
            ch->answered[i] = rc == 0;
            ch->done = i + 1;
        }
        // One wake-up per pass: the sampling thread checks progress on its own.
        ch->posted = false;
        ch->changed.notify_all();
    }
}

struct Worker {
    std::shared_ptr<Channel> channel;
    std::thread thread;
};

// Never destroyed: a process that exits without shutting the collector down
// must not run a joinable thread's destructor (which would abort it).
Worker &worker = *new Worker;

// False when no thread can be had (a task limit): the channel is set only
// with a thread to serve it, or a pass would wait on every mount in vain
// and the shutdown's join abort the process.
bool startWorker() {
    try {
        auto channel = std::make_shared<Channel>();
        worker.thread = std::thread(workerLoop, channel);
        worker.channel = channel;
        return true;
    } catch (...) {
        return false;
    }
}

void stopWorker() {
    if (!worker.channel)
        return;
    {
        std::lock_guard<std::mutex> hold(worker.channel->lock);
        worker.channel->quit = true;
        worker.channel->changed.notify_all();
    }
    worker.thread.join();
    worker.channel.reset();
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

bool readMountTable() {
    FILE *table = setmntent(mtabPath().c_str(), "r");
    if (table == nullptr)
        return false;
    entryCount = 0;
    while (struct mntent *m = getmntent(table)) {
        if (entries.size() <= entryCount)
            entries.emplace_back();
        MountEntry &e = entries[entryCount++];
        e.fsname.assign(m->mnt_fsname);
        e.dir.assign(m->mnt_dir);
        e.type.assign(m->mnt_type);
    }
    endmntent(table);
    dropCoveredMounts();
    return true;
}

// Runs statfs for every entry not marked as hung, each with a bounded wait.
void askMounts() {
    answers.resize(entryCount);
    answered.assign(entryCount, 0);
    asked.clear();
    for (size_t i = 0; i < entryCount; ++i)
        if (hungCount.load() == 0 || !mountIsHung(entries[i].dir))
            asked.push_back(i);
    size_t next = 0; // first call of `asked` not yet answered
    while (next < asked.size()) {
        if (!worker.channel && !startWorker()) {
            // Without a worker the calls are made here, without a bound.
            for (size_t k = next; k < asked.size(); ++k) {
                size_t e = asked[k];
                answered[e] = statfsFunction.load()(entries[e].dir.c_str(), &answers[e]) == 0;
            }
            return;
        }
        std::shared_ptr<Channel> ch = worker.channel;
        std::unique_lock<std::mutex> hold(ch->lock);
        ch->dirs.resize(asked.size() - next);
        for (size_t k = next; k < asked.size(); ++k)
            ch->dirs[k - next].assign(entries[asked[k]].dir);
        ch->answers.resize(ch->dirs.size());
        ch->answered.assign(ch->dirs.size(), 0);
        ch->done = 0;
        ch->posted = true;
        ch->itemStart = std::chrono::steady_clock::now();
        ch->changed.notify_all();
        const size_t total = ch->dirs.size();
        const auto timeout = std::chrono::milliseconds(timeoutMs.load());
        bool stuck = false;
        // Each call may take `timeout` from its own start; the worker moves
        // itemStart as it goes, so only a call that overruns ends the wait.
        while (ch->done < total) {
            if (ch->changed.wait_until(hold, ch->itemStart + timeout, [&] { return ch->done == total; }))
                break;
            if (std::chrono::steady_clock::now() - ch->itemStart >= timeout) {
                stuck = true;
                break;
            }
        }
        size_t seen = ch->done;
        for (size_t k = 0; k < seen; ++k) {
            size_t e = asked[next + k];
            answers[e] = ch->answers[k];
            answered[e] = ch->answered[k];
        }
        if (!stuck)
            break;
        // Call `seen` did not answer in time: mark its mount, leave the
        // worker to it and go on with the rest on a fresh worker.
        markHung(ch->dirs[seen]);
        ch->abandoned = true;
        hold.unlock();
        worker.thread.detach();
        worker.channel.reset();
        next += seen + 1;
    }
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
    return std::find(hung.dirs.begin(), hung.dirs.end(), dir) != hung.dirs.end();
}

void mountsShutdown() { stopWorker(); }

void getMountTree(const char *parent) {
    if (!readMountTable())
        return;
    addToTreeArray(parent, "10100", "Mounted Partitions",
                   "Contains counters representing system mounted partition statistics", "");
    static std::string node, description;
    for (size_t i = 0; i < entryCount; ++i) {
        const MountEntry &e = entries[i];
        joinId(node, "10101", e.dir);
        description.assign(e.type);
        description.append(" [");
        description.append(e.dir);
        description.append("]");
        addToTreeArray("10100", node.c_str(), e.fsname.c_str(), description.c_str(), "");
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

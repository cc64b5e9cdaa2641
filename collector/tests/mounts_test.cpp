// Mounted partition counters, with file-system answers given by the test.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "harness.h"

namespace {

std::mutex answersLock;
std::map<std::string, struct statfs> answers; // dir -> figures; absent = failure
std::set<std::string> hangingDirs;            // statfs of these dirs blocks until released
bool released = false;
std::condition_variable releasedChanged;
std::map<std::string, int> calls;

int fakeStatfs(const char *dir, struct statfs *out) {
    std::unique_lock<std::mutex> hold(answersLock);
    ++calls[dir];
    if (hangingDirs.count(dir))
        releasedChanged.wait(hold, [] { return released; });
    auto it = answers.find(dir);
    if (it == answers.end()) {
        errno = EACCES;
        return -1;
    }
    *out = it->second;
    return 0;
}

struct statfs figures(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t bsize, uint64_t files = 10,
                      uint64_t ffree = 4) {
    struct statfs s;
    memset(&s, 0, sizeof s);
    s.f_blocks = blocks;
    s.f_bfree = bfree;
    s.f_bavail = bavail;
    s.f_bsize = long(bsize);
    s.f_files = files;
    s.f_ffree = ffree;
    s.f_namelen = 255;
    return s;
}

class Mounts : public ::testing::Test {
protected:
    FixtureRoot root;
    void SetUp() override {
        minimalKernel(root);
        std::lock_guard<std::mutex> hold(answersLock);
        answers.clear();
        calls.clear();
        hangingDirs.clear();
        released = false;
        procsiftSetStatfs(fakeStatfs);
    }
    void TearDown() override {
        procsiftSetStatfs(nullptr);
        procsiftSetStatfsTimeout(2000);
    }
    void release() {
        std::lock_guard<std::mutex> hold(answersLock);
        released = true;
        releasedChanged.notify_all();
    }
    void answer(const std::string &dir, const struct statfs &s) {
        std::lock_guard<std::mutex> hold(answersLock);
        answers[dir] = s;
    }
    std::vector<std::pair<std::string, std::string>> mountResults(Collector &c) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto &kv : c.results())
            if (kv.first.rfind("C101", 0) == 0)
                out.push_back(kv);
        return out;
    }
};

TEST_F(Mounts, CatalogueOfOnePartition) {
    root.put("etc/mtab", "/dev/sda1 /boot ext4 rw 0 0\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    const TreeRecord *group = findNode(tree, "10100");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name, "Mounted Partitions");
    EXPECT_EQ(group->description, "Contains counters representing system mounted partition statistics");
    const TreeRecord *node = findNode(tree, "10101_/boot");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parent, "10100");
    EXPECT_EQ(node->name, "/dev/sda1");
    EXPECT_EQ(node->description, "ext4 [/boot]");
    std::vector<std::string> expected;
    for (const char *p : {"C10102", "C10103", "C10104", "C10105", "C10106", "C10107", "C10108", "C10111", "C10109",
                          "C10110", "C10112", "C10113", "C10115", "C10114", "C10116"})
        expected.push_back(std::string(p) + "_/boot");
    EXPECT_EQ(childrenOf(tree, "10101_/boot"), expected);
    EXPECT_EQ(findNode(tree, "C10105_/boot")->description, "The unnused filesystem space size");
    EXPECT_EQ(findNode(tree, "C10108_/boot")->description, "Tota data blocks in filesystem");
    EXPECT_EQ(findNode(tree, "C10103_/boot")->description,
              "The percentage space available to be used in this filesystem, by a non-superuser");
    EXPECT_EQ(findNode(tree, "C10112_/boot")->unit, "kb");
    EXPECT_EQ(findNode(tree, "C10116_/boot")->unit, "");
}

TEST_F(Mounts, ValuesOfOnePartition) {
    root.put("etc/mtab", "/dev/sda1 / ext4 rw 0 0\n");
    answer("/", figures(100, 30, 25, 8));
    Collector c(root);
    c.wantAll();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"C10102_/", "75.000000"}, {"C10103_/", "25.000000"}, {"C10104_/", "800"}, {"C10105_/", "240"},
        {"C10106_/", "200"},       {"C10107_/", "560"},       {"C10108_/", "100"}, {"C10111_/", "70"},
        {"C10109_/", "30"},        {"C10110_/", "25"},        {"C10112_/", "8"},   {"C10113_/", "10"},
        {"C10115_/", "6"},         {"C10114_/", "4"},         {"C10116_/", "255"}};
    EXPECT_EQ(mountResults(c), expected);
}

TEST_F(Mounts, UnansweredEmptyAndHugeFileSystems) {
    root.put("etc/mtab", "proc /proc proc rw 0 0\n"
                         "/dev/sdb /denied ext4 rw 0 0\n"
                         "/dev/big /big xfs rw 0 0\n");
    answer("/proc", figures(0, 0, 0, 4096, 0, 0));
    answer("/big", figures(1ull << 40, 1ull << 39, 1ull << 39, 4096));
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    EXPECT_EQ(childrenOf(tree, "10100"),
              (std::vector<std::string>{"10101_/proc", "10101_/denied", "10101_/big"}));
    std::map<std::string, std::string> r;
    for (auto &kv : mountResults(c))
        r[kv.first] = kv.second;
    // No blocks: no percentages, the other figures as given.
    EXPECT_EQ(r.count("C10102_/proc"), 0u);
    EXPECT_EQ(r.count("C10103_/proc"), 0u);
    EXPECT_EQ(r["C10104_/proc"], "0");
    // statfs failed (a directory the agent's user cannot reach): nothing at all.
    for (auto &kv : r)
        EXPECT_EQ(kv.first.find("_/denied"), std::string::npos) << kv.first;
    EXPECT_EQ(r["C10104_/big"], "4503599627370496");
    EXPECT_EQ(r["C10102_/big"], "50.000000");
}

// A directory mounted over (/dev/shm, /dev/pts on some hosts) is listed once
// per mount, but statfs of the path answers for the mount on top: one node,
// named after that last entry, and one set of values, also as the table
// changes between passes.
TEST_F(Mounts, RepeatedMountPointGivesOneNodeAndOneSetOfValues) {
    root.put("etc/mtab", "tmpfs /dev/shm tmpfs rw 0 0\n"
                         "/dev/sda1 / ext4 rw 0 0\n"
                         "devpts /dev/pts devpts rw 0 0\n"
                         "shm /dev/shm tmpfs rw,nosuid 0 0\n"
                         "devpts /dev/pts devpts rw 0 0\n");
    answer("/", figures(100, 30, 25, 8));
    answer("/dev/shm", figures(10, 5, 5, 4096));
    answer("/dev/pts", figures(0, 0, 0, 4096));
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    EXPECT_EQ(childrenOf(tree, "10100"),
              (std::vector<std::string>{"10101_/", "10101_/dev/shm", "10101_/dev/pts"}));
    EXPECT_EQ(findNode(tree, "10101_/dev/shm")->name, "shm");
    std::set<std::string> ids;
    for (const TreeRecord &r : tree)
        EXPECT_TRUE(ids.insert(r.id).second) << "twice in the tree: " << r.id;
    auto countOf = [](const std::vector<std::pair<std::string, std::string>> &results,
                      const std::string &id) {
        return std::count_if(results.begin(), results.end(), [&](const auto &kv) { return kv.first == id; });
    };
    std::vector<std::pair<std::string, std::string>> r = mountResults(c);
    EXPECT_EQ(countOf(r, "C10104_/dev/shm"), 1);
    EXPECT_EQ(countOf(r, "C10104_/dev/pts"), 1);
    EXPECT_EQ(countOf(r, "C10104_/"), 1);
    {
        std::lock_guard<std::mutex> hold(answersLock);
        EXPECT_EQ(calls["/dev/shm"], 1);
    }
    // The covering mount goes, /dev/pts vanishes, / is listed twice now.
    root.put("etc/mtab", "/dev/sda1 / ext4 rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
    r = mountResults(c);
    EXPECT_EQ(countOf(r, "C10104_/dev/shm"), 1);
    EXPECT_EQ(countOf(r, "C10104_/dev/pts"), 0);
    EXPECT_EQ(countOf(r, "C10104_/"), 1);
    EXPECT_EQ(r.front().first, "C10102_/dev/shm"); // the last entry of / keeps its place
}

TEST_F(Mounts, RealStatfsOfMissingAndPresentDirectories) {
    procsiftSetStatfs(nullptr);
    root.put("etc/mtab", "/dev/root / ext4 rw 0 0\n/dev/x /no/such/directory/here ext4 rw 0 0\n");
    Collector c(root);
    c.wantAll();
    std::map<std::string, std::string> r;
    for (auto &kv : mountResults(c))
        r[kv.first] = kv.second;
    EXPECT_EQ(r.count("C10104_/"), 1u);
    EXPECT_EQ(r.count("C10104_/no/such/directory/here"), 0u);
}

TEST_F(Mounts, RealMountTables) {
    struct Case {
        const char *fixture;
        size_t entries;
        const char *dir;
    } cases[] = {
        {"proc/sysstat-root2/mtab", 44, "/srv1/"}, // trailing slash, a 1370-character entry
        {"proc/sysstat-root1/mtab", 39, "/sys/fs/selinux"},
        {"proc/node_exporter-fixtures/mounts", 30, // octal escapes decoded; / and binfmt_misc twice
         "/var/lib/kubelet/plugins/kubernetes.io/vsphere-volume/mounts/[vsanDatastore] "
         "bafb9e5a-8856-7e6c-699c-801844e77a4a/"
         "kubernetes-dynamic-pvc-3eba5bba-48a3-11e8-89ab-005056b92113.vmdk"},
    };
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        r.copy("etc/mtab", k.fixture);
        answer(k.dir, figures(10, 5, 5, 1));
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        EXPECT_EQ(childrenOf(tree, "10100").size(), k.entries) << k.fixture;
        ASSERT_NE(findNode(tree, std::string("C10116_") + k.dir), nullptr) << k.fixture;
        std::map<std::string, std::string> res = c.resultMap();
        EXPECT_EQ(res[std::string("C10102_") + k.dir], "50.000000") << k.fixture;
    }
}

// Mount points the record walk would rewrite, each beside the one its
// rewritten id would have collided with, as the kernel lists them (octal
// escapes for blank, tab and line feed). Every id is one text from the tree
// to the tables to the messages: apart from every other, with nothing for
// the walk to change, and sampled under the id the controller was sent.
TEST_F(Mounts, NamesTheWalkWouldRewriteKeepIdsApartAndAreSampled) {
    const struct {
        const char *listed; // as in the mount table
        const char *dir;    // as getmntent gives it
        const char *id;     // instance part of its ids
    } cases[] = {
        {"/n/a\\011b", "/n/a\tb", "/n/a%09b"},
        {"/n/a\\040b", "/n/a b", "/n/a b"},
        {"/n/c\\012d", "/n/c\nd", "/n/c%0Ad"},
        {"/n/c\\040d", "/n/c d", "/n/c d"},
        {"/n/q\"uote", "/n/q\"uote", "/n/q%22uote"},
        {"/n/q_uote", "/n/q_uote", "/n/q_uote"},
        {"/n/it's", "/n/it's", "/n/it%27s"},
        {"/n/it_s", "/n/it_s", "/n/it_s"},
        {"/n/caf\xc3\xa9", "/n/caf\xc3\xa9", "/n/caf%C3%A9"},
        {"/n/caf\\040\\040", "/n/caf  ", "/n/caf  "},
        {"/n/100%", "/n/100%", "/n/100%25"},
        {"/n/100%25", "/n/100%25", "/n/100%2525"},
        {"/n/back\\134slash", "/n/back\\slash", "/n/back\\slash"},
    };
    std::string table;
    for (const auto &k : cases) {
        table += std::string("tmpfs ") + k.listed + " tmpfs rw 0 0\n";
        answer(k.dir, figures(100, 25, 25, 1));
    }
    root.put("etc/mtab", table);
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    // The controller wants the ids as it read them from the messages.
    std::set<std::string> sent;
    for (const TreeRecord &n : tree) {
        EXPECT_EQ(walked(n.id), n.id) << "nothing for the walk to rewrite";
        EXPECT_EQ(walked(n.name), n.name);
        EXPECT_EQ(walked(n.description), n.description);
        EXPECT_TRUE(sent.insert(walked(n.id)).second) << "two nodes share the id " << n.id;
        c.want(walked(n.id));
    }
    std::map<std::string, std::string> r = c.resultMap();
    for (const auto &k : cases) {
        const TreeRecord *node = findNode(tree, std::string("10101_") + k.id);
        ASSERT_NE(node, nullptr) << k.id;
        EXPECT_EQ(node->description, std::string("tmpfs [") + k.id + "]");
        EXPECT_EQ(r[std::string("C10102_") + k.id], "75.000000") << k.id;
    }
    EXPECT_EQ(childrenOf(tree, "10100").size(), std::size(cases));
}

// Lines longer than a 4 KB line buffer: a mount point of blanks is four
// bytes a blank in the table, and a FUSE source can be any text. Two mount
// points alike in their first few thousand bytes stay two, each asked by
// its own path, their type read, and the entry after them is still read.
TEST_F(Mounts, EntriesOfAnyLengthAreReadWhole) {
    const std::string base = "/n/" + std::string(300, 'x') + std::string(1000, ' ');
    std::string listed;
    for (char c : base)
        listed += c == ' ' ? std::string("\\040") : std::string(1, c);
    const std::string source = "user@host:" + std::string(6000, 's');
    root.put("etc/mtab", "tmpfs " + listed + "A tmpfs rw 0 0\n" + source + " " + listed +
                             "B fuse.sshfs rw 0 0\n" + "/dev/sda1 /ok ext4 rw 0 0\n");
    answer(base + "A", figures(100, 50, 50, 1));
    answer(base + "B", figures(100, 75, 75, 1));
    answer("/ok", figures(100, 0, 0, 1));
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    ASSERT_EQ(childrenOf(tree, "10100").size(), 3u);
    const TreeRecord *b = findNode(tree, "10101_" + base + "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, source);
    EXPECT_EQ(b->description, "fuse.sshfs [" + base + "B]");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10102_" + base + "A"], "50.000000");
    EXPECT_EQ(r["C10102_" + base + "B"], "25.000000");
    EXPECT_EQ(r["C10102_/ok"], "100.000000");
    std::lock_guard<std::mutex> hold(answersLock);
    EXPECT_EQ(calls.size(), 3u) << "only the listed paths are asked";
}

TEST_F(Mounts, MissingOrUnreadableMountTable) {
    Collector c(root); // no etc/mtab
    testing::internal::CaptureStdout();
    std::vector<TreeRecord> tree = c.getTree();
    EXPECT_EQ(findNode(tree, "10100"), nullptr);
    c.want("10100");
    c.want("C10012");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r["C10012"], "100"); // the other collectors go on
    // A table that opens but cannot be read (a directory in its place).
    fs::create_directories(root.path() + "/etc/mtab");
    tree = c.getTree();
    ASSERT_NE(findNode(tree, "10100"), nullptr);
    EXPECT_TRUE(childrenOf(tree, "10100").empty());
    EXPECT_EQ(c.resultMap()["C10012"], "100");
}

TEST_F(Mounts, NotWantedAsksNoFileSystem) {
    root.put("etc/mtab", "/dev/sda1 / ext4 rw 0 0\n");
    Collector c(root);
    c.want("C10102_/");
    c.results();
    std::lock_guard<std::mutex> hold(answersLock);
    EXPECT_EQ(calls.count("/"), 0u);
}

// A dead network file system: its statfs blocks. The pass waits a bounded
// time, reports nothing for it, and does not ask it again until it answers.
TEST_F(Mounts, HangingMountIsMarkedAndSkippedUntilItAnswers) {
    procsiftSetStatfsTimeout(200);
    root.put("etc/mtab", "/dev/a /a ext4 rw 0 0\nserver:/x /hang nfs rw 0 0\n/dev/b /b ext4 rw 0 0\n");
    answer("/a", figures(100, 50, 50, 1));
    answer("/b", figures(100, 20, 20, 1));
    answer("/hang", figures(100, 10, 10, 1));
    {
        std::lock_guard<std::mutex> hold(answersLock);
        hangingDirs = {"/hang"};
    }
    Collector c(root);
    c.wantAll();
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10102_/a"], "50.000000");
    EXPECT_EQ(r["C10102_/b"], "80.000000"); // after the hung one, on a fresh worker
    EXPECT_EQ(r.count("C10102_/hang"), 0u);
    EXPECT_EQ(r["C10012"], "100");
    EXPECT_TRUE(mountIsHung("/hang"));

    r = c.resultMap();
    EXPECT_EQ(r["C10102_/b"], "80.000000");
    EXPECT_EQ(r.count("C10102_/hang"), 0u);
    {
        std::lock_guard<std::mutex> hold(answersLock);
        EXPECT_EQ(calls["/hang"], 1); // not asked again while it hangs
        EXPECT_EQ(calls["/b"], 2);
        released = true;
        releasedChanged.notify_all();
    }
    for (int i = 0; i < 500 && mountIsHung("/hang"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(mountIsHung("/hang"));
    r = c.resultMap();
    EXPECT_EQ(r["C10102_/hang"], "90.000000");
}

// A dead network file system detached (umount -l) while its call still
// hangs, and a disk mounted at its place: the disk is asked and sampled at
// once; the hung one, listed there again, is still not asked.
TEST_F(Mounts, FileSystemMountedWhereAHungOneWasIsAsked) {
    procsiftSetStatfsTimeout(200);
    root.put("etc/mtab", "server:/x /hang nfs rw 0 0\n");
    answer("/hang", figures(100, 10, 10, 1));
    {
        std::lock_guard<std::mutex> hold(answersLock);
        hangingDirs = {"/hang"};
    }
    Collector c(root);
    c.wantAll();
    EXPECT_EQ(c.resultMap().count("C10102_/hang"), 0u);
    ASSERT_TRUE(mountIsHung("/hang"));
    {
        std::lock_guard<std::mutex> hold(answersLock);
        hangingDirs.clear(); // the first call stays blocked; later ones answer
    }
    root.put("etc/mtab", "/dev/sdb1 /hang ext4 rw 0 0\n");
    EXPECT_EQ(c.resultMap()["C10102_/hang"], "90.000000");
    root.put("etc/mtab", "server:/x /hang nfs rw 0 0\n");
    EXPECT_EQ(c.resultMap().count("C10102_/hang"), 0u);
    {
        std::lock_guard<std::mutex> hold(answersLock);
        EXPECT_EQ(calls["/hang"], 2); // the hung call and the disk's
    }
    release();
    for (int i = 0; i < 500 && mountIsHung("/hang"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(mountIsHung("/hang"));
}

// Eight mounts that never answer, between ones that do: the pass spends
// one deadline on them all (not one each), the mounts after them are
// answered in the same pass, every other counter is there, and the next
// pass does not wait for them at all.
TEST_F(Mounts, HungMountsCostOneDeadlineInAll) {
    const int timeout = 400;
    procsiftSetStatfsTimeout(timeout);
    std::string table;
    for (int i = 0; i < 8; ++i) {
        std::string hung = "/hung" + std::to_string(i), good = "/good" + std::to_string(i);
        table += "fuse " + hung + " fuse rw 0 0\n/dev/x " + good + " ext4 rw 0 0\n";
        answer(good, figures(100, 50, 50, 1));
        std::lock_guard<std::mutex> hold(answersLock);
        hangingDirs.insert(hung);
    }
    root.put("etc/mtab", table);
    Collector c(root);
    c.wantAll();
    for (int pass = 0; pass < 2; ++pass) {
        auto start = std::chrono::steady_clock::now();
        std::map<std::string, std::string> r = c.resultMap();
        long ms = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        // One after the other, the first pass took eight deadlines.
        EXPECT_LT(ms, pass == 0 ? 3 * timeout : timeout / 2) << "pass " << pass;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(r["C10102_/good" + std::to_string(i)], "50.000000") << "pass " << pass << " good " << i;
            EXPECT_EQ(r.count("C10102_/hung" + std::to_string(i)), 0u);
            EXPECT_TRUE(mountIsHung("/hung" + std::to_string(i)));
        }
        EXPECT_EQ(r["C10012"], "100");
    }
    {
        std::lock_guard<std::mutex> hold(answersLock);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(calls["/hung" + std::to_string(i)], 1) << "asked once while it hangs";
    }
    release();
    auto anyHung = [] {
        for (int i = 0; i < 8; ++i)
            if (mountIsHung("/hung" + std::to_string(i)))
                return true;
        return false;
    };
    for (int i = 0; i < 500 && anyHung(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(anyHung()) << "each may be asked again once its call has returned";
}

// A mount that answers only while the process exits: the worker left in its
// statfs returns after the static destructors have run. Everything here is
// destroyed after them (lowest init priority, so constructed first), and its
// destructor releases the call and waits for the worker thread to end.
struct ExitRelease {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, released = false;
    pid_t workerTid = 0;
    ~ExitRelease() {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!armed)
                return;
            released = true;
            changed.notify_all();
        }
        std::string task = "/proc/self/task/" + std::to_string(workerTid);
        struct stat st;
        for (int i = 0; i < 1000 && stat(task.c_str(), &st) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};
__attribute__((init_priority(101))) ExitRelease exitRelease;

int statfsAnsweringAtExit(const char *, struct statfs *out) {
    std::unique_lock<std::mutex> hold(exitRelease.lock);
    exitRelease.workerTid = pid_t(syscall(SYS_gettid));
    exitRelease.changed.notify_all();
    exitRelease.changed.wait(hold, [] { return exitRelease.released; });
    memset(out, 0, sizeof *out);
    return 0;
}

// Runs in a child: hangs a mount, shuts the collector down and exits; the
// sanitizers turn any touch of freed memory by the worker into a failure.
void hangShutDownAndExit() {
    exitRelease.armed = true;
    procsiftSetStatfs(statfsAnsweringAtExit);
    procsiftSetStatfsTimeout(100);
    bool hung = false;
    {
        FixtureRoot root;
        minimalKernel(root);
        root.put("etc/mtab", "server:/x /hang nfs rw 0 0\n");
        Collector c(root);
        c.want("10100");
        c.want("C10102_/hang");
        c.results();
        hung = mountIsHung("/hang");
    }
    {
        std::unique_lock<std::mutex> hold(exitRelease.lock);
        exitRelease.changed.wait(hold, [] { return exitRelease.workerTid != 0; });
    }
    std::exit(hung ? 0 : 3);
}

TEST(MountsAtExit, WorkerReleasedDuringExitTouchesNothingFreed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hangShutDownAndExit(), ::testing::ExitedWithCode(0), "");
}

} // namespace

// Process counters from /proc/PID/stat and statm.
#include <algorithm>

#include "harness.h"

namespace {

// A stat line with the given pid, name and the fields from ppid on.
std::string statLine(int pid, const std::string &name, const std::string &fromState) {
    return std::to_string(pid) + " (" + name + ") " + fromState + "\n";
}

// Fields 3 (state) to 39: ppid 7, minflt 10..cmajflt 13 = 101..104, times
// 14..17 given, vsize 23, rss 24, nswap 36, cnswap 37, processor 39 = 3.
// Field 22, the start time, is 99 unless given.
std::string fields(uint64_t utime, uint64_t stime, uint64_t cutime, uint64_t cstime,
                   const std::string &vsize = "5000", uint64_t start = 99) {
    return "S 7 1 1 0 -1 0 101 102 103 104 " + std::to_string(utime) + " " + std::to_string(stime) + " " +
           std::to_string(cutime) + " " + std::to_string(cstime) + " 20 0 1 0 " + std::to_string(start) +
           " " + vsize + " 66 0 0 0 0 0 0 0 0 0 0 0 11 12 17 3 0 0\n";
}

class Processes : public ::testing::Test {
protected:
    FixtureRoot root;
    void SetUp() override { minimalKernel(root); }
    void process(int pid, const std::string &stat, const std::string &statm = "") {
        root.put("proc/" + std::to_string(pid) + "/stat", stat);
        if (!statm.empty())
            root.put("proc/" + std::to_string(pid) + "/statm", statm);
    }
};

TEST_F(Processes, TreeOfOneProcess) {
    process(1234, statLine(1234, "bash", fields(0, 0, 0, 0)), "1 1 1 1 0 1 0\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    const TreeRecord *group = findNode(tree, "10050");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->description, "Counters representing specific process statistics");
    const TreeRecord *node = findNode(tree, "10040_1234");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "bash [1234]");
    EXPECT_EQ(node->description, "");
    EXPECT_EQ(childrenOf(tree, "10040_1234"), (std::vector<std::string>{"10041_1234", "10059_1234", "10055_1234"}));
    EXPECT_EQ(childrenOf(tree, "10041_1234"),
              (std::vector<std::string>{"C10042_1234", "C10043_1234", "C10044_1234", "C10045_1234", "C10046_1234",
                                        "C10047_1234", "C10048_1234", "C30042_1234"}));
    EXPECT_EQ(childrenOf(tree, "10059_1234"),
              (std::vector<std::string>{"C10075_1234", "C10063_1234", "C10064_1234", "C10070_1234", "C10065_1234",
                                        "C10066_1234", "C10067_1234", "C10068_1234", "C10069_1234", "C10073_1234",
                                        "C10072_1234", "C10074_1234", "C10071_1234", "C10061_1234",
                                        "C10062_1234"}));
    EXPECT_EQ(childrenOf(tree, "10055_1234"), (std::vector<std::string>{"C10056_1234", "C10057_1234", "C10058_1234",
                                                                        "C30056_1234", "C30057_1234"}));
    struct Row {
        const char *id, *name, *description;
    } rows[] = {
        {"C30042_1234", "Accumulated CPU Time", "CPU time this process has used in user and kernel mode, in milliseconds"},
        {"C30056_1234", "Thread Count", "The number of threads in this process"},
        {"C30057_1234", "Start Time", "The time this process started, in milliseconds since the epoch"},
    };
    for (const Row &r : rows) {
        const TreeRecord *n = findNode(tree, r.id);
        ASSERT_NE(n, nullptr) << r.id;
        EXPECT_EQ(n->name, r.name);
        EXPECT_EQ(n->description, r.description);
        EXPECT_EQ(n->unit, "");
    }
    EXPECT_EQ(findNode(tree, "C10044_1234")->description,
              "The percentage of time this process has spent  scheduled in user mode");
    EXPECT_EQ(findNode(tree, "C10063_1234")->unit, "kb");
    EXPECT_EQ(findNode(tree, "C10069_1234")->unit, "");
    EXPECT_EQ(findNode(tree, "C10067_1234")->name, "Data+Stack Size");
    EXPECT_EQ(findNode(tree, "10055_1234")->description, "Miscellaneous counters for this process and its children");
    EXPECT_EQ(tableGet(processHash, "1234"), 1);
}

TEST_F(Processes, NamesAreTakenBetweenTheFirstAndTheLastParenthesis) {
    struct Case {
        std::string fixture; // or a literal line when it starts with a digit
        int pid;
        const char *name;
        const char *ppid;
        const char *processor;
    } cases[] = {
        {statLine(77, "a) R 1 (b", fields(0, 0, 0, 0)), 77, "a) R 1 (b", "7", "3"},
        {"proc/procfs-fixtures/pid-584-stat", 1020, "(a b ) ( c d) ", "28378", "5"},
        {"proc/pcp-procpid-3.19.0/pid-664-stat", 664, "(sd-pam)", "661", "0"},
        {"proc/pcp-procpid-4.2.3/pid-7178-stat", 7178, "Cache I/O", "1", "0"},
        {"proc/pcp-procpid-4.2.3/pid-20521-stat", 20521, "DNS Res~r #3683", nullptr, nullptr},
        {"proc/pcp-procpid-2.6.32/pid-1-stat", 1, "init", "0", "0"}, // 44 fields only
        {"proc/sysstat-root1/pid-8407-stat", 8407, "gnome-terminal-", nullptr, nullptr},
        {"proc/pcp-proc-big-pid/pid-9876868-stat", 9876868, nullptr, nullptr, nullptr},
        // Bytes the record walk would rewrite, written escaped (and '%' too):
        // the name reaches a reader whole.
        {statLine(78, "it's \"caf\xc3\xa9\"\t100%", fields(0, 0, 0, 0)), 78,
         "it%27s %22caf%C3%A9%22%09100%25", "7", "3"},
    };
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        std::string text = isDigit(k.fixture[0]) ? k.fixture : fixture(k.fixture);
        r.put("proc/" + std::to_string(k.pid) + "/stat", text);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        std::string pid = std::to_string(k.pid);
        const TreeRecord *node = findNode(tree, "10040_" + pid);
        ASSERT_NE(node, nullptr) << k.fixture;
        if (k.name) {
            EXPECT_EQ(node->name, std::string(k.name) + " [" + pid + "]");
        }
        std::map<std::string, std::string> res = c.resultMap();
        EXPECT_EQ(res["C10056_" + pid], pid) << k.fixture;
        if (k.ppid) {
            EXPECT_EQ(res["C10057_" + pid], k.ppid) << k.fixture;
        }
        if (k.processor) {
            EXPECT_EQ(res["C10058_" + pid], k.processor) << k.fixture;
        }
    }
}

// Clock ticks to milliseconds, as the kernel's times are counted here.
uint64_t tickMs(uint64_t ticks) {
    uint64_t hz = uint64_t(sysconf(_SC_CLK_TCK));
    return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}

TEST_F(Processes, ThreadsStartAndCpuTimeComeFromTheStatLine) {
    // btime 1555568347 (sysstat-root1) with each line's own fields 14, 15, 20 and 22.
    struct Case {
        std::string fixture; // or a literal line when it starts with a digit
        int pid;
        const char *threads;                  // null: no node, no value
        uint64_t startTicks, utime, stime;    // fields 22, 14 and 15
        bool start, cpu;                      // whether those nodes exist
    } cases[] = {
        {"proc/pcp-procpid-4.2.3/pid-20521-stat", 20521, "65", 231654144, 11744660, 1147547, true, true},
        {"proc/pcp-procpid-2.6.32/pid-1-stat", 1, "1", 2, 4, 87, true, true},
        {"proc/procfs-fixtures/pid-26231-stat", 26231, "1", 82375, 1677, 44, true, true},
        // 2.4: field 20 is a constant 0, not a thread count.
        {statLine(41, "old", "S 1 1 1 0 -1 0 5 0 0 0 250 50 0 0 9 0 0 0 99 4096 20 0\n"), 41, nullptr, 99, 250, 50,
         true, true},
        // A line cut after field 21: no start time; after field 14: no CPU time either.
        {statLine(42, "cut", "S 1 1 1 0 -1 0 5 0 0 0 250 50 0 0 9 0 3 0\n"), 42, "3", 0, 250, 50, false, true},
        {statLine(43, "cut", "S 1 1 1 0 -1 0 5 0 0 0 250\n"), 43, nullptr, 0, 0, 0, false, false},
        // Fields that are no numbers.
        {statLine(44, "bad", "S 1 1 1 0 -1 0 5 0 0 0 x 50 0 0 9 0 y 0 -3 4096\n"), 44, nullptr, 0, 0, 0, false, false},
    };
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/stat", "proc/sysstat-root1/stat");
        std::string text = isDigit(k.fixture[0]) ? k.fixture : fixture(k.fixture);
        std::string pid = std::to_string(k.pid);
        r.put("proc/" + pid + "/stat", text);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        EXPECT_EQ(findNode(tree, "C30056_" + pid) != nullptr, k.threads != nullptr) << k.fixture;
        EXPECT_EQ(findNode(tree, "C30057_" + pid) != nullptr, k.start) << k.fixture;
        EXPECT_EQ(findNode(tree, "C30042_" + pid) != nullptr, k.cpu) << k.fixture;
        std::map<std::string, std::string> res = c.resultMap();
        EXPECT_EQ(res.count("C30056_" + pid), k.threads ? 1u : 0u) << k.fixture;
        if (k.threads) {
            EXPECT_EQ(res["C30056_" + pid], k.threads) << k.fixture;
        }
        EXPECT_EQ(res.count("C30057_" + pid), k.start ? 1u : 0u) << k.fixture;
        if (k.start) {
            EXPECT_EQ(res["C30057_" + pid], std::to_string(1555568347000ull + tickMs(k.startTicks))) << k.fixture;
        }
        EXPECT_EQ(res.count("C30042_" + pid), k.cpu ? 1u : 0u) << k.fixture;
        if (k.cpu) {
            EXPECT_EQ(res["C30042_" + pid], std::to_string(tickMs(k.utime + k.stime))) << k.fixture;
        }
    }
}

TEST_F(Processes, NewCountersFollowTheExistingOnesAndStartTimeNeedsABootTime) {
    process(5, statLine(5, "p", fields(100, 20, 0, 0)), "1 1 1 1 0 1 0\n");
    root.put("proc/stat", "cpu  1 1 1 1\ncpu0 1 1 1 1\n"); // no btime line
    Collector c(root);
    c.wantAll();
    std::vector<std::string> order;
    for (const auto &kv : c.results())
        if (kv.first.size() > 2 && kv.first.substr(kv.first.size() - 2) == "_5")
            order.push_back(kv.first);
    ASSERT_GE(order.size(), 4u);
    // CPU time after the stat line's counters, before the memory ones; the
    // thread count last, and no start time without the machine's boot time.
    EXPECT_EQ(order[size_t(std::find(order.begin(), order.end(), "C10062_5") - order.begin()) + 1], "C30042_5");
    EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
              (std::vector<std::string>{"C10056_5", "C10057_5", "C10058_5", "C30056_5"}));
    root.put("proc/stat", "cpu  2 1 1 1\ncpu0 2 1 1 1\nbtime 100\n");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C30057_5"], std::to_string(100000 + tickMs(99)));
    EXPECT_EQ(r["C30042_5"], std::to_string(tickMs(120)));
    EXPECT_EQ(r["C30056_5"], "1");
}

TEST_F(Processes, CpuSharesOfTheMachineInterval) {
    root.put("proc/stat", "cpu  0 0 0 0\n");
    process(55, statLine(55, "worker", fields(100, 100, 0, 0)), "1 1 1 1 0 1 0\n");
    Collector c(root);
    c.wantAll();
    c.results();
    root.put("proc/stat", "cpu  100 0 100 200\n"); // 400 ticks
    process(55, statLine(55, "worker", fields(130, 109, 4, 0)));
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10044_55"], "7.000000"); // 7.5 truncated
    EXPECT_EQ(r["C10045_55"], "2.000000"); // 2.25 truncated
    EXPECT_EQ(r["C10043_55"], "9.000000");
    EXPECT_EQ(r["C10047_55"], "1.000000");
    EXPECT_EQ(r["C10048_55"], "0.000000");
    EXPECT_EQ(r["C10046_55"], "1.000000");
    EXPECT_EQ(r["C10042_55"], "10.000000");
    EXPECT_EQ(r["C10072_55"], "101");
    EXPECT_EQ(r["C10074_55"], "104");
    // No ticks elapsed: no percentages.
    r = c.resultMap();
    EXPECT_EQ(r.count("C10044_55"), 0u);
    EXPECT_EQ(r.count("C10042_55"), 0u);
}

// A time field that jumps far beyond the interval (a garbled or reused
// reading) gives a share beyond any integer type: it is still the truncated
// whole number, not the result of an out-of-range conversion (a fuzz finding).
TEST_F(Processes, SharesBeyondEveryIntegerStayWholeNumbers) {
    root.put("proc/stat", "cpu  0 0 0 0\n");
    process(55, statLine(55, "worker", fields(0, 0, 0, 0)));
    Collector c(root);
    c.wantAll();
    c.results();
    root.put("proc/stat", "cpu  1 0 0 0\n"); // one tick
    process(55, statLine(55, "worker", fields(9223372036854775807u, 0, 0, 0)));
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10044_55"], "922337203685477580800.000000");
    EXPECT_EQ(r["C10045_55"], "0.000000");
}

TEST_F(Processes, MemoryInKilobytes) {
    pageSize = 4096;
    process(9, statLine(9, "m", fields(0, 0, 0, 0)), "1000 300 50 20 0 150 0\n");
    Collector c(root);
    pageSize = 4096;
    c.wantAll();
    c.want("C10060_9"); // no tree node carries rss or vsize
    std::vector<std::pair<std::string, std::string>> all = c.results();
    std::vector<std::pair<std::string, std::string>> mem;
    for (auto &kv : all)
        if (kv.first.size() > 7 && kv.first.compare(kv.first.size() - 2, 2, "_9") == 0 &&
            (kv.first.rfind("C1006", 0) == 0 || kv.first.rfind("C10070", 0) == 0 || kv.first.rfind("C10075", 0) == 0))
            mem.push_back(kv);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"C10060_9", "66"},   {"C10061_9", "11"},  {"C10062_9", "12"},
        {"C10075_9", "150.000000"}, {"C10063_9", "4000"},
        {"C10064_9", "1200"}, {"C10070_9", "2800"}, {"C10065_9", "200"},       {"C10066_9", "80"},
        {"C10067_9", "600"},  {"C10068_9", "600"},  {"C10069_9", "0"}};
    EXPECT_EQ(mem, expected); // MemTotal 800 kB from the minimal kernel
}

TEST_F(Processes, ValuesBeyond32BitsAndOverflowingFields) {
    pageSize = 4096;
    root.copy("proc/7178/stat", "proc/pcp-procpid-4.2.3/pid-7178-stat");
    root.copy("proc/7178/statm", "proc/pcp-procpid-4.2.3/pid-7178-statm");
    root.copy("proc/26231/stat", "proc/procfs-fixtures/pid-26231-stat");
    root.copy("proc/26231/statm", "proc/procfs-fixtures/pid-26231-statm"); // shared = 2^64-1 pages
    root.copy("proc/33/stat", "proc/procfs-fixtures/pid-26232-stat");     // extreme values everywhere
    root.put("proc/12/stat", statLine(12, "big", fields(0, 0, 0, 0, "8796093022208")));
    Collector c(root);
    pageSize = 4096;
    c.wantAll();
    c.want("C10049_7178");
    c.want("C10049_12");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10049_7178"], "3250077696");
    EXPECT_EQ(r["C10063_7178"], "3173904"); // 793476 pages of 4 kB
    EXPECT_EQ(r["C10049_12"], "8796093022208");
    EXPECT_EQ(r.count("C10065_26231"), 0u); // its kB do not fit 64 bits
    EXPECT_EQ(r["C10063_26231"], "599676");
    EXPECT_EQ(r["C10056_33"], "33");
    for (const auto &kv : r) {
        EXPECT_EQ(kv.second.find("nan"), std::string::npos) << kv.first;
        EXPECT_NE(kv.second[0], '-') << kv.first;
    }
    c.results();
}

TEST_F(Processes, NoMemoryShareBeforeAMemoryTotalIsKnown) {
    process(5, statLine(5, "p", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    Collector c(root);
    c.getTree();
    c.want("10050");
    c.want("10040_5");
    c.want("C10075_5");
    c.want("C10064_5");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r.count("C10075_5"), 0u);
    EXPECT_EQ(r.count("C10064_5"), 1u);
}

TEST_F(Processes, OnlyWantedProcessesAreRead) {
    process(5, statLine(5, "p", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    process(6, statLine(6, "q", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    Collector c(root);
    c.getTree();
    root.remove("proc/5");
    root.remove("proc/6");
    c.want("C10056_5");
    c.want("C10056_6");
    c.want("10040_6");
    testing::internal::CaptureStdout();
    c.results(); // "10050" not wanted: no process file is read
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    c.want("10050");
    testing::internal::CaptureStdout();
    c.results(); // only process 6's node is wanted
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("/proc/5/"), std::string::npos) << out;
    EXPECT_NE(out.find("/proc/6/stat"), std::string::npos) << out;
}

TEST_F(Processes, ProcessesThatEndAreSkippedAndTheOthersStillSampled) {
    process(5, statLine(5, "gone", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    process(6, statLine(6, "stays", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    process(7, statLine(7, "nostatm", fields(0, 0, 0, 0)));
    root.put("proc/99/cmdline", ""); // listed, but gone before its stat was read
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    EXPECT_EQ(findNode(tree, "10059_7"), nullptr); // no statm, no Memory group
    EXPECT_EQ(findNode(tree, "10040_99"), nullptr);
    EXPECT_NE(findNode(tree, "10040_6"), nullptr);
    root.remove("proc/5");
    testing::internal::CaptureStdout();
    std::map<std::string, std::string> r = c.resultMap();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to open file " + root.path() + "/proc/5/stat"), std::string::npos);
    EXPECT_EQ(r.count("C10056_5"), 0u);
    EXPECT_EQ(r["C10056_6"], "6");
    EXPECT_EQ(r["C10064_6"], std::to_string(5 * pageSize / 1024));
    EXPECT_EQ(r.count("C10064_7"), 0u);
    EXPECT_EQ(r["C10056_7"], "7");
    // The stat file exists but was cut short while the process exited.
    process(6, "6 (stays) S 1 2 3");
    r = c.resultMap();
    EXPECT_EQ(r["C10057_6"], "1");
    EXPECT_EQ(r.count("C10072_6"), 0u);
    EXPECT_EQ(r.count("C10058_6"), 0u);
}

// A process that has ended is named once and then forgotten: it leaves
// processHash with its previous readings, also when nobody wanted it (the
// next tree build holds only what it found), and a new process under its
// pid is sampled only once a tree build has found it.
TEST_F(Processes, EndedProcessIsNamedOnceThenForgotten) {
    process(5, statLine(5, "short", fields(10, 10, 0, 0)), "10 5 1 1 0 1 0\n");
    process(6, statLine(6, "long", fields(10, 10, 0, 0)), "10 5 1 1 0 1 0\n");
    process(8, statLine(8, "unwatched", fields(0, 0, 0, 0)), "10 5 1 1 0 1 0\n");
    Collector c(root);
    for (const TreeRecord &r : c.getTree())
        if (r.id.find("_8") == std::string::npos)
            c.want(r.id);
    c.results();
    root.remove("proc/5");
    root.remove("proc/8");
    const std::string named = "Unable to open file " + root.path() + "/proc/5/";
    std::string out;
    for (int pass = 0; pass < 3; ++pass) {
        testing::internal::CaptureStdout();
        std::map<std::string, std::string> r = c.resultMap();
        out += testing::internal::GetCapturedStdout();
        EXPECT_EQ(r["C10056_6"], "6");
        EXPECT_EQ(r.count("C10056_5"), 0u);
    }
    EXPECT_EQ(out, named + "stat\n");
    EXPECT_EQ(containsKey(processHash, "5"), 0);
    EXPECT_EQ(containsKey(processHash, "8"), 1); // not read, so not known to be gone

    // A new process under pid 5, before and after tree builds: the first
    // leaves pid 5 out (so that the agent forgets the old one's ids, which
    // it still holds), the second describes the newcomer.
    process(5, statLine(5, "newcomer", fields(2, 2, 0, 0, "5000", 700)), "10 5 1 1 0 1 0\n");
    EXPECT_EQ(c.resultMap().count("C10056_5"), 0u);
    EXPECT_EQ(findNode(c.getTree(), "10040_5"), nullptr);
    EXPECT_EQ(c.resultMap().count("C10056_5"), 0u);
    std::vector<TreeRecord> tree = c.getTree();
    ASSERT_NE(findNode(tree, "10040_5"), nullptr);
    EXPECT_EQ(findNode(tree, "10040_5")->name, "newcomer [5]");
    EXPECT_EQ(containsKey(processHash, "8"), 0);
    EXPECT_EQ(tableSize(processHash), 2);
    root.put("proc/stat", "cpu  100 0 100 200\n");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10056_5"], "5");
    EXPECT_EQ(r.count("C10044_5"), 0u); // its first sample: no share yet
    EXPECT_EQ(r.count("C10044_6"), 1u);
}

// The kernel hands an ended process's pid to a new one: told apart by the
// start time (field 22), whether the new one shows up between two results
// passes or at a tree build. No value of the new process goes out under
// the old one's node: it has none until a tree build has left the old node
// out (the agent then forgets its ids, and the controller its name) and the
// next one has described it with its own name; no CPU share is ever
// computed across the two.
TEST_F(Processes, ReusedPidIsANewProcess) {
    struct Case {
        const char *what;
        bool treeBetween;
        uint64_t start; // the second process's
    } cases[] = {
        {"same process, between results passes", false, 99},
        {"new process, between results passes", false, 500},
        {"same process, across a tree build", true, 99},
        {"new process, across a tree build", true, 500},
    };
    for (const Case &k : cases) {
        bool reused = k.start != 99;
        FixtureRoot r;
        minimalKernel(r);
        r.put("proc/stat", "cpu  0 0 0 0\n");
        r.put("proc/55/stat", statLine(55, "old", fields(300, 0, 0, 0)));
        Collector c(r);
        c.wantAll();
        c.results();
        r.put("proc/stat", "cpu  100 0 100 200\n"); // 400 ticks
        r.put("proc/55/stat", statLine(55, "new", fields(340, 0, 0, 0, "5000", k.start)));
        std::vector<TreeRecord> tree;
        if (k.treeBetween) {
            tree = c.wantAll();
            EXPECT_EQ(findNode(tree, "10040_55") == nullptr, reused) << k.what;
        }
        std::map<std::string, std::string> res = c.resultMap();
        if (reused) {
            for (const auto &kv : res)
                EXPECT_EQ(kv.first.find("_55"), std::string::npos) << k.what << ": " << kv.first;
            // Left out of the next tree (if not already), then described.
            if (!k.treeBetween) {
                EXPECT_EQ(findNode(c.wantAll(), "10040_55"), nullptr) << k.what;
            }
            EXPECT_EQ(c.resultMap().count("C10056_55"), 0u) << k.what;
            tree = c.wantAll();
            const TreeRecord *node = findNode(tree, "10040_55");
            ASSERT_NE(node, nullptr) << k.what;
            EXPECT_EQ(node->name, "new [55]") << k.what;
            res = c.resultMap();
            EXPECT_EQ(res["C10056_55"], "55") << k.what;
            EXPECT_EQ(res.count("C10044_55"), 0u) << k.what << ": its first sample";
        } else {
            EXPECT_EQ(res["C10044_55"], "10.000000") << k.what;
            EXPECT_EQ(res["C10056_55"], "55") << k.what;
        }
        // From then on the new process's own readings count.
        r.put("proc/stat", "cpu  200 0 200 400\n");
        r.put("proc/55/stat", statLine(55, "new", fields(380, 0, 0, 0, "5000", k.start)));
        EXPECT_EQ(c.resultMap()["C10044_55"], "10.000000") << k.what;
    }
}

TEST_F(Processes, GarbledFilesGiveNoGarbage) {
    const char *lines[] = {"", "x", "5", "5 (p", "5 p) S", "(p) S 1", "5 (p) S x y z 101 102",
                           "5 (p) S 1 2 3 4 5 6 7 8 9 10 11 12 13 99999999999999999999999 15\n"};
    for (const char *line : lines) {
        FixtureRoot r;
        minimalKernel(r);
        r.put("proc/5/stat", std::string("5 (p) ") + fields(0, 0, 0, 0));
        r.put("proc/5/statm", "1 2 3 4 5 6 7\n");
        Collector c(r);
        c.wantAll();
        r.put("proc/5/stat", line);
        r.put("proc/5/statm", "1 x 99999999999999999999999 -4");
        std::map<std::string, std::string> res = c.resultMap();
        EXPECT_EQ(res.count("C10064_5"), 0u) << line;
        EXPECT_EQ(res.count("C10065_5"), 0u) << line;
        for (const auto &kv : res)
            EXPECT_EQ(kv.second.find("nan"), std::string::npos) << line;
    }
}

} // namespace

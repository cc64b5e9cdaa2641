// Kernel, system and CPU counters from /proc/stat.
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

std::vector<std::string> ids(const std::vector<TreeRecord> &tree, const std::string &parent) {
    return childrenOf(tree, parent);
}

// A node's place, texts and counter flag, as the catalogue gives them.
struct NodeRow {
    const char *parent, *id, *name, *description;
};

// The array reference lets the compiler deduce N from the table. A missing node ends only this
// helper, not the test that called it, so the rows after it go unchecked.
template <size_t N> void expectNodes(const std::vector<TreeRecord> &tree, const NodeRow (&rows)[N]) {
    for (const NodeRow &r : rows) {
        const TreeRecord *n = findNode(tree, r.id);
        ASSERT_NE(n, nullptr) << r.id;
        EXPECT_EQ(n->parent, r.parent) << r.id;
        EXPECT_EQ(n->name, r.name) << r.id;
        EXPECT_EQ(n->description, r.description) << r.id;
        EXPECT_EQ(n->unit, "") << r.id;
        // The expected flag follows from the first letter of the id: 10005 gives 0, C10011 gives
        // 1. That is enough for the ids in these tables, but a group with an upper-case C in its
        // instance part would need another rule.
        EXPECT_EQ(n->flag, r.id[0] == 'C' ? "1" : "0") << r.id;
    }
}

TEST(StatTree, OptionalNodesFollowTheNumberOfCpuValues) {
    struct Case {
        const char *fixture;
        int cpus;
        bool seven;   // IO Wait, Hard and Soft Interrupt nodes
        bool paging;  // Pages and Swap Pages nodes
        int virt;     // Steal (1) and Guest (2) nodes
        bool tasks;   // Running and Blocked Tasks nodes
        int gap = -1; // a processor number below cpus that the text lacks
    } cases[] = {
        {"proc/adodb-linux24-smp/stat", 2, false, true, 0, false},  // 2.4: four values, page and swap lines
        {"proc/kde2-linux22/stat", 0, false, true, 0, false},       // 2.2: no cpu0 line at all
        {"proc/sysstat-root6/stat", 10, true, false, 0, true},      // seven values
        {"proc/procfs-fixtures/stat", 8, true, false, 2, true},     // ten values
        {"handmade/stat-eight-values", 2, true, false, 1, false},   // eight: steal but no guest
        {"proc/sysstat-root3/stat", 8, true, false, 2, true, 6},    // cpu6 missing: cpu7 after the gap
        {"proc/pcp-bigsys-480cpu/stat", 480, true, false, 2, true}, // nine: guest without guest_nice
    };
    for (const Case &k : cases) {
        FixtureRoot root;
        minimalKernel(root);
        root.copy("proc/stat", k.fixture);
        Collector c(root);
        std::vector<TreeRecord> tree = c.getTree();
        EXPECT_EQ(cpuCount, k.cpus) << k.fixture;
        std::vector<std::string> total = ids(tree, "10015");
        std::vector<std::string> expected = {"C11020", "C10016", "C10018", "C10017", "C10019"};
        if (k.seven)
            expected.insert(expected.end(), {"C12320", "C12321", "C12322"});
        const char *virt[] = {"C30016", "C30017"};
        expected.insert(expected.end(), virt, virt + k.virt);
        EXPECT_EQ(total, expected) << k.fixture;
        for (int i = 0; i < k.cpus; ++i)
            EXPECT_EQ(findNode(tree, "10000_" + std::to_string(i)) != nullptr, i != k.gap)
                << k.fixture << " cpu " << i;
        if (k.cpus > 0) {
            // Each processor's new nodes follow its existing ones.
            std::vector<std::string> cpu0 = ids(tree, "10000_0");
            ASSERT_GE(cpu0.size(), k.seven ? 8u : 5u) << k.fixture;
            std::vector<std::string> added(cpu0.begin() + (k.seven ? 8 : 5), cpu0.end());
            std::vector<std::string> virt0 = {"C30001_0", "C30002_0"};
            virt0.resize(size_t(k.virt));
            EXPECT_EQ(added, virt0) << k.fixture;
        }
        EXPECT_EQ(findNode(tree, "10000_" + std::to_string(k.cpus)), nullptr) << k.fixture;
        EXPECT_EQ(findNode(tree, "C10008") != nullptr, k.paging) << k.fixture;
        EXPECT_EQ(findNode(tree, "C10006") != nullptr, k.paging) << k.fixture;
        EXPECT_NE(findNode(tree, "C11022"), nullptr);
        EXPECT_EQ(findNode(tree, "C30013") != nullptr, k.tasks) << k.fixture;
        EXPECT_EQ(findNode(tree, "C30014") != nullptr, k.tasks) << k.fixture;
    }
}

TEST(StatTree, CatalogueTexts) {
    FixtureRoot root;
    minimalKernel(root);
    root.copy("proc/stat", "proc/sysstat-root6/stat");
    std::vector<TreeRecord> tree;
    {
        Collector c(root);
        tree = c.getTree();
    }
    const TreeRecord *top = findNode(tree, "/proc/stat");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->name, "Kernel and System");
    EXPECT_EQ(top->description, "Overall counters representing kernel and system statistics, /proc/stat");
    EXPECT_EQ(top->flag, "0");
    const NodeRow rows[] = {
        {"/proc/stat", "10015", "CPU_Total", "Total System CPU Usage"},
        {"10015", "C12322", "Soft Interrupts CPU", "% of CPU time dealing with soft interrupts"},
        {"/proc/stat", "10000_3", "CPU_3", "CPU Counters"},
        {"10000_3", "C11021_3", "CPU Usage", "Total CPU usage"},
        {"10000_3", "C10002_3", "Nice CPU", "% of Low Priority User CPU time"},
        {"10000_3", "C12306_3", "Hard Interrupt CPU", "% of CPU time dealing with hard interrupts"},
        {"/proc/stat", "10005", "System", "System Counters"},
        {"10005", "C10011", "Context Switches", "Context switch count since last sample"},
        {"10005", "C10012", "Boot Time", "Boot time (seconds) since the epoch"},
        {"10005", "C11022", "Process Number", "The total number of processes executing on the system"},
    };
    expectNodes(tree, rows);
    // The first text gives no paging nodes, so the swap texts can only be checked with this 2.4
    // one.
    root.copy("proc/stat", "proc/adodb-linux24-smp/stat");
    Collector old(root);
    std::vector<TreeRecord> oldTree = old.getTree();
    const TreeRecord *swapIn = findNode(oldTree, "C10007");
    ASSERT_NE(swapIn, nullptr);
    EXPECT_EQ(swapIn->name, "Swap Pages In");
    EXPECT_EQ(swapIn->description, "Number of swap pages that have been taken out");
}

TEST(StatTree, NewNodesComeAfterTheExistingOnesOfTheirBranch) {
    FixtureRoot root;
    minimalKernel(root);
    root.copy("proc/stat", "proc/procfs-fixtures/stat");
    root.put("proc/loadavg", "0.20 0.18 0.12 1/80 11206\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    // The whole child list is compared: the older counters keep their places, the paging ids are
    // absent with this text, and the C3001x ids form the tail.
    EXPECT_EQ(ids(tree, "10005"),
              (std::vector<std::string>{"C10010", "C10011", "C10012", "C10013", "C11022", "C30010", "C30011",
                                        "C30012", "C30013", "C30014"}));
    const NodeRow rows[] = {
        {"10015", "C30016", "Steal CPU", "% of CPU time the hypervisor gave to other virtual machines"},
        {"10015", "C30017", "Guest CPU",
         "% of CPU time running guest virtual machines, already counted in User and Nice CPU"},
        {"10000_7", "C30001_7", "Steal CPU", "% of CPU time the hypervisor gave to other virtual machines"},
        {"10000_7", "C30002_7", "Guest CPU",
         "% of CPU time running guest virtual machines, already counted in User and Nice CPU"},
        {"10005", "C30010", "Load Average 1 Minute",
         "Average number of runnable and uninterruptible tasks over the last minute"},
        {"10005", "C30011", "Load Average 5 Minutes",
         "Average number of runnable and uninterruptible tasks over the last 5 minutes"},
        {"10005", "C30012", "Load Average 15 Minutes",
         "Average number of runnable and uninterruptible tasks over the last 15 minutes"},
        {"10005", "C30013", "Running Tasks", "Number of tasks running or ready to run"},
        {"10005", "C30014", "Blocked Tasks", "Number of tasks blocked waiting for IO"},
    };
    expectNodes(tree, rows);
}

// A /proc/stat text with the values of its cpu lines changed: step gets
// the line's first word ("cpu", "cpu3"), the value's place (0 for the first
// after the word) and the value, and gives the new one.
std::string withCpuValues(const std::string &text,
                          const std::function<uint64_t(const std::string &, int, uint64_t)> &step) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word.compare(0, 3, "cpu") != 0) {
            out += line + "\n";
            continue;
        }
        out += word + (word == "cpu" ? " " : "");
        uint64_t v;
        for (int k = 0; words >> v; ++k)
            out += " " + std::to_string(step(word, k, v));
        out += "\n";
    }
    return out;
}

class TwoSamples : public ::testing::Test {
  protected:
    FixtureRoot root;
    void SetUp() override { minimalKernel(root); }
    // One call is one sample: it replaces the text and collects at once. A difference is taken
    // against the call before on the same collector, so the order of calls matters.
    std::map<std::string, std::string> sample(Collector &c, const std::string &stat) {
        root.put("proc/stat", stat);
        return c.resultMap();
    }
};

TEST_F(TwoSamples, PercentagesOverTheInterval) {
    Collector c(root);
    // The text has to be there before wantAll, which builds the tree from it; the cpu0 nodes come
    // from its cpu0 line.
    root.put("proc/stat", "cpu  100 0 100 1000\ncpu0 100 0 100 1000\n");
    c.wantAll();
    std::map<std::string, std::string> first = sample(c, "cpu  100 0 100 1000\ncpu0 100 0 100 1000\n");
    EXPECT_EQ(first.count("C10016"), 0u); // no previous sample yet
    EXPECT_EQ(first.count("C10001_0"), 0u);
    // User +3, system +2, idle +5: ten ticks.
    std::map<std::string, std::string> second = sample(c, "cpu  103 0 102 1005\ncpu0 103 0 102 1005\n");
    EXPECT_EQ(second["C10016"], "30.000000");
    EXPECT_EQ(second["C10018"], "20.000000");
    EXPECT_EQ(second["C10019"], "50.000000");
    EXPECT_EQ(second["C10017"], "0.000000");
    // Usage is all ticks but the idle ones: 3 user and 2 system out of 10.
    EXPECT_EQ(second["C11020"], "50.000000");
    EXPECT_EQ(second["C10001_0"], "30.000000");
    EXPECT_EQ(second["C11021_0"], "50.000000");
    EXPECT_EQ(tableGet(currentValues, "10014"), 10);
}

TEST_F(TwoSamples, ACpuStateThatGoesDownCountsNoTicks) {
    Collector c(root);
    root.put("proc/stat", "cpu  100 0 100 1000 500 0 0\ncpu0 100 0 100 1000 500 0 0\n");
    c.wantAll();
    sample(c, "cpu  100 0 100 1000 500 0 0\ncpu0 100 0 100 1000 500 0 0\n");
    // Iowait drops by 5 (the kernel does not keep it monotonic): it counts
    // nothing, and user, system and idle share their ten ticks.
    std::map<std::string, std::string> r =
        sample(c, "cpu  103 0 102 1005 495 0 0\ncpu0 103 0 102 1005 495 0 0\n");
    EXPECT_EQ(tableGet(currentValues, "10014"), 10);
    EXPECT_EQ(r["C10016"], "30.000000");
    EXPECT_EQ(r["C10018"], "20.000000");
    EXPECT_EQ(r["C10019"], "50.000000");
    EXPECT_EQ(r["C12320"], "0.000000");
    EXPECT_EQ(r["C11020"], "50.000000");
    EXPECT_EQ(r["C10001_0"], "30.000000");
}

// A real /proc/stat, then the same text with one state of one processor
// lower by 7 ticks and the others a little higher, for every state in turn
// (and for several at once): every share stays within 0 and 100 and each
// processor's seven states, and the machine's, add up to 100.
TEST_F(TwoSamples, SharesStayWithinZeroAndHundredWhenAStateGoesDown) {
    const std::string before = fixture("proc/procfs-fixtures/stat");
    // Field k (1-based, after the "cpuN" word) of the lines of the chosen
    // processors lowered by drop (to 0 at most); every other state +3.
    auto shifted = [&](const std::vector<std::string> &cpus, const std::vector<int> &fields, uint64_t drop) {
        return withCpuValues(before, [&](const std::string &cpu, int k, uint64_t v) {
            if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
                return v;
            if (std::find(fields.begin(), fields.end(), k + 1) != fields.end())
                return v > drop ? v - drop : 0;
            return k < 7 ? v + 3 : v;
        });
    };
    const char *const states[7][2] = {{"C10016", "C10001"}, {"C10017", "C10002"}, {"C10018", "C10003"},
                                      {"C10019", "C10004"}, {"C12320", "C12305"}, {"C12321", "C12306"},
                                      {"C12322", "C12307"}};
    struct Case {
        std::vector<int> fields;
    } cases[] = {{{1}}, {{2}}, {{3}}, {{4}}, {{5}}, {{6}}, {{7}}, {{5, 6}}, {{1, 2, 3, 5, 6, 7}}};
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        r.put("proc/stat", before);
        Collector c(r);
        c.wantAll();
        c.results();
        // cpu0 and the aggregate; the aggregate line carries the drop too.
        r.put("proc/stat", shifted({"cpu", "cpu0"}, k.fields, 7));
        std::map<std::string, std::string> got = c.resultMap();
        std::string what = "fields";
        for (int f : k.fields)
            what += " " + std::to_string(f);
        for (const std::string &suffix : {std::string(), std::string("_0")}) {
            double sum = 0;
            for (const auto &st : states) {
                std::string id = suffix.empty() ? st[0] : st[1] + suffix;
                ASSERT_EQ(got.count(id), 1u) << what << " " << id;
                double v = std::stod(got[id]);
                EXPECT_GE(v, 0.0) << what << " " << id;
                EXPECT_LE(v, 100.0) << what << " " << id;
                sum += v;
            }
            EXPECT_NEAR(sum, 100.0, 1e-4) << what << " suffix " << suffix;
            std::string busy = suffix.empty() ? "C11020" : "C11021" + suffix;
            double b = std::stod(got[busy]);
            EXPECT_GE(b, 0.0) << what;
            EXPECT_LE(b, 100.0) << what;
        }
    }
}

TEST_F(TwoSamples, SevenValuesCountIowaitAndInterruptsAsBusy) {
    Collector c(root);
    // The tree is built from seven values, while the samples carry ten, so values past the seventh
    // have to be left out of the usage.
    root.put("proc/stat", "cpu  0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0\n");
    c.wantAll();
    sample(c, "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n");
    // user 1, nice 1, system 1, idle 3, iowait 2, irq 1, softirq 1, steal 50 (not read)
    std::map<std::string, std::string> r =
        sample(c, "cpu  1 1 1 3 2 1 1 50 0 0\ncpu0 1 1 1 3 2 1 1 50 0 0\npage 5 5\n");
    // Busy ticks are 1 + 1 + 1 + 2 + 1 + 1 = 7 and idle ones 3, so usage is 7 of 10. Counting the
    // 50 stolen ticks would make it 57 of 60.
    EXPECT_EQ(r["C11020"], "70.000000");
    EXPECT_EQ(r["C12320"], "20.000000");
    EXPECT_EQ(r["C12321"], "10.000000");
    EXPECT_EQ(r["C12307_0"], "10.000000");
    EXPECT_EQ(r.count("C10008"), 0u); // no paging counters with seven values
}

TEST_F(TwoSamples, StealAndGuestAreSharesOfAllTicksStealIncluded) {
    // Second sample against "100 0 100 1000 0 0 0 0 0 0": user +4 (2 of it
    // guest), nice +1 (guest_nice), system +2, idle +3 and steal +10. The
    // existing shares keep their ten-tick interval; steal and guest divide
    // by all twenty.
    struct Case {
        const char *second;
        const char *steal, *guest; // null: no value
    } cases[] = {
        {"104 1 102 1003 0 0 0 10 2 1", "50.000000", "15.000000"},
        {"104 1 102 1003 0 0 0 10 2", "50.000000", "10.000000"}, // no guest_nice (2.6.24 to 2.6.32)
        {"104 1 102 1003 0 0 0 10", "50.000000", nullptr},       // no guest (2.6.11 to 2.6.23)
        {"104 1 102 1003 0 0 0", nullptr, nullptr},              // neither
        {"104 1 102 1003 0 0 0 0 0 0", "0.000000", "0.000000"},  // a host that is no guest
    };
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        // The first text has all ten values, so the steal and guest nodes exist in every case and
        // a missing result can only come from the shorter second text.
        std::string first = "100 0 100 1000 0 0 0 0 0 0";
        r.put("proc/stat", "cpu  " + first + "\ncpu0 " + first + "\n");
        Collector c(r);
        c.wantAll();
        std::map<std::string, std::string> one = c.resultMap();
        EXPECT_EQ(one.count("C30016"), 0u) << "no previous sample yet";
        EXPECT_EQ(one.count("C30001_0"), 0u);
        r.put("proc/stat", std::string("cpu  ") + k.second + "\ncpu0 " + k.second + "\n");
        std::map<std::string, std::string> two = c.resultMap();
        // The user share stays 4 of 10 in every case: guest ticks are already part of user time,
        // and steal is kept out of this divisor.
        EXPECT_EQ(two["C10016"], "40.000000") << k.second;
        EXPECT_EQ(tableGet(currentValues, "10014"), 10) << k.second;
        for (const char *id : {"C30016", "C30001_0"}) {
            // The count is taken before the index operator is used, because that operator would
            // insert an empty entry for a missing id. With 10 stolen ticks beside 10 others the
            // share is 10 / 20, and with none it is 0 / 10.
            EXPECT_EQ(two.count(id), k.steal ? 1u : 0u) << k.second << " " << id;
            if (k.steal) {
                EXPECT_EQ(two[id], k.steal) << k.second << " " << id;
            }
        }
        for (const char *id : {"C30017", "C30002_0"}) {
            // Guest adds both guest values: (2 + 1) / 20 is 15%, and 2 / 20 is 10% when guest_nice
            // is absent. Without a guest value there is no record at all, which differs from a
            // zero.
            EXPECT_EQ(two.count(id), k.guest ? 1u : 0u) << k.second << " " << id;
            if (k.guest) {
                EXPECT_EQ(two[id], k.guest) << k.second << " " << id;
            }
        }
    }
}

TEST_F(TwoSamples, EachProcessorHasItsOwnStealInterval) {
    Collector c(root);
    root.put("proc/stat", "cpu  0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\n");
    c.wantAll();
    c.results();
    // cpu0: 6 ticks and 2 stolen; cpu1: 9 ticks and 1 stolen.
    std::map<std::string, std::string> r =
        sample(c, "cpu  10 0 5 0 0 0 0 3\ncpu0 6 0 0 0 0 0 0 2\ncpu1 4 0 5 0 0 0 0 1\n");
    // Stolen ticks over all ticks of the same line: 3 / 18 in total, 2 / 8 for cpu0 and 1 / 10 for
    // cpu1. The processors do not share the total's divisor.
    EXPECT_EQ(r["C30016"], "16.666667");
    EXPECT_EQ(r["C30001_0"], "25.000000");
    EXPECT_EQ(r["C30001_1"], "10.000000");
    EXPECT_EQ(r.count("C30017"), 0u);
}

TEST_F(TwoSamples, LoadAveragesAndTaskCountsAreLevelsFromTheFirstSample) {
    root.put("proc/loadavg", "0.20 0.18 12.50 1/80 11206\n");
    Collector c(root);
    root.put("proc/stat", "cpu  1 1 1 1\ncpu0 1 1 1 1\nprocs_running 3\nprocs_blocked 0\n");
    c.wantAll();
    // The list form is needed here since a map would lose the order in which the records came.
    std::vector<std::pair<std::string, std::string>> in = c.results(), added;
    for (const auto &kv : in)
        if (kv.first.rfind("C3001", 0) == 0)
            added.push_back(kv);
    EXPECT_EQ(added, (std::vector<std::pair<std::string, std::string>>{{"C30010", "0.200000"},
                                                                       {"C30011", "0.180000"},
                                                                       {"C30012", "12.500000"},
                                                                       {"C30013", "3"},
                                                                       {"C30014", "0"}}));
    // After the existing counters of the System group.
    auto at = [&](const std::string &id) {
        return std::find_if(in.begin(), in.end(), [&](const auto &kv) { return kv.first == id; }) -
               in.begin();
    };
    EXPECT_EQ(at("C30010"), at("C11022") + 1);
}

// Names the three ids in full, because C30013 and C30014 share their prefix but are read from
// /proc/stat.
bool isLoadAverage(const std::string &id) {
    return id == "C30010" || id == "C30011" || id == "C30012";
}

// Fields are read from the left and the first bad one ends the reading: with x in second place the
// third value is not used though it is well formed. A minus sign, an exponent, nan or inf makes a
// field bad, so 0.20e5 gives nothing at all instead of 0.20. A tab separates as well as a space,
// and the last newline may be missing.
TEST_F(TwoSamples, LoadAverageFilesThatAreMissingOrGarbled) {
    struct Case {
        const char *text; // null: no file
        std::vector<std::string> nodes;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"0.20 0.18\n", {"C30010", "C30011"}},
        {"0.20 x 0.12 1/80 5\n", {"C30010"}},
        {"nan inf 1.00\n", {}},
        {"-1.00 0.18 0.12\n", {}},
        {"0.20e5 1 2\n", {}},
        {"1e999 1 2\n", {}},
        {"0.20\t0.18 0.12", {"C30010", "C30011", "C30012"}},
    };
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        if (k.text)
            r.put("proc/loadavg", k.text);
        else
            r.remove("proc/loadavg");
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        std::vector<std::string> nodes;
        for (const TreeRecord &n : tree)
            if (isLoadAverage(n.id))
                nodes.push_back(n.id);
        EXPECT_EQ(nodes, k.nodes) << (k.text ? k.text : "(no file)");
        std::vector<std::string> values;
        // The results have to match the tree: a node without a value, or a value without a node,
        // would fail one of the two comparisons.
        for (const auto &kv : c.results())
            if (isLoadAverage(kv.first))
                values.push_back(kv.first);
        EXPECT_EQ(values, k.nodes) << (k.text ? k.text : "(no file)");
    }
}

TEST_F(TwoSamples, LoadAverageIsReadOnlyWhenWanted) {
    // The missing file acts as a probe, since trying to open it prints a message. Silence in the
    // first round shows that it was not tried, and the message in the second that asking for one
    // load average is enough.
    root.remove("proc/loadavg");
    Collector c(root);
    c.want("C10016");
    testing::internal::CaptureStdout();
    c.results();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    c.want("C30011");
    testing::internal::CaptureStdout();
    c.results();
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Unable to open file " + root.path() + "/proc/loadavg"),
        std::string::npos);
}

TEST_F(TwoSamples, NoTicksElapsedGivesNoPercentages) {
    Collector c(root);
    root.put("proc/stat", "cpu  5 0 5 90\ncpu0 5 0 5 90\n");
    c.wantAll();
    sample(c, "cpu  5 0 5 90\ncpu0 5 0 5 90\n");
    // The interval has 0 ticks, so a share would be 0 / 0. No record is expected then, rather than
    // a text with nan or a zero.
    std::map<std::string, std::string> r = sample(c, "cpu  5 0 5 90\ncpu0 5 0 5 90\n");
    for (const auto &kv : r) {
        EXPECT_EQ(kv.second.find("nan"), std::string::npos) << kv.first;
        EXPECT_EQ(kv.second.find("inf"), std::string::npos) << kv.first;
    }
    EXPECT_EQ(r.count("C10016"), 0u);
    EXPECT_EQ(r.count("C11021_0"), 0u);
}

TEST_F(TwoSamples, CountsSinceTheLastSample) {
    Collector c(root);
    root.put(
        "proc/stat",
        "cpu  1 1 1 1\ncpu0 1 1 1 1\npage 10 20\nswap 1 2\nintr 100 1 2\nctxt 50\nbtime 77\nprocesses 9\n");
    c.wantAll();
    std::map<std::string, std::string> first = sample(
        c,
        "cpu  1 1 1 1\ncpu0 1 1 1 1\npage 10 20\nswap 1 2\nintr 100 1 2\nctxt 50\nbtime 77\nprocesses 9\n");
    // Interrupts are a difference and need a previous sample; boot time and C10013 are given as
    // read, so they are there at once, C10013 in the format for doubles.
    EXPECT_EQ(first.count("C10010"), 0u);
    EXPECT_EQ(first["C10012"], "77");
    EXPECT_EQ(first["C10013"], "9.000000");
    std::map<std::string, std::string> second = sample(
        c,
        "cpu  2 1 1 1\ncpu0 2 1 1 1\npage 15 27\nswap 4 6\nintr 160 1 2\nctxt 51\nbtime 77\nprocesses 12\n");
    // Each value is new minus old: 160 - 100 interrupts, 51 - 50 switches, 15 - 10 and 27 - 20
    // pages, 4 - 1 and 6 - 2 swap pages.
    EXPECT_EQ(second["C10010"], "60");
    EXPECT_EQ(second["C10011"], "1");
    EXPECT_EQ(second["C10008"], "5");
    EXPECT_EQ(second["C10009"], "7");
    EXPECT_EQ(second["C10006"], "3");
    EXPECT_EQ(second["C10007"], "4");
}

TEST_F(TwoSamples, CountersBeyond32BitsStayExact) {
    Collector c(root);
    // The idle total of a large machine exceeds 2^32 (pcp-meminfo-002).
    root.copy("proc/stat", "proc/pcp-meminfo-002/stat");
    c.wantAll();
    sample(c, "cpu  2310228 16093 1906373 7249304504 265412 0 1843 0 797809 0\nctxt 4294967290\n");
    std::map<std::string, std::string> r =
        sample(c, "cpu  2310228 16093 1906373 7249304604 265412 0 1843 0 797809 0\nctxt 4294967310\n");
    // Only idle moves, by 100, so it has the whole interval. The switch count crosses 2^32
    // (4294967296) between the samples, and its step is still 4294967310 - 4294967290 = 20.
    EXPECT_EQ(r["C10019"], "100.000000");
    EXPECT_EQ(r["C10011"], "20");
    // A 32-bit kernel's counter wrapping past 2^32 still gives the small step.
    sample(c, "cpu  2310228 16093 1906373 7249304604 265412 0 1843 0 797809 0\nintr 4294967290\n");
    r = sample(c, "cpu  2310228 16093 1906373 7249304704 265412 0 1843 0 797809 0\nintr 6\n");
    // The new count is lower than the old, so the step is taken across 2^32: 6 up to the wrap and
    // 6 after it make 12.
    EXPECT_EQ(r["C10010"], "12");
}

// A processor after a gap (cpu6 offline) is described and sampled by its own
// number; the ones before it keep their ids and values.
TEST_F(TwoSamples, ProcessorsAfterAGapAreSampledByTheirOwnNumbers) {
    root.copy("proc/stat", "proc/sysstat-root3/stat"); // cpu0-5, cpu7
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    EXPECT_EQ(findNode(tree, "10000_6"), nullptr);
    const TreeRecord *cpu7 = findNode(tree, "10000_7");
    ASSERT_NE(cpu7, nullptr);
    EXPECT_EQ(cpu7->name, "CPU_7");
    EXPECT_EQ(ids(tree, "10000_7"),
              (std::vector<std::string>{"C11021_7", "C10001_7", "C10003_7", "C10002_7", "C10004_7",
                                        "C12305_7", "C12306_7", "C12307_7", "C30001_7", "C30002_7"}));
    c.results();
    // Every one of the seven summed states of every processor a tick further
    // on: each gets one seventh.
    std::string next =
        withCpuValues(fixture("proc/sysstat-root3/stat"),
                      [](const std::string &, int k, uint64_t v) { return k < 7 ? v + 1 : v; });
    std::map<std::string, std::string> r = sample(c, next);
    for (int i : {0, 5, 7}) {
        std::string n = std::to_string(i);
        EXPECT_EQ(r["C10001_" + n], "14.285714") << n;
        EXPECT_EQ(r["C11021_" + n], "85.714286") << n;
    }
    EXPECT_EQ(r.count("C10001_6"), 0u);
}

// Paging and swapping: /proc/stat's "page" and "swap" lines where the
// kernel prints them (2.4), else the same counts from /proc/vmstat.
TEST(StatPaging, FromVmstatWhereStatLacksTheLines) {
    const std::string vmstat = fixture("proc/devhost-linux7.3/vmstat");
    auto grown = [&](uint64_t in, uint64_t out, uint64_t swapIn, uint64_t swapOut) {
        std::map<std::string, uint64_t> by = {
            {"pgpgin", in}, {"pgpgout", out}, {"pswpin", swapIn}, {"pswpout", swapOut}};
        std::istringstream lines(vmstat);
        std::string line, text;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key;
            uint64_t v;
            words >> key >> v;
            text += by.count(key) ? key + " " + std::to_string(v + by[key]) + "\n" : line + "\n";
        }
        return text;
    };
    struct Case {
        const char *what;
        const char *stat;
        bool withVmstat;
        bool nodes;
        // Expected C10008, C10009, C10006, C10007 of the second sample.
        const char *values[4];
    } cases[] = {
        {"modern kernel: vmstat", "proc/procfs-fixtures/stat", true, true, {"120", "30", "4", "9"}},
        {"seven values: vmstat", "proc/sysstat-root6/stat", true, true, {"120", "30", "4", "9"}},
        {"modern kernel without vmstat", "proc/procfs-fixtures/stat", false, false, {}},
        // The 2.4 text's own lines win; the vmstat numbers are not read.
        {"2.4 kernel: /proc/stat", "proc/adodb-linux24-smp/stat", true, true, {"0", "0", "0", "0"}},
    };
    for (const Case &k : cases) {
        FixtureRoot root;
        minimalKernel(root);
        root.copy("proc/stat", k.stat);
        if (k.withVmstat)
            root.put("proc/vmstat", vmstat);
        Collector c(root);
        std::vector<TreeRecord> tree = c.wantAll();
        const char *order[] = {"C10008", "C10009", "C10006", "C10007"};
        for (const char *id : order)
            EXPECT_EQ(findNode(tree, id) != nullptr, k.nodes) << k.what << " " << id;
        if (k.nodes) {
            const TreeRecord *in = findNode(tree, "C10008");
            EXPECT_EQ(in->name, "Pages In");
            EXPECT_EQ(in->parent, "10005");
        }
        std::map<std::string, std::string> first = c.resultMap();
        for (const char *id : order)
            EXPECT_EQ(first.count(id), 0u) << k.what << " " << id; // no previous reading yet
        if (k.withVmstat)
            root.put("proc/vmstat", grown(120, 30, 4, 9));
        std::map<std::string, std::string> second = c.resultMap();
        for (int i = 0; i < 4; ++i) {
            if (!k.nodes) {
                EXPECT_EQ(second.count(order[i]), 0u) << k.what << " " << order[i];
                continue;
            }
            EXPECT_EQ(second[order[i]], k.values[i]) << k.what << " " << order[i];
        }
    }
}

TEST_F(TwoSamples, ProcessorsThatVanishAfterTheTreeAreSkipped) {
    root.copy("proc/stat", "proc/sysstat-root1/stat"); // cpus 0-8
    Collector c(root);
    c.wantAll();
    root.copy("proc/stat", "proc/sysstat-root2/stat"); // cpu 8 gone
    // The first sample without cpu8 comes before the one that is checked, so that differences
    // exist for the processors that remain.
    c.results();
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r.count("C10001_8"), 0u);
    // Sampling does not count again: the value stays as the tree left it, so a processor number
    // below it may have no line any more.
    EXPECT_EQ(cpuCount, 9);
}

TEST_F(TwoSamples, GarbledLinesGiveNothing) {
    Collector c(root);
    c.wantAll();
    const char *texts[] = {"",
                           "cpu",
                           "cpu  x y z\n",
                           "cpu  1 2\nintr\nctxt -5\nbtime 99999999999999999999999\n",
                           "cpu0 1 2 3 4\n",
                           "\n\n\n"};
    for (const char *t : texts) {
        std::map<std::string, std::string> r = sample(c, t);
        EXPECT_EQ(r.count("C10016"), 0u) << t;
        // Boot time needs no earlier sample, so its absence shows that the line itself was
        // refused; its long number does not fit in 64 bits. The same collector takes all the texts
        // in turn, and none may leave a value for the next.
        EXPECT_EQ(r.count("C10012"), 0u) << t;
        EXPECT_EQ(r.count("C10011"), 0u) << t;
    }
}

// Lines no counter reads, to make a text larger than every one before it, so
// that reading it grows (and moves) the reader's buffer.
std::string padded(const std::string &text) {
    // Whole lines are added until the text has at least 4096 bytes, so the padding never ends
    // inside one; an empty text becomes padding alone.
    std::string out = text;
    while (out.size() < 4096)
        out += "softirq 0 0 0 0 0 0 0 0 0 0 0\n";
    return out;
}

std::vector<std::string> flatten(const std::vector<TreeRecord> &tree) {
    std::vector<std::string> out;
    for (const TreeRecord &r : tree)
        out.push_back(r.parent + "|" + r.id + "|" + r.name + "|" + r.description + "|" + r.flag);
    return out;
}

// Each call takes a sample and so moves the collector on; the set drops the values and the order.
std::set<std::string> resultIds(Collector &c) {
    std::set<std::string> ids;
    for (auto &r : c.results())
        ids.insert(r.first);
    return ids;
}

// What the collector makes of a /proc/stat text depends on that text alone
// (and, for differences, on the readings before it): nothing of an earlier
// text may be read once the next is loaded, and a line the new text lacks is
// absent even when the old one had it. Each case reads the first text for a
// tree and two samples, then the second, larger text; its tree must be the
// one a fresh collector builds from it, and its samples may hold no id that
// sampling the second text twice does not give.
TEST(StatTextToText, NothingOfTheTextBeforeRemains) {
    struct Case {
        const char *what;
        std::string first, second;
    } cases[] = {
        {"fuzz finding: the aggregate line vanishes, the text grows",
         fixture("fuzz-findings/stat-stale-aggregate/1-with-cpu-line"),
         fixture("fuzz-findings/stat-stale-aggregate/2-without-cpu-line")},
        {"the aggregate line vanishes, far into the text",
         "intr 1\nctxt 2\nbtime 3\nprocesses 4\ncpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n",
         padded("cpu0 1 2 3 4\n")},
        {"aggregate of seven values becomes four", "cpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n",
         padded("cpu  1 2 3 4\ncpu0 1 2 3 4\n")},
        {"paging, interrupt and boot lines vanish",
         "cpu  1 2 3 4\ncpu0 1 2 3 4\npage 5 6\nswap 7 8\nintr 9\nctxt 10\nbtime 11\nprocesses 12\n",
         padded("cpu  1 2 3 4\ncpu0 1 2 3 4\n")},
        {"processors go offline",
         "cpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\ncpu1 1 2 3 4 5 6 7\ncpu2 1 2 3 4 5 6 7\n",
         padded("cpu  1 2 3 4 5 6 7\ncpu1 1 2 3 4 5 6 7\n")},
        {"every line vanishes", fixture("proc/sysstat-root6/stat"), padded("")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FixtureRoot root;
        minimalKernel(root);
        root.put("proc/stat", k.second);
        std::vector<std::string> alone;
        std::set<std::string> secondTwice;
        {
            Collector fresh(root);
            fresh.want("C11022");
            alone = flatten(fresh.wantAll());
            // Sets the baseline, so that the next sample also holds the ids that need a
            // difference.
            fresh.results();
            secondTwice = resultIds(fresh);
        }
        root.put("proc/stat", k.first);
        Collector c(root);
        c.wantAll();
        c.results();
        // A second sample gives the differences a previous value, so state of the first text is
        // present wherever it could linger.
        c.results();
        root.put("proc/stat", k.second);
        std::vector<std::string> tree = flatten(c.wantAll());
        EXPECT_EQ(tree, alone);
        c.results();
        // A subset is asked for, not equality: an id may be missing here, but one outside the
        // reference would have to come from the first text.
        for (const std::string &id : resultIds(c))
            EXPECT_EQ(secondTwice.count(id), 1u) << id;
    }
}

TEST(ProcessNumber, CountsNumericEntriesOfProc) {
    FixtureRoot root;
    minimalKernel(root);
    root.put("proc/1/stat", "1 (a) S 0\n").put("proc/22/stat", "22 (b) Z 1\n").put("proc/self/x", "");
    // An empty stat file still counts, as does the zombie: only the name of the entry matters. 1,
    // 22 and 4711 make three, and self is not a number.
    root.put("proc/4711/stat", "");
    Collector c(root);
    c.want("C11022");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C11022"], "3.000000");
}

// A text without the "cpu" line after one with it, in a buffer that had to
// grow: nothing of the earlier text is read (it was freed by the growth).
TEST(StatTree, TextWithoutTotalLineAfterOneWithIt) {
    FixtureRoot root;
    minimalKernel(root);
    Collector c(root);
    procsiftLoadText("cpu  1 2 3 4 5 6 7\n", 20);
    processCpuCount();
    std::string later(200000, ' ');
    later += "\nintr 1\n";
    procsiftLoadText(later.data(), later.size());
    cpuCount = processCpuCount();
    getSysStatsInfoTree("/proc/stat");
    std::vector<std::string> made;
    // A tree record begins with the parent, so the id starts after the first terminator. The ids
    // are copied out, which lets the array be freed before the check.
    for (int32_t i = 0; i < resultsSize; ++i)
        made.push_back(results[i] + strlen(results[i]) + 1);
    freeArray();
    // The IO Wait node needs seven values on the total line. This text has no such line, so the
    // node could only stem from the first one.
    EXPECT_EQ(std::count(made.begin(), made.end(), "C12320"), 0);
}

} // namespace

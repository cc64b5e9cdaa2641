// Memory and swap counters.
#include <algorithm>
#include <iterator>

#include "harness.h"

namespace {

// Googletest builds a new fixture object for each test, so a file that one test overwrites or
// removes is back to the minimal kernel for the next. Tests change root first and then start a
// Collector on it. Collector sets a process-wide root and clears it again in its destructor, so
// two of them must not be alive at once.
class Memory : public ::testing::Test {
protected:
    FixtureRoot root;
    void SetUp() override { minimalKernel(root); }
};

// The minimal meminfo has just MemTotal and MemFree, yet all ten counters are expected: these
// nodes do not depend on which lines the kernel prints. A missing line shows up later, as a result
// that is left out.
TEST_F(Memory, CatalogueInTreeOrder) {
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    const TreeRecord *group = findNode(tree, "10130");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name, "Memory");
    EXPECT_EQ(group->description, "Overall counters representing system memory statistics, /proc/meminfo");
    // Tree order puts the two percentages first. Results come in another order, which
    // UsedAndPercentages checks.
    std::vector<std::string> expected = {"C10038", "C10039", "C10030", "C10031", "C10032",
                                         "C10035", "C10036", "C10037", "C10034", "C10033"};
    EXPECT_EQ(childrenOf(tree, "10130"), expected);
    EXPECT_EQ(findNode(tree, "C10039")->description, "Percentage of allocated swap space in use");
    EXPECT_EQ(findNode(tree, "C10033")->description, "Buffer size used by the kernel, in KB");
}

TEST_F(Memory, ValuesOfEachLayout) {
    struct Case {
        const char *fixture;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"proc/adodb-linux24-smp/meminfo", // 2.4: byte lines first, different padding
         {{"C10030", "1030556"}, {"C10031", "134756"}, {"C10033", "161560"}, {"C10034", "581384"}}},
        {"proc/pcp-meminfo-002/meminfo", {{"C10030", "131831052"}}},
        {"proc/procfs-fixtures/meminfo", {{"C10035", "0"}, {"C10039", "0.000000"}}}, // no swap at all
    };
    for (const Case &k : cases) {
        // Declared before the Collector, so it is destroyed after it: the collector shuts down
        // while its files still exist.
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/meminfo", k.fixture);
        Collector c(r);
        c.wantAll();
        std::map<std::string, std::string> res = c.resultMap();
        // operator[] on the map yields an empty string for an absent id, so a counter that was not
        // reported fails the comparison instead of passing unnoticed.
        for (const auto &kv : k.expected)
            EXPECT_EQ(res[kv.first], kv.second) << k.fixture << " " << kv.first;
        // Guards the divisions: the fixture without swap has a total of 0, and 0/0 would print as
        // nan. Swap use is expected as 0.000000 there, whereas a memory total of 0 drops the
        // memory percentage.
        for (const auto &kv : res)
            EXPECT_EQ(kv.second.find("nan"), std::string::npos) << k.fixture << " " << kv.first;
    }
}

TEST_F(Memory, UsedAndPercentages) {
    // Used memory is 800 - 200 = 600, which is 75% of 800; Buffers and Cached are not subtracted
    // from it. Used swap is 400 - 300 = 100, which is 25% of 400.
    root.put("proc/meminfo", "MemTotal:         800 kB\nMemFree:          200 kB\nBuffers:            10 kB\n"
                             "Cached:             20 kB\nSwapTotal:        400 kB\nSwapFree:         300 kB\n");
    Collector c(root);
    c.wantAll();
    std::vector<std::pair<std::string, std::string>> r = c.results();
    std::vector<std::pair<std::string, std::string>> mem;
    // Keeps the plain memory counters in the order they were reported. The comparison is on a
    // vector and not on resultMap(), because a map would sort the ids and hide a change of order.
    for (auto &kv : r)
        if (kv.first.rfind("C1003", 0) == 0 && kv.first.size() == 6)
            mem.push_back(kv);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"C10030", "800"}, {"C10031", "200"}, {"C10032", "600"}, {"C10038", "75.000000"}, {"C10033", "10"},
        {"C10034", "20"},  {"C10035", "400"}, {"C10036", "300"}, {"C10037", "100"},       {"C10039", "25.000000"}};
    EXPECT_EQ(mem, expected);
}

TEST_F(Memory, TotalIsKeptForProcessesEvenWhenNotWanted) {
    Collector c(root);
    // Wants the group but none of its counters, so the pass reads memory and has nothing to
    // report.
    c.want("10130");
    EXPECT_TRUE(c.results().empty());
    // Read after results(), since it is the pass that stores the value; 800 is MemTotal of the
    // minimal kernel.
    EXPECT_EQ(tableGet(currentValues, "C10030"), 800);
}

TEST_F(Memory, MissingOrInconsistentLinesLeaveTheirCountersOut) {
    // Used swap would be 10 - 20 = -10, so both the used figure and its percentage are expected to
    // be absent. A total of 0 is still a valid reading and is reported as such.
    root.put("proc/meminfo", "MemTotal:         0 kB\nMemFree:          0 kB\nSwapTotal:       10 kB\nSwapFree:        20 kB\n");
    Collector c(root);
    c.wantAll();
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10030"], "0");
    EXPECT_EQ(r.count("C10038"), 0u); // no memory total: no share
    EXPECT_EQ(r.count("C10037"), 0u); // more free than total swap
    EXPECT_EQ(r.count("C10039"), 0u);
    EXPECT_EQ(r.count("C10033"), 0u); // no Buffers line
}

TEST_F(Memory, AvailableMemoryOnlyWhereTheKernelEstimatesIt) {
    struct Case {
        const char *fixture;
        const char *available, *percentage; // null: no such line, no nodes
    } cases[] = {
        {"proc/pcp-meminfo-002/meminfo", "118425544", "89.831297"},
        {"proc/sysstat-root1/meminfo", "4389516", "53.892419"},
        {"proc/adodb-linux24-smp/meminfo", nullptr, nullptr},
        {"proc/node_exporter-fixtures/meminfo", nullptr, nullptr}, // 3.13 and before
    };
    // The ten older nodes keep their places; where the kernel gives an estimate, the two new ones
    // are appended after them.
    const std::vector<std::string> existing = {"C10038", "C10039", "C10030", "C10031", "C10032",
                                               "C10035", "C10036", "C10037", "C10034", "C10033"};
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/meminfo", k.fixture);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        std::vector<std::string> expected = existing;
        if (k.available)
            expected.insert(expected.end(), {"C30030", "C30031"});
        EXPECT_EQ(childrenOf(tree, "10130"), expected) << k.fixture;
        std::vector<std::pair<std::string, std::string>> in = c.results(), added;
        for (const auto &kv : in)
            if (kv.first.rfind("C3003", 0) == 0)
                added.push_back(kv);
        std::vector<std::pair<std::string, std::string>> values;
        if (k.available)
            values = {{"C30030", k.available}, {"C30031", k.percentage}};
        // Without a MemAvailable line both vectors are empty, so this also proves that neither
        // counter is reported.
        EXPECT_EQ(added, values) << k.fixture;
        if (k.available) { // after the existing memory counters
            // C10039 is the last of the older counters in result order, so the entry just before
            // C30030 has to be that one.
            EXPECT_EQ(std::prev(std::find(in.begin(), in.end(), values[0]))->first, "C10039") << k.fixture;
        }
    }
    // Started only after the loop, whose collectors each reset the shared root when destroyed. The
    // file is replaced after start-up on purpose: getTree() has to pick up the meminfo present
    // when it is called.
    Collector c(root);
    root.copy("proc/meminfo", "proc/sysstat-root1/meminfo");
    std::vector<TreeRecord> tree = c.getTree();
    const TreeRecord *available = findNode(tree, "C30030"), *share = findNode(tree, "C30031");
    ASSERT_NE(available, nullptr);
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(available->name, "Available Memory");
    EXPECT_EQ(available->description, "Physical memory available for new work without swapping, in KB");
    EXPECT_EQ(share->name, "Available Memory Percentage");
    EXPECT_EQ(share->description, "Percentage of physical memory available for new work");
    EXPECT_EQ(share->unit, "");
}

// 600 of 800 gives 75%. With a total of 0 or no total line the amount is still reported, but
// without a share; an amount that is not a number drops both.
TEST_F(Memory, AvailablePercentageNeedsATotal) {
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {"MemTotal:  800 kB\nMemAvailable:  600 kB\n", {{"C30030", "600"}, {"C30031", "75.000000"}}},
        {"MemTotal:  0 kB\nMemAvailable:  0 kB\n", {{"C30030", "0"}}},
        {"MemAvailable:  600 kB\n", {{"C30030", "600"}}},
        {"MemTotal:  800 kB\nMemAvailable:  x kB\n", {}},
    };
    for (const Case &k : cases) {
        root.put("proc/meminfo", k.text);
        Collector c(root);
        // The ids are wanted directly, without building the tree. C10030 is not among them, so the
        // total serves the percentage without appearing in the results.
        c.want("10130");
        c.want("C30030");
        c.want("C30031");
        EXPECT_EQ(c.results(), k.values) << k.text;
    }
}

TEST_F(Memory, SwapAreas) {
    // Columns are separated by runs of blanks and tabs mixed. For the first area 512 of 2048 is
    // 25% used and 75% free, leaving 1536.
    root.put("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                           "/dev/sda2                               partition\t2048\t512\t-2\n"
                           "/swapfile                               file\t\t0\t0\t-3\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    const TreeRecord *area = findNode(tree, "10151_/dev/sda2");
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->parent, "10150");
    EXPECT_EQ(area->name, "/dev/sda2");
    EXPECT_EQ(area->description, "partition");
    EXPECT_EQ(childrenOf(tree, "10151_/dev/sda2"),
              (std::vector<std::string>{"C10155_/dev/sda2", "C10156_/dev/sda2", "C10152_/dev/sda2",
                                        "C10153_/dev/sda2", "C10154_/dev/sda2"}));
    EXPECT_EQ(findNode(tree, "C10156_/dev/sda2")->description, "% of swap space currently free");
    std::vector<std::pair<std::string, std::string>> r = c.results();
    std::vector<std::pair<std::string, std::string>> swap;
    // Instance ids end in an underscore and the path, so "_/" selects the per-area counters and
    // skips the overall ones.
    for (auto &kv : r)
        if (kv.first.find("_/") != std::string::npos)
            swap.push_back(kv);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"C10155_/dev/sda2", "25.000000"}, {"C10156_/dev/sda2", "75.000000"}, {"C10152_/dev/sda2", "2048"},
        {"C10153_/dev/sda2", "512.000000"}, {"C10154_/dev/sda2", "1536.000000"},
        // A zero-size area has no percentages.
        {"C10152_/swapfile", "0"}, {"C10153_/swapfile", "0.000000"}, {"C10154_/swapfile", "0.000000"}};
    EXPECT_EQ(swap, expected);
}

TEST_F(Memory, SwapFixturesAndHeaderOnly) {
    struct Case {
        const char *fixture, *area;
    } cases[] = {{"proc/procfs-fixtures/swaps", "/dev/dm-2"}, {"proc/node_exporter-fixtures/swaps", "/dev/zram0"}};
    for (const Case &k : cases) {
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/swaps", k.fixture);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        EXPECT_NE(findNode(tree, std::string("10151_") + k.area), nullptr) << k.fixture;
        EXPECT_EQ(c.resultMap().count(std::string("C10152_") + k.area), 1u) << k.fixture;
    }
    // A file with just the header gives the group node without children, unlike a missing file,
    // which gives no group at all.
    Collector c(root); // header only
    std::vector<TreeRecord> tree = c.wantAll();
    ASSERT_NE(findNode(tree, "10150"), nullptr);
    EXPECT_TRUE(childrenOf(tree, "10150").empty());
    for (auto &kv : c.results())
        EXPECT_EQ(kv.first.find("C1015"), std::string::npos);
}

TEST_F(Memory, LongSwapNamesAreKeptWhole) {
    // 301 characters in all. The name is part of every id of the area, so cutting it would change
    // the ids and could merge areas with a common beginning.
    std::string name = "/" + std::string(300, 's');
    root.put("proc/swaps", "Filename Type Size Used Priority\n" + name + " file 100 50 -2\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    ASSERT_NE(findNode(tree, "C10155_" + name), nullptr);
    EXPECT_EQ(c.resultMap()["C10155_" + name], "50.000000");
}

// Swap files whose paths hold a blank, tab or backslash, as the kernel
// lists them (octal escapes): named and sampled by their paths, as mount
// points are, and apart from a file whose name is the escape itself.
TEST_F(Memory, SwapFilePathsAreUnescaped) {
    // Escapes are decoded once, from left to right: \134040 becomes a backslash followed by the
    // plain text 040, which must not be decoded again into a blank. A decoded tab appears as %09
    // in the id, while blanks and backslashes stay. The path ending in a blank must keep it
    // despite the padding that follows.
    const struct {
        const char *listed, *id;
    } cases[] = {
        {"/var/swap\\040file", "/var/swap file"},
        {"/var/s\\011t", "/var/s%09t"},
        {"/var/back\\134slash", "/var/back\\slash"},
        {"/var/back\\134040", "/var/back\\040"},
        {"/var/back\\040", "/var/back "},
        {"/var/plain", "/var/plain"},
    };
    std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    for (const auto &k : cases)
        text += std::string(k.listed) + "                       file\t\t1000\t250\t-2\n";
    root.put("proc/swaps", text);
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    // Together with the lookups below this shows one node per listed file, with no two paths
    // merged into one id.
    EXPECT_EQ(childrenOf(tree, "10150").size(), std::size(cases));
    std::map<std::string, std::string> r = c.resultMap();
    for (const auto &k : cases) {
        const TreeRecord *area = findNode(tree, std::string("10151_") + k.id);
        ASSERT_NE(area, nullptr) << k.listed;
        EXPECT_EQ(area->name, k.id);
        EXPECT_EQ(r[std::string("C10155_") + k.id], "25.000000") << k.listed;
    }
}

TEST_F(Memory, MissingSwapsIsNotFatal) {
    root.remove("proc/swaps");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    EXPECT_EQ(findNode(tree, "10150"), nullptr);
    // Wanting the group although the tree lacks it still runs a pass over the missing file, which
    // must end with no results.
    c.want("10150");
    EXPECT_TRUE(c.results().empty());
}

} // namespace

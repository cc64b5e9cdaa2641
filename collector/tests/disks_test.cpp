// Disk counters from the three kernel layouts.
#include "harness.h"

namespace {

// Writes small kernel files into a fixture root, runs the collector on them and compares its disk
// nodes and counter values. The input is either proc/stat, with a disk_io line or separate disk
// lines, or proc/diskstats; the first gives ids under 10021, the second ids that end in the device
// name. SetUp supplies an empty diskstats, so a test that writes only proc/stat sees the older
// layouts. Results are filtered by what was wanted, so wantAll or want has to run before results.
class Disks : public ::testing::Test {
protected:
    FixtureRoot root;
    void SetUp() override { minimalKernel(root); }
};

TEST_F(Disks, DiskIoEntriesAreNumberedByPosition) {
    // The first number of an entry is the sum of the second and fourth, 20 = 15 + 5, and lands in
    // C100221. The others go in order to C100231, C100241, C100251 and C100261, the last digit
    // being the entry's position.
    root.put("proc/stat", "cpu  1 1 1 1\ndisk_io: (3,0):(20,15,300,5,40) (8,0):(7,7,56,0,0) \n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    const TreeRecord *d1 = findNode(tree, "100211");
    const TreeRecord *d2 = findNode(tree, "100212");
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d1->parent, "10020");
    EXPECT_EQ(d1->name, "Disk 1");
    // The major number picks hd or sd, but the letter follows the position: the second entry is
    // sdb although its minor number is 0.
    EXPECT_EQ(d1->description, "/dev/hda (3,0)");
    EXPECT_EQ(d2->description, "/dev/sdb (8,0)");
    EXPECT_EQ(childrenOf(tree, "100211"),
              (std::vector<std::string>{"C100231", "C100241", "C100251", "C100261", "C100221"}));
    EXPECT_EQ(findNode(tree, "C100221")->name, "No Info");
    std::vector<std::pair<std::string, std::string>> r = c.results();
    std::vector<std::pair<std::string, std::string>> disk;
    // Filtering the list instead of using resultMap keeps the order of the results, so expected
    // also proves that C10022x closes each disk.
    for (auto &kv : r)
        if (kv.first.rfind("C1002", 0) == 0)
            disk.push_back(kv);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"C100231", "15"}, {"C100241", "300"}, {"C100251", "5"}, {"C100261", "40"}, {"C100221", "20"},
        {"C100232", "7"},  {"C100242", "56"},  {"C100252", "0"}, {"C100262", "0"},  {"C100222", "7"}};
    EXPECT_EQ(disk, expected);
}

TEST_F(Disks, DiskIoNeedsTheDiskNodeWantedAndTheLastEntryMayEndTheLine) {
    root.copy("proc/stat", "proc/adodb-linux24-smp/stat"); // no blank after the last entry
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    ASSERT_NE(findNode(tree, "100212"), nullptr);
    EXPECT_EQ(findNode(tree, "100213"), nullptr);
    EXPECT_EQ(findNode(tree, "100212")->description, "/dev/hdb (3,1)");
    // The group, the disk node and the counter are all wanted for disk 2; for disk 1 the node
    // 100211 is left out, and that alone drops C100231.
    c.want("10020");
    c.want("C100232");
    c.want("C100231"); // disk 1's node is not wanted
    c.want("100212");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r.count("C100231"), 0u);
    EXPECT_EQ(r["C100232"], "54097");
}

TEST_F(Disks, FiveDiskLinesGiveFourDisks) {
    root.copy("proc/stat", "proc/kde2-linux22/stat");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    for (int k = 1; k <= 4; ++k) {
        const TreeRecord *d = findNode(tree, "10021" + std::to_string(k));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->description, std::string(1, char('a' + k - 1)));
    }
    std::map<std::string, std::string> r = c.resultMap();
    // The total is again the sum of two counters, 7797 = 6889 + 908.
    EXPECT_EQ(r["C100221"], "7797");
    EXPECT_EQ(r["C100231"], "6889");
    EXPECT_EQ(r["C100251"], "908");
    EXPECT_EQ(r["C100241"], "13775");
    EXPECT_EQ(r["C100261"], "1816");
    EXPECT_EQ(r["C100224"], "0");
}

TEST_F(Disks, DiskstatsOfEveryColumnCount) {
    struct Case {
        const char *fixture, *device;
        const char *node;  // "D (major,minor)"
        // Null where a case checks only the nodes and ids, not the values.
        const char *stat1, *stat3, *stat11;
    } cases[] = {
        {"proc/procfs-fixtures/diskstats", "sda", "sda (8,0)", "25354637", "1003346126", "82621804"},      // 14 columns
        {"proc/pcp-blkdev-007/diskstats", "vda", "vda (252,0)", nullptr, nullptr, nullptr},             // 20 columns
        {"proc/sysstat-root1/diskstats", "sda", "sda (8,0)", "49601", "3195498", "714408"},              // 18 columns
        {"proc/sysstat-root6/diskstats", "cciss/c0d0", "cciss/c0d0 (104,0)", nullptr, nullptr, nullptr}, // slash in the name
    };
    for (const Case &k : cases) {
        // A root per case keeps one fixture's files from reaching the next; declared before the
        // collector, it is also destroyed after it.
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/diskstats", k.fixture);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        std::string node = std::string("20000_") + k.device;
        const TreeRecord *n = findNode(tree, node);
        ASSERT_NE(n, nullptr) << k.fixture;
        EXPECT_EQ(n->name, k.node);
        EXPECT_EQ(n->description, "Disk Usage Counters");
        // Eleven counters whatever the line's width: columns past the fourteenth add no node.
        EXPECT_EQ(childrenOf(tree, node).size(), 11u);
        std::map<std::string, std::string> res = c.resultMap();
        for (int i = 1; i <= 11; ++i) {
            char id[64];
            // i = 3 with sda gives C20003_sda; two digits keep 1 to 9 in the same form as 10 and
            // 11.
            snprintf(id, sizeof id, "C200%02d_%s", i, k.device);
            EXPECT_EQ(res.count(id), 1u) << k.fixture << " " << id;
        }
        if (k.stat1) {
            EXPECT_EQ(res[std::string("C20001_") + k.device], k.stat1);
            EXPECT_EQ(res[std::string("C20003_") + k.device], k.stat3);
            EXPECT_EQ(res[std::string("C20011_") + k.device], k.stat11);
        }
    }
}

TEST_F(Disks, OldPartitionLinesMapTheirFourStatistics) {
    root.copy("proc/diskstats", "proc/kerneldoc-iostats/diskstats");
    Collector c(root);
    c.wantAll();
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C20011_hda"], "23705160");
    // hda1 35486 38030 38030 38030: reads, sectors read, writes, sectors written.
    EXPECT_EQ(r["C20001_hda1"], "35486");
    EXPECT_EQ(r["C20003_hda1"], "38030");
    EXPECT_EQ(r["C20005_hda1"], "38030");
    EXPECT_EQ(r["C20007_hda1"], "38030");
    // A statistic the short line lacks is left out, not reported as 0; count is used since
    // operator[] would add the id.
    EXPECT_EQ(r.count("C20002_hda1"), 0u);
    EXPECT_EQ(r.count("C20011_hda1"), 0u);
}

TEST_F(Disks, SectorTotalsBeyond32BitsAndLongNamesAreKeptWhole) {
    std::string name(200, 'n');
    // 8589934592 is 2^33, which cut to 32 bits would read 0, and 18446744073709551615 is 2^64 - 1,
    // which a signed 64-bit type cannot hold.
    root.put("proc/diskstats", "   8       0 " + name + " 1 2 8589934592 4 5 6 18446744073709551615 8 9 10 11\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    ASSERT_NE(findNode(tree, "C20011_" + name), nullptr);
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C20003_" + name], "8589934592");
    EXPECT_EQ(r["C20007_" + name], "18446744073709551615");
}

TEST_F(Disks, CatalogueTexts) {
    root.put("proc/diskstats", "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    EXPECT_EQ(findNode(tree, "10020")->description, "System disk usage counters");
    EXPECT_EQ(findNode(tree, "C20001_sda")->description, "The total number of reads completed succesfully");
    const std::string merged =
        "Reads and writes which are adjacent to each other may be merged for efficiency. Thus two 4K reads "
        "may become one 8K read before it is ultimately handed to the disk, and so it will be counted (and "
        "quueued) as only one I/O. This field lets you know how often this was done";
    EXPECT_EQ(findNode(tree, "C20002_sda")->description, merged + ".");
    EXPECT_EQ(findNode(tree, "C20006_sda")->description, merged);
    EXPECT_EQ(findNode(tree, "C20009_sda")->name, "I/Os in Progress");
    EXPECT_EQ(findNode(tree, "C20010_sda")->description, "This is increased while the number of IOs in progress is 0");
    EXPECT_EQ(findNode(tree, "C20011_sda")->description.substr(0, 60),
              "This field is incremented at each I/O start, I/O completion,");
}

TEST_F(Disks, NotWantedReadsNoDiskFile) {
    // With the file gone, opening it would print a message, so silence shows that nothing tried. A
    // wanted counter does not cause a read by itself; wanting the group 10020 does.
    root.remove("proc/diskstats");
    Collector c(root);
    c.want("C20001_sda");
    testing::internal::CaptureStdout();
    c.results();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    c.want("10020");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.results().empty());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to open file"), std::string::npos);
}

} // namespace

// Network interface counters from /proc/net/dev.
#include <set>

#include "harness.h"

namespace {

// Both heading lines end in a newline, so a test can append interface rows directly. The second
// line fixes the column order: eight receive columns, then eight transmit ones.
const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

class Network : public ::testing::Test {
protected:
    FixtureRoot root;
    void SetUp() override { minimalKernel(root); }
};

TEST_F(Network, HeaderOnlyGivesTheBareBranch) {
    root.put("proc/net/dev", kHeader);
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    const TreeRecord *net = findNode(tree, "/proc/net");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->name, "Network");
    EXPECT_EQ(net->description, "Counters representing network interface statistics");
    EXPECT_TRUE(childrenOf(tree, "/proc/net").empty());
    // rfind with position 0 matches only at the start of the id, so this rejects ids from C10080
    // to C10099, whichever interface they end in.
    for (auto &kv : c.results())
        EXPECT_TRUE(kv.first.rfind("C1008", 0) != 0 && kv.first.rfind("C1009", 0) != 0) << kv.first;
}

TEST_F(Network, SixteenCountersInColumnOrder) {
    // Two layouts of the same row: lo is padded with blanks, while eth0 has its first number right
    // after the colon. Both must split into sixteen fields.
    root.put("proc/net/dev", std::string(kHeader) +
                                 "    lo:     100       2    0    0    0     0          0         0      100       2    0    0    0     0       0          0\n"
                                 "  eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    const TreeRecord *lo = findNode(tree, "10080_lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->name, "lo");
    EXPECT_EQ(lo->description, "Counters for this network interface");
    EXPECT_EQ(childrenOf(tree, "10080_lo").size(), 16u);
    EXPECT_EQ(findNode(tree, "C10093_lo")->name, "Framing Errors Transmitted");
    EXPECT_EQ(findNode(tree, "C10093_lo")->description, "The number of FIFO buffer errors");
    // Ids follow the columns from 10081 on: 10088 is 7 further, hence the eighth column,
    // multicast.
    EXPECT_EQ(findNode(tree, "C10088_lo")->description, "The number of multicast frames received by the device driver");
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10081_lo"], "100");
    EXPECT_EQ(r["C10082_lo"], "2");
    EXPECT_EQ(r["C10089_lo"], "100");
    // Each eth0 value equals its own column number, so a swapped or shifted column shows up:
    // C10081_eth0 is 1 and C10096_eth0 is 16.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(r["C" + std::to_string(10081 + k) + "_eth0"], std::to_string(k + 1));
}

TEST_F(Network, RealSamples) {
    struct Case {
        // A null byte count is not compared; for such a row only the node and the presence of its
        // sixteen counters are checked.
        const char *fixture, *iface, *bytesIn, *bytesOut;
    } cases[] = {
        {"proc/node_exporter-fixtures/net-dev", "eth0", "68210035552", "9315587528"}, // glued to the colon
        {"proc/node_exporter-fixtures/net-dev", "ibr10:30", "0", "0"},                // colon in the name
        {"proc/node_exporter-fixtures/net-dev", "flannel.1", "18144009813", nullptr},
        // A name of bytes >= 0x80: written escaped, so the agent has nothing to rewrite.
        {"proc/node_exporter-fixtures/net-dev", "%F0%9F%92%A90", "57750104", "404570255"},
        {"proc/procfs-fixtures/net-dev", "vethf345468", nullptr, nullptr}, // no blank before the name
        {"proc/sysstat-root6/net-dev", "enp6s1", "9169", nullptr},         // irregular spacing
        {"proc/sysstat-root1/net-dev", "virbr0-nic", nullptr, nullptr},
        {"proc/pcp-procnet-4.15.14/net-dev", "tun0", nullptr, nullptr},
        {"proc/pcp-bigsys-480cpu/net-dev", "lo", nullptr, nullptr},
    };
    for (const Case &k : cases) {
        // Each case gets a root of its own, so no file from an earlier sample can answer for this
        // one.
        FixtureRoot r;
        minimalKernel(r);
        r.copy("proc/net/dev", k.fixture);
        Collector c(r);
        std::vector<TreeRecord> tree = c.wantAll();
        std::string iface = k.iface;
        ASSERT_NE(findNode(tree, "10080_" + iface), nullptr) << k.fixture << " " << iface;
        std::map<std::string, std::string> res = c.resultMap();
        // Presence is counted before the value checks below, because operator[] on the map would
        // insert an empty entry for a missing id.
        for (int n = 10081; n <= 10096; ++n)
            EXPECT_EQ(res.count("C" + std::to_string(n) + "_" + iface), 1u) << k.fixture << " " << iface << " " << n;
        if (k.bytesIn) {
            EXPECT_EQ(res["C10081_" + iface], k.bytesIn) << k.fixture;
        }
        if (k.bytesOut) {
            EXPECT_EQ(res["C10089_" + iface], k.bytesOut) << k.fixture;
        }
    }
}

// Interface names may hold any byte but blanks, '/' and ':': the ones the
// record walk would rewrite are written escaped, so no two interfaces share
// an id and each is sampled under the id the controller was sent.
TEST_F(Network, NamesTheWalkWouldRewriteKeepIdsApart) {
    // The quoted names are paired with their underscore forms, which must stay separate
    // interfaces. Escaping works byte by byte, so the two-byte é gives %C3%A9, and the percent
    // sign is itself escaped: 50% becomes 50%25.
    const struct {
        const char *name, *id;
    } cases[] = {{"q\"uote", "q%22uote"}, {"q_uote", "q_uote"},         {"it's", "it%27s"},
                 {"it_s", "it_s"},        {"caf\xc3\xa9", "caf%C3%A9"}, {"50%", "50%25"}};
    std::string text = kHeader;
    for (const auto &k : cases)
        text += std::string("  ") + k.name + ": 7 2 0 0 0 0 0 0 9 2 0 0 0 0 0 0\n";
    root.put("proc/net/dev", text);
    Collector c(root);
    std::set<std::string> sent;
    for (const TreeRecord &n : c.getTree()) {
        EXPECT_EQ(walked(n.id), n.id);
        EXPECT_EQ(walked(n.name), n.name);
        // insert reports false for an id already seen, so a duplicate anywhere in the tree fails,
        // not just among interfaces.
        EXPECT_TRUE(sent.insert(n.id).second) << n.id;
        // The id is asked for in its walked form, so the values below arrive only if that form
        // still matches the collector's own id.
        c.want(walked(n.id));
    }
    std::map<std::string, std::string> r = c.resultMap();
    for (const auto &k : cases) {
        // All rows carry the same 7 and 9, so this shows that each id gets a value, not which row
        // it came from. A missing id would read as an empty string and fail.
        EXPECT_EQ(r[std::string("C10081_") + k.id], "7") << k.id;
        EXPECT_EQ(r[std::string("C10089_") + k.id], "9") << k.id;
    }
}

TEST_F(Network, EveryInterfaceOfABigHostIsRead) {
    root.copy("proc/net/dev", "proc/pcp-bigsys-480cpu/net-dev");
    Collector c(root);
    std::vector<TreeRecord> tree = c.getTree();
    EXPECT_EQ(childrenOf(tree, "/proc/net").size(), 49u);
}

TEST_F(Network, LongNamesAndGarbledLines) {
    std::string name(200, 'i');
    // Of these five rows, three must vanish whole: one has too few fields, one has no colon, and
    // one has a ninth number too large for 64 bits. The last row shows that reading goes on after
    // them.
    root.put("proc/net/dev", std::string(kHeader) + name + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
                                 "short: 1 2 3\n" + "nocolon 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
                                 "over: 1 2 3 4 5 6 7 8 99999999999999999999999 10 11 12 13 14 15 16\n" +
                                 "x: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
    Collector c(root);
    std::vector<TreeRecord> tree = c.wantAll();
    // Comparing the whole list checks the order of the file too, and that the 200-character name
    // is not cut.
    EXPECT_EQ(childrenOf(tree, "/proc/net"), (std::vector<std::string>{"10080_" + name, "10080_x"}));
    std::map<std::string, std::string> r = c.resultMap();
    EXPECT_EQ(r["C10096_" + name], "16");
    EXPECT_EQ(r["C10096_x"], "16"); // last line without its newline
}

} // namespace

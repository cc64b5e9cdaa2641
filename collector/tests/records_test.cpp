// The record array, both record formats and the text reader.
#include <sys/wait.h>

#include "harness.h"

namespace {

// A result record is an id and a text back to back, each with its own terminator, so the text
// starts one byte past the id's end: for "C1" at offset 3.
std::string resultText(const char *record) { return std::string(record + strlen(record) + 1); }

class RecordArray : public ::testing::Test {
protected:
    // The record array is global and outlives the fixture, so each test has to leave it empty for
    // the next one's counts to hold.
    void TearDown() override { freeArray(); }
};

TEST_F(RecordArray, TreeRecordLayoutAndCounterFlag) {
    struct Case {
        const char *parent, *id, *name, *description, *unit, *flag;
    } cases[] = {
        {"", "10050", "Processes", "Counters representing specific process statistics", "", "0"},
        {"10015", "C10016", "User CPU", "% of User CPU time", "", "1"},
        // An upper-case C in the instance part makes a group a "counter".
        {"10100", "10101_/mnt/CD", "/dev/sr0", "iso9660 [/mnt/CD]", "", "1"},
        {"10059_1", "C10063_1", "Virtual Image", "Total program size", "kb", "1"},
    };
    for (const Case &c : cases)
        addToTreeArray(c.parent, c.id, c.name, c.description, c.unit);
    ASSERT_EQ(resultsSize, 4);
    for (int i = 0; i < 4; ++i) {
        const Case &c = cases[i];
        // The comparison takes an explicit length because the record holds embedded terminators:
        // six fields, each closed by one, and a further one that ends the record. An empty parent
        // makes the record begin with a terminator, where a C string comparison would stop at
        // once.
        std::string expected = std::string(c.parent) + '\0' + c.id + '\0' + c.name + '\0' + c.description +
                               '\0' + c.unit + '\0' + c.flag + '\0' + '\0';
        EXPECT_EQ(std::string(results[i], expected.size()), expected) << c.id;
    }
}

TEST_F(RecordArray, CounterTexts) {
    char scratch[400];
    addDoubleCounter(0.5, "C1", scratch);
    addDoubleCounter(12.5, "C2", scratch);
    // The text is that of the unsigned 32-bit value, so -1 becomes 2^32 - 1, 4294967295.
    addLongCounter(-1, "C3", scratch);
    addUnsignedCounter(4000000000u, "C4", scratch);
    addCounter64(18446744073709551615ull, "C5");
    addDouble(1.0 / 3.0 * 100, "C6");
    addDouble(2.0 / 3.0, "C7");      // rounds like printf: 0.666667
    addDouble(0.0 / 0.0, "Cnan");    // left out
    addDouble(1.0 / 0.0, "Cinf");    // left out
    const char *expected[] = {"0.500000", "12.500000", "4294967295", "4000000000",
                              "18446744073709551615", "33.333333", "0.666667"};
    ASSERT_EQ(resultsSize, 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(resultText(results[i]), expected[i]);
    // The scratch buffer keeps the text of the last call that was given it, C4; the later calls
    // take none.
    EXPECT_STREQ(scratch, "4000000000");
}

TEST_F(RecordArray, DoubleTextsMatchPrintf) {
    // These values sit where a formatter can part from printf: below the sixth decimal, close to
    // half of it, a carry through every digit of 99.9999995, and 1e20, which no 64-bit integer can
    // hold.
    const double values[] = {0, 1e-7, 0.0000005, 0.0000015, 99.9999995, 123456789.125, 1e20, 7.0 / 3.0};
    for (double v : values) {
        char printed[400];
        snprintf(printed, sizeof printed, "%lf", v);
        addDouble(v, "C");
        EXPECT_EQ(resultText(results[resultsSize - 1]), printed) << v;
    }
}

TEST_F(RecordArray, GrowsWhenARecordWouldTakeTheLastSlot) {
    // Capacity doubles one record early. With 127 records in 128 slots the next one would fill the
    // array, so it grows to 256 and a slot stays free.
    for (int i = 0; i < 127; ++i)
        addToResultsArray("C1", "1");
    EXPECT_EQ(resultsMax, 128);
    addToResultsArray("C1", "1");
    EXPECT_EQ(resultsMax, 256);
    for (int i = 128; i < 200; ++i)
        addToResultsArray(("C" + std::to_string(i)).c_str(), "2");
    ASSERT_EQ(resultsSize, 200);
    EXPECT_STREQ(results[199], "C199");
    freeArray();
    EXPECT_EQ(resultsMax, 0);
    EXPECT_EQ(results, nullptr);
    freeArray(); // nothing left to free
}

TEST(CollectorEntries, ResultsStayUntilTheNextCallAndTheTreePassesToTheCaller) {
    FixtureRoot root;
    minimalKernel(root);
    Collector c(root);
    EXPECT_STREQ(DC_CollectionGetAgentName(), "LinuxAgent");
    c.want("C10012");
    int32_t n = 0;
    char **first = DC_CollectionGetResults(&n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(first[0], "C10012");
    EXPECT_EQ(resultText(first[0]), "100");
    // The first array is checked before this call because it is valid only until the next one.
    // Boot time is a level, not a difference, so both calls give it.
    char **second = DC_CollectionGetResults(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(resultText(second[0]), "100");

    int32_t treeCount = 0;
    // Ownership moves here: the globals are emptied, and the caller frees every record and then
    // the array itself.
    char **tree = DC_CollectionGetTree(&treeCount);
    ASSERT_GT(treeCount, 0);
    EXPECT_EQ(resultsSize, 0);
    EXPECT_EQ(results, nullptr);
    // A results call after the tree leaves the caller's tree records alone.
    DC_CollectionGetResults(&n);
    // A top-level record has an empty parent, a lone terminator, so its id starts at offset 1.
    EXPECT_STREQ(tree[0] + 1, "/proc/stat");
    for (int32_t i = 0; i < treeCount; ++i)
        free(tree[i]);
    free(tree);
}

TEST(CollectorEntries, NoRecordsGiveANullArray) {
    FixtureRoot root;
    minimalKernel(root);
    Collector c(root);
    // Starting from -1 shows that the call writes the count even when it has nothing to return.
    int32_t n = -1;
    EXPECT_EQ(DC_CollectionGetResults(&n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(CollectorEntries, TopLevelBranchesComeInTheirOrder) {
    FixtureRoot root;
    minimalKernel(root);
    root.put("etc/mtab", "/dev/sda1 / ext4 rw 0 0\n");
    root.put("proc/1/stat", "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    Collector c(root);
    std::vector<std::string> top = childrenOf(c.getTree(), "");
    std::vector<std::string> expected = {"/proc/stat", "10020", "10130", "10050", "/proc/net", "10100", "10150"};
    EXPECT_EQ(top, expected);
}

TEST(CollectorEntries, UnreadableRequiredSourceEndsTheProcess) {
    struct Case {
        const char *missing, *message;
    } cases[] = {
        {"proc/stat", "Error - crash in /proc/stat"},
        {"proc/meminfo", "Error - crash in /proc/meminfo"},
        {"proc/net/dev", "Error - crash in /proc/net"},
    };
    for (const Case &k : cases) {
        FixtureRoot root;
        minimalKernel(root);
        root.remove(k.missing);
        // EXPECT_EXIT matches its pattern against standard error, so the empty pattern leaves only
        // the exit code to be tested.
        EXPECT_EXIT(
            {
                Collector c(root);
                c.getTree();
            },
            ::testing::ExitedWithCode(1), "")
            << k.missing;
        // The message goes to standard output; check it in a child of our own.
        testing::internal::CaptureStdout();
        pid_t child = fork();
        if (child == 0) {
            Collector c(root);
            c.getTree();
            // Reached only if the tree was built after all; code 0 then fails the check below, and
            // _exit keeps the child from running the parent's exit handlers.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << k.missing;
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
    }
}

// ---- Reader --------------------------------------------------------------------

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        buflen = 8;
        buff = static_cast<char *>(calloc(8, 1));
    }
    void TearDown() override {
        free(buff);
        buff = nullptr;
        buflen = 8;
    }
    FixtureRoot root;
    std::string file(const std::string &name, const std::string &text) {
        root.put(name, text);
        return root.path() + "/" + name;
    }
};

TEST_F(Reader, SevenByteFileStillGrowsBuffer) {
    // Seven characters and a terminator would fit in eight bytes, yet the buffer doubles: a read
    // that fills all the room cannot tell whether the file ended there.
    ASSERT_EQ(readFromFile(file("seven", "1234567").c_str()), 1);
    EXPECT_EQ(buflen, 16);
    EXPECT_STREQ(buff, "1234567");
}

TEST_F(Reader, HundredByteFileGrowsTo128) {
    std::string text(100, 'x');
    ASSERT_EQ(readFromFile(file("hundred", text).c_str()), 1);
    EXPECT_EQ(buflen, 128);
    EXPECT_EQ(std::string(buff), text);
}

TEST_F(Reader, ShorterFileLeavesNoRemnantAndEmptyFileIsEmpty) {
    // The 300 bytes grow the buffer by doubling from 8 to 512, and the shorter files after it
    // leave that size alone.
    readFromFile(file("long", std::string(300, 'a')).c_str());
    ASSERT_EQ(readFromFile(file("short", "bc").c_str()), 1);
    EXPECT_STREQ(buff, "bc");
    ASSERT_EQ(readFromFile(file("empty", "").c_str()), 1);
    EXPECT_STREQ(buff, "");
    EXPECT_EQ(buflen, 512);
}

TEST_F(Reader, MissingFileNamesItsPathAndKeepsTheBuffer) {
    readFromFile(file("kept", "kept").c_str());
    testing::internal::CaptureStdout();
    // The number is above the largest pid Linux allows, so the file cannot exist.
    EXPECT_EQ(readFromFile("/proc/999999999/stat"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open file /proc/999999999/stat\n");
    EXPECT_STREQ(buff, "kept");
}

TEST_F(Reader, ProcfsFileLongerThanOneReadIsReadWhole) {
    // The kernel hands out a seq_file a page or so per read(); one read of a
    // large buffer would stop after the first 4 kB.
    std::ifstream probe("/proc/kallsyms");
    std::string first;
    if (!std::getline(probe, first))
        GTEST_SKIP() << "no /proc/kallsyms here";
    ASSERT_EQ(readFromFile("/proc/kallsyms"), 1);
    size_t length = strlen(buff);
    // A length far past one page shows repeated reads, and the final newline that the text was not
    // cut inside a line.
    EXPECT_GT(length, 100000u);
    EXPECT_EQ(std::string(buff, first.size()), first);
    EXPECT_EQ(buff[length - 1], '\n');
}

TEST_F(Reader, LargeFileGrowsTheBufferUntilItFits) {
    // 132 kB, from 8 bytes: many doublings, each read again from the start.
    std::string big = fixture("proc/procfs-fixtures/stat");
    ASSERT_EQ(readFromFile(file("stat", big).c_str()), 1);
    EXPECT_EQ(std::string(buff), big);
}

} // namespace

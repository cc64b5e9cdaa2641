// The results and tree passes, record walk, escaping, batching and buffer
// growth, driven in-process with a fake collector and transport.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Cadmeter.h"
#include "reference_text.h"

namespace {

// Rows for the fake collector to deliver. A tree row holds parent, id, name, description and a
// fifth text; getTree adds the flag as the sixth. A result row holds id and value.
std::vector<std::vector<std::string>> treeRows, resultRows;
std::vector<std::string> sent;
std::vector<char *> liveResults;

// Each text ends in NUL and one more NUL closes the record: {"C1", "x"} becomes six bytes. The
// memory comes from malloc and must be released with free.
char *makeRecord(const std::vector<std::string> &texts) {
    std::string r;
    for (const std::string &t : texts)
        r += t + '\0';
    char *p = static_cast<char *>(malloc(r.size() + 1));
    memcpy(p, r.data(), r.size());
    p[r.size()] = '\0';
    return p;
}

std::string flagFor(const std::string &id) {
    return id.find('C') != std::string::npos ? "1" : "0";
}

// Builds a new array and new records on each call and keeps no pointer to them, so the caller owns
// both. The flag is added to a copy of the row; adding it to treeRows would give a second pass an
// extra text.
char **getTree(int32_t *count) {
    *count = static_cast<int32_t>(treeRows.size());
    // One spare slot keeps the size above zero for an empty tree, where malloc may return null.
    char **a = static_cast<char **>(malloc((treeRows.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < treeRows.size(); ++i) {
        auto row = treeRows[i];
        row.push_back(flagFor(row[1]));
        a[i] = makeRecord(row);
    }
    return a;
}

void freeResults() {
    for (char *r : liveResults)
        free(r);
    liveResults.clear();
}

char **resultsArray = nullptr;
// Ownership is the reverse of getTree's: the fake keeps the array and the records, and they live
// until the next call or TearDown. A pass must neither free them nor hold on to them.
char **getResults(int32_t *count) {
    freeResults();
    free(resultsArray);
    resultsArray = nullptr;
    *count = static_cast<int32_t>(resultRows.size());
    if (resultRows.empty())
        return nullptr;
    for (const auto &row : resultRows)
        liveResults.push_back(makeRecord(row));
    resultsArray = static_cast<char **>(malloc(liveResults.size() * sizeof(char *)));
    memcpy(resultsArray, liveResults.data(), liveResults.size() * sizeof(char *));
    return resultsArray;
}

// The text is copied by its length, because the agent reuses the buffer for the next message.
int sendMessage(char *text, int32_t kind, int32_t length) {
    EXPECT_EQ(kind, 0);
    sent.emplace_back(text, static_cast<size_t>(length));
    return 0;
}

class Messages : public ::testing::Test {
  protected:
    void SetUp() override {
        treeRows.clear();
        resultRows.clear();
        sent.clear();
        m.bufferSize = AGENT_BUFFER_SIZE;
        m.buffer = static_cast<char *>(calloc(m.bufferSize, 1));
        m.used = m.total = 0;
        m.firstTree = 1;
        m.sentIds = sentCreate();
        m.treeHash = tableCreate();
        m.getTree = getTree;
        m.getResults = getResults;
        m.sendMessage = sendMessage;
    }
    void TearDown() override {
        freeResults();
        free(resultsArray);
        resultsArray = nullptr;
        free(m.buffer);
        sentDelete(m.sentIds);
        tableDelete(m.treeHash);
        VERBOSE = 0;
    }
    std::string allSent() const {
        std::string all;
        for (const std::string &s : sent)
            all += s;
        return all;
    }
    AgentMessages m{};
};

// INT64_MIN is the edge case: its positive value does not fit in int64_t, so plain negation would
// overflow. Its 20 characters are also the longest output.
TEST(LongToString, WritesDecimalDigitsWithoutTerminator) {
    const struct {
        int64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {-5, "-5"},
        {7, "7"},
        {10, "10"},
        {-10, "-10"},
        {1766210000123LL, "1766210000123"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        char out[32];
        memset(out, '#', sizeof out);
        longToString(c.value, out);
        size_t n = strlen(c.text);
        EXPECT_EQ(std::string(out, n), c.text);
        EXPECT_EQ(out[n], '#') << "no terminator is written";
    }
}

// Each replaced byte becomes exactly one other byte, so lengths and positions hold and the fields
// can point straight into the record. Both kinds of quote turn into underscores, and high bytes
// such as 0xE9 into spaces.
TEST(RecordWalk, ReplacesQuotesAndHighBytesInPlace) {
    char record[] = "C10017\0say \"4\" 'x' caf\xE9\xFF\0tail";
    char *field[2];
    walkRecord(record, 2, field);
    EXPECT_STREQ(field[0], "C10017");
    EXPECT_STREQ(field[1], "say _4_ _x_ caf  ");
    EXPECT_STREQ(field[1] + strlen(field[1]) + 1, "tail") << "the walk stops at the last text's NUL";
}

TEST(RecordWalk, ControlBytesBecomeSpacesButLineEndsAndTabsStay) {
    struct Case {
        const char *name, *walked;
    } cases[] = {
        {"ev\x01il\x1b", "ev il "}, // a process may name itself so; XML allows neither byte
        {"a\x7f", "a\x7f"},         // DEL is allowed in XML
        {"t\tn\nr\r", "t\tn\nr\r"},
    };
    for (const Case &c : cases) {
        std::string bytes = std::string("10050") + '\0' + c.name + '\0';
        std::vector<char> record(bytes.begin(), bytes.end());
        char *field[2];
        walkRecord(record.data(), 2, field);
        EXPECT_STREQ(field[1], c.walked) << c.walked;
    }
}

// Texts around the sizes the walk and the copies treat apart (4, 8, 16, 32
// bytes and more), with the bytes it must change or escape at the edges of
// those sizes.
std::vector<std::string> edgeTexts() {
    std::vector<std::string> texts = {"", "7", "C10042_12345", "12.500000"};
    for (size_t n : {3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200}) {
        std::string plain;
        for (size_t i = 0; i < n; ++i)
            plain += static_cast<char>('a' + i % 26);
        texts.push_back(plain);
        for (const char *special : {"\"", "'", "&", "<", ">", "\xE9", "\x01", "\t", "\x7f", "=", "%", "?"}) {
            for (size_t at : {size_t(0), n / 2, n - 1}) {
                std::string t = plain;
                t[at] = special[0];
                texts.push_back(t);
            }
        }
    }
    return texts;
}

TEST(RecordWalk, MatchesTheByteByByteWalkAtEveryAlignment) {
    for (const std::string &text : edgeTexts()) {
        for (size_t offset = 0; offset < 16; ++offset) {
            std::string bytes = std::string(offset, 'x') + "C1" + '\0' + text + '\0' + "tail" + '\0';
            std::vector<char> block(bytes.begin(), bytes.end());
            char *field[3];
            walkRecord(block.data() + offset, 3, field);
            std::string walked = field[1];
            std::string expected;
            for (unsigned char c : text)
                expected += c == '"' || c == '\''                                            ? '_'
                            : c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? ' '
                                                                                             : char(c);
            EXPECT_EQ(walked, expected) << "offset " << offset;
            EXPECT_STREQ(field[2], "tail");
        }
    }
}

// A text as the walk leaves it in place: the reference without its entities.
std::string walkedText(const std::string &text) {
    std::string out;
    for (unsigned char c : text)
        out += c == '"' || c == '\''                                            ? '_'
               : c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? ' '
                                                                                : char(c);
    return out;
}

// Every byte value at every position of a text that spans three aligned
// blocks, at every alignment of the record: the walk finds what the plain
// one finds, whatever constant its block test compares against.
TEST(RecordWalk, EveryByteValueAtEveryPositionAndAlignment) {
    const size_t length = 40;
    std::vector<char> block(16 + length + 16);
    for (int value = 1; value < 256; ++value) {
        for (size_t at = 0; at < length; ++at) {
            std::string text(length, 'm');
            text[at] = static_cast<char>(value);
            const std::string expected = walkedText(text);
            for (size_t offset = 0; offset < 16; ++offset) {
                std::string bytes = text + '\0' + "v" + '\0';
                memcpy(block.data() + offset, bytes.data(), bytes.size());
                char *field[2];
                walkRecord(block.data() + offset, 2, field);
                ASSERT_EQ(field[0], expected) << "byte " << value << " at " << at << ", offset " << offset;
                ASSERT_STREQ(field[1], "v");
            }
        }
    }
}

// Three pages, the outer two unreadable: a record placed against either
// edge of the middle one is walked with nothing readable beyond it, as a
// collector's record may lie at the end of its block with the next page
// unmapped. The walk reads whole aligned blocks, never across a page.
class GuardedPage {
  public:
    GuardedPage() : size(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void *p = mmap(nullptr, 3 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
        if (base && mprotect(base + size, size, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, 3 * size);
            base = nullptr;
        }
    }
    ~GuardedPage() {
        if (base)
            munmap(base, 3 * size);
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;
    // The bytes copied so that they end at the page's last byte, or start at its first.
    char *place(const std::string &bytes, bool atEnd) {
        char *at = atEnd ? base + 2 * size - bytes.size() : base + size;
        memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    char *base;
    size_t size;
};

char *guardedRecord = nullptr;
char **guardedResults(int32_t *count) {
    static char *one[1];
    one[0] = guardedRecord;
    *count = 1;
    return one;
}

TEST(RecordWalk, StopsAtTheLastNulWithNothingReadableAroundTheRecord) {
    GuardedPage page;
    ASSERT_NE(page.base, nullptr);
    // Each text as the id of short and long records, and as the value.
    std::vector<std::string> texts = edgeTexts();
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t i = 0; i < texts.size(); ++i)
        records.insert(records.end(),
                       {{texts[i], ""}, {"7", texts[i]}, {texts[i], texts[texts.size() - 1 - i]}});
    for (const auto &[id, value] : records) {
        for (bool atEnd : {true, false}) {
            SCOPED_TRACE(std::string(atEnd ? "at the end: " : "at the start: ") + id + " / " + value);
            std::string bytes = id + '\0' + value + '\0';
            char *field[2];
            walkRecord(page.place(bytes, atEnd), 2, field);
            EXPECT_EQ(std::string(field[0]) + '|' + field[1], walkedText(id) + '|' + walkedText(value));

            // The results pass over the same record: the observation byte
            // for byte as the plain walk and escaping give it.
            guardedRecord = page.place(bytes, atEnd);
            AgentMessages m{};
            m.bufferSize = AGENT_BUFFER_SIZE;
            m.buffer = static_cast<char *>(calloc(m.bufferSize, 1));
            m.getResults = guardedResults;
            m.sendMessage = sendMessage;
            sent.clear();
            resultsPass(&m);
            free(m.buffer);
            ASSERT_EQ(sent.size(), 1u);
            size_t t = sent[0].find("\" time=\"");
            ASSERT_NE(t, std::string::npos);
            std::string time = sent[0].substr(t + 8, sent[0].find('"', t + 8) - t - 8);
            EXPECT_EQ(sent[0], "<ContiguousObservation memberDescriptor=\"" + referenceText(id) +
                                   "\" time=\"" + time + "\" value=\"" + referenceText(value) + "\" />\n");
        }
    }
    sent.clear();
}

TEST_F(Messages, ObservationsMatchTheByteByByteFormatting) {
    std::vector<std::string> texts = edgeTexts();
    for (size_t i = 0; i < texts.size(); ++i)
        resultRows.push_back({texts[i], texts[texts.size() - 1 - i]});
    resultsPass(&m);
    std::string all = allSent();
    size_t t = all.find("time=\"");
    ASSERT_NE(t, std::string::npos);
    std::string time = all.substr(t + 6, all.find('"', t + 6) - t - 6);
    std::string expected;
    for (const auto &row : resultRows)
        expected += "<ContiguousObservation memberDescriptor=\"" + referenceText(row[0]) + "\" time=\"" +
                    time + "\" value=\"" + referenceText(row[1]) + "\" />\n";
    EXPECT_EQ(all, expected);
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        EXPECT_GT(sent[i].size(), size_t(AGENT_FLUSH_LIMIT)) << "a message but the last is full";
}

// The end of a pass sends whatever is pending, even nothing, so the peer gets a message for a pass
// without results.
TEST_F(Messages, EmptyResultsPassSendsOneEmptyMessage) {
    resultsPass(&m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "");
}

TEST_F(Messages, ObservationsAreEscapedAndShareOneTime) {
    resultRows = {{"C10016", "12.500000"}, {"C10017", "4\"2'"}, {"C10042_7", "a<b&c>"}, {"C1\xE9", "1"}};
    resultsPass(&m);
    ASSERT_EQ(sent.size(), 1u);
    const std::string &s = sent[0];
    size_t t = s.find("time=\"");
    ASSERT_NE(t, std::string::npos);
    std::string time = s.substr(t + 6, s.find('"', t + 6) - t - 6);
    EXPECT_EQ(time.size(), 13u);
    std::string expected = "<ContiguousObservation memberDescriptor=\"C10016\" time=\"" + time +
                           "\" value=\"12.500000\" />\n"
                           "<ContiguousObservation memberDescriptor=\"C10017\" time=\"" +
                           time +
                           "\" value=\"4_2_\" />\n"
                           "<ContiguousObservation memberDescriptor=\"C10042_7\" time=\"" +
                           time +
                           "\" value=\"a&lt;b&amp;c&gt;\" />\n"
                           "<ContiguousObservation memberDescriptor=\"C1 \" time=\"" +
                           time + "\" value=\"1\" />\n";
    EXPECT_EQ(s, expected);
    EXPECT_EQ(m.used, 0);
    EXPECT_EQ(m.total, static_cast<int32_t>(expected.size()));
}

// The one element is 83 bytes long, so the total goes from 2147483647 to -2147483566.
TEST_F(Messages, ByteTotalWrapsAtThirtyTwoBits) {
    m.total = INT32_MAX;
    resultRows = {{"C10016", "1"}};
    resultsPass(&m); // no signed overflow for the sanitizer run to report
    EXPECT_LT(m.total, 0);
}

// 300 observations: one message once the pending text first exceeds 10240
// bytes, the rest at the end of the pass.
TEST_F(Messages, ThreeHundredObservationsBatchOverTenKilobytes) {
    // Starting at 100 gives ids of equal length, so with a 13-digit time each element has 87
    // bytes. 118 of them make 10266, the first size over 10240, so the messages hold 118, 118 and
    // 64 elements.
    for (int i = 0; i < 300; ++i)
        resultRows.push_back({"C10300_" + std::to_string(100 + i), "0"});
    resultsPass(&m);
    ASSERT_GE(sent.size(), 2u);
    size_t element = sent[0].find('\n') + 1;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_GT(sent[i].size(), 10240u);
        EXPECT_LE(sent[i].size(), 10240u + element) << "flushed as soon as the limit was passed";
    }
    int elements = 0;
    for (const std::string &s : sent)
        for (char c : s)
            elements += c == '\n';
    EXPECT_EQ(elements, 300);
}

TEST_F(Messages, DescriptorFormsFollowParentDescriptionAndFlag) {
    treeRows = {
        {"", "10050", "Processes", "Counters representing specific process statistics", ""},
        {"", "10015", "Kernel", "", ""},
        {"", "C9", "Top counter", "", ""},
        {"", "C8", "Top counter", "described", ""},
    };
    tablePut(m.treeHash, "10050", 1);
    tablePut(m.treeHash, "10015", 1);
    treeRows.push_back({"10015", "C10016", "User CPU", "% of User CPU time", ""});
    treeRows.push_back({"10015", "C10017", "Idle", "", "kb"});
    treeRows.push_back({"10050", "10040_7", "a<b&c [7]", "has \"quotes\"", ""});
    treeRows.push_back({"10050", "10041_7", "Group", "", ""});
    treePass(&m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "<Descriptor id=\"10050\" name=\"Processes\" >\n"
                       "<description>Counters representing specific process statistics</description>\n"
                       "</Descriptor>\n"
                       "<Descriptor id=\"10015\" name=\"Kernel\" />\n"
                       "<CounterDescriptor id=\"C9\" name=\"Top counter\" />\n"
                       "<CounterDescriptor id=\"C8\" name=\"Top counter\" >\n"
                       "<description>described</description>\n</CounterDescriptor>\n"
                       "<CounterDescriptor parent=\"10015\" id=\"C10016\" name=\"User CPU\" >\n"
                       "<description>% of User CPU time</description>\n</CounterDescriptor>\n"
                       "<CounterDescriptor parent=\"10015\" id=\"C10017\" name=\"Idle\" />\n"
                       "<Descriptor parent=\"10050\" id=\"10040_7\" name=\"a&lt;b&amp;c [7]\" >\n"
                       "<description>has _quotes_</description>\n</Descriptor>\n"
                       "<Descriptor parent=\"10050\" id=\"10041_7\" name=\"Group\" />\n");
    EXPECT_EQ(m.firstTree, 0);
    EXPECT_EQ(sentContains(m.sentIds, "C10016"), 1);
}

TEST_F(Messages, SelectionNeedsFirstTreeOrMarkOfOne) {
    treeRows = {
        {"", "10050", "Processes", "", ""},
        {"10050", "10040_1", "one", "", ""},     // parent marked 2: not selected
        {"10015", "C10016", "User CPU", "", ""}, // parent marked 1
        {"10099", "C10100", "unmarked", "", ""},
    };
    tablePut(m.treeHash, "10050", 2);
    tablePut(m.treeHash, "10015", 1);
    m.firstTree = 0;
    treePass(&m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "<CounterDescriptor parent=\"10015\" id=\"C10016\" name=\"User CPU\" />\n");
}

TEST_F(Messages, SecondTreeRequestSendsNothingNew) {
    treeRows = {{"", "10050", "Processes", "", ""}};
    treePass(&m);
    m.firstTree = 1; // even when top-level nodes are selected again
    treePass(&m);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "");
}

// The sent table holds the ids of the latest tree: one the tree no longer
// returns (an ended process) is forgotten, in the tree and filter tables
// too, and described again, with its new name, if it comes back; one still
// present is never sent twice.
TEST_F(Messages, SentTableFollowsTheLatestTree) {
    HashTable *filter = tableCreate();
    m.filterHash = filter;
    tablePut(m.treeHash, "10050", 1);
    tablePut(m.treeHash, "10040_5", 1);
    tablePut(filter, "10040_5", 1);
    tablePut(filter, "C10056_5", 1);
    tablePut(filter, "C10049_5", 1); // wanted, though no tree node carries it
    const std::vector<std::string> top = {"", "10050", "Processes", "", ""};
    const std::vector<std::string> six = {"10050", "10040_6", "long [6]", "", ""};
    treeRows = {
        top, {"10050", "10040_5", "short [5]", "", ""}, {"10040_5", "C10056_5", "Process ID", "", ""}, six};
    treePass(&m);
    m.firstTree = 0;
    treeRows = {top, six};
    treePass(&m);
    EXPECT_EQ(sent[1], "");
    for (const char *gone : {"10040_5", "C10056_5"}) {
        EXPECT_EQ(sentContains(m.sentIds, gone), 0) << gone;
        EXPECT_EQ(containsKey(m.treeHash, gone), 0) << gone;
        EXPECT_EQ(containsKey(filter, gone), 0) << gone;
    }
    EXPECT_EQ(tableGet(filter, "C10049_5"), 1);
    EXPECT_EQ(sentContains(m.sentIds, "10040_6"), 1);
    EXPECT_EQ(tableGet(m.treeHash, "10050"), 1);

    treeRows = {top, six, {"10050", "10040_5", "newcomer [5]", "", ""}};
    treePass(&m);
    EXPECT_EQ(sent[2], "<Descriptor parent=\"10050\" id=\"10040_5\" name=\"newcomer [5]\" />\n");

    treeRows.clear(); // a tree that shrinks to nothing
    treePass(&m);
    EXPECT_EQ(m.sentIds->count, 0u);
    EXPECT_EQ(tableSize(m.treeHash), 0);
    EXPECT_EQ(tableGet(filter, "C10049_5"), 1);
    tableDelete(filter);
}

// Monitoring off and on again: every id still in the tree is described
// afresh, once, and one whose process ended while monitoring was off still
// leaves the tree table at the next tree pass (it used to stay there for
// good, an entry for every process that ended in a pause).
TEST_F(Messages, PauseDescribesAfreshAndStillForgetsWhatEndedMeanwhile) {
    HashTable *filter = tableCreate();
    m.filterHash = filter;
    const std::vector<std::string> top = {"", "10050", "Processes", "", ""};
    const std::vector<std::string> five = {"10050", "10040_5", "short [5]", "", ""};
    const std::vector<std::string> six = {"10050", "10040_6", "long [6]", "", ""};
    const std::vector<std::string> cpu = {"10040_6", "C10056_6", "Process ID", "", ""};
    // As the library does: it expands what it is told of and wants it.
    for (const char *id : {"10050", "10040_5", "10040_6"}) {
        tablePut(m.treeHash, id, 1);
        tablePut(filter, id, 1);
    }
    treeRows = {top, five, six, cpu};
    treePass(&m);
    const std::string described = sent[0];
    ASSERT_NE(described.find("id=\"10040_5\""), std::string::npos);

    pauseMessages(&m);
    EXPECT_EQ(tableSize(filter), 0);
    // A pause that lasts several idle cycles.
    pauseMessages(&m);
    treeRows = {top, six, cpu}; // 5 ended while monitoring was off
    treePass(&m);
    EXPECT_EQ(containsKey(m.treeHash, "10040_5"), 0);
    EXPECT_EQ(sentContains(m.sentIds, "10040_5"), 0);
    std::string expected;
    for (const auto &row : {top, six, cpu})
        if (row[3].empty())
            expected += std::string(row[1][0] == 'C' ? "<CounterDescriptor" : "<Descriptor") +
                        (row[0].empty() ? "" : " parent=\"" + row[0] + "\"") + " id=\"" + row[1] +
                        "\" name=\"" + row[2] + "\" />\n";
    EXPECT_EQ(sent[1], expected) << "the period's first pass describes the whole tree again";

    treePass(&m);
    EXPECT_EQ(sent[2], "") << "and only once";
    EXPECT_EQ(tableGet(m.treeHash, "10040_6"), 1);
    EXPECT_EQ(m.sentIds->count, 3u);
    tableDelete(filter);
}

TEST_F(Messages, SentTableUsesWalkedId) {
    // Two ids that differ only in a replaced byte are one descriptor.
    treeRows = {{"", "C1'", "a", "", ""}, {"", "C1\"", "b", "", ""}};
    // Both ids become C1_ in the walk. The second row finds the first already recorded within the
    // same pass, so ids must enter the table as the pass goes, not at its end.
    treePass(&m);
    EXPECT_EQ(sent[0], "<CounterDescriptor id=\"C1_\" name=\"a\" />\n");
}

// An element has to be whole within one message, so the buffer doubles instead of sending a part
// of it.
TEST_F(Messages, ElementLargerThanBufferDoublesIt) {
    std::string big(300000, 'x');
    treeRows = {{"", "10400", "Large", big, ""}};
    treePass(&m);
    EXPECT_EQ(m.bufferSize, 2 * AGENT_BUFFER_SIZE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "<Descriptor id=\"10400\" name=\"Large\" >\n<description>" + big +
                           "</description>\n</Descriptor>\n");
}

TEST_F(Messages, EscapesCountTowardsTheBuffer) {
    // Each '&' becomes five bytes: 50000 of them need 250000 bytes.
    std::string amps(50000, '&');
    resultRows = {{"C1", amps}};
    resultsPass(&m);
    // The raw 50000 bytes would fit the initial buffer, so the growth shows that room is reckoned
    // by the escaped length.
    EXPECT_EQ(m.bufferSize, 2 * AGENT_BUFFER_SIZE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("value=\"&amp;&amp;"), std::string::npos);
    EXPECT_EQ(m.total, static_cast<int32_t>(sent[0].size()));
}

// The eight bytes fill the buffer without a NUL, so the copy must go by size, not by string
// length. The new size comes back both as the result and through the pointer, and b may then point
// elsewhere.
TEST(BufferGrowth, IncreaseKeepsWholeOldContents) {
    int32_t size = 8;
    char *b = static_cast<char *>(malloc(size));
    memcpy(b, "abcdefgh", 8);
    EXPECT_EQ(increaseBufferSize(&b, &size), 16);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(std::string(b, 8), "abcdefgh");
    free(b);
}

TEST_F(Messages, VerboseLinesShowRecordsAndTotals) {
    VERBOSE = 1;
    resultRows = {{"C10016", "1"}};
    treeRows = {{"", "10015", "Kernel", "", "kb"}, {"x", "skipped", "", "", ""}};
    testing::internal::CaptureStdout();
    resultsPass(&m);
    treePass(&m);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NUMRESULTS = 1, results="), std::string::npos);
    EXPECT_NE(out.find("--[C10016,1]--\n"), std::string::npos);
    EXPECT_NE(out.find(", 10015, Kernel, (help), kb\n"), std::string::npos);
    // The second row is not selected, as its parent x has no mark, yet it counts among the 2
    // descriptors: the line reports records read, not sent. The few bytes sent so far show as 0k.
    EXPECT_NE(out.find("2 descriptors, total bytes = 0k\n\n"), std::string::npos);
    // "results=%08X": eight upper-case hexadecimal digits.
    size_t at = out.find("results=") + 8;
    std::string hex = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

} // namespace

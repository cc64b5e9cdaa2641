// The service log as a reader of servicelog.log sees it.
#include "log_lines.h"

#include <unistd.h>

#include <string>

using logtest::FreshLog;
using logtest::messages;
using logtest::readEntries;

namespace {

// Drives the service log through its exported calls and reads the resulting file back as parsed
// events. FreshLog gives each test a newly made directory with an open, empty file, threshold 10
// and no detail. Formatted messages go in through qx_logServiceMessage, while directEvent and
// logDirect build a ready event and hand it over. While the file is closed, entries collect in the
// pre-buffer; opening leaves them there, and the next entry that passes the threshold, or a call
// of qx_logServiceCommonBaseEvent even with null, writes them out ahead of anything newer.
zevt_CommonBaseEvent *directEvent(const char *msg, int16_t severity) {
    zevt_CommonBaseEvent *e = zevt_commonBaseEventConstr();
    e->fp->setMsg(e, msg);
    e->fp->setSeverity(e, severity);
    return e;
}

// The event stays the property of the caller, so it is destroyed here once the logging call has
// returned.
void logDirect(const char *msg, int16_t severity) {
    zevt_CommonBaseEvent *e = directEvent(msg, severity);
    qx_logServiceCommonBaseEvent(e);
    zevt_commonBaseEventDestr(e);
}

// An entry whose severity equals the threshold passes: 10 is kept at threshold 10 and 60 at
// threshold 60, while 55 is dropped at 60.
TEST_F(FreshLog, ThresholdDropsLowerSeverities) {
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_DEBUG, "dropped at 10");
    qx_logServiceMessage(QX_SOURCE_BINDING, 2, QX_SEVERITY_INFORMATION, "kept at 10");
    qx_setLoggingSeverityLevel(QX_SEVERITY_FATAL);
    qx_logServiceMessage(QX_SOURCE_BINDING, 3, QX_SEVERITY_SEVERE, "dropped at 60");
    qx_logServiceMessage(QX_SOURCE_BINDING, 4, QX_SEVERITY_FATAL, "fatal %d", 60);
    // A null format adds no entry, even at a severity that passes.
    qx_logServiceMessage(QX_SOURCE_BINDING, 5, QX_SEVERITY_FATAL, nullptr);
    // The file is read while still open, so a passing entry must have reached it by the time the
    // logging call returns.
    EXPECT_EQ(messages(path), (std::vector<std::string>{"kept at 10", "fatal 60"}));
}

TEST_F(FreshLog, LinesLoggedBeforeTheFileOpensComeFirstInOrder) {
    qx_closeLogFile();
    // Enough to grow the 16384-byte pre-buffer several times.
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("early " + std::to_string(i));
        qx_logServiceMessage(QX_SOURCE_BINDING, i, QX_SEVERITY_INFORMATION, "early %d", i);
    }
    // SetUp already created the file, so it exists but must still be empty: the 200 lines are in
    // memory.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(messages(path).empty());
    ASSERT_EQ(openLogFile(nullptr, 0), 0);
    EXPECT_TRUE(messages(path).empty()); // opening alone writes nothing
    // This one entry brings out the 200 collected lines first and then itself, 201 in all.
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "after open");
    expected.push_back("after open");
    EXPECT_EQ(messages(path), expected);
}

TEST_F(FreshLog, CollectedLinesWaitForTheFirstEntryAtTheConfiguredLevel) {
    qx_closeLogFile();
    qx_logServiceMessage(QX_SOURCE_BINDING, 257, QX_SEVERITY_INFORMATION, "Service starting");
    ASSERT_EQ(openLogFile(nullptr, 0), 0);
    // Raised after "Service starting" was collected. The threshold is applied when a line is
    // logged, not when it is written out, so that line survives although 10 is below 55.
    qx_setLoggingSeverityLevel(QX_SEVERITY_SEVERE);
    // Dropped at threshold 55, and a dropped message must not write out the waiting line either.
    qx_logServiceMessage(QX_SOURCE_BINDING, 367, QX_SEVERITY_INFORMATION, "Service started successfully");
    EXPECT_TRUE(messages(path).empty());
    qx_logServiceMessage(QX_SOURCE_BINDING, 406, QX_SEVERITY_SEVERE, "Service stopped successfuly");
    EXPECT_EQ(messages(path), (std::vector<std::string>{"Service starting", "Service stopped successfuly"}));
}

// The host may grow the pre-buffer itself: keeping the content keeps every
// line, keeping none drops them, and the file gets whole lines either way
// (never the zero bytes of the dropped content).
TEST_F(FreshLog, PreBufferGrownByTheHostKeepsWhatItWasToldToKeep) {
    struct Case {
        // Bytes of existing content to preserve, passed as the second argument of expandPreBuffer.
        // 16384 covers both short lines collected before the call; 0 discards them, leaving just
        // the line logged afterwards.
        int32_t keep;
        std::vector<std::string> expected;
    } cases[] = {{16384, {"one", "two", "three"}}, {0, {"three"}}};
    for (const Case &c : cases) {
        // A directory for each case, so the whole file can be compared without lines from the case
        // before.
        std::string other = logtest::makeTempDir();
        qx_string_t s;
        qx_createQXSTRING(&s, other.c_str());
        qx_setLoggingDirectory(&s);
        qx_destroyQXSTRING(&s);
        qx_closeLogFile();
        qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "one");
        qx_logServiceMessage(QX_SOURCE_BINDING, 2, QX_SEVERITY_INFORMATION, "two");
        expandPreBuffer(4096, c.keep);
        qx_logServiceMessage(QX_SOURCE_BINDING, 3, QX_SEVERITY_INFORMATION, "three");
        ASSERT_EQ(openLogFile(nullptr, 0), 0);
        // The null event writes out the collected lines without adding an entry of its own.
        qx_logServiceCommonBaseEvent(nullptr);
        std::string file = other + "/servicelog.log";
        EXPECT_EQ(messages(file), c.expected) << c.keep;
        // getline splits at line feeds alone, so zero bytes inside the file would show up in these
        // strings.
        for (const std::string &line : logtest::readLines(file))
            EXPECT_EQ(line.find('\0'), std::string::npos) << c.keep;
    }
}

TEST_F(FreshLog, DirectEventsBelowTheThresholdAddNothingButStillWriteOut) {
    qx_closeLogFile();
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "waiting");
    ASSERT_EQ(openLogFile(nullptr, 0), 0);
    qx_setLoggingSeverityLevel(QX_SEVERITY_SEVERE);
    // 30 is below 55, so the event itself is discarded, yet the call still moves "waiting" from
    // memory to the file.
    logDirect("below", QX_SEVERITY_WARNING);
    EXPECT_EQ(messages(path), (std::vector<std::string>{"waiting"}));
    logDirect("direct severe", QX_SEVERITY_SEVERE);
    qx_logServiceCommonBaseEvent(nullptr);
    EXPECT_EQ(messages(path), (std::vector<std::string>{"waiting", "direct severe"}));
}

TEST_F(FreshLog, DetailAddsFileLineAndSeverityInThatOrder) {
    // Logged at detail level 0, this entry must carry no extended elements; it becomes entries[0].
    qx_logServiceMessage(QX_SOURCE_HANDLER, 11, QX_SEVERITY_WARNING, "plain");
    qx_setLoggingDetailLevel(1);
    struct Case {
        // Names belong to exact values, not ranges: 33 lies between WARNING and MINOR and still
        // gives UNKNOWN.
        int32_t severity;
        const char *name;
    } cases[] = {{5, "DEBUG"},     {10, "INFORMATION"}, {20, "HARMLESS"}, {30, "WARNING"}, {40, "MINOR"},
                 {50, "CRITICAL"}, {55, "SEVERE"},      {60, "FATAL"},    {33, "UNKNOWN"}};
    // Without this, the DEBUG case with severity 5 would be dropped at the fixture's threshold of
    // 10 and the count below would be one short.
    qx_setLoggingSeverityLevel(0);
    for (const Case &c : cases)
        qx_logServiceMessage(QX_SOURCE_HANDLER, 1234, c.severity, "detail");
    auto entries = readEntries(path);
    ASSERT_EQ(entries.size(), 1 + std::size(cases));
    EXPECT_TRUE(entries[0].extended.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &x = entries[i + 1].extended;
        // Stops the test before the indexing below could run past a shorter list.
        ASSERT_EQ(x.size(), 3u);
        EXPECT_EQ(entries[i + 1].severity, std::to_string(cases[i].severity));
        const char *names[3] = {"file", "line", "severity"}, *types[3] = {"string", "int", "string"};
        const std::string values[3] = {QX_SOURCE_HANDLER, "1234", cases[i].name};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(x[k].attributes.at("name"), names[k]);
            EXPECT_EQ(x[k].attributes.at("type"), types[k]);
            ASSERT_EQ(x[k].children.size(), 1u);
            EXPECT_EQ(x[k].children[0].name, "values");
            EXPECT_EQ(x[k].children[0].text, values[k]);
        }
    }
}

TEST_F(FreshLog, MessagesBeyondTheFirstBuffersAreLoggedWhole) {
    // Around the 8192-byte message buffer and far past both first buffers
    // (escaping makes the event text longer than the message).
    for (size_t length : {8190u, 8191u, 8192u, 8193u, 9217u, 300000u}) {
        // With its terminating zero, a text of 8191 characters fills 8192 bytes exactly, and 8192
        // characters are the first length that does not fit.
        std::string text(length, 'm');
        text[length / 2] = '&';
        qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "%s", text.c_str());
        // The file keeps the entries of earlier rounds, so the text just logged is the last one.
        auto got = messages(path);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), text) << length;
    }
}

TEST_F(FreshLog, EveryEventCarriesTheSameIdentity) {
    for (int i = 0; i < 3; ++i)
        qx_logServiceMessage(QX_SOURCE_BINDING, i, QX_SEVERITY_INFORMATION, "m%d", i);
    auto entries = readEntries(path);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto &e : entries) {
        EXPECT_EQ(e.location, entries[0].location);
        EXPECT_EQ(e.processId, std::to_string(getpid()));
        EXPECT_EQ(e.subComponent, QX_SOURCE_BINDING);
        // Equal locations alone would also hold for three empty ones.
        EXPECT_FALSE(e.location.empty());
    }
}

TEST_F(FreshLog, MessageTextThatLooksLikeMarkupStaysText) {
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "%s",
                         "<CommonBaseEvent msg=\"x\">\n</CommonBaseEvent> & \x01");
    auto got = logtest::readLines(path);
    ASSERT_EQ(got.size(), 1u); // the line feed did not start a new line
    // The markup and the line feed come back unchanged, so they must be stored in escaped form.
    // The character 0x01 is not allowed in XML 1.0 and comes back as U+FFFD, whose UTF-8 bytes are
    // EF BF BD.
    EXPECT_EQ(messages(path).at(0), "<CommonBaseEvent msg=\"x\">\n</CommonBaseEvent> & \xEF\xBF\xBD");
}

TEST_F(FreshLog, ReopeningAnotherDirectoryMovesTheLog) {
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "first file");
    std::string other = logtest::makeTempDir();
    qx_string_t s;
    qx_createQXSTRING(&s, other.c_str());
    qx_setLoggingDirectory(&s);
    qx_destroyQXSTRING(&s);
    // Setting a directory leaves the open file alone, so this entry still goes to the old one.
    qx_logServiceMessage(QX_SOURCE_BINDING, 2, QX_SEVERITY_INFORMATION, "still first");
    // The directory applies to the next opening, which ignores its argument.
    ASSERT_EQ(openLogFile("/nonexistent", 12), 0);
    qx_logServiceMessage(QX_SOURCE_BINDING, 3, QX_SEVERITY_INFORMATION, "second file");
    EXPECT_EQ(messages(path), (std::vector<std::string>{"first file", "still first"}));
    EXPECT_EQ(messages(other + "/servicelog.log"), (std::vector<std::string>{"second file"}));
}

} // namespace

namespace {

TEST_F(FreshLog, ASecondStartKeepsLinesCollectedAfterAStop) {
    qx_closeLogFile(); // as service stop does
    // With the file closed, this line goes to the pre-buffer and has to outlast the next start.
    qx_logServiceMessage(QX_SOURCE_BINDING, 406, QX_SEVERITY_SEVERE, "after stop");
    qx_setLoggingSeverityLevel(QX_SEVERITY_FATAL);
    qx_createLogPreBuffer(); // the next start: threshold back to 10
    // Passes only because the start put the threshold back; at 60 this entry of severity 10 would
    // be dropped.
    qx_logServiceMessage(QX_SOURCE_BINDING, 257, QX_SEVERITY_INFORMATION, "Service starting");
    ASSERT_EQ(openLogFile(nullptr, 0), 0);
    qx_logServiceCommonBaseEvent(nullptr);
    EXPECT_EQ(messages(path), (std::vector<std::string>{"after stop", "Service starting"}));
}

TEST_F(FreshLog, AFailedReopeningKeepsTheOpenFile) {
    qx_string_t s;
    qx_createQXSTRING(&s, "/nonexistent/qvioconf");
    qx_setLoggingDirectory(&s);
    qx_destroyQXSTRING(&s);
    // Keeps the message about the failed opening out of the test's own output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(openLogFile(nullptr, 0), -1);
    testing::internal::GetCapturedStderr();
    // Reaches the first file only if the failed call left it open rather than closing it before
    // trying the new one.
    qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "still here");
    EXPECT_EQ(messages(path), std::vector<std::string>{"still here"});
}

} // namespace

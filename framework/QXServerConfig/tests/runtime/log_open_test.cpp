// Opening the service log: the directory length rule, and faults of the
// file system.  No test here names a logging directory, so every opening
// uses its own argument.
#include "log_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using logtest::makeTempDir;
using logtest::messages;

namespace {

void info(const char *text) { qx_logServiceMessage(QX_SOURCE_BINDING, 1, QX_SEVERITY_INFORMATION, "%s", text); }

// An existing directory whose path has exactly `length` characters.
std::string directoryOfLength(size_t length) {
    std::string dir = makeTempDir();
    while (dir.size() < length) {
        size_t part = std::min<size_t>(100, length - dir.size() - 1);
        if (part == 0) { // one character left: lengthen the last component
            dir += 'x';
        } else {
            dir += "/" + std::string(part, 'd');
        }
        mkdir(dir.c_str(), 0700);
    }
    return dir;
}

TEST(OpenLogFile, DirectoryOfAtMost241CharactersIsAccepted) {
    std::string ok = directoryOfLength(241);
    ASSERT_EQ(ok.size(), 241u);
    qx_setLastError(0, 0);
    ASSERT_EQ(openLogFile(ok.c_str(), static_cast<int32_t>(ok.size())), 0);
    EXPECT_EQ(access((ok + "/servicelog.log").c_str(), W_OK), 0);
    EXPECT_EQ((ok + "/servicelog.log").size(), 256u);

    std::string tooLong = directoryOfLength(242);
    EXPECT_EQ(openLogFile(tooLong.c_str(), static_cast<int32_t>(tooLong.size())), -1);
    EXPECT_EQ(qx_getLastError(), 0); // refused without an error code
    EXPECT_NE(access((tooLong + "/servicelog.log").c_str(), F_OK), 0);
    qx_closeLogFile();
}

TEST(OpenLogFile, OnlyTheGivenLengthOfTheDirectoryCounts) {
    std::string dir = makeTempDir();
    std::string text = dir + "/ignored-tail";
    ASSERT_EQ(openLogFile(text.c_str(), static_cast<int32_t>(dir.size())), 0);
    info("in the prefix directory");
    qx_closeLogFile();
    EXPECT_EQ(messages(dir + "/servicelog.log"), std::vector<std::string>{"in the prefix directory"});
}

// A directory the log cannot be created in: the caller learns it from the
// result and the last error, the operator from one clear line, and every
// entry waits in memory for a file that opens.
TEST(OpenLogFile, UnusableDirectoryKeepsEntriesUntilAFileOpens) {
    std::string base = makeTempDir();
    std::string notADirectory = base + "/plain-file";
    std::ofstream(notADirectory) << "x";
    std::string readOnly = base + "/read-only";
    mkdir(readOnly.c_str(), 0500);
    std::vector<std::string> bad = {notADirectory + "/sub", base + "/missing"};
    if (geteuid() != 0) // permissions do not stop the superuser
        bad.push_back(readOnly);
    std::vector<std::string> expected;
    for (const std::string &dir : bad) {
        qx_setLastError(0, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(openLogFile(dir.c_str(), static_cast<int32_t>(dir.size())), -1) << dir;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(qx_getLastError(), QX_ERROR_LOG_NOT_OPENED);
        EXPECT_NE(err.find("cannot open " + dir + "/servicelog.log"), std::string::npos) << err;
        std::string text = "while " + dir + " failed";
        info(text.c_str());
        expected.push_back(text);
    }
    std::string good = makeTempDir();
    ASSERT_EQ(openLogFile(good.c_str(), static_cast<int32_t>(good.size())), 0);
    qx_logServiceCommonBaseEvent(nullptr);
    qx_closeLogFile();
    EXPECT_EQ(messages(good + "/servicelog.log"), expected);
}

// A full disk: writes fail, the operator is told once, and nothing is lost
// or written twice when the log can be written again.
TEST(OpenLogFile, FullDiskLosesNothing) {
    std::string full = makeTempDir();
    ASSERT_EQ(symlink("/dev/full", (full + "/servicelog.log").c_str()), 0);
    ASSERT_EQ(openLogFile(full.c_str(), static_cast<int32_t>(full.size())), 0);
    testing::internal::CaptureStderr();
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("entry " + std::to_string(i) + std::string(i * 100, '.'));
        info(expected.back().c_str());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write " + full + "/servicelog.log: No space left on device"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("cannot write", err.find("cannot write") + 1), std::string::npos) << "told more than once";

    std::string good = makeTempDir();
    testing::internal::CaptureStderr();
    ASSERT_EQ(openLogFile(good.c_str(), static_cast<int32_t>(good.size())), 0);
    info("after");
    expected.push_back("after");
    testing::internal::GetCapturedStderr();
    qx_closeLogFile();
    EXPECT_EQ(messages(good + "/servicelog.log"), expected);
}

} // namespace

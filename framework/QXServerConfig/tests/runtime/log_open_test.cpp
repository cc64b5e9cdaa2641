// Opening the service log: the directory length rule, and faults of the
// file system.  No test here names a logging directory, so every opening
// uses its own argument.
#include "log_lines.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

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

// A file that takes no more (a full disk, or here the file-size limit,
// which works without privileges): writes fail, the operator is told once,
// and nothing is lost or written twice when the log can be written again.
TEST(OpenLogFile, FileThatTakesNoMoreLosesNothing) {
    std::string full = makeTempDir();
    const off_t limit = 1 << 20;
    {
        std::ofstream(full + "/servicelog.log");
        ASSERT_EQ(truncate((full + "/servicelog.log").c_str(), limit), 0); // at the limit already
    }
    ASSERT_EQ(openLogFile(full.c_str(), static_cast<int32_t>(full.size())), 0);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit capped = before;
    capped.rlim_cur = static_cast<rlim_t>(limit);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    testing::internal::CaptureStderr();
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("entry " + std::to_string(i) + std::string(i * 100, '.'));
        info(expected.back().c_str());
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_NE(err.find("cannot write " + full + "/servicelog.log: File too large"), std::string::npos) << err;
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

// The log file is the service's own: made 0600 whatever the umask, never
// reached through a link, symbolic or hard (the target stays untouched), nor
// a pipe
// (refused at once instead of blocking start), and an existing file loses
// group write and the access of others.
TEST(OpenLogFile, LogFileIsPrivateAndNeverFollowsALink) {
    mode_t oldMask = umask(0);
    std::string fresh = makeTempDir();
    ASSERT_EQ(openLogFile(fresh.c_str(), static_cast<int32_t>(fresh.size())), 0);
    struct stat st;
    ASSERT_EQ(stat((fresh + "/servicelog.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::string loose = makeTempDir();
    std::string loosePath = loose + "/servicelog.log";
    std::ofstream(loosePath) << "";
    chmod(loosePath.c_str(), 0666);
    ASSERT_EQ(openLogFile(loose.c_str(), static_cast<int32_t>(loose.size())), 0);
    ASSERT_EQ(stat(loosePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    umask(oldMask);

    std::string base = makeTempDir();
    std::string target = base + "/elsewhere";
    std::ofstream(target) << "precious\n";
    std::string linked = makeTempDir();
    ASSERT_EQ(symlink(target.c_str(), (linked + "/servicelog.log").c_str()), 0);
    std::string dangling = makeTempDir();
    ASSERT_EQ(symlink((base + "/created-through-link").c_str(), (dangling + "/servicelog.log").c_str()), 0);
    std::string piped = makeTempDir();
    ASSERT_EQ(mkfifo((piped + "/servicelog.log").c_str(), 0600), 0);
    std::string hardLinked = makeTempDir();
    ASSERT_EQ(link(target.c_str(), (hardLinked + "/servicelog.log").c_str()), 0);
    std::string directory = makeTempDir();
    ASSERT_EQ(mkdir((directory + "/servicelog.log").c_str(), 0700), 0);
    std::vector<std::string> refused = {linked, dangling, piped, hardLinked, directory};
    // Planted by another user in a directory others may write: the owner
    // could read and forge the log.  Only the superuser can give a file away.
    std::string foreign = makeTempDir();
    std::string foreignPath = foreign + "/servicelog.log";
    if (geteuid() == 0) {
        std::ofstream(foreignPath) << "planted\n";
        ASSERT_EQ(chmod(foreignPath.c_str(), 0666), 0);
        ASSERT_EQ(chown(foreignPath.c_str(), 65534, 65534), 0);
        refused.push_back(foreign);
    }
    for (const std::string &dir : refused) {
        SCOPED_TRACE(dir);
        qx_setLastError(0, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(openLogFile(dir.c_str(), static_cast<int32_t>(dir.size())), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(qx_getLastError(), QX_ERROR_LOG_NOT_OPENED);
        EXPECT_NE(err.find("cannot open " + dir + "/servicelog.log"), std::string::npos) << err;
    }
    info("goes to the file opened before");
    qx_closeLogFile();
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious\n");
    if (geteuid() == 0) {
        std::ifstream planted(foreignPath);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(planted)), std::istreambuf_iterator<char>()),
                  "planted\n");
        ASSERT_EQ(stat(foreignPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u); // not touched either
    }
    EXPECT_NE(access((base + "/created-through-link").c_str(), F_OK), 0);
    EXPECT_EQ(messages(loosePath), std::vector<std::string>{"goes to the file opened before"});
}

} // namespace

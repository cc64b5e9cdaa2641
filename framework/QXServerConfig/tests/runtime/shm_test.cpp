// The shared-memory check against kernel settings written to files of the
// test's own, and its log messages.
#include "log_lines.h"

#include <linux/sysctl.h>

#include <cerrno>
#include <fstream>
#include <string>

using logtest::FreshLog;

namespace {

// Points the shared-memory check at a settings file of the test's own and compares both the
// granted size and the logged lines. The limit comes from that file, or is 33554432 when it cannot
// be read, and is capped at 4294967295. A limit below 8192 is refused with 0; otherwise the grant
// is the smaller of the request and the limit less 8192. The path is a setting of the whole
// process, so TearDown puts the kernel's own file back.
class SharedMemory : public FreshLog {
  protected:
    void useSetting(const char *text) {
        std::string file = dir + "/shmmax";
        if (text) {
            // The temporary stream closes at the end of this statement, so the text is in the file
            // before the check reads it.
            std::ofstream(file) << text;
            setting = file;
        } else {
            setting = dir + "/missing";
        }
        qx_setShmMaxPath(setting.c_str());
    }
    void TearDown() override {
        qx_setShmMaxPath("/proc/sys/kernel/shmmax");
        FreshLog::TearDown();
    }
    // Holds the path whose pointer is handed to the library, so it has to outlive useSetting.
    std::string setting;
};

TEST_F(SharedMemory, RequestsAreBoundedByTheKernelLimitLessTheReserve) {
    const std::string unreadable = "Cannot get system shared memory setting";
    const std::string tooSmall = "System shared memory segment size too small";
    auto line = [](unsigned long r, unsigned long a, unsigned long m) {
        return "Requesting shared memory " + std::to_string(r) + " bytes, allocating " + std::to_string(a) +
               " bytes, system max " + std::to_string(m) + " bytes";
    };
    struct Case {
        const char *setting; // null: no such file
        // With the fallback limit, 33554432 - 8192 = 33546240 is the most that is granted, so a
        // request for 33546241 loses one byte. A limit of 8192 leaves 0 but still logs the request
        // line; 8191 logs only the "too small" line.
        uint32_t request, expected;
        std::vector<std::string> messages;
    } cases[] = {
        {nullptr, 1048576, 1048576, {unreadable, line(1048576, 1048576, 33554432)}},
        {nullptr, 33554432 - 8192 + 1, 33554432 - 8192, {unreadable, line(33554433 - 8192, 33554432 - 8192, 33554432)}},
        {"not a number\n", 10, 10, {unreadable, line(10, 10, 33554432)}},
        {"", 10, 10, {unreadable, line(10, 10, 33554432)}},
        {"8192\n", 1, 0, {line(1, 0, 8192)}},
        {"4096\n", 0, 0, {tooSmall}},
        {"8191\n", 100, 0, {tooSmall}},
        {"1048576\n", 0, 0, {line(0, 0, 1048576)}},
        // Current kernels: 2^64 - 2^24 - 1 and 2^32 are clamped, not cut to
        // a tiny or zero limit.
        {"18446744073692774399\n", 4000000000u, 4000000000u, {line(4000000000u, 4000000000u, 4294967295u)}},
        {"4294967296\n", 4294967295u, 4294967295u - 8192, {line(4294967295u, 4294967295u - 8192, 4294967295u)}},
        {"99999999999999999999999\n", 5, 5, {line(5, 5, 4294967295u)}},
    };
    for (const Case &c : cases) {
        useSetting(c.setting);
        // The cases share one log file, so each looks only at the entries added after this count.
        size_t before = logtest::messages(path).size();
        EXPECT_EQ(qx_validateSystemShmMax(c.request), c.expected) << (c.setting ? c.setting : "missing");
        auto entries = logtest::readEntries(path);
        ASSERT_EQ(entries.size(), before + c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(entries[before + i].msg, c.messages[i]);
            EXPECT_EQ(entries[before + i].severity, "30");
        }
    }
}

TEST_F(SharedMemory, ThisKernelsLimitIsRead) {
    // Whatever this machine allows, a small request fits and nothing
    // reports an unreadable setting.
    EXPECT_EQ(qx_validateSystemShmMax(4096), 4096u);
    auto got = logtest::messages(path);
    // An unreadable setting would log a line of its own before the request line and make this two.
    ASSERT_EQ(got.size(), 1u);
    // Compares just the beginning, because the system maximum at the end differs between machines.
    EXPECT_EQ(got[0].find("Requesting shared memory 4096 bytes, allocating 4096 bytes"), 0u) << got[0];
}

TEST(SystemControl, MissingCallFailsWithAnErrorNumber) {
    // Cleared first, so a nonzero value after a failure must come from the call itself.
    errno = 0;
    int name[2] = {1, 34};
    uint32_t value = 0;
    size_t length = sizeof value;
    struct __sysctl_args args = {name, 2, &value, &length, nullptr, 0, {0, 0, 0, 0}};
    int r = _sysctl(&args);
    if (r == -1)
        EXPECT_NE(errno, 0);
    else
        EXPECT_EQ(r, 0); // a kernel that still has the call
}

} // namespace

// Many threads logging at once, while the file is closed and reopened under
// them: every line stays whole, none is lost or doubled, and each thread's
// lines keep their order.
#include "log_lines.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kThreads = 8;
const int kPerThread = 300;

std::string textFor(int thread, int i) {
    // Some texts pass the 8192-byte first buffers.
    size_t pad = (i % 50 == 0) ? 9000 : static_cast<size_t>(i % 7) * 40;
    return "t" + std::to_string(thread) + " n" + std::to_string(i) + " " + std::string(pad, 'x');
}

TEST(LogThreads, EveryLineWholeNoneLost) {
    std::string dir = logtest::makeTempDir();
    std::string path = dir + "/servicelog.log";
    qx_createLogPreBuffer();
    qx_createLogLocks();
    qx_setLoggingDetailLevel(1);
    ASSERT_EQ(openLogFile(dir.c_str(), static_cast<int32_t>(dir.size())), 0);

    std::atomic<bool> done{false};
    std::thread toggler([&] {
        // Closing and reopening while others log sends lines through the
        // pre-buffer and back to the file.
        while (!done.load()) {
            qx_closeLogFile();
            std::this_thread::yield();
            openLogFile(dir.c_str(), static_cast<int32_t>(dir.size()));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string text = textFor(t, i);
                if (t % 2 == 0) {
                    qx_logServiceMessage(QX_SOURCE_BINDING, i, QX_SEVERITY_INFORMATION, "%s", text.c_str());
                } else {
                    // Events handed in directly take only the file's lock.
                    zevt_CommonBaseEvent *e = zevt_commonBaseEventConstr();
                    e->fp->setMsg(e, text.c_str());
                    e->fp->setSeverity(e, QX_SEVERITY_WARNING);
                    qx_logServiceCommonBaseEvent(e);
                    zevt_commonBaseEventDestr(e);
                }
                if (i % 100 == 0)
                    qx_setLoggingSeverityLevel(QX_SEVERITY_INFORMATION); // racing plain settings
            }
        });
    for (auto &th : threads)
        th.join();
    done = true;
    toggler.join();
    ASSERT_EQ(openLogFile(dir.c_str(), static_cast<int32_t>(dir.size())), 0);
    qx_logServiceCommonBaseEvent(nullptr);
    qx_closeLogFile();

    std::map<int, int> next; // thread -> next expected number
    size_t count = 0;
    for (const logtest::Entry &e : logtest::readEntries(path)) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(e.msg.c_str(), "t%d n%d", &t, &i), 2) << e.msg.substr(0, 80);
        ASSERT_EQ(e.msg, textFor(t, i));
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kPerThread);
}

} // namespace

// How the library writes messages: a signal while a write is blocked costs
// nothing, and an output that fails is reported once and ends the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dcinterface.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR, removed at the end of the test.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxc-output-XXXXXX";
        path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The library started on three tables with the given settings, which are
// removed from the environment again once it has read them.
struct Started {
    HashTable *control = tableCreate(), *filter = tableCreate(), *tree = tableCreate();
    explicit Started(const std::vector<std::pair<std::string, std::string>> &env) {
        for (const auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        EXPECT_EQ(DC_TransferStartup(control, filter, tree), 0);
        for (const auto &kv : env)
            unsetenv(kv.first.c_str());
    }
    ~Started() {
        DC_TransferShutdown();
        tableDelete(control);
        tableDelete(filter);
        tableDelete(tree);
    }
    bool finished() { return tableGet(control, DC_KEY_FINISHED) != 0; }
};

// A message of whole elements, larger than a pipe holds.
std::string bigMessage() {
    std::string m;
    for (int i = 0; m.size() < 200000; ++i)
        m += "<ContiguousObservation memberDescriptor=\"C10042_" + std::to_string(i) +
             "\" time=\"1\"><Value>12345</Value></ContiguousObservation>\n";
    return m;
}

// Whether the thread is blocked in write(2) now.
bool inWrite(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_write;
}

// The agent writes a message to a pipe nobody reads yet (full before it
// starts, so its first write blocks), SIGINT arrives meanwhile, then the
// reader catches up: every byte arrives and the log holds the whole length.
TEST(QxcOutput, SignalDuringBlockedWriteCostsNothing) {
    ScratchDir dir;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'f');
    size_t filled = 0;
    while (write(ends[1], filler.data(), filler.size()) > 0)
        filled += filler.size();
    std::string log = dir.path + "/lengths";
    std::string message = bigMessage();
    std::string got;
    {
        Started lib({{"QXC_OUTPUT", "/proc/self/fd/" + std::to_string(ends[1])}, {"QXC_MESSAGE_LOG", log}});
        pid_t writerTid = pid_t(syscall(SYS_gettid));
        pthread_t writer = pthread_self();
        std::atomic<bool> sent{false};
        std::thread reader([&] {
            for (int i = 0; i < 2000 && !inWrite(writerTid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pthread_kill(writer, SIGINT);
            // The handler has run by now, except under ThreadSanitizer,
            // which defers it until the write returns.
            for (int i = 0; i < 100 && !lib.finished(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Until the pipe stays empty after the message call returned.
            char buf[65536];
            struct pollfd p = {ends[0], POLLIN, 0};
            while (poll(&p, 1, 200) > 0 || !sent) {
                ssize_t n = read(ends[0], buf, sizeof buf);
                if (n > 0)
                    got.append(buf, size_t(n));
            }
        });
        EXPECT_EQ(DC_SendMessage(message.data(), 0, int32_t(message.size())), 0);
        sent = true;
        reader.join();
        for (int i = 0; i < 1000 && !lib.finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(lib.finished()); // the signal was taken
    }
    close(ends[0]);
    close(ends[1]);
    ASSERT_EQ(got.size(), filled + message.size());
    EXPECT_TRUE(got.compare(filled, std::string::npos, message) == 0);
    EXPECT_EQ(readFile(log), std::to_string(message.size()) + "\n");
}

// An output that refuses every byte: one line on standard error with the
// reason, the run finishes, and the log says nothing was written.
TEST(QxcOutput, FailedWriteIsReportedOnceAndFinishes) {
    struct Case {
        const char *output; // QXC_OUTPUT, or null for standard output
        const char *named;
    };
    const Case cases[] = {
        {"/dev/full", "QXC_OUTPUT \"/dev/full\""},
        {nullptr, "standard output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.named);
        ScratchDir dir;
        std::string log = dir.path + "/lengths";
        std::vector<std::pair<std::string, std::string>> env = {{"QXC_MESSAGE_LOG", log}};
        if (c.output)
            env.push_back({"QXC_OUTPUT", c.output});
        std::fflush(stdout);
        int savedOut = dup(1);
        if (!c.output) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            close(full);
        }
        std::string err;
        {
            Started lib(env);
            std::string message = "<Descriptor id=\"1\"/>";
            testing::internal::CaptureStderr();
            EXPECT_EQ(DC_SendMessage(message.data(), 0, int32_t(message.size())), -1);
            EXPECT_EQ(DC_SendMessage(message.data(), 0, int32_t(message.size())), -1);
            err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(lib.finished());
        }
        dup2(savedOut, 1);
        close(savedOut);
        EXPECT_EQ(err, std::string("qxc: writing to ") + c.named +
                           " failed after 0 of 20 bytes of a message (No space left on device); finishing\n");
        EXPECT_EQ(readFile(log), "0\n");
    }
}

} // namespace

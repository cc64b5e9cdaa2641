// The real agent and collector with a communications library that has its
// own table functions (libpeercomm.so, written from the tables' description
// alone), and with libqxc.so and libqxprom.so, while processes come and go
// around them and the tree is asked for again every few samples: the agent
// removes the ids of ended processes from the shared tables, the library
// puts, removes and clears entries of all three, the agent clears the filter
// table when monitoring goes off. Each run ends cleanly, samples on time,
// and, in the sanitizer build, without a leak or a bad free. The same runs
// under valgrind, when it is installed, are a test of their own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

const std::string bin = BIN_DIR;

// Short-lived children, started and reaped by pid, so that the collector
// keeps finding new processes and the agent keeps forgetting ended ones.
class ComingAndGoing {
  public:
    ComingAndGoing() : worker([this] { run(); }) {}
    ~ComingAndGoing() {
        stop = true;
        worker.join();
    }
    ComingAndGoing(const ComingAndGoing &) = delete;
    ComingAndGoing &operator=(const ComingAndGoing &) = delete;
    int started() const { return count; }

  private:
    void run() {
        std::vector<pid_t> live;
        for (unsigned turn = 0; !stop; ++turn) {
            for (int k = 0; k < 2; ++k) {
                pid_t pid = fork();
                if (pid == 0) {
                    usleep(150000 + (turn * 7 + k * 3) % 10 * 60000); // 0.15 to 0.7 s
                    _exit(0);
                }
                if (pid > 0) {
                    live.push_back(pid);
                    ++count;
                }
            }
            std::vector<pid_t> still;
            for (pid_t pid : live)
                if (waitpid(pid, nullptr, WNOHANG) == 0)
                    still.push_back(pid);
            live.swap(still);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        for (pid_t pid : live) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread worker; // last: starts once the rest is set
};

// A loopback port that nothing listens on just now.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::map<std::string, long long> figures(const std::string &text) {
    std::map<std::string, long long> out;
    std::istringstream in(text);
    std::string name;
    long long value;
    while (in >> name >> value)
        out[name] = value;
    return out;
}

// Distinct observation times, in the order sent.
std::vector<long long> passTimes(const std::string &xml) {
    std::vector<long long> out;
    const std::string head = "<ContiguousObservation ";
    for (size_t at = xml.find(head); at != std::string::npos; at = xml.find(head, at + 1)) {
        size_t t = xml.find("time=\"", at) + 6;
        long long stamp = std::atoll(xml.c_str() + t);
        if (out.empty() || out.back() != stamp)
            out.push_back(stamp);
    }
    return out;
}

const int interval = 300;

struct Library {
    const char *name;
    int samples;
};
void PrintTo(const Library &lib, std::ostream *out) {
    *out << lib.name;
}
const Library libraries[] = {{"libpeercomm.so", 16}, {"libqxc.so", 12}, {"libqxprom.so", 12}};

struct Tool {
    std::vector<std::string> prefix; // the program the agent runs under, if any
    int slackMs;                     // lateness allowed beyond the schedule
    int timeoutMs;
    int samplesDivisor; // fewer samples where each costs much more
};

// One run of the agent with the library; the library's own checks and the
// run's status and diagnostics.
void runWith(const Library &lib, const Tool &tool, const std::string &dir) {
    SCOPED_TRACE(lib.name);
    const int wanted = lib.samples / tool.samplesDivisor;
    std::string samples = std::to_string(wanted), every = std::to_string(interval);
    RunOptions options;
    options.timeoutMs = tool.timeoutMs;
    options.env = {{"PEER_INTERVAL", every},
                   {"PEER_SAMPLES", samples},
                   {"PEER_REFRESH", "3"},
                   {"PEER_REPORT", dir + "/report"},
                   {"QXC_INTERVAL", every},
                   {"QXC_SAMPLES", samples},
                   {"QXC_TREE_REFRESH", "3"},
                   {"QXC_OUTPUT", dir + "/out.xml"},
                   {"QXC_LISTEN", "127.0.0.1:" + std::to_string(freePort())}};
    std::vector<std::string> argv = tool.prefix;
    argv.insert(argv.end(), {CADMETER, bin + "/libprocsift.so", bin + "/" + lib.name});
    int started;
    RunResult run;
    {
        ComingAndGoing churn;
        run = runProgram(argv, options);
        started = churn.started();
    }
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 4000);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err.substr(0, 4000);
    EXPECT_EQ(run.out.find("Failed"), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_GT(started, 20);

    if (std::string(lib.name) == "libpeercomm.so") {
        std::string report = readFile(dir + "/report");
        std::map<std::string, long long> f = figures(report);
        std::string line = report;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::cout << "library's figures: " << line << "\n";
        EXPECT_EQ(f["samples"], wanted);
        EXPECT_GE(f["checked"], wanted - 3); // all but the first and the one after the pause
        EXPECT_LE(f["latest"], tool.slackMs) << "a results pass came this late (ms)";
        EXPECT_LE(f["earliest"], 50) << "a results pass came this early (ms)";
        EXPECT_EQ(f["pauses"], 1);
        EXPECT_GT(f["removes"], 100);
        EXPECT_GT(f["clears"], 0);
        // Ended processes were taken out of the filter table by the agent.
        EXPECT_GT(f["gone"], 0);
    } else if (std::string(lib.name) == "libqxc.so") {
        std::vector<long long> times = passTimes(readFile(dir + "/out.xml"));
        ASSERT_GE(times.size(), static_cast<size_t>(wanted));
        // Never early; how late a pass may be depends on the cycle's work
        // before it, which the test library measures.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], interval - 50) << i;
    }
}

// "peercomm" for libpeercomm.so.
std::string libraryName(const testing::TestParamInfo<Library> &p) {
    std::string n = p.param.name;
    return n.substr(3, n.find('.') - 3);
}

class SharedTables : public ::testing::TestWithParam<Library> {};

TEST_P(SharedTables, CleanAndOnTimeWhileProcessesComeAndGo) {
    runWith(GetParam(), Tool{{}, 400, 120000, 1}, scratchDir(std::string("shared-") + GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Libraries, SharedTables, ::testing::ValuesIn(libraries), libraryName);

std::string valgrindPath() {
    for (const char *dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/valgrind";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// The same runs under memcheck: no error, nothing definitely or indirectly
// lost. A test of its own (it takes minutes), run only when asked for.
class UnderValgrind : public ::testing::TestWithParam<Library> {};

TEST_P(UnderValgrind, NoErrorAndNothingLost) {
    if (!std::getenv("AGENT_VALGRIND_RUN"))
        GTEST_SKIP() << "run by agent_shared_tables_valgrind_test";
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "valgrind does not run a sanitizer build";
#endif
    std::string valgrind = valgrindPath();
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed (apt-get install valgrind)";
    std::string dir = scratchDir(std::string("valgrind-") + GetParam().name);
    std::string log = dir + "/memcheck.log";
    runWith(GetParam(),
            Tool{{valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                  "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=3", "--log-file=" + log,
                  "--suppressions=" VALGRIND_SUPPRESSIONS},
                 1500,
                 600000,
                 2},
            dir);
    std::string report = readFile(log);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report.substr(0, 6000);
    EXPECT_EQ(report.find("definitely lost in"), std::string::npos) << report.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(Libraries, UnderValgrind, ::testing::ValuesIn(libraries), libraryName);

} // namespace

// A real Prometheus server on loopback scrapes the agent every second; its
// HTTP API then shows the target up, the machine's memory total and a
// process this test started, with its pid; and it stays up while another
// client tries to take every connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Polls the query until its first value is there.
std::string waitForValue(int port, const std::string &promql, std::string *answer) {
    return waitForQuery(port, promql, "", answer);
}

// The number of results of a query's answer.
size_t resultCount(const std::string &answer) {
    size_t n = 0;
    for (size_t at = answer.find("\"metric\":"); at != std::string::npos;
         at = answer.find("\"metric\":", at + 1))
        ++n;
    return n;
}

TEST(QxpromPrometheus, ServerScrapesTheAgentAndAnswersFromIt) {
    TempDir dir("prometheus");
    ASSERT_FALSE(dir.path.empty());
    // A process of our own, started before the agent walks the tree.
    Child sleeper;
    startChild(&sleeper, {"/bin/sleep", "120"}, {}, dir.path, "sleeper");
    ASSERT_GT(sleeper.pid, 0);

    int agentPort = freePort();
    Child agent;
    ASSERT_TRUE(startAgent(&agent, agentPort, dir.path)) << readFile(agent.errPath);

    Child server;
    int serverPort = startPrometheus(&server, dir.path, plainJob("cadmeter", agentPort));
    ASSERT_GT(server.pid, 0);

    std::string answer;
    EXPECT_EQ(waitForValue(serverPort, "up{job=\"cadmeter\"} == 1", &answer), "1")
        << answer << readFile(server.errPath);

    std::string meminfo = readFile("/proc/meminfo");
    uint64_t memTotal = std::strtoull(meminfo.c_str() + meminfo.find("MemTotal:") + 9, nullptr, 10) * 1024;
    EXPECT_EQ(waitForValue(serverPort, "cadmeter_memory_total_bytes", &answer), std::to_string(memTotal))
        << answer;

    // Families of one thing carry the same labels, so arithmetic between
    // them gives one sample.
    std::string share = waitForValue(
        serverPort, "100 * cadmeter_memory_available_bytes / cadmeter_memory_total_bytes", &answer);
    EXPECT_EQ(resultCount(answer), 1u) << answer;
    EXPECT_GT(std::atof(share.c_str()), 0) << answer;
    EXPECT_LT(std::atof(share.c_str()), 100) << answer;

    // Our sleeper is counted in its group.
    EXPECT_GE(
        std::atoi(
            waitForValue(serverPort, "cadmeter_process_group_processes{group=\"sleep\"}", &answer).c_str()),
        1)
        << answer;

    EXPECT_EQ(server.stop(), 0) << readFile(server.errPath);
    EXPECT_EQ(agent.stop(), 0);
}

// CPU seconds of a process as ps reads them (utime + stime of its stat),
// -1 once it has gone.
double cpuSeconds(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14)
            ticks += std::atof(f.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double nowSeconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// While busy members of a group take turns (each lives 8 s) and 50
// processes a second of another group start and end, the group's CPU
// seconds are a counter whose rate() is what the members used, its series
// never go, and the series stay under the cap.
TEST(QxpromPrometheus, GroupsHoldThroughChurn) {
    TempDir dir("churn");
    ASSERT_FALSE(dir.path.empty());
    // Command names of this run only: another run of the suite on the host
    // at the same time has its own.
    const std::string tag = std::to_string(getpid());
    const std::string burner = dir.path + "/burn" + tag, churner = dir.path + "/churn" + tag;
    ASSERT_EQ(symlink("/bin/sh", burner.c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", churner.c_str()), 0);
    // An idle member from the start: the group's series exist before the churn.
    Child keeper;
    startChild(&keeper, {burner, "-c", "sleep 120"}, {}, dir.path, "keeper");
    const int cap = 4000;
    int agentPort = freePort();
    Child agent;
    ASSERT_TRUE(startAgent(&agent, agentPort, dir.path,
                           {{"QXC_INTERVAL", "250"},
                            {"QXC_TREE_REFRESH", "1"},
                            {"QXC_MAX_SERIES", std::to_string(cap)},
                            {"QXC_PROCESS_GROUPS", "burn=burn" + tag + ",churn=churn" + tag}}))
        << readFile(agent.errPath);
    Child server; // a scrape every 500 ms: 16 points in rate()'s window
    int serverPort = startPrometheus(&server, dir.path, plainJob("cadmeter", agentPort), "500ms");
    std::string answer;
    ASSERT_EQ(waitForValue(serverPort, "cadmeter_process_group_processes{group=\"burn\"}", &answer), "1")
        << answer << readFile(server.errPath);

    // 50 processes a second of group churn, each living 1.5 s (long enough
    // to be walked down to its counters).
    std::atomic<bool> done{false};
    std::thread churn([&] {
        std::vector<pid_t> pids;
        while (!done) {
            pid_t pid = fork();
            if (pid == 0) {
                execl(churner.c_str(), churner.c_str(), "1.5", static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid > 0)
                pids.push_back(pid);
            for (auto it = pids.begin(); it != pids.end();)
                it = waitpid(*it, nullptr, WNOHANG) == *it ? pids.erase(it) : std::next(it);
            sleepMs(20);
        }
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    });

    // Busy members: a new one every 3 s, each busy for 6 s (so two are
    // busy at any time after the first 3 s, a steady rate for rate() to
    // follow to the edges of its window), then stopped
    // (SIGSTOP) and ended 2 s later, so that a sample has seen all it used:
    // what a member uses after its last sample is lost to any exporter,
    // and the test is of the counting, not of the sampling's timing. The
    // CPU they used, read as ps reads it, every 50 ms.
    struct Busy {
        std::unique_ptr<Child> child;
        double started, cpu = 0;
        bool paused = false, ended = false;
    };
    std::vector<Busy> busy;
    std::vector<std::pair<double, double>> used; // time, CPU seconds of all busy members
    double t0 = nowSeconds();
    while (nowSeconds() - t0 < 16.5) {
        double now = nowSeconds();
        if (busy.size() < 6 && now - t0 >= 3 * static_cast<double>(busy.size())) {
            Busy b;
            b.child = std::make_unique<Child>();
            startChild(b.child.get(), {burner, "-c", "while :; do :; done"}, {}, dir.path, "busy");
            b.started = now;
            busy.push_back(std::move(b));
        }
        double total = 0;
        for (Busy &b : busy) {
            if (!b.ended) {
                double c = cpuSeconds(b.child->pid);
                b.cpu = std::max(b.cpu, c);
                if (!b.paused && now - b.started >= 6) {
                    kill(b.child->pid, SIGSTOP);
                    b.paused = true;
                } else if (now - b.started >= 8) {
                    kill(b.child->pid, SIGCONT); // so that its stop is the usual one
                    b.child->stop();
                    b.ended = true;
                }
            }
            total += b.cpu;
        }
        used.emplace_back(now, total);
        sleepMs(50);
    }
    // The window of rate() from one member's start to 2 s after another's:
    // its start misses no CPU used before, and its end comes after the last
    // start has been walked to (on a slow build too).
    double end = t0 + 14;
    for (Busy &b : busy)
        b.child->stop();
    done = true;
    churn.join();
    sleepMs(2000); // the last scrapes are in

    // The CPU the members used over the 8 s before end, against rate().
    auto usedAt = [&](double t) {
        double v = 0;
        for (const auto &u : used)
            if (u.first <= t)
                v = u.second;
        return v;
    };
    double truth = (usedAt(end) - usedAt(end - 8)) / 8;
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", end);
    answer = httpGet(serverPort,
                     "/api/v1/query?time=" + std::string(at) + "&query=" +
                         urlEncode("rate(cadmeter_process_group_cpu_seconds_total{group=\"burn\"}[8s])"))
                 .body;
    double rate = std::atof(firstValue(answer).c_str());
    EXPECT_GT(truth, 0.1) << "the busy members ran";
    EXPECT_NEAR(rate, truth, truth * 0.05) << answer;

    // The churn group was there in every scrape that succeeded (a loaded
    // machine may let one time out), and no scrape passed the cap.
    std::snprintf(at, sizeof at, "%.3f", nowSeconds());
    answer = httpGet(serverPort,
                     "/api/v1/query?time=" + std::string(at) + "&query=" +
                         urlEncode("count_over_time(cadmeter_process_group_processes{group=\"churn\"}[12s]) "
                                   "/ ignoring(group) sum_over_time(up{job=\"cadmeter\"}[12s])"))
                 .body;
    EXPECT_EQ(firstValue(answer), "1") << answer;
    answer = query(serverPort, "max_over_time(cadmeter_exporter_series[20s])");
    EXPECT_LE(std::atoi(firstValue(answer).c_str()), cap) << answer;
    EXPECT_GT(std::atoi(firstValue(answer).c_str()), 0) << answer;
    answer = query(serverPort, "max_over_time(cadmeter_process_group_processes{group=\"churn\"}[20s])");
    EXPECT_GE(std::atoi(firstValue(answer).c_str()), 2) << "churn processes were seen: " << answer;

    EXPECT_EQ(server.stop(), 0) << readFile(server.errPath);
    EXPECT_EQ(agent.stop(), 0);
}

// 300 connections from 127.0.0.2 that stay idle and 300 that send a request
// one byte every 5 s, from ten addresses 127.0.0.3-12 (so that, under each
// address's limit, they fill the whole), each opened again once it is cut.
struct Starver {
    std::atomic<bool> done{false};
    std::atomic<long> opened{0};
    std::thread thread;
    void run(int port) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        struct Slot {
            int fd = -1;
            size_t sent = 0;
            std::chrono::steady_clock::time_point last;
        };
        std::vector<Slot> slots(600);
        while (!done) {
            auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot &s = slots[i];
                if (s.fd >= 0) {
                    pollfd p{s.fd, POLLIN, 0};
                    char buf[4096];
                    if (poll(&p, 1, 0) > 0 && recv(s.fd, buf, sizeof buf, 0) <= 0) {
                        close(s.fd);
                        s.fd = -1;
                    }
                }
                if (s.fd < 0) {
                    std::string from = "127.0.0." + std::to_string(i < 300 ? 2 : 3 + i % 10);
                    s.fd = connectFrom(from, port, true);
                    s.sent = 0;
                    s.last = now;
                    opened += s.fd >= 0;
                } else if (i >= 300 && now - s.last >= std::chrono::seconds(5) && s.sent < request.size()) {
                    send(s.fd, request.data() + s.sent++, 1, MSG_NOSIGNAL);
                    s.last = now;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (Slot &s : slots)
            if (s.fd >= 0)
                close(s.fd);
    }
    void start(int port) {
        thread = std::thread([this, port] { run(port); });
    }
    ~Starver() {
        done = true;
        if (thread.joinable())
            thread.join();
    }
};

TEST(QxpromPrometheus, AClientTakingEveryConnectionStarvesNoScraper) {
    TempDir dir("starve");
    ASSERT_FALSE(dir.path.empty());
    int agentPort = freePort();
    Child agent;
    ASSERT_TRUE(startAgent(&agent, agentPort, dir.path)) << readFile(agent.errPath);
    Child server;
    int serverPort = startPrometheus(&server, dir.path, plainJob("cadmeter", agentPort));
    std::string answer;
    ASSERT_EQ(waitForValue(serverPort, "up{job=\"cadmeter\"} == 1", &answer), "1") << answer;

    Starver starver;
    starver.start(agentPort);
    sleepMs(1000);
    // A scraper from 127.0.0.1 every 100 ms for 12 s (past the trickling
    // requests' deadline): each is answered whole, well before its timeout.
    int scrapes = 0, unanswered = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
         std::chrono::steady_clock::now() < until; sleepMs(100)) {
        HttpReply r =
            httpRaw(agentPort, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000);
        ++scrapes;
        if (r.status != 200 || r.body.find("\ncadmeter_exporter_scrapes_total ") == std::string::npos)
            ++unanswered;
    }
    EXPECT_EQ(unanswered, 0) << "of " << scrapes;
    // The other client was indeed at it: cut and back again many times.
    EXPECT_GT(starver.opened.load(), 600);
    EXPECT_EQ(waitForValue(serverPort, "min_over_time(up{job=\"cadmeter\"}[10s])", &answer), "1") << answer;
    EXPECT_EQ(waitForValue(serverPort, "count_over_time(up{job=\"cadmeter\"}[10s]) >= 8", &answer).empty(),
              false)
        << answer;

    EXPECT_EQ(server.stop(), 0) << readFile(server.errPath);
    EXPECT_EQ(agent.stop(), 0);
}

} // namespace

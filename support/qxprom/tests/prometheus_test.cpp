// A real Prometheus server on loopback scrapes the agent every second; its
// HTTP API then shows the target up, the machine's memory total and a
// process this test started, with its pid; and it stays up while another
// client tries to take every connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Polls the query until its first value is there.
std::string waitForValue(int port, const std::string &promql, std::string *answer) {
    return waitForQuery(port, promql, "", answer);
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

    std::string pid = std::to_string(sleeper.pid);
    EXPECT_EQ(waitForValue(serverPort, "cadmeter_process_id{pid=\"" + pid + "\"}", &answer), pid) << answer;
    EXPECT_NE(answer.find("\"comm\":\"sleep\""), std::string::npos) << answer;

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

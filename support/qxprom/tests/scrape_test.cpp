// The real agent with libprocsift.so and libqxprom.so, scraped over
// loopback: the exposition passes promtool's checks, only /metrics and /
// are served, bad input and load leave sampling and scrapes intact, and an
// address that cannot be bound ends the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "harness.h"

namespace {

// Resident memory says nothing under AddressSanitizer, which keeps what is
// freed in quarantine.
#if defined(__SANITIZE_ADDRESS__)
const bool memoryTells = false;
#else
const bool memoryTells = true;
#endif

// Compared as a whole, so the parameters and their order have to match too.
const std::string expositionType = "text/plain; version=0.0.4; charset=utf-8";

// promtool's whole verdict on one scrape: its output (empty when it found
// nothing) and status.
std::string promtool(const TempDir &dir, const std::string &scrape, int *status) {
    // The same file is overwritten by each call; a test checks one scrape after the other.
    std::string path = dir.path + "/scrape.txt";
    writeFile(path, scrape);
    return shell("promtool check metrics < '" + path + "'", status);
}

// Nine characters skip "MemTotal:", strtoull passes over the padding and stops at the unit. The
// kernel gives kB, the exposition bytes, hence the factor of 1024.
uint64_t memTotalBytes() {
    std::string m = readFile("/proc/meminfo");
    return std::strtoull(m.c_str() + m.find("MemTotal:") + 9, nullptr, 10) * 1024;
}

class QxpromAgent : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        port = freePort();
        std::vector<std::pair<std::string, std::string>> env;
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer holds freed memory back, up to 256 MB, before it
        // is used again: the resident-memory bound below would count that.
        const char *asan = std::getenv("ASAN_OPTIONS");
        env.emplace_back("ASAN_OPTIONS",
                         std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16");
#endif
        ASSERT_TRUE(startAgent(&agent, port, dir.path, env)) << readFile(agent.errPath);
    }
    void TearDown() override {
        EXPECT_EQ(agent.stop(), 0);
        EXPECT_EQ(readFile(agent.errPath).find("qxprom"), std::string::npos) << readFile(agent.errPath);
    }
    TempDir dir{"agent"};
    Child agent;
    int port = 0;
};

TEST_F(QxpromAgent, RealScrapePassesPromtoolWithNoFinding) {
    HttpReply plain = httpGet(port, "/metrics");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(header(plain, "Content-Type"), expositionType);
    EXPECT_EQ(header(plain, "Content-Encoding"), "");
    int status = -1;
    EXPECT_EQ(promtool(dir, plain.body, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_NE(plain.body.find("\ncadmeter_memory_total_bytes " + std::to_string(memTotalBytes()) + "\n"),
              std::string::npos);
    EXPECT_NE(plain.body.find("\ncadmeter_process_group_processes{group=\""), std::string::npos);

    HttpReply gz = httpGet(port, "/metrics", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(header(gz, "Content-Encoding"), "gzip");
    std::string text = gunzip(gz.body);
    EXPECT_EQ(promtool(dir, text, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_LT(gz.body.size() * 4, text.size());
    // Each scrape counts itself, in either encoding.
    EXPECT_NE(plain.body.find("\ncadmeter_exporter_scrapes_total "), std::string::npos);
    long first = std::atol(plain.body.c_str() + plain.body.find("\ncadmeter_exporter_scrapes_total ") + 33);
    long second = std::atol(text.c_str() + text.find("\ncadmeter_exporter_scrapes_total ") + 33);
    EXPECT_GT(second, first);
}

// Every counter that libqxc.so sends on this host has a family: a counter
// added to the catalogue without a row would silently not be exported.
// Processes by pid too, so every process counter is served.
TEST(QxpromEveryCounter, EveryCounterOfThisHostIsExported) {
    TempDir dir("every");
    int port = freePort();
    Child agent;
    ASSERT_TRUE(
        startAgent(&agent, port, dir.path, {{"QXC_PROCESSES", "both"}, {"QXC_MAX_SERIES", "10000000"}}))
        << readFile(agent.errPath);
    std::string xml = dir.path + "/samples.xml";
    int status = -1;
    const std::string bin = BIN_DIR;
    shell("QXC_SAMPLES=2 QXC_INTERVAL=500 QXC_OUTPUT='" + xml + "' '" + bin + "/Cadmeter' '" + bin +
              "/libprocsift.so' '" + bin + "/libqxc.so' >/dev/null 2>&1",
          &status);
    ASSERT_EQ(status, 0);
    std::set<std::string> sent;
    std::string text = readFile(xml);
    const std::string member = "<ContiguousObservation memberDescriptor=\"";
    for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1))
        sent.insert(text.substr(at + member.size(), 6));
    ASSERT_GT(sent.size(), 50u);
    HttpReply scrape = httpGet(port, "/metrics");
    ASSERT_EQ(scrape.status, 200);
    for (const std::string &id : sent)
        EXPECT_NE(scrape.body.find(" Catalogue counter " + id + ".\n"), std::string::npos) << id;
    EXPECT_EQ(scrape.body.find("counter=\""), std::string::npos) << "no label names the catalogue counter";
}

TEST_F(QxpromAgent, OnlyMetricsAndHomeAreServed) {
    const struct {
        const char *request;
        int status;
        const char *bodyHas; // nullptr: no exposition in the reply
    } cases[] = {
        {"GET / HTTP/1.1", 200, "<a href=\"/metrics\">"},
        {"GET /metrics?debug=1 HTTP/1.1", 200, "cadmeter_exporter_build_info"},
        {"GET /metrics HTTP/1.0", 200, "cadmeter_exporter_build_info"},
        // absolute-form targets, as a proxy or a client that believes it
        // talks to one sends them
        {"GET http://127.0.0.1:29110/metrics HTTP/1.1", 200, "cadmeter_exporter_build_info"},
        {"GET HTTP://host.example/metrics?x=1 HTTP/1.1", 200, "cadmeter_exporter_build_info"},
        {"GET https://host.example HTTP/1.1", 200, "<a href=\"/metrics\">"},
        {"GET http://host.example/other HTTP/1.1", 404, nullptr},
        {"GET http://host.example/../metrics HTTP/1.1", 404, nullptr},
        {"HEAD /metrics HTTP/1.1", 200, nullptr},
        {"GET /metrics/ HTTP/1.1", 404, nullptr},
        {"GET /etc/passwd HTTP/1.1", 404, nullptr},
        {"GET /../metrics HTTP/1.1", 404, nullptr},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405, nullptr},
        {"DELETE / HTTP/1.1", 405, nullptr},
        {"PUT /other HTTP/1.1", 404, nullptr},
    };
    for (const auto &c : cases) {
        std::string request = c.request;
        if (request.find("\r\n\r\n") == std::string::npos)
            request += "\r\nHost: x\r\nConnection: close\r\n\r\n";
        else
            request.insert(request.find("\r\n") + 2, "Host: x\r\nConnection: close\r\n");
        HttpReply r = httpRaw(port, request);
        EXPECT_EQ(r.status, c.status) << c.request;
        if (c.bodyHas) {
            EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.request;
        } else {
            EXPECT_EQ(r.body.find("cadmeter_"), std::string::npos) << c.request;
        }
        if (c.status == 405) {
            EXPECT_EQ(header(r, "Allow"), "GET, HEAD") << c.request;
        }
    }
}

// A scrape that arrived whole: it ends with the scrape counter's line.
bool wholeScrape(const HttpReply &r) {
    // The size test guards back() against an empty body. The counter's line is the last thing
    // written, so finding it together with a final newline shows that nothing was cut off.
    return r.status == 200 && r.body.size() > 40 &&
           r.body.rfind("\ncadmeter_exporter_scrapes_total ") != std::string::npos && r.body.back() == '\n';
}

TEST_F(QxpromAgent, BadInputAndLoadLeaveSamplingAndScrapesIntact) {
    long residentBefore = residentKb(agent.pid);
    long samplesBefore = samplesIn(httpGet(port, "/metrics").body);
    auto started = std::chrono::steady_clock::now();

    // Garbage, and request lines and headers far beyond a connection's
    // memory: refused, and nothing of the exposition is sent.
    std::mt19937 random(13);
    std::string garbage(4096, '\0');
    for (char &c : garbage)
        c = static_cast<char>(random());
    const std::string huge(64 * 1024, 'a');
    const struct {
        std::string request;
        int status; // 0: closed without a reply
    } bad[] = {
        {garbage, 0},
        {"\r\n\r\n\r\n", 0},
        {"GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431},
        {"GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", 505},
    };
    for (const auto &c : bad) {
        HttpReply r = httpRaw(port, c.request, 3000);
        EXPECT_TRUE(r.status == c.status || (c.status == 0 && r.status == 400))
            << r.status << " for " << c.request.substr(0, 40);
        EXPECT_EQ(r.body.find("cadmeter_"), std::string::npos) << c.request.substr(0, 40);
    }

    // A client that sends one byte a second does not hold up the others.
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            for (char c : std::string("GET /metrics HTTP/1.1\r\n"))
                if (slowDone || send(fd, &c, 1, MSG_NOSIGNAL) != 1 || (sleepMs(1000), false))
                    break;
        close(fd);
    });
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(wholeScrape(httpGet(port, "/metrics")));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    // 200 connections at once from one address: every reply that comes is
    // a whole scrape; beyond the address's limit a connection may be closed
    // unanswered.
    std::atomic<int> whole{0}, other{0}, closed{0}, otherStatus{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&, i] {
            HttpReply r = httpGet(port, "/metrics", i % 2 ? "Accept-Encoding: gzip\r\n" : "");
            if (i % 2 && r.status == 200)
                r.body = gunzip(r.body);
            (wholeScrape(r) ? whole : r.status == 0 ? closed : other)++;
            if (!wholeScrape(r) && r.status != 0)
                otherStatus = r.status;
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(other, 0) << "status " << otherStatus;
    EXPECT_GE(whole, 32) << closed << " connections closed unanswered";

    // Clients that go away in the middle of a reply.
    for (int i = 0; i < 50; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        char buf[1000];
        recv(fd, buf, sizeof buf, 0);
        linger l{1, 0}; // reset, not an orderly close
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    slowDone = true;
    slow.join();

    // The agent kept its interval meanwhile, and the next scrape is whole
    // and valid.
    sleepMs(1500);
    HttpReply after = httpGet(port, "/metrics");
    ASSERT_TRUE(wholeScrape(after));
    int status = -1;
    EXPECT_EQ(promtool(dir, after.body, &status), "");
    EXPECT_EQ(status, 0);
    long elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    EXPECT_GE(samplesIn(after.body) - samplesBefore, elapsedMs / 500 / 2)
        << "samples in " << elapsedMs << " ms";
    // Bounded: the connections leave nothing behind beyond what the sample
    // itself needs (the host's processes may come and go meanwhile).
    long series = std::atol(after.body.c_str() + after.body.find("\ncadmeter_exporter_series ") + 26);
    if (memoryTells) {
        EXPECT_LT(residentKb(agent.pid) - residentBefore, 64 * 1024 + series)
            << "kB grown with " << series << " series";
    }
}

// Readers that take an answer and read it a few kB a second (enough that
// no idle timeout ends it) pin the sample it holds; once those pinned
// besides the latest outweigh twice its size, the answers holding the
// oldest are cut after their 10 s, so memory does not follow them: 32
// readers over 16 samples, cut but for a few.
TEST_F(QxpromAgent, SlowReadersPinABoundedMemory) {
    HttpReply whole = httpGet(port, "/metrics");
    ASSERT_EQ(whole.status, 200);
    long residentBefore = residentKb(agent.pid);
    std::vector<int> readers;
    std::atomic<bool> reading{true};
    std::mutex readersLock;
    std::thread trickle([&] {
        while (reading) {
            sleepMs(1000);
            std::lock_guard<std::mutex> guard(readersLock);
            char buf[16384];
            for (int fd : readers)
                recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        }
    });
    for (int i = 0; i < 32; ++i) {
        int fd = connectFrom("127.0.0." + std::to_string(20 + i % 4), port);
        ASSERT_GE(fd, 0);
        int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        {
            std::lock_guard<std::mutex> guard(readersLock);
            readers.push_back(fd);
        }
        sleepMs(250); // a later sample every second reader (one every 500 ms)
    }
    sleepMs(17000); // every reader past its 10 s, and past 15 s
    reading = false;
    trickle.join();
    long grownKb = residentKb(agent.pid) - residentBefore;
    long sampleKb = static_cast<long>(whole.body.size() / 1024);
    if (memoryTells) {
        EXPECT_LT(grownKb, 6 * sampleKb + 8 * 1024) << "kB grown with samples of " << sampleKb << " kB";
    }
    // The agent's side of a cut answer is no longer an established
    // connection (the readers would see the end only once they read).
    int status = -1;
    std::string held = shell("ss -Htn state established '( sport = :" + std::to_string(port) +
                                 " and dst 127.0.0.20/30 )' | wc -l",
                             &status);
    EXPECT_LE(std::atoi(held.c_str()), static_cast<int>(readers.size() / 2)) << held;
    for (int fd : readers) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    EXPECT_TRUE(wholeScrape(httpGet(port, "/metrics")));
}

// Every way of exporting processes gives an exposition promtool finds
// nothing in; the first complete one comes within two intervals of start
// (the walk of the tree does not wait between its passes), and the series
// stay under the cap.
TEST(QxpromModes, EveryModePassesPromtoolAndComesAtOnce) {
    TempDir dir("modes");
    const int interval = 3000;
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        const char *has, *lacks; // a series name the mode serves, and one it does not
    } cases[] = {
        {{}, "cadmeter_process_group_cpu_seconds_total{group=", "pid=\""},
        {{{"QXC_PROCESSES", "pid"}, {"QXC_MAX_SERIES", "10000000"}},
         "cadmeter_process_cpu_seconds_total{pid=",
         "group=\""},
        {{{"QXC_PROCESSES", "both"}, {"QXC_MAX_SERIES", "10000000"}},
         "cadmeter_process_threads{pid=",
         "nothing lacks"},
        {{{"QXC_PROCESSES", "off"}}, "cadmeter_memory_total_bytes ", "cadmeter_process"},
        {{{"QXC_TOP_PROCESSES", "5"}, {"QXC_PROCESS_GROUPS", "kernel=kworker*|ksoftirqd*|migration*"}},
         "cadmeter_process_group_processes{group=\"kernel\"}",
         "cadmeter_process_total_cpu_usage_percent"},
        // The host's series before any process's, in the order of the table.
        {{{"QXC_MAX_SERIES", "300"}}, "cadmeter_cpu_total_usage_percent ", "cadmeter_process"},
    };
    for (const auto &c : cases) {
        std::string what = c.env.empty() ? "defaults" : c.env[0].first + "=" + c.env[0].second;
        SCOPED_TRACE(what);
        int port = freePort();
        Child agent;
        auto env = c.env;
        env.emplace_back("QXC_INTERVAL", std::to_string(interval));
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(startAgent(&agent, port, dir.path, env)) << readFile(agent.errPath);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2 * interval));
        HttpReply r = httpGet(port, "/metrics");
        ASSERT_EQ(r.status, 200);
        int status = -1;
        EXPECT_EQ(promtool(dir, r.body, &status), "");
        EXPECT_EQ(status, 0);
        EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body.substr(0, 3000);
        EXPECT_EQ(r.body.find(c.lacks), std::string::npos);
        EXPECT_NE(r.body.find("\ncadmeter_cpu_seconds_total{cpu=\"0\",mode=\"user\"} "), std::string::npos);
        long series = std::atol(r.body.c_str() + r.body.find("\ncadmeter_exporter_series ") + 26);
        long limit = std::atol(r.body.c_str() + r.body.find("\ncadmeter_exporter_series_limit ") + 32);
        EXPECT_LE(series, limit);
        EXPECT_EQ(agent.stop(), 0);
        // Quiet: nothing on standard error but the line of the stop, and one
        // when the cap bites.
        std::string err = readFile(agent.errPath);
        if (series == limit) {
            EXPECT_EQ(
                err.rfind("level=warn msg=\"series limit reached; series left out\" limit=300 dropped=", 0),
                0u)
                << err;
            err.erase(0, err.find('\n') + 1);
        }
        EXPECT_EQ(err, "level=info msg=\"interrupted; the agent finishes after its current cycle\"\n");
    }
}

// A selection says what it did and the run ends as asked: a group entry
// selects the counters below it, '!' drops some, a typo is named and, when
// it selects nothing, ends the run even while processes keep starting.
TEST(QxpromSelection, SelectionsEndAsTheySay) {
    TempDir dir("select");
    const std::string bin = BIN_DIR;
    const struct {
        const char *counters;
        std::vector<std::string> has, lacks; // ids with observations
        const char *err;                     // in standard error, "" for nothing
        bool sampled;
    } cases[] = {
        {"10130", {"C10030", "C30030"}, {"C10016", "C10042_1"}, "", true},
        {"C10030,10050", {"C10030", "C30042_1"}, {"C10031"}, "", true},
        {"10000_*", {"C10001_0"}, {"C10016", "C10030"}, "", true},
        {"C1003*,!C10031", {"C10030", "C10032"}, {"C10031"}, "", true},
        {"C10030,!10050", {"C10030"}, {"C30042_1"}, "", true},
        {"C10030,C99999",
         {"C10030"},
         {},
         "QXC_COUNTERS entry \"C99999\" matches no counter of this host",
         true},
        {"C99999", {}, {}, "QXC_COUNTERS selects no counter of this host; finishing", false},
        {"10049", {}, {}, "QXC_COUNTERS selects no counter of this host; finishing", false},
    };
    // A process every 50 ms meanwhile: the walk never runs out of new ones.
    std::atomic<bool> done{false};
    std::thread spawner([&] {
        while (!done) {
            int status = 0;
            shell("/bin/sleep 0.2 &", &status);
            sleepMs(50);
        }
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counters);
        std::string xml = dir.path + "/out.xml";
        RunOptions o;
        o.env = {
            {"QXC_COUNTERS", c.counters}, {"QXC_SAMPLES", "2"}, {"QXC_INTERVAL", "200"}, {"QXC_OUTPUT", xml}};
        o.timeoutMs = 30000;
        RunResult r = runProgram({bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxc.so"}, o);
        EXPECT_EQ(r.signal, 0) << "the run did not end";
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = readFile(xml);
        for (const std::string &id : c.has)
            EXPECT_NE(text.find("memberDescriptor=\"" + id + "\""), std::string::npos) << id;
        for (const std::string &id : c.lacks)
            EXPECT_EQ(text.find("memberDescriptor=\"" + id + "\""), std::string::npos) << id;
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("QXC_COUNTERS"), std::string::npos) << r.err;
        }
        EXPECT_EQ(text.find("<ContiguousObservation") != std::string::npos, c.sampled);
    }
    done = true;
    spawner.join();
}

// A refused setting is one logfmt line naming it, and the run ends at
// start-up, as for every other setting.
TEST(QxpromSettings, RefusedSettingsEndTheRunWithOneLine) {
    TempDir dir("settings");
    const struct {
        const char *name, *value;
    } cases[] = {
        {"QXC_PROCESSES", "pids"},    {"QXC_PROCESSES", "GROUP"},    {"QXC_PROCESS_GROUPS", "web"},
        {"QXC_PROCESS_GROUPS", "=x"}, {"QXC_PROCESS_GROUPS", "a=|"}, {"QXC_MAX_SERIES", "0"},
        {"QXC_MAX_SERIES", "10k"},    {"QXC_TOP_PROCESSES", "-1"},   {"QXC_TOP_PROCESSES", "1001"},
        {"QXC_COUNTERS", "C10030,!"}, {"QXC_TREE_REFRESH", "often"},
    };
    std::string bin = BIN_DIR;
    for (const auto &c : cases) {
        Child agent;
        startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
                   {{c.name, c.value}, {"QXC_LISTEN", "127.0.0.1:" + std::to_string(freePort())}}, dir.path,
                   "agent");
        EXPECT_EQ(agent.wait(5000), 1) << c.name << "=" << c.value;
        std::string err = readFile(agent.errPath);
        EXPECT_EQ(
            err.rfind(std::string("level=error msg=\"setting refused\" variable=") + c.name + " value=", 0),
            0u)
            << c.name << "=" << c.value << ": " << err;
        // The library's line, then the agent's own for its status.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_NE(readFile(agent.outPath).find("Failed to start up Communications"), std::string::npos);
    }
}

TEST(QxpromListen, AddressThatCannotBeUsedEndsTheRunWithAMessage) {
    TempDir dir("listen");
    // A port this test holds.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t n = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr *>(&a), &n);
    std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const struct {
        std::string variable, value, message;
    } cases[] = {
        {"QXC_LISTEN", busy, "cannot listen on " + busy + " of QXC_LISTEN (Address already in use)"},
        {"QXC_LISTEN", "127.0.0.1:" + std::to_string(freePort()) + "," + busy,
         "cannot listen on " + busy + " of QXC_LISTEN (Address already in use)"},
        {"QXC_LISTEN", "192.0.2.1:9",
         "cannot listen on 192.0.2.1:9 of QXC_LISTEN (Cannot assign requested address)"},
        {"QXC_LISTEN", "localhost:80",
         "QXC_LISTEN=\"localhost:80\" is refused: accepted is addresses and ports"},
        {"QXC_LISTEN", "127.0.0.1:65536", "QXC_LISTEN=\"127.0.0.1:65536\" is refused: accepted is"},
        {"QXC_LISTEN", "127.0.0.1", "QXC_LISTEN=\"127.0.0.1\" is refused: accepted is"},
        {"QXC_LISTEN", "::1:80", "QXC_LISTEN=\"::1:80\" is refused: accepted is"},
        {"QXC_LISTEN", "[127.0.0.1]:80", "QXC_LISTEN=\"[127.0.0.1]:80\" is refused: accepted is"},
        {"QXC_LISTEN", "127.0.0.1:80,", "QXC_LISTEN=\"127.0.0.1:80,\" is refused: accepted is"},
        {"QXC_LISTEN", "127.0.0.1:80,,[::1]:80", "QXC_LISTEN=\"127.0.0.1:80,,[::1]:80\" is refused"},
        {"QXC_LISTEN", "127.0.0.1:9100,[::]:9100,127.0.0.1:9100",
         "QXC_LISTEN=\"127.0.0.1:9100,[::]:9100,127.0.0.1:9100\" is refused: accepted is addresses and ports "
         "separated by commas: IPv4 (127.0.0.1:29110), IPv6 in brackets ([::1]:29110); [::] takes IPv4 too, "
         "each once (\"127.0.0.1:9100\" is \"127.0.0.1:9100\" again)"},
        {"QXC_LISTEN", "[::1]:9100,[0::1]:9100", "(\"[0::1]:9100\" is \"[::1]:9100\" again)"},
        {"QXC_LISTEN", "[fe80::1%lo]:9100", "(\"fe80::1%lo\" is not an IP address)"},
        {"QXC_LISTEN", "127.0.0.1:0", "QXC_LISTEN=\"127.0.0.1:0\" is refused"},
        {"QXC_TELEMETRY_PATH", "metrics", "QXC_TELEMETRY_PATH=\"metrics\" is refused: accepted is a path"},
        {"QXC_TELEMETRY_PATH", "/", "QXC_TELEMETRY_PATH=\"/\" is refused"},
        {"QXC_TELEMETRY_PATH", "/a b", "QXC_TELEMETRY_PATH=\"/a b\" is refused"},
        {"QXC_TELEMETRY_PATH", "/m?x=1", "QXC_TELEMETRY_PATH=\"/m?x=1\" is refused"},
        {"QXC_TELEMETRY_PATH", "/m%2e", "QXC_TELEMETRY_PATH=\"/m%2e\" is refused"},
    };
    std::string bin = BIN_DIR;
    for (const auto &c : cases) {
        Child agent;
        std::vector<std::pair<std::string, std::string>> env = {{c.variable, c.value}};
        if (c.variable != "QXC_LISTEN")
            env.emplace_back("QXC_LISTEN", "127.0.0.1:" + std::to_string(freePort()));
        startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"}, env, dir.path,
                   "agent");
        EXPECT_EQ(agent.wait(5000), 1) << c.value;
        std::string err = readFile(agent.errPath);
        EXPECT_EQ(err.find("qxprom: "), 0u) << c.value;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.value << ": " << err;
        // The library's reason, then the agent's own line for the status.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_NE(err.find("\nCadmeter: "), std::string::npos) << err;
        EXPECT_NE(readFile(agent.outPath).find("Failed to start up Communications"), std::string::npos);
    }
    close(held);
}

// Whether this host has IPv6 on loopback.
bool haveIpv6() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Each address of QXC_LISTEN answers (503 before the first sample, 200
// after: either shows the listener there); [::] takes IPv4 as well, unless
// the list gives the port's IPv4 address of its own.
TEST(QxpromListen, EveryAddressOfTheListAnswersAndAllIpv6TakesIpv4Too) {
    if (!haveIpv6())
        GTEST_SKIP() << "no IPv6 on loopback";
    TempDir dir("listen");
    int p = freePort(), q = freePort();
    const struct {
        std::string listen;
        std::vector<std::pair<std::string, int>> answering; // address, port
        std::vector<std::pair<std::string, int>> silent;
    } cases[] = {
        {"[::]:" + std::to_string(p), {{"127.0.0.1", p}, {"::1", p}}, {}},
        {"127.0.0.1:" + std::to_string(p) + ", [::1]:" + std::to_string(q),
         {{"127.0.0.1", p}, {"::1", q}},
         {{"::1", p}, {"127.0.0.1", q}}},
        {"[::]:" + std::to_string(p) + ",127.0.0.1:" + std::to_string(p), {{"127.0.0.1", p}, {"::1", p}}, {}},
        {"[::1]:" + std::to_string(p), {{"::1", p}}, {{"127.0.0.1", p}}},
    };
    std::string bin = BIN_DIR;
    for (const auto &c : cases) {
        Child agent;
        startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
                   {{"QXC_LISTEN", c.listen}}, dir.path, "agent");
        for (const auto &a : c.answering) {
            int status = 0;
            for (int i = 0; i < 50 && status == 0 && agent.running(); ++i, sleepMs(100))
                status = httpRaw(a.second, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                 3000, a.first)
                             .status;
            EXPECT_TRUE(status == 200 || status == 503)
                << c.listen << " on " << a.first << ":" << a.second << ": " << readFile(agent.errPath);
        }
        for (const auto &a : c.silent)
            EXPECT_EQ(httpRaw(a.second, "GET / HTTP/1.1\r\n\r\n", 1000, a.first).status, 0)
                << c.listen << " on " << a.first << ":" << a.second;
        EXPECT_EQ(agent.stop(), 0) << c.listen;
    }
}

// Until the first complete sample, the telemetry path answers 503 with
// Retry-After and nothing of an exposition; then the host's series.
TEST(QxpromFirstSample, IsAwaitedWithServiceUnavailable) {
    TempDir dir("first");
    int port = freePort();
    std::string bin = BIN_DIR;
    Child agent;
    startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
               {{"QXC_LISTEN", "127.0.0.1:" + std::to_string(port)},
                {"QXC_INTERVAL", "2000"},
                {"QXC_TELEMETRY_PATH", "/probe/metrics"}},
               dir.path, "agent");
    int unavailable = 0;
    HttpReply r;
    for (int i = 0; i < 600 && r.status != 200 && agent.running(); ++i, sleepMs(50)) {
        r = httpGet(port, "/probe/metrics");
        if (r.status == 0)
            continue;
        if (r.status != 200) {
            ++unavailable;
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(header(r, "Retry-After"), "1");
            EXPECT_EQ(r.body.find("cadmeter_"), std::string::npos) << r.body;
        }
    }
    ASSERT_EQ(r.status, 200) << readFile(agent.errPath);
    EXPECT_GT(unavailable, 0);
    EXPECT_NE(r.body.find("\ncadmeter_memory_total_bytes "), std::string::npos);
    EXPECT_EQ(httpGet(port, "/metrics").status, 404);
    EXPECT_NE(httpGet(port, "/").body.find("<a href=\"/probe/metrics\">"), std::string::npos);
    EXPECT_EQ(agent.stop(), 0);
}

// With every connection taken (idle ones from many addresses, requests
// that never end, answers nobody reads) SIGTERM still ends the run at once.
TEST(QxpromStop, EndsAtOnceWithTheConnectionLimitFull) {
    TempDir dir("stop");
    int port = freePort();
    Child agent;
    ASSERT_TRUE(startAgent(&agent, port, dir.path)) << readFile(agent.errPath);
    std::vector<int> fds;
    for (int a = 2; a < 12; ++a)
        for (int i = 0; i < 32; ++i) {
            int fd = connectFrom("127.0.0." + std::to_string(a), port);
            if (fd >= 0)
                fds.push_back(fd);
            if (a == 10)
                send(fd, "GET /metrics HTTP/1.1\r\n", std::strlen("GET /metrics HTTP/1.1\r\n"), MSG_NOSIGNAL);
            if (a == 11) {
                int small = 1024;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
                send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            }
        }
    EXPECT_GT(fds.size(), 300u);
    sleepMs(1000);
    kill(agent.pid, SIGTERM);
    // The agent's cycle is 500 ms; the listener's stop used to take 5 s.
    EXPECT_EQ(agent.wait(2500), 0);
    for (int fd : fds)
        close(fd);
}

} // namespace

// The listener in this process, with basic auth from a web configuration:
// clients with right and wrong passwords (checked on the password thread)
// while samples are published, then a stop with clients still at it and a
// start again. Labelled "threads": it also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "qxprom_internal.h"

namespace {

std::string pass(int n) {
    std::string time = std::to_string(1000 + n);
    std::string m = "<ContiguousObservation memberDescriptor=\"C10030\" time=\"" + time + "\" value=\"" +
                    std::to_string(2048 + n) + "\" />\n";
    return m;
}

std::string get(const std::string &authorization) {
    return "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           (authorization.empty() ? std::string() : "Authorization: Basic " + authorization + "\r\n") +
           "\r\n";
}

const std::string alice = "YWxpY2U6c2VjcmV0";    // alice:secret
const std::string wrong = "YWxpY2U6d3Jvbmc=";    // alice:wrong
const std::string stranger = "Ym9iOnNlY3JldA=="; // bob:secret

TEST(QxpromListener, PasswordsAreCheckedBesideScrapesAndStopEndsItAll) {
    TempDir dir("listener");
    ASSERT_FALSE(dir.path.empty());
    std::string web = dir.path + "/web.yml";
    writeFile(web, "basic_auth_users:\n  alice: '" + bcrypt("secret") + "'\n");
    for (int round = 0; round < 2; ++round) {
        qxprom::sampleReset("LinuxAgent");
        qxprom::HttpSettings settings;
        int port = freePort();
        settings.listen = {"127.0.0.1:" + std::to_string(port)};
        settings.webConfig = web;
        ASSERT_TRUE(qxprom::httpStart(settings));
        EXPECT_EQ(httpRaw(port, get(alice)).status, 503); // no sample yet
        EXPECT_EQ(httpRaw(port, get("")).status, 401);

        std::atomic<bool> done{false};
        std::thread agent([&] {
            for (int n = 0; !done; ++n) {
                std::string m = pass(n);
                qxprom::sampleMessage(m.data(), m.size(), true);
                sleepMs(5);
            }
        });
        std::atomic<int> wrongAnswers{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 6; ++i)
            clients.emplace_back([&, i] {
                for (int k = 0; k < 15; ++k) {
                    const std::string &who = i % 3 == 0 ? alice : i % 3 == 1 ? wrong : stranger;
                    HttpReply r = httpRaw(port, get(who), 5000);
                    bool right = who == alice ? r.status == 200 || r.status == 503 : r.status == 401;
                    wrongAnswers += !right;
                }
            });
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(wrongAnswers, 0);
        HttpReply r = httpRaw(port, get(alice));
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("\ncadmeter_memory_total_bytes "), std::string::npos);

        // Stopping with clients still asking, some of them waiting for
        // their password check.
        std::vector<std::thread> late;
        for (int i = 0; i < 4; ++i)
            late.emplace_back([&, i] { httpRaw(port, get(i % 2 ? wrong : alice), 2000); });
        sleepMs(20);
        qxprom::httpStop();
        for (std::thread &t : late)
            t.join();
        done = true;
        agent.join();
        EXPECT_EQ(httpRaw(port, get(alice), 500).status, 0);
    }
}

// The Authorization header in the forms clients send it, right and wrong.
TEST(QxpromListener, BasicCredentialsInEveryForm) {
    TempDir dir("authforms");
    ASSERT_FALSE(dir.path.empty());
    std::string web = dir.path + "/web.yml";
    writeFile(web,
              "basic_auth_users:\n  alice: '" + bcrypt("secret") + "'\n  dave: '" + bcrypt("a:b") + "'\n");
    qxprom::sampleReset("LinuxAgent");
    std::string m = pass(0);
    qxprom::sampleMessage(m.data(), m.size(), true);
    qxprom::HttpSettings settings;
    int port = freePort();
    settings.listen = {"127.0.0.1:" + std::to_string(port)};
    settings.webConfig = web;
    ASSERT_TRUE(qxprom::httpStart(settings));
    const struct {
        std::string header; // the Authorization line's value
        int status;
    } cases[] = {
        {"Basic " + alice, 200},
        {"basic " + alice, 200}, // the scheme's name is in any case
        {"BASIC   " + alice + "  ", 200},
        {"Basic ZGF2ZTphOmI=", 200}, // dave:a:b, the password holds a colon
        {"Basic ZGF2ZTphOmI", 200},  // padding left out
        {"Basic " + wrong, 401},
        {"Basic YWxpYzpzZWNyZXQ=", 401},     // alic:secret, a prefix of alice
        {"Basic YWxpY2VlOnNlY3JldA==", 401}, // alicee:secret
        {"Basic OnNlY3JldA==", 401},         // :secret, no user
        {"Basic YWxpY2U6c2VjcmV0AA==", 401}, // alice:secret and a NUL
        {"Basic YWxpY2U6c2VjcmV0===", 401},  // more padding than there can be
        {"Basic YWxpY2U6c2Vj!mV0", 401},     // not base64
        {"Basic YWxpY2U6c2VjcmV", 401},      // a digit short
        {"Basic", 401},
        {"Basic ", 401},
        {"Basic" + alice, 401},
        {"Bearer " + alice, 401},
        {"Basic " + std::string(8000, 'A'), 401},
    };
    for (const auto &c : cases) {
        HttpReply r = httpRaw(
            port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + c.header +
                      "\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.header.substr(0, 40);
    }
    // A header too large for a request is refused before any check.
    HttpReply big = httpRaw(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                      std::string(10 * 1024 * 1024, 'A') + "\r\n\r\n");
    EXPECT_NE(big.status, 200);
    qxprom::httpStop();
}

// Requests framed in every odd way, each followed on its connection by a
// request for /nope: a request whose end two readers could place
// differently is refused and its connection closed (one answer), while
// sound ones are answered and the next request on the connection is too.
TEST(QxpromListener, OddFramingIsRefusedAndSoundFramingServed) {
    qxprom::sampleReset("LinuxAgent");
    std::string m = pass(0);
    qxprom::sampleMessage(m.data(), m.size(), true);
    qxprom::HttpSettings settings;
    int port = freePort();
    settings.listen = {"127.0.0.1:" + std::to_string(port)};
    ASSERT_TRUE(qxprom::httpStart(settings));
    const std::string next = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    const struct {
        std::string request; // followed by next
        int status;
        int answers;
    } cases[] = {
        {get + "Content-Length: 0\r\nContent-Length: 30\r\n\r\n", 400, 1},
        {get + "Content-Length: 30\r\nContent-Length: 0\r\n\r\n", 400, 1},
        {get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, 1},
        {get + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, 1},
        {get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, 1},
        {get + "Transfer-Encoding: xchunked\r\n\r\n", 501, 1},
        {get + "Content-Length : 3\r\n\r\nabc", 400, 1},
        {get + "X-A: a\rb\r\n\r\n", 400, 1},
        {get + "X-A: " + std::string(100000, 'a') + "\r\n\r\n", 431, 1},
        // Sound, though unusual: a body on a GET (dropped), chunked or
        // not; a folded line; HTTP/1.0; HEAD; an absolute-form target.
        {get + "Content-Length: 3\r\n\r\nabc", 200, 2},
        {get + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, 2},
        {get + "X-A: a\r\n b\r\n\r\n", 200, 2},
        {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, 2},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, 2},
        {"GET http://x:1/metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, 2},
        {"GET /metrics\r\n", 400, 1}, // HTTP/0.9
    };
    for (const auto &c : cases) {
        HttpReply r = httpRaw(port, c.request + next, 3000);
        std::string all = r.headers + "\n" + r.body;
        int answers = 0;
        for (size_t at = 0; (at = all.find("HTTP/1.", at)) != std::string::npos; ++at)
            answers += at == 0 || all[at - 1] == '\n';
        std::string first = c.request.substr(0, 90);
        EXPECT_EQ(r.status, c.status) << first;
        EXPECT_EQ(answers, c.answers) << first;
    }
    std::string many = get;
    for (int i = 0; i < 5000; ++i)
        many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(httpRaw(port, many + "\r\n", 3000).status, 431);
    qxprom::httpStop();
}

const std::string bobsWrong = "Ym9iOndyb25n"; // bob:wrong

// One request from the local address given, read until the server closes
// (or a few seconds pass); false when no connection came.
bool askFrom(const std::string &from, int port, const std::string &request) {
    int fd = connectFrom(from, port);
    if (fd < 0)
        return false;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 3000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    close(fd);
    return true;
}

// Guessers from a few addresses of their own keep as many wrong passwords
// waiting for their check as they may; the scraper's first check of each
// user still gets its turn (the queue of checks is shared out by address).
TEST(QxpromListener, GuessersFromAFewAddressesLeaveTheScraperItsCheck) {
    TempDir dir("guessers");
    ASSERT_FALSE(dir.path.empty());
    std::string web = dir.path + "/web.yml";
    // Dear enough that the guessers' checks pile up.
    const char *const users[] = {"alice", "bob", "carol"};
    std::string text = "basic_auth_users:\n";
    for (const char *u : users)
        text += std::string("  ") + u + ": '" + bcrypt("secret", 10) + "'\n";
    writeFile(web, text);
    qxprom::sampleReset("LinuxAgent");
    std::string m = pass(0);
    qxprom::sampleMessage(m.data(), m.size(), true);
    qxprom::HttpSettings settings;
    int port = freePort();
    settings.listen = {"127.0.0.1:" + std::to_string(port)};
    settings.webConfig = web;
    ASSERT_TRUE(qxprom::httpStart(settings));

    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> guessers;
    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 20; ++i)
            guessers.emplace_back([&, from] {
                while (!done)
                    connected += askFrom(from, port, get(bobsWrong));
            });
    sleepMs(300);
    for (const std::string &who : {alice, stranger, std::string("Y2Fyb2w6c2VjcmV0")}) {
        HttpReply r = httpRaw(port, get(who), 5000);
        EXPECT_EQ(r.status, 200) << who << ": " << r.body;
    }
    done = true;
    for (std::thread &t : guessers)
        t.join();
    EXPECT_GT(connected, 0);
    qxprom::httpStop();
}

} // namespace

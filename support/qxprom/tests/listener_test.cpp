// The listener in this process, with basic auth from a web configuration:
// clients with right and wrong passwords (checked on the password thread)
// while samples are published, then a stop with clients still at it and a
// start again. Labelled "threads": it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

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

} // namespace

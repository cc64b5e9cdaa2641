// A real Prometheus server on loopback scrapes the agent every second; its
// HTTP API then shows the target up, the machine's memory total and a
// process this test started, with its pid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

std::string urlEncode(const std::string &s) {
    std::string out;
    const char *hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// Asks the server's query API; the body of its answer.
std::string query(int port, const std::string &promql) {
    return httpGet(port, "/api/v1/query?query=" + urlEncode(promql)).body;
}

// The value text of the first sample of an instant-query answer, empty
// when there is none yet.
std::string firstValue(const std::string &answer) {
    size_t at = answer.find("\"value\":[");
    if (at == std::string::npos)
        return "";
    size_t quote = answer.find('"', answer.find(',', at));
    if (quote == std::string::npos)
        return "";
    return answer.substr(quote + 1, answer.find('"', quote + 1) - quote - 1);
}

// Polls the query until its first value is there (up to about 30 s).
std::string waitForValue(int port, const std::string &promql, std::string *answer) {
    for (int i = 0; i < 300; ++i) {
        *answer = query(port, promql);
        std::string v = firstValue(*answer);
        if (!v.empty())
            return v;
        sleepMs(100);
    }
    return "";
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

    int serverPort = freePort();
    writeFile(dir.path + "/prometheus.yml", "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "  evaluation_interval: 1s\n"
                                            "scrape_configs:\n"
                                            "  - job_name: cadmeter\n"
                                            "    static_configs:\n"
                                            "      - targets: ['127.0.0.1:" +
                                                std::to_string(agentPort) + "']\n");
    Child server;
    startChild(&server,
               {"/usr/bin/prometheus", "--config.file=" + dir.path + "/prometheus.yml",
                "--storage.tsdb.path=" + dir.path + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(serverPort), "--log.level=warn"},
               {}, dir.path, "prometheus");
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

} // namespace

// Observations formatted per second by the agent's results pass (record
// walk, escaping, batching, hand-over), against a baseline in the same
// run: the same elements written with one snprintf each into a buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cadmeter.h"
#include "timing.h"

namespace {

std::vector<std::string> records; // id NUL value NUL, as a collector builds them
std::vector<char *> live;
size_t sentBytes = 0;

char **getResults(int32_t *count) {
    // Fresh copies each pass: the walk rewrites records in place.
    for (size_t i = 0; i < records.size(); ++i)
        std::memcpy(live[i], records[i].data(), records[i].size());
    *count = static_cast<int32_t>(live.size());
    return live.data();
}

int sendMessage(char *, int32_t, int32_t length) {
    sentBytes += static_cast<size_t>(length);
    return 0;
}

char **noTree(int32_t *count) {
    *count = 0;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 30000;
    for (int i = 0; i < n; ++i) {
        std::string id = "C10042_" + std::to_string(1000 + i);
        std::string value = std::to_string(i * 37 % 1000) + ".250000";
        std::string r = id + '\0' + value + '\0' + '\0';
        records.push_back(r);
        live.push_back(static_cast<char *>(std::malloc(r.size())));
    }

    AgentMessages m;
    m.bufferSize = AGENT_BUFFER_SIZE;
    m.buffer = static_cast<char *>(std::calloc(m.bufferSize, 1));
    m.used = m.total = 0;
    m.firstTree = 0;
    m.sentIds = sentCreate();
    m.treeHash = tableCreate();
    m.getTree = noTree;
    m.getResults = getResults;
    m.sendMessage = sendMessage;

    const int rounds = 7;
    double copyOnly = bestNanos(rounds, [&] {
        int32_t c;
        keep(getResults(&c));
    });
    double pass = bestNanos(rounds, [&] { resultsPass(&m); }) - copyOnly;

    // Baseline: the plain way, one snprintf per element, flushing at the
    // same limit, over the same (unwalked) texts.
    std::vector<char> buffer(AGENT_BUFFER_SIZE);
    double printf = bestNanos(rounds, [&] {
        int32_t c;
        char **r = getResults(&c);
        size_t used = 0;
        for (int32_t i = 0; i < c; ++i) {
            if (used > AGENT_FLUSH_LIMIT) {
                sendMessage(buffer.data(), 0, static_cast<int32_t>(used));
                used = 0;
            }
            const char *id = r[i];
            const char *value = id + std::strlen(id) + 1;
            used += static_cast<size_t>(std::snprintf(buffer.data() + used, buffer.size() - used,
                                                      "<ContiguousObservation memberDescriptor=\"%s\" time=\"%s\" "
                                                      "value=\"%s\" />\n",
                                                      id, "1766210000123", value));
        }
        sendMessage(buffer.data(), 0, static_cast<int32_t>(used));
    }) - copyOnly;

    std::printf("results pass, %d observations per pass, best of %d\n", n, rounds);
    std::printf("  agent pass:        %10.0f observations/s (%.1f ns each)\n", n / (pass * 1e-9), pass / n);
    std::printf("  snprintf baseline: %10.0f observations/s (%.1f ns each)\n", n / (printf * 1e-9), printf / n);
    std::printf("  ratio agent/baseline time: %.2fx\n", pass / printf);
    keep(sentBytes);
    sentDelete(m.sentIds);
    tableDelete(m.treeHash);
    std::free(m.buffer);
    for (char *p : live)
        std::free(p);
    return 0;
}

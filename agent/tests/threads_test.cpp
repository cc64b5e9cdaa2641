// The three shared tables under concurrent use: the communications
// library writes them from its own thread while the agent's loop and the
// collector read and clear them. Built and run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Cadmeter.h"

namespace {

// --- a fake communications library with a writer thread -------------------

std::atomic<bool> stopWriter{false};
std::thread writer;
std::atomic<int> cycles{0};

int transferStartup(HashTable *control, HashTable *filter, HashTable *tree) {
    tablePut(control, DC_KEY_WAITTIME, 0);
    stopWriter = false;
    writer = std::thread([control, filter, tree] {
        for (int i = 0; !stopWriter; ++i) {
            std::string id = "C10042_" + std::to_string(i % 50);
            tablePut(filter, id.c_str(), 1);
            if (i % 3 == 0)
                tableRemove(filter, id.c_str());
            tablePut(tree, ("10040_" + std::to_string(i % 20)).c_str(), 1);
            tablePut(control, DC_KEY_MONITORING, (i / 100) % 4 != 3); // mostly on, sometimes off
            if (i % 7 == 0)
                tablePut(control, DC_KEY_TREE_REQUESTED, 1);
            if (cycles >= 300)
                tablePut(control, DC_KEY_FINISHED, 1);
        }
    });
    return 0;
}

int transferShutdown() {
    stopWriter = true;
    writer.join();
    return 0;
}

int sendMessage(char *, int32_t, int32_t) { return 0; }

// --- a collector that reads the filter table as the real one does --------

HashTable *collectorFilter = nullptr;
std::vector<char *> held;

int collectionStartup(HashTable *, HashTable *filter, HashTable *) {
    collectorFilter = filter;
    return 0;
}
int collectionShutdown() {
    for (char *r : held)
        free(r);
    held.clear();
    return 0;
}

char *record(const std::string &texts) {
    char *r = static_cast<char *>(malloc(texts.size() + 1));
    memcpy(r, texts.data(), texts.size());
    r[texts.size()] = 0;
    return r;
}

char **resultsArray = nullptr;
char **getResults(int32_t *count) {
    ++cycles;
    collectionShutdown();
    free(resultsArray);
    std::vector<char *> keys(8);
    int32_t n;
    while ((n = tableKeysAsList(collectorFilter, keys.data(), static_cast<int32_t>(keys.size()))) >=
           static_cast<int32_t>(keys.size()))
        keys.resize(keys.size() * 2);
    // The keys may be removed by the writer as soon as the lock is gone, so
    // only the collector's own lookups are used from here on.
    for (int i = 0; i < 50; ++i) {
        std::string id = "C10042_" + std::to_string(i);
        if (tableGet(collectorFilter, id.c_str()) != 0)
            held.push_back(record(id + '\0' + "1" + '\0'));
    }
    *count = static_cast<int32_t>(held.size());
    resultsArray = static_cast<char **>(malloc((held.size() + 1) * sizeof(char *)));
    // No ids wanted yet: held.data() may be null, which memcpy must not get.
    if (!held.empty())
        memcpy(resultsArray, held.data(), held.size() * sizeof(char *));
    return resultsArray;
}

char **getTree(int32_t *count) {
    std::vector<std::string> rows = {std::string("") + '\0' + "10050" + '\0' + "P" + '\0' + '\0' + '\0' + "0" + '\0'};
    for (int i = 0; i < 20; ++i)
        rows.push_back(std::string("10040_") + std::to_string(i) + '\0' + "C10042_" + std::to_string(i) + '\0' +
                       "x" + '\0' + '\0' + '\0' + "1" + '\0');
    char **a = static_cast<char **>(malloc(rows.size() * sizeof(char *)));
    for (size_t i = 0; i < rows.size(); ++i)
        a[i] = record(rows[i]);
    *count = static_cast<int32_t>(rows.size());
    return a;
}

TEST(SharedTables, WriterThreadWhileAgentAndCollectorUseThem) {
    cycles = 0;
    testing::internal::CaptureStdout();
    int r = manageResources(collectionStartup, collectionShutdown, getTree, getResults, transferStartup,
                            transferShutdown, sendMessage);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_GE(cycles.load(), 300);
    free(resultsArray);
    resultsArray = nullptr;
}

// The same with the real communications library, its script thread
// writing the tables, and the test collector, both loaded by name.
TEST(SharedTables, ScriptedLibraryWithTestCollector) {
    std::string script;
    script += "waittime 0\nmonitor on\n";
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i % 10);
        script += "want C10016\nwant C10300_" + n + "\ndescribe 1030" + n + "\ntree\n";
        if (i % 40 == 39)
            script += "monitor off\nsleep 1\nmonitor on\n";
        script += "unwant C10300_" + n + "\n";
    }
    script += "sleep 50\nfinish\n";
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/agent-threads-" + std::to_string(getpid()) + ".script";
    FILE *f = fopen(path.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    setenv("QXC_SCRIPT", path.c_str(), 1);
    setenv("QXC_OUTPUT", "/dev/null", 1);
    testing::internal::CaptureStdout();
    int r = process(BIN_DIR "/libtestsift.so", BIN_DIR "/libqxc.so");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    unsetenv("QXC_SCRIPT");
    unsetenv("QXC_OUTPUT");
    remove(path.c_str());
}

} // namespace

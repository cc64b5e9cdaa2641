// A collector for the agent's end-to-end tests: a fixed tree and fixed
// values holding everything the agent's messages must survive (quotes, a
// byte 0xE9, "a<b&c", 300 observations in one pass, an element larger than
// the message buffer). Calls are logged to $TESTSIFT_LOG when set,
// $TESTSIFT_SLOW_MS makes each results call take that long, and with
// $TESTSIFT_GONE_AT=N process 7 is missing from tree builds N and N + 1 (and
// has no values meanwhile), then comes back as a new process under its pid;
// with $TESTSIFT_GONE_FOR_GOOD set it does not come back. With
// $TESTSIFT_SILENT_7 set process 7 never has values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "hashtable.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Node {
    std::string parent, id, name, description, unit, value;
};

HashTable *filters = nullptr;
std::vector<char *> results; // the last results pass, freed by the next
std::vector<Node> nodes;
long treeBuilds = 0;

// Whether process 7 (its node and counter) is left out now.
bool processGone() {
    const char *at = std::getenv("TESTSIFT_GONE_AT");
    long n = at ? std::atol(at) : 0;
    return n > 0 && treeBuilds >= n && (treeBuilds <= n + 1 || std::getenv("TESTSIFT_GONE_FOR_GOOD"));
}

bool ofProcess7(const Node &n) {
    return n.id == "10040_7" || n.parent == "10040_7";
}

void logLine(const char *what, long n) {
    const char *path = std::getenv("TESTSIFT_LOG");
    if (!path)
        return;
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %ld\n", what, n);
        std::fclose(f);
    }
}

void buildNodes() {
    nodes = {
        {"", "10015", "Kernel and System", "Kernel counters", "", ""},
        {"10015", "C10016", "User CPU", "% of User CPU time", "", "12.500000"},
        {"10015", "C10017", "Caf\xE9 \"quoted\" 'single'", "", "", "4\"2'"},
        {"", "10050", "Processes", "Counters representing specific process statistics", "", ""},
        {"10050", "10040_7", "a<b&c [7]", "", "", ""},
        {"10040_7", "C10042_7", "Total CPU Usage", "The percentage of cpu time used by this process", "", "1<2&3>0"},
        {"", "10300", "Bulk", "", "", ""},
    };
    for (int i = 0; i < 300; ++i) {
        std::string n = std::to_string(i);
        nodes.push_back({"10300", "C10300_" + n, "Bulk " + n, "", "", std::string(8, '0') + n});
    }
    nodes.push_back({"", "10400", "Large", "", "", ""});
    nodes.push_back({"10400", "C10401", "Large counter", std::string(300000, 'x'), "", "1"});
}

char *record(const std::vector<const std::string *> &texts) {
    size_t size = 1;
    for (const std::string *t : texts)
        size += t->size() + 1;
    char *r = static_cast<char *>(std::malloc(size));
    char *p = r;
    for (const std::string *t : texts) {
        std::memcpy(p, t->data(), t->size());
        p += t->size();
        *p++ = '\0';
    }
    *p = '\0';
    return r;
}

void freeResults() {
    for (char *r : results)
        std::free(r);
    results.clear();
}

// The array handed out: a copy of the pointers in one malloc'd block.
char **handOut(const std::vector<char *> &records, int32_t *count) {
    *count = static_cast<int32_t>(records.size());
    if (records.empty())
        return nullptr;
    char **array = static_cast<char **>(std::malloc(records.size() * sizeof(char *)));
    std::memcpy(array, records.data(), records.size() * sizeof(char *));
    return array;
}

char **resultsArray = nullptr;

} // namespace

EXPORT int DC_CollectionStartup(HashTable *, HashTable *f, HashTable *) {
    filters = f;
    buildNodes();
    logLine("startup", 0);
    return 0;
}

EXPORT int DC_CollectionShutdown(void) {
    freeResults();
    std::free(resultsArray);
    resultsArray = nullptr;
    logLine("shutdown", 0);
    return 0;
}

EXPORT char **DC_CollectionGetTree(int32_t *count) {
    freeResults();
    ++treeBuilds;
    if (processGone())
        nodes[4].name = "newcomer [7]"; // the name it comes back with
    std::vector<char *> records;
    for (const Node &n : nodes) {
        if (processGone() && ofProcess7(n))
            continue;
        std::string flag = n.id.find('C') != std::string::npos ? "1" : "0";
        records.push_back(record({&n.parent, &n.id, &n.name, &n.description, &n.unit, &flag}));
    }
    logLine("tree", static_cast<long>(records.size()));
    return handOut(records, count);
}

EXPORT char **DC_CollectionGetResults(int32_t *count) {
    freeResults();
    std::free(resultsArray);
    resultsArray = nullptr;
    if (const char *slow = std::getenv("TESTSIFT_SLOW_MS"))
        usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
    for (const Node &n : nodes)
        if (!n.value.empty() && tableGet(filters, n.id.c_str()) != 0 &&
            !((processGone() || std::getenv("TESTSIFT_SILENT_7")) && ofProcess7(n)))
            results.push_back(record({&n.id, &n.value}));
    logLine("results", static_cast<long>(results.size()));
    resultsArray = handOut(results, count);
    return resultsArray;
}

EXPORT char *DC_CollectionGetAgentName(void) { return const_cast<char *>("TestAgent"); }

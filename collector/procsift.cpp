// The collector's outward face: start-up and shutdown and the order in which
// the sources run for the tree and for the results. The records they make are
// in records.cpp.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "procsift_internal.h"

static const char agent_type[] = "LinuxAgent";

// ---- Passes --------------------------------------------------------------------

static void getLinuxTree() {
    getStatInfo("");
    getMemInfoTree("");
    getProcessesTree("");
    getNetInfoTree("");
    getMountTree("");
    getSwapTree("");
}

static void getLinuxResults() {
    getStatResults();
    getMemInfoResults();
    if (tableGet(filtersHash, "10050") != 0)
        getProcessesResults();
    getNetInfoResults();
    getMountResults();
    getSwapResults();
}

extern "C" void getTree(void) {
    getLinuxTree();
    processesTreeDone();
}
extern "C" void getResults(void) { getLinuxResults(); }

// ---- The agent's entries -------------------------------------------------------

extern "C" int32_t DC_CollectionStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    variablesHash = variables;
    filtersHash = filters;
    treeHash = tree;
    previousValues = tableCreate();
    processHash = tableCreate();
    currentValues = tableCreate();
    pageSize = getpagesize();
    buflen = 8;
    buff = static_cast<char *>(calloc(size_t(buflen), 1));
    return 0;
}

extern "C" int32_t DC_CollectionShutdown(void) {
    mountsShutdown();
    processesShutdown();
    freeArray();
    releaseRecordPool();
    tableDelete(previousValues);
    tableDelete(processHash);
    tableDelete(currentValues);
    previousValues = processHash = currentValues = nullptr;
    free(buff);
    buff = nullptr;
    buflen = 8;
    cpuCount = 1;
    return 0;
}

// The tree is built on a thread of its own while the caller waits: malloc
// gives that thread a heap of its own, so the tree's records (some 100 bytes
// for every node of the host, freed together once the caller has read them)
// do not lie between the long-lived small blocks of the tables, and the
// pages they took can be given back once they are freed. What the collector
// keeps of the build (processHash, the process records) is then made on the
// caller's thread. When no thread can be started the caller builds the tree.
static void buildTree() {
    try {
        getLinuxTree();
    } catch (...) {
        // Only allocation can throw here; hand out what was built.
    }
}

extern "C" char **DC_CollectionGetTree(int32_t *count) {
    freeArray();
    try {
        std::thread builder(buildTree);
        builder.join();
    } catch (...) {
        buildTree();
    }
    try {
        processesTreeDone();
    } catch (...) {
    }
    char **tree = results;
    *count = resultsSize;
    results = nullptr;
    resultsMax = 0;
    resultsSize = 0;
    return tree;
}

extern "C" char **DC_CollectionGetResults(int32_t *count) {
    try {
        releaseRecords();
        getResults();
    } catch (...) {
    }
    *count = resultsSize;
    return resultsSize > 0 ? results : nullptr;
}

extern "C" const char *DC_CollectionGetAgentName(void) { return agent_type; }

// The sampling loop: timed cycles on the millisecond clock, driven by the
// control keys that the communications library writes.
#include "Cadmeter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"

namespace {

const int64_t pollStep = 500;     // ms between looks at the control keys
const int64_t pollMargin = 2000;  // no polling in the last 2000 ms
const int64_t defaultWait = 3000; // initial "DC_WAITTIME"

bool finished(HashTable *control) { return tableGet(control, DC_KEY_FINISHED) != 0; }

// "DC_WAITTIME" and "DC_TREE_REQUESTED" are read by their low 32 bits.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int64_t elapsed(XClock *clock, int64_t fallback) {
    int64_t now = fallback;
    XClockRead(clock, &now); // a failed read keeps the fallback
    return now;
}

} // namespace

void setVariables(HashTable *control) {
    tablePut(control, DC_KEY_MONITORING, DC_VAL_FALSE);
    tablePut(control, DC_KEY_FINISHED, DC_VAL_FALSE);
    tablePut(control, DC_KEY_WAITTIME, defaultWait);
    tablePut(control, DC_KEY_TREE_REQUESTED, DC_VAL_FALSE);
}

int manageResources(DC_CollectionStartupFn collectionStartup, DC_CollectionShutdownFn collectionShutdown,
                    DC_CollectionGetTreeFn collectionGetTree, DC_CollectionGetResultsFn collectionGetResults,
                    DC_TransferStartupFn transferStartup, DC_TransferShutdownFn transferShutdown,
                    DC_SendMessageFn sendMessage) {
    SentIds *sentIds = sentCreate();
    HashTable *filterHash = tableCreate();
    HashTable *controlHash = tableCreate();
    HashTable *treeHash = tableCreate();
    setVariables(controlHash);

    if (transferStartup(controlHash, filterHash, treeHash) != 0) {
        std::printf("Failed to start up Communications\n");
        // A library that did not start holds no claim on the tables.
        sentDelete(sentIds);
        tableDelete(filterHash);
        tableDelete(controlHash);
        tableDelete(treeHash);
        return -1;
    }
    collectionStartup(controlHash, filterHash, treeHash);

    std::printf("Allocating buffer\n");
    AgentMessages m;
    m.bufferSize = AGENT_BUFFER_SIZE;
    m.buffer = static_cast<char *>(std::malloc(m.bufferSize));
    m.used = 0;
    m.total = 0;
    m.firstTree = 1;
    m.sentIds = sentIds;
    m.treeHash = treeHash;
    m.filterHash = filterHash;
    m.getTree = collectionGetTree;
    m.getResults = collectionGetResults;
    m.sendMessage = sendMessage;
    m.sendFailed = 0;

    XClock clock = 0;
    XClockCreate(&clock);
    int64_t base = elapsed(&clock, 0);

    for (;;) {
        if (finished(controlHash))
            break;
        int32_t waitTime = low32(tableGet(controlHash, DC_KEY_WAITTIME));
        int32_t treeRequested = low32(tableGet(controlHash, DC_KEY_TREE_REQUESTED));
        std::memset(m.buffer, 0, m.bufferSize);
        m.used = 0;

        int64_t deadline = base + waitTime;
        int64_t now = elapsed(&clock, base);
        // Polling on a 500 ms grid from now: now advances arithmetically so
        // that late wake-ups do not drift the grid.
        while (deadline - now > pollMargin) {
            if (finished(controlHash))
                break;
            now += pollStep;
            XClockWait(&clock, now);
            waitTime = low32(tableGet(controlHash, DC_KEY_WAITTIME));
            deadline = base + waitTime;
        }
        if (finished(controlHash))
            break;

        // Re-anchored at the actual wake-up: collecting and sending do not
        // lengthen the interval, lateness shifts the cycles after it.
        base += waitTime;
        XClockWait(&clock, base);
        base = elapsed(&clock, base);

        if (tableGet(controlHash, DC_KEY_MONITORING) == 0) {
            // Idle: the next monitoring period starts afresh.
            tablePut(controlHash, DC_KEY_TREE_REQUESTED, DC_VAL_TRUE);
            pauseMessages(&m);
            continue;
        }
        resultsPass(&m);
        if (treeRequested != 0) {
            tablePut(controlHash, DC_KEY_TREE_REQUESTED, DC_VAL_FALSE);
            treePass(&m);
        }
    }

    collectionShutdown();
    if (transferShutdown() != 0) {
        std::printf("Failed to shut down Communications agent\n");
        return -1;
    }
    sentDelete(sentIds);
    tableDelete(filterHash);
    tableDelete(controlHash);
    tableDelete(treeHash);
    std::free(m.buffer);
    XClockDelete(&clock);
    return m.sendFailed ? 1 : 0;
}

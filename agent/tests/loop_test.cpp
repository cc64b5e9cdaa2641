// The sampling loop's schedule and control keys, on a fake time of day so
// every sleep and cycle time is exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Cadmeter.h"
#include "clock_seam.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Allocations made between the two calls are kept out of the leak report, so the code that
// allocates must run inside the pair, and each BEGIN needs its END.
#define LEAKS_EXPECTED_BEGIN() __lsan_disable()
#define LEAKS_EXPECTED_END() __lsan_enable()
#else
#define LEAKS_EXPECTED_BEGIN()
#define LEAKS_EXPECTED_END()
#endif

namespace {

// Time and records behind the fake callbacks, all times in milliseconds. The three tables belong
// to manageResources and are only borrowed: they are null until transferStartup stores them and
// must not be used after the run.
struct Fake {
    int64_t now = 1700000000000LL;
    // Members are initialised in declaration order, so origin must stay after now.
    int64_t origin = now;
    std::vector<int64_t> sleeps; // ms
    std::vector<int64_t> resultsAt, treeAt;
    HashTable *control = nullptr, *filter = nullptr, *tree = nullptr;
    int collectionStartups = 0, collectionShutdowns = 0, transferShutdowns = 0;
    int startupResult = 0, shutdownResult = 0;
    int64_t lateBy = 0; // every sleep overruns by this much
    int64_t treeRequestedAtEnd = -1;
    std::vector<std::string> messages;
    // Called after every sleep and at every collector call, with the time
    // elapsed since the loop's clock was created.
    std::function<void(int64_t)> onTime;
    std::function<void(HashTable *, HashTable *, HashTable *)> onStartup;
};

// manageResources takes plain function pointers, which carry no state, so the callbacks reach the
// current test's Fake through this global.
Fake *fake;

int64_t elapsed() { return fake->now - fake->origin; }
int64_t fakeTime() { return fake->now; }
// The sleeper gets microseconds, while the time source gives milliseconds. A sleep of 500000 with
// lateBy 10 is recorded as 500 and moves the time by 510. The time moves before onTime runs, so
// the hook sees the wake-up time.
void fakeSleep(int64_t micros) {
    fake->sleeps.push_back(micros / 1000);
    fake->now += micros / 1000 + fake->lateBy;
    if (fake->onTime)
        fake->onTime(elapsed());
}

int collectionStartup(HashTable *, HashTable *, HashTable *) {
    ++fake->collectionStartups;
    fake->origin = fake->now; // the loop creates its clock right after
    return 0;
}
int collectionShutdown() {
    ++fake->collectionShutdowns;
    return 0;
}
// The call is recorded before the hook runs, so resultsAt.size() in a hook already counts the pass
// in progress. An empty result is a count of 0 with a null array.
char **getResults(int32_t *count) {
    fake->resultsAt.push_back(elapsed());
    if (fake->onTime)
        fake->onTime(elapsed());
    *count = 0;
    return nullptr;
}
// Six texts, each ended by NUL: parent, id, name, two empty ones and the flag "0", which makes the
// node a Descriptor. Appending '\0' as a char keeps NULs that a string literal would lose. Nothing
// here frees the record; it passes to the caller.
char *treeRecord(const char *parent, const char *id) {
    std::string r = std::string(parent) + '\0' + id + '\0' + "name" + '\0' + '\0' + '\0' + "0" + '\0';
    char *p = static_cast<char *>(malloc(r.size() + 1));
    memcpy(p, r.data(), r.size());
    p[r.size()] = 0;
    return p;
}
char **getTree(int32_t *count) {
    fake->treeAt.push_back(elapsed());
    char **a = static_cast<char **>(malloc(2 * sizeof(char *)));
    a[0] = treeRecord("", "10050");
    a[1] = treeRecord("10050", "10040_1");
    *count = 2;
    return a;
}
// Runs before the collector starts, so onStartup can set control values that the first cycle
// already sees.
int transferStartup(HashTable *c, HashTable *f, HashTable *t) {
    fake->control = c;
    fake->filter = f;
    fake->tree = t;
    if (fake->onStartup)
        fake->onStartup(c, f, t);
    return fake->startupResult;
}
int transferShutdown() {
    ++fake->transferShutdowns;
    fake->treeRequestedAtEnd = tableGet(fake->control, DC_KEY_TREE_REQUESTED);
    return fake->shutdownResult;
}
int sendMessage(char *text, int32_t, int32_t length) {
    fake->messages.emplace_back(text, length);
    return 0;
}

class Loop : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &f;
        XClockSetTimeSource(fakeTime);
        XClockSetSleeper(fakeSleep);
    }
    // f is destroyed with the fixture, so the process-wide clock hooks must not keep calling
    // functions that read it through fake.
    void TearDown() override {
        XClockSetTimeSource(nullptr);
        XClockSetSleeper(nullptr);
        fake = nullptr;
    }
    // One whole run on fake time. Unless start-up fails, a hook has to set DC_KEY_FINISHED: fake
    // sleeps take no real time, and without the key the loop would spin for ever.
    int run() {
        testing::internal::CaptureStdout();
        int r = manageResources(collectionStartup, collectionShutdown, getTree, getResults, transferStartup,
                                transferShutdown, sendMessage);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    // Wraps the hook that is set now, so a test must assign f.onTime first; a later assignment
    // would drop this one. The comparison is >= because wake-ups may step past the moment.
    void finishAt(int64_t when) {
        auto previous = f.onTime;
        f.onTime = [this, when, previous](int64_t t) {
            if (previous)
                previous(t);
            if (t >= when)
                tablePut(f.control, DC_KEY_FINISHED, 1);
        };
    }
    // Set at start-up, so the first cycle already collects and no idle cycle comes first to
    // request the tree.
    void monitorWith(int64_t wait) {
        f.onStartup = [wait](HashTable *c, HashTable *, HashTable *) {
            tablePut(c, DC_KEY_MONITORING, 1);
            tablePut(c, DC_KEY_WAITTIME, wait);
        };
    }
    Fake f;
    std::string out;
};

TEST_F(Loop, StartsWithTheInitialControlValues) {
    f.onStartup = [](HashTable *c, HashTable *, HashTable *) {
        EXPECT_EQ(tableGet(c, DC_KEY_MONITORING), 0);
        EXPECT_EQ(tableGet(c, DC_KEY_FINISHED), 0);
        EXPECT_EQ(tableGet(c, DC_KEY_WAITTIME), 3000);
        EXPECT_EQ(containsKey(c, DC_KEY_TREE_REQUESTED), 1);
        EXPECT_EQ(tableGet(c, DC_KEY_TREE_REQUESTED), 0);
        EXPECT_EQ(tableSize(c), 4);
        tablePut(c, DC_KEY_FINISHED, 1);
    };
    EXPECT_EQ(run(), 0);
}

// The key is looked at before the first sleep. The collector has been started by then, so both
// shutdowns still run.
TEST_F(Loop, FinishedBeforeFirstCycleEndsWithoutSleeping) {
    f.onStartup = [](HashTable *c, HashTable *, HashTable *) { tablePut(c, DC_KEY_FINISHED, 1); };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(f.sleeps.empty());
    EXPECT_EQ(f.collectionStartups, 1);
    EXPECT_EQ(f.collectionShutdowns, 1);
    EXPECT_EQ(f.transferShutdowns, 1);
    EXPECT_EQ(out, "Allocating buffer\n");
}

// Without monitoring, each 3000 ms cycle polls until 2000 ms before its deadline and then sleeps
// once: wake-ups at 500, 1000 and 3000, then at 3500, 4000 and 6000, and so on.
TEST_F(Loop, IdleCyclesEveryThreeSecondsRequestTheTree) {
    std::vector<int64_t> treeFlagAt;
    f.onTime = [this, &treeFlagAt](int64_t t) {
        if (tableGet(f.control, DC_KEY_TREE_REQUESTED) == 1 && treeFlagAt.empty())
            treeFlagAt.push_back(t);
    };
    finishAt(9000);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(f.resultsAt.empty());
    EXPECT_TRUE(f.treeAt.empty());
    // Two polling steps and the final sleep, three cycles.
    EXPECT_EQ(f.sleeps, (std::vector<int64_t>{500, 500, 2000, 500, 500, 2000, 500, 500, 2000}));
    // Set by the first idle cycle, right after its final sleep.
    ASSERT_EQ(treeFlagAt.size(), 1u);
    EXPECT_EQ(treeFlagAt[0], 3000 + 500); // seen at the next wake-up
}

// 3500 is the first wake-up after the idle cycle's work at 3000, so it is the earliest moment the
// hook can see the emptied table. The checked variable proves that the hook got there at all.
TEST_F(Loop, IdleCycleEmptiesFilterAndSentTables) {
    f.onStartup = [](HashTable *, HashTable *fl, HashTable *) { tablePut(fl, "C10016", 1); };
    bool checked = false;
    f.onTime = [this, &checked](int64_t t) {
        if (t >= 3500 && !checked) {
            checked = true;
            EXPECT_EQ(tableSize(f.filter), 0);
        }
    };
    finishAt(3500);
    run();
    EXPECT_TRUE(checked);
}

TEST_F(Loop, WaitTimeRaisedDuringPollingLengthensCurrentCycle) {
    monitorWith(3000);
    // A loop that read the wait time only at the start of a cycle would collect at 3000.
    // getResults calls this hook too, so the run is marked finished within its first pass.
    f.onTime = [this](int64_t t) {
        if (t == 500)
            tablePut(f.control, DC_KEY_WAITTIME, 10000);
        if (!f.resultsAt.empty())
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    ASSERT_EQ(f.resultsAt.size(), 1u);
    EXPECT_EQ(f.resultsAt[0], 10000);
    // Polling on the 500 ms grid until 2000 ms before the new deadline.
    std::vector<int64_t> expected(16, 500);
    expected.push_back(2000);
    EXPECT_EQ(f.sleeps, expected);
}

TEST_F(Loop, ZeroWaitTimeCyclesWithoutSleeping) {
    monitorWith(0);
    // No sleep happens here, so only the call from getResults reaches this hook.
    f.onTime = [this](int64_t) {
        if (f.resultsAt.size() >= 5)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    EXPECT_EQ(f.resultsAt.size(), 5u);
    EXPECT_TRUE(f.sleeps.empty());
}

// Waits of 2000 ms or less leave no room for polling before the final sleep. With 1500, results
// come at 1500, 3000 and 4500. Each wait uses its own Fake, and fake must point back to f before g
// goes away.
TEST_F(Loop, ShortWaitTimeSleepsOnceToDeadline) {
    for (int64_t wait : {2000, 1500, 10}) {
        Fake g;
        fake = &g;
        f.sleeps.clear();
        g.onStartup = [wait](HashTable *c, HashTable *, HashTable *) {
            tablePut(c, DC_KEY_MONITORING, 1);
            tablePut(c, DC_KEY_WAITTIME, wait);
        };
        g.onTime = [&g](int64_t) {
            if (g.resultsAt.size() >= 3)
                tablePut(g.control, DC_KEY_FINISHED, 1);
        };
        testing::internal::CaptureStdout();
        manageResources(collectionStartup, collectionShutdown, getTree, getResults, transferStartup,
                        transferShutdown, sendMessage);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.sleeps, (std::vector<int64_t>{wait, wait, wait})) << wait;
        EXPECT_EQ(g.resultsAt, (std::vector<int64_t>{wait, 2 * wait, 3 * wait})) << wait;
        fake = &f;
    }
}

// In the first cycle a 500 ms sleep ends at 510, so 490 remain to 1000; that ends at 1010, so 1990
// remain to 3000, reached at 3010. The second deadline is then 6010, met at 6020.
TEST_F(Loop, LateWakeUpShiftsLaterCyclesButNotThePollingGrid) {
    monitorWith(3000);
    f.lateBy = 10;
    f.onTime = [this](int64_t) {
        if (f.resultsAt.size() >= 2)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    // Polling targets stay on 500 and 1000 although each wake-up is late;
    // the final wake-up re-anchors the next cycle at 3010.
    EXPECT_EQ(f.sleeps, (std::vector<int64_t>{500, 490, 1990, 500, 490, 1990}));
    EXPECT_EQ(f.resultsAt, (std::vector<int64_t>{3010, 6020}));
}

TEST_F(Loop, TreeRequestedFirstCycleOnlyWhenAsked) {
    monitorWith(1000);
    f.onTime = [this](int64_t) {
        if (f.resultsAt.size() == 2 && tableGet(f.control, DC_KEY_TREE_REQUESTED) == 0)
            tablePut(f.control, DC_KEY_TREE_REQUESTED, 1); // during cycle 2's results pass
        if (f.resultsAt.size() >= 4)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    // Monitoring from the start: no idle cycle, so no tree until requested
    // during cycle 2; it is read at the top of cycle 3.
    EXPECT_EQ(f.treeAt, (std::vector<int64_t>{3000}));
    // Zero at shutdown shows that the loop itself clears a request it has served.
    EXPECT_EQ(f.treeRequestedAtEnd, 0);
}

TEST_F(Loop, TreeRequestDuringSleepServedNextCycle) {
    monitorWith(1000);
    f.onTime = [this](int64_t t) {
        // The hook runs twice at 1000, after the sleep and from getResults, and the empty list
        // picks the first. The request is read before a cycle's sleep, so cycle 1 no longer serves
        // it.
        if (t == 1000 && f.resultsAt.empty()) // woken from cycle 1's sleep
            tablePut(f.control, DC_KEY_TREE_REQUESTED, 1);
        if (f.resultsAt.size() >= 3)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    EXPECT_EQ(f.treeAt, (std::vector<int64_t>{2000}));
}

TEST_F(Loop, MonitoringOffAndOnResendsWholeTree) {
    f.onStartup = [](HashTable *c, HashTable *, HashTable *) { tablePut(c, DC_KEY_WAITTIME, 1000); };
    // Wake-ups at 1000 (idle), 2000 and 3000 (monitoring), 4000 (idle) and
    // 5000 (monitoring, finished: the cycle still completes).
    f.onTime = [this](int64_t t) {
        if (t == 2000 || t == 5000)
            tablePut(f.control, DC_KEY_MONITORING, 1);
        if (t == 4000)
            tablePut(f.control, DC_KEY_MONITORING, 0);
        if (t == 5000)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    EXPECT_EQ(f.resultsAt, (std::vector<int64_t>{2000, 3000, 5000}));
    EXPECT_EQ(f.treeAt, (std::vector<int64_t>{2000, 5000}));
    // The idle cycle at 4000 empties the sent table, so the top-level descriptor goes out again at
    // 5000, not just at 2000.
    int descriptorMessages = 0;
    for (const std::string &m : f.messages)
        descriptorMessages += m.find("<Descriptor id=\"10050\" name=\"name\" />\n") != std::string::npos;
    EXPECT_EQ(descriptorMessages, 2);
}

// Communications start first. When that fails, the collector is never started and there is no
// transfer to shut down.
TEST_F(Loop, CommunicationsStartupFailureStopsBeforeCollector) {
    f.startupResult = 1;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(out, "Failed to start up Communications\n");
    EXPECT_EQ(f.collectionStartups, 0);
    EXPECT_EQ(f.transferShutdowns, 0);
}

TEST_F(Loop, CommunicationsShutdownFailureIsReported) {
    f.shutdownResult = 1;
    f.onStartup = [](HashTable *c, HashTable *, HashTable *) { tablePut(c, DC_KEY_FINISHED, 1); };
    // The library may still use the tables, so they and the buffer are
    // left as they are: leaks by design on this path.
    LEAKS_EXPECTED_BEGIN();
    EXPECT_EQ(run(), -1);
    LEAKS_EXPECTED_END();
    EXPECT_EQ(out, "Allocating buffer\nFailed to shut down Communications agent\n");
    EXPECT_EQ(f.collectionShutdowns, 1);
}

// The key is tested after each polling step, so the 2000 ms sleep and the collection after it are
// skipped.
TEST_F(Loop, FinishedDuringPollingEndsBeforeFinalSleep) {
    finishAt(500);
    run();
    EXPECT_EQ(f.sleeps, (std::vector<int64_t>{500}));
}

TEST_F(Loop, WaitTimeReadByLowThirtyTwoBits) {
    // 2^32 + 1000: the low 32 bits are 1000.
    monitorWith((int64_t{1} << 32) + 1000);
    f.onTime = [this](int64_t) {
        if (f.resultsAt.size() >= 2)
            tablePut(f.control, DC_KEY_FINISHED, 1);
    };
    run();
    EXPECT_EQ(f.resultsAt, (std::vector<int64_t>{1000, 2000}));
}

} // namespace

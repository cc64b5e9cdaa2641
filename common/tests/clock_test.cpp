#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "clock.h"
#include "clock_seam.h"
#include "random.h"

namespace {

std::vector<int64_t> slept;
void recordSleep(int64_t micros) { slept.push_back(micros); }

struct FakeSleep {
    FakeSleep() {
        slept.clear();
        XClockSetSleeper(recordSleep);
    }
    ~FakeSleep() { XClockSetSleeper(nullptr); }
};

TEST(Clock, ReadRightAfterCreateIsNearZero) {
    XClock c;
    ASSERT_EQ(XClockCreate(&c), 0);
    int64_t e = -1;
    ASSERT_EQ(XClockRead(&c, &e), 0);
    EXPECT_GE(e, 0);
    EXPECT_LT(e, 50);
    EXPECT_EQ(XClockDelete(&c), 0);
}

// The schedule runs on the monotonic clock; only time stamps are the time
// of day, which is beyond 32 bits in milliseconds.
TEST(Clock, ElapsedTimeIsMonotonicAndTimeStampsTheTimeOfDay) {
    XClock c;
    XClockCreate(&c);
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_LT(std::llabs(int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000 - c), 1000);
    int64_t wall;
    EXPECT_EQ(XClockMillis(&wall), 0);
    EXPECT_GT(wall, 1000000000000LL);
}

TEST(Clock, AdjustMovesElapsedTime) {
    XClock c;
    XClockCreate(&c);
    XClockAdjust(&c, 1000);
    int64_t e;
    XClockRead(&c, &e);
    EXPECT_LE(e, -950);
    EXPECT_GE(e, -1000);
}

TEST(Clock, WaitForPastTargetReturnsAtOnce) {
    FakeSleep fake;
    XClock c;
    XClockCreate(&c);
    EXPECT_EQ(XClockWait(&c, 0), 0);
    EXPECT_EQ(XClockWait(&c, -5000), 0);
    EXPECT_TRUE(slept.empty());
}

// The sleep is a whole number of 10 ms ticks, rounded up with probability
// r / 10. Moving the origin back pins the remaining time exactly enough:
// the reading may advance by a millisecond between the calls, so the
// remaining time is checked against both neighbours.
TEST(Clock, WaitSleepsInDitheredTenMillisecondTicks) {
    FakeSleep fake;
    XRandomSeed(12345);
    int up = 0, n = 400;
    for (int i = 0; i < n; ++i) {
        XClock c;
        XClockCreate(&c);
        XClockWait(&c, 1234);
    }
    for (int64_t s : slept) {
        EXPECT_TRUE(s == 1230000 || s == 1240000) << s;
        up += s == 1240000;
    }
    // About 4 in 10 round up (elapsed may be 1 ms, giving r = 3 sometimes).
    EXPECT_GT(up, n * 25 / 100);
    EXPECT_LT(up, n * 55 / 100);
}

TEST(Clock, WaitOnAWholeTickNeverRoundsUp) {
    FakeSleep fake;
    int exact = 0;
    for (int i = 0; i < 100; ++i) {
        XClock c;
        XClockCreate(&c);
        int64_t before;
        XClockRead(&c, &before);
        XClockWait(&c, 1230);
        if (before == 0)
            ++exact;
    }
    for (int64_t s : slept)
        EXPECT_TRUE(s == 1230000 || s == 1220000) << s;
    EXPECT_GT(exact, 0);
}

TEST(Clock, RealWaitReachesTarget) {
    XClock c;
    XClockCreate(&c);
    ASSERT_EQ(XClockWait(&c, 120), 0);
    int64_t e;
    XClockRead(&c, &e);
    EXPECT_GE(e, 105); // a tick rounded down is at most 10 ms short
    EXPECT_LT(e, 1000);
}

} // namespace

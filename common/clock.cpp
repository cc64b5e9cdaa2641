#include "clock.h"

#include <cerrno>
#include <ctime>

#include "clock_seam.h"
#include "random.h"

namespace {

// Sleeps the whole span even when a signal interrupts it, so a stray signal
// does not pull a cycle forward; a span longer than one usleep allows is
// slept in full as well.
void realSleep(int64_t micros) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(micros / 1000000);
    left.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

XClockSleeper sleeper = realSleep;
XClockTimeSource timeSource = nullptr;

// The schedule's time: CLOCK_MONOTONIC rounded to the nearest millisecond.
// Not the time of day: a wall clock stepped back (an NTP step, a virtual
// machine restored) would stop the sampling and hold up the end for as long
// as the step, and one stepped forward would run the cycles back to back.
bool clockMillis(int64_t *out) {
    if (timeSource) {
        *out = timeSource();
        return true;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *out = static_cast<int64_t>(ts.tv_sec) * 1000 + (static_cast<int64_t>(ts.tv_nsec) + 500000) / 1000000;
    return true;
}

} // namespace

void XClockSetSleeper(XClockSleeper s) { sleeper = s ? s : realSleep; }

void XClockSetTimeSource(XClockTimeSource source) { timeSource = source; }

int XClockCreate(XClock *clock) {
    int64_t now;
    if (!clockMillis(&now))
        return XCLOCK_ERROR;
    *clock = now;
    return 0;
}

int XClockDelete(XClock *) { return 0; }

int XClockAdjust(XClock *clock, int64_t millis) {
    *clock += millis;
    return 0;
}

int XClockRead(XClock *clock, int64_t *elapsed) {
    int64_t now;
    if (!clockMillis(&now))
        return XCLOCK_ERROR;
    *elapsed = now - *clock;
    return 0;
}

int XClockWait(XClock *clock, int64_t target) {
    int64_t now;
    if (!clockMillis(&now))
        return XCLOCK_ERROR;
    int64_t elapsed = now - *clock;
    if (target <= elapsed)
        return 0;
    int64_t remaining = target - elapsed;
    int64_t r = remaining % 10;
    remaining -= r;
    int k = static_cast<int>(XRandomUniform() * 10.0);
    if (k < r)
        remaining += 10;
    sleeper(remaining * 1000);
    return 0;
}

int XClockMillis(int64_t *millis) {
    // The same reading as ftime (seconds and a truncated milliseconds
    // field) without its deprecated interface.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *millis = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return 0;
}

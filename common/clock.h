// Millisecond clocks: an elapsed-time clock for the sampling schedule, on
// the monotonic clock, and a wall-clock reading for time stamps. Results: 0,
// or XCLOCK_ERROR when the clock cannot be read.
#ifndef SUITE_COMMON_CLOCK_H
#define SUITE_COMMON_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The clock's origin: the monotonic clock's reading in ms at creation (moved
// by XClockAdjust); stepping the time of day does not move elapsed times.
// The caller owns the storage; nothing else is held.
typedef int64_t XClock;

// 0xFFF20000 as a 32-bit signed number.
#define XCLOCK_ERROR (-917504)

int XClockCreate(XClock *clock);
int XClockDelete(XClock *clock);
int XClockAdjust(XClock *clock, int64_t millis);
// Elapsed ms since the origin; the result place is untouched on error.
int XClockRead(XClock *clock, int64_t *elapsed);
// Sleeps until the elapsed time reaches target, in whole 10 ms ticks
// dithered so that the sleeps average out to the exact remaining time.
int XClockWait(XClock *clock, int64_t target);
// Wall-clock ms since 1970-01-01 00:00 UTC; always 0.
int XClockMillis(int64_t *millis);

#ifdef __cplusplus
}
#endif

#endif

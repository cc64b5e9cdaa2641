// Test seam of the clock module: lets a test see the sleeps XClockWait asks
// for, and run the clock on a time of its own, so schedules are checked
// exactly and without sleeping. Not part of the module's outward face.
#ifndef SUITE_COMMON_CLOCK_SEAM_H
#define SUITE_COMMON_CLOCK_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*XClockSleeper)(int64_t micros);

// Replaces the sleep of XClockWait; null restores the real one.
void XClockSetSleeper(XClockSleeper sleeper);

typedef int64_t (*XClockTimeSource)(void);

// Replaces the time-of-day reading (ms) of the elapsed-time clock; null
// restores the real one. The wall clock of XClockMillis is not affected.
void XClockSetTimeSource(XClockTimeSource source);

#ifdef __cplusplus
}
#endif

#endif

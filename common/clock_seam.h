// Test seam of the clock module: lets a test see the sleeps XClockWait asks
// for without sleeping. Not part of the module's outward face.
#ifndef SUITE_COMMON_CLOCK_SEAM_H
#define SUITE_COMMON_CLOCK_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*XClockSleeper)(int64_t micros);

// Replaces the sleep of XClockWait; null restores the real one.
void XClockSetSleeper(XClockSleeper sleeper);

#ifdef __cplusplus
}
#endif

#endif

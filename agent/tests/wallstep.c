/* Preloaded into a program under test: the time of day steps back by
 * WALLSTEP_BACK_MS (default 30000) once WALLSTEP_AFTER_MS (default 1000) have
 * passed since the program started, as an NTP step or a restored virtual
 * machine does. The monotonic clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

/* The build hides symbols by default; these must replace the C library's. */
#define EXPORT __attribute__((visibility("default")))

typedef int (*ClockGettime)(clockid_t, struct timespec *);

static ClockGettime realClockGettime(void) {
    static ClockGettime real;
    if (!real)
        real = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
    return real;
}

static int64_t monotonicMs(void) {
    struct timespec ts;
    realClockGettime()(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int64_t startMs;

__attribute__((constructor)) static void start(void) {
    startMs = monotonicMs();
}

static int64_t setting(const char *name, int64_t fallback) {
    const char *text = getenv(name);
    return text && *text ? strtoll(text, NULL, 10) : fallback;
}

/* How far the wall clock is behind now, in ms. */
static int64_t stepNow(void) {
    if (monotonicMs() - startMs < setting("WALLSTEP_AFTER_MS", 1000))
        return 0;
    return setting("WALLSTEP_BACK_MS", 30000);
}

EXPORT int clock_gettime(clockid_t id, struct timespec *ts) {
    int rc = realClockGettime()(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec - stepNow() * 1000000;
        ts->tv_sec = (time_t)(ns / 1000000000);
        ts->tv_nsec = (long)(ns % 1000000000);
    }
    return rc;
}

EXPORT int gettimeofday(struct timeval *tv, void *tz) {
    (void)tz;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

EXPORT time_t time(time_t *out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

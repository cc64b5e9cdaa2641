// The shared-memory limit check: a request bounded by the kernel's largest
// segment less a fixed reserve.
#include "QXServerConfigBinding2.h"

#include <errno.h>
#include <linux/sysctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const uint32_t kReserve = 8192;
const uint32_t kAssumedMaximum = 33554432;

// Where the kernel publishes the largest segment size; tests point it at a
// file of their own.
const char *shmMaxPath = "/proc/sys/kernel/shmmax";

// Reads the setting; current kernels report values far above 32 bits (up to
// 2^64 - 2^24), which are clamped rather than cut so a huge limit never reads
// as a tiny one.  False when the file is missing or holds no number.
bool readShmMax(uint32_t *maximum) {
    FILE *f = fopen(shmMaxPath, "re");
    if (!f)
        return false;
    char text[64] = {0};
    bool ok = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(p, &end, 10);
    if (*end != '\0' && *end != '\n')
        return false;
    *maximum = errno == ERANGE || value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    return true;
}

} // namespace

// Library-internal test seam.
extern "C" void qx_setShmMaxPath(const char *path) { shmMaxPath = path; }

extern "C" {

QXCONF_EXPORT int _sysctl(struct __sysctl_args *args) {
#ifdef SYS__sysctl
    // The C library's syscall() already turns a kernel result from -4095
    // to -1 into -1 with errno; current kernels answer ENOSYS.
    return static_cast<int>(syscall(SYS__sysctl, args));
#else
    (void)args;
    errno = ENOSYS;
    return -1;
#endif
}

QXCONF_EXPORT uint32_t qx_validateSystemShmMax(uint32_t requested) {
    uint32_t maximum = 0;
    if (!readShmMax(&maximum)) {
        qx_logServiceMessage(QX_SOURCE_BINDING, 852, QX_SEVERITY_WARNING, "Cannot get system shared memory setting");
        maximum = kAssumedMaximum;
    }
    if (maximum < kReserve) {
        qx_logServiceMessage(QX_SOURCE_BINDING, 864, QX_SEVERITY_WARNING,
                             "System shared memory segment size too small");
        return 0;
    }
    uint32_t available = maximum - kReserve;
    if (requested > available) {
        qx_logServiceMessage(QX_SOURCE_BINDING, 868, QX_SEVERITY_WARNING,
                             "Requesting shared memory %lu bytes, allocating %lu bytes, system max %lu bytes",
                             static_cast<unsigned long>(requested), static_cast<unsigned long>(available),
                             static_cast<unsigned long>(maximum));
        return available;
    }
    qx_logServiceMessage(QX_SOURCE_BINDING, 872, QX_SEVERITY_WARNING,
                         "Requesting shared memory %lu bytes, allocating %lu bytes, system max %lu bytes",
                         static_cast<unsigned long>(requested), static_cast<unsigned long>(requested),
                         static_cast<unsigned long>(maximum));
    return requested;
}

} // extern "C"

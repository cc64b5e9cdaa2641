// Thin wrappers over the POSIX mutex: 0 on success, -1 on any failure.
#ifndef SUITE_COMMON_MUTEX_H
#define SUITE_COMMON_MUTEX_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// The mutex lives inside the record it guards; the caller owns the storage.
// Default attributes: a normal, non-recursive mutex.
typedef pthread_mutex_t XMutex;

int XMutexCreate(XMutex *mutex);
int XMutexClaim(XMutex *mutex);   // blocks while another thread holds it
int XMutexRelease(XMutex *mutex);
int XMutexDelete(XMutex *mutex);

#ifdef __cplusplus
}
#endif

#endif

#include "mutex.h"

// Each call is exactly one POSIX call; any non-zero result becomes -1.

int XMutexCreate(XMutex *mutex) { return pthread_mutex_init(mutex, nullptr) == 0 ? 0 : -1; }

int XMutexClaim(XMutex *mutex) { return pthread_mutex_lock(mutex) == 0 ? 0 : -1; }

int XMutexRelease(XMutex *mutex) { return pthread_mutex_unlock(mutex) == 0 ? 0 : -1; }

int XMutexDelete(XMutex *mutex) { return pthread_mutex_destroy(mutex) == 0 ? 0 : -1; }

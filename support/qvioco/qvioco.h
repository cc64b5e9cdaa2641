/* Common service library: counted strings, last error, environment reading,
 * mutexes, UUIDs and this host's IPv4 addresses.  Everything here has C
 * linkage and every block it hands out comes from malloc, so callers may
 * release it with qx_free or free alike. */
#ifndef QVIOCO_H
#define QVIOCO_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVIOCO_EXPORT __attribute__((visibility("default")))

/* Last-error codes recorded by the service libraries. */
#define QX_ERROR_CONFIG_NOT_READABLE 513
#define QX_ERROR_LOG_NOT_OPENED 514
#define QX_ERROR_CONFIG_PARSE_FAILED 515

/* Counted string: length excludes the terminator, data is NUL-terminated (or
 * null for a string that was never filled). */
typedef struct qx_string_t {
    uint32_t length;
    char *data;
} qx_string_t;

/* Lock object; its storage belongs to the caller. */
typedef pthread_mutex_t qx_mutex_t;

/* Where a configured variable goes relative to the current value. */
typedef enum _position {
    QX_POSITION_PREPEND = 0,
    QX_POSITION_APPEND = 1,
    QX_POSITION_REPLACE = 2
} _position;

/* Filled by qx_getLocalIPAddresses: addresses of addressLength bytes each,
 * network byte order, back to back, ended by one whose first byte is 0. */
typedef struct qx_address_list_t {
    uint16_t addressLength;
    unsigned char *addresses;
} qx_address_list_t;

/* Fills `string` with a fresh copy of `text` (a null text gives the empty
 * string).  Returns 0, or -1 when memory runs out (the string is then left
 * empty with null data). */
QVIOCO_EXPORT int32_t qx_createQXSTRING(qx_string_t *string, const char *text);

/* A new string record holding a copy of `text`; null when memory runs out.
 * Release with qx_destroyQXSTRING and then qx_free. */
QVIOCO_EXPORT qx_string_t *qx_createQXSTRING2(const char *text);

/* Gives `destination` its own copy of `source` (a null source or one with
 * null data gives length 0 and null data).  The destination's old
 * characters are not released.  Returns 0, or -1 when memory runs out. */
QVIOCO_EXPORT int32_t qx_copyQXSTRING(qx_string_t *destination, const qx_string_t *source);

/* Releases the characters and empties the record; the record itself stays. */
QVIOCO_EXPORT void qx_destroyQXSTRING(qx_string_t *string);

/* Releases a block from this library or from malloc; null is ignored. */
QVIOCO_EXPORT void qx_free(void *block);

/* Records the last error of the calling thread; 0 clears it. */
QVIOCO_EXPORT void qx_setLastError(int32_t code, int32_t detail);

/* The calling thread's last error, 0 when none has been recorded. */
QVIOCO_EXPORT int32_t qx_getLastError(void);

/* When the value of `name` and its terminator fit into `size` bytes, copies
 * them into `buffer` and returns the value's length (0 when unset).
 * Otherwise leaves the buffer alone and returns the bytes the value needs
 * with its terminator, a number above `size`: retrying with that many bytes
 * (or more) succeeds unless the value grows meanwhile. */
QVIOCO_EXPORT uint32_t qx_getEnvironmentVariable(const char *name, char *buffer, uint32_t size);

/* Initialise, lock and unlock a POSIX mutex; 0 on success, -1 on failure. */
QVIOCO_EXPORT int32_t qx_mutexCreate(qx_mutex_t *mutex);
QVIOCO_EXPORT int32_t qx_mutexEnter(qx_mutex_t *mutex);
QVIOCO_EXPORT int32_t qx_mutexExit(qx_mutex_t *mutex);

/* Fills `uuid` with a new random UUID in its 36-character text form
 * (lower-case hex, 8-4-4-4-12).  The caller destroys it.  0 or -1. */
QVIOCO_EXPORT int32_t qx_generateUUID(qx_string_t *uuid);

/* This host's IPv4 addresses (interfaces that are up, loopback included).
 * Returns 0 and fills `list` (release `list->addresses` with qx_free), or a
 * non-zero value with `list` emptied when the query fails. */
QVIOCO_EXPORT int16_t qx_getLocalIPAddresses(qx_address_list_t *list);

/* Writes this host's address as dotted text into a 16-byte buffer: the first
 * non-loopback IPv4 address, else the loopback one.  0, or negative when the
 * host has no IPv4 address or the query fails. */
QVIOCO_EXPORT int16_t qx_getFormattedLocalIPAddress(char *buffer);

#ifdef __cplusplus
}
#endif

#endif

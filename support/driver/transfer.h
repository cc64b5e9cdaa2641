// The face of every communications library built on the driver: the four
// calls the agent binds by name. Their settings come from QXC_ environment
// variables (support/qxc/README.md).
#ifndef SUPPORT_DRIVER_TRANSFER_H
#define SUPPORT_DRIVER_TRANSFER_H

#include <stdint.h>

#include "hashtable.h"

#define QXC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Remembers the agent's name for diagnostics; returns 0.
QXC_API int DC_TransferSetAgentName(char *name);
// Reads the settings, keeps the three tables and starts driving them from
// the library's own thread. 0, or -1 when the thread cannot be started.
QXC_API int DC_TransferStartup(HashTable *variables, HashTable *filters, HashTable *tree);
// Stops the library's thread and closes its output; 0.
QXC_API int DC_TransferShutdown(void);
// Copies one message (length bytes of text) to the output, whole and in
// order, and follows the descriptors it carries; returns 0, or -1 once a
// write to the output has failed (reported, and the run finishes).
QXC_API int DC_SendMessage(char *text, int32_t kind, int32_t length);

#ifdef __cplusplus
}
#endif

#endif

// The calls between the agent and its two run-time libraries, as the agent
// binds them by name, and the control keys of the shared control table.
#ifndef SUITE_COMMON_DCINTERFACE_H
#define SUITE_COMMON_DCINTERFACE_H

#include <stdint.h>

#include "hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

// Resource (collector) library.
typedef int (*DC_CollectionStartupFn)(HashTable *variables, HashTable *filters, HashTable *tree);
typedef int (*DC_CollectionShutdownFn)(void);
typedef char **(*DC_CollectionGetTreeFn)(int32_t *count);
typedef char **(*DC_CollectionGetResultsFn)(int32_t *count);
typedef char *(*DC_CollectionGetAgentNameFn)(void);

// Communications library.
typedef int (*DC_TransferStartupFn)(HashTable *variables, HashTable *filters, HashTable *tree);
typedef int (*DC_TransferShutdownFn)(void);
typedef int (*DC_SendMessageFn)(char *text, int32_t kind, int32_t length);
typedef int (*DC_TransferSetAgentNameFn)(char *name);

// Keys of the control table.
#define DC_KEY_MONITORING "DC_MONITORING"
#define DC_KEY_FINISHED "DC_FINISHED"
#define DC_KEY_TREE_REQUESTED "DC_TREE_REQUESTED"
#define DC_KEY_WAITTIME "DC_WAITTIME"

#define DC_VAL_TRUE ((int64_t)1)
#define DC_VAL_FALSE ((int64_t)0)

#ifdef __cplusplus
}
#endif

#endif

/* Stand-in for both libraries of the agent, built once per left-out entry
 * point (OMIT = 1..9 in the agent's binding order, 0 = none), to check the
 * binding messages and statuses. STUB_STARTUP and STUB_SHUTDOWN give the
 * results of the communications start-up and shutdown; the start-up sets
 * "DC_FINISHED" so the loop ends at once. Calls are logged to $STUB_LOG. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "hashtable.h"

#define EXPORT __attribute__((visibility("default")))

static void logCall(const char *name) {
    const char *path = getenv("STUB_LOG");
    FILE *f;
    if (!path)
        return;
    f = fopen(path, "a");
    if (f) {
        fprintf(f, "%s\n", name);
        fclose(f);
    }
}

static int envResult(const char *name) {
    const char *v = getenv(name);
    return v ? atoi(v) : 0;
}

#if OMIT != 1
EXPORT int DC_CollectionStartup(HashTable *v, HashTable *f, HashTable *t) {
    (void)v, (void)f, (void)t;
    logCall("DC_CollectionStartup");
    return 0;
}
#endif
#if OMIT != 2
EXPORT int DC_CollectionShutdown(void) {
    logCall("DC_CollectionShutdown");
    return 0;
}
#endif
#if OMIT != 3
EXPORT char **DC_CollectionGetTree(int32_t *count) {
    *count = 0;
    return NULL;
}
#endif
#if OMIT != 4
EXPORT char **DC_CollectionGetResults(int32_t *count) {
    *count = 0;
    return NULL;
}
#endif
#if OMIT != 5
EXPORT char *DC_CollectionGetAgentName(void) { return "StubAgent"; }
#endif
#if OMIT != 6
EXPORT int DC_TransferStartup(HashTable *v, HashTable *f, HashTable *t) {
    (void)f, (void)t;
    logCall("DC_TransferStartup");
    tablePut(v, "DC_FINISHED", 1);
    return envResult("STUB_STARTUP");
}
#endif
#if OMIT != 7
EXPORT int DC_TransferShutdown(void) {
    logCall("DC_TransferShutdown");
    return envResult("STUB_SHUTDOWN");
}
#endif
#if OMIT != 8
EXPORT int DC_SendMessage(char *text, int32_t kind, int32_t length) {
    (void)text, (void)kind, (void)length;
    return 0;
}
#endif
#if OMIT != 9
EXPORT int DC_TransferSetAgentName(char *name) {
    logCall(name);
    return 0;
}
#endif

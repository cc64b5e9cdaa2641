/* Loads libprocsift.so the way a host program does: by file name, every
   exported name looked up, then one tree pass and two results passes with
   every counter wanted. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Plays the host with no collector header: HashTable stays an opaque type whose pointers only
   travel between library functions. Ids from the tree pass are put into filters, which was handed
   over at startup, and the results passes then report the counters found there. The first failed
   check prints to stderr and ends with status 1. */
typedef struct HashTable HashTable;

/* Kept equal to the expected set in exports_test.cpp; a changed export has to be changed in both. */
static const char *const names[] = {
    "DC_CollectionStartup", "DC_CollectionShutdown", "DC_CollectionGetTree", "DC_CollectionGetResults",
    "DC_CollectionGetAgentName", "getTree", "getResults", "addToTreeArray", "addToResultsArray",
    "addDoubleCounter", "addLongCounter", "addUnsignedCounter", "addToArray", "freeArray", "crash",
    "tableCreate", "tableDelete", "tableClear", "tableSize", "tableGet", "containsKey", "tablePut",
    "tableRemove", "tableKeysAsList", "getHash", "match", "tableRehash", "createEntry", "deleteEntry"};

/* Returns from the calling function, so it fits only where an int is returned; do ... while (0)
   makes it one statement under an unbraced if. */
#define FAIL(...) do { fprintf(stderr, __VA_ARGS__); fputc('\n', stderr); return 1; } while (0)

int main(int argc, char **argv) {
    if (argc < 2)
        FAIL("usage: dlopen_test <library>");
    /* RTLD_NOW resolves undefined symbols here, so an unmet dependency fails at load and not in a
       later call. */
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL)
        FAIL("dlopen: %s", dlerror());
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (dlsym(lib, names[i]) == NULL)
            FAIL("missing %s", names[i]);

    HashTable *(*tableCreate)(void) = (HashTable * (*)(void)) dlsym(lib, "tableCreate");
    void (*tableDelete)(HashTable *) = (void (*)(HashTable *))dlsym(lib, "tableDelete");
    int64_t (*tablePut)(HashTable *, const char *, int64_t) =
        (int64_t(*)(HashTable *, const char *, int64_t))dlsym(lib, "tablePut");
    int32_t (*startup)(HashTable *, HashTable *, HashTable *) =
        (int32_t(*)(HashTable *, HashTable *, HashTable *))dlsym(lib, "DC_CollectionStartup");
    int32_t (*shutdown)(void) = (int32_t(*)(void))dlsym(lib, "DC_CollectionShutdown");
    char **(*getTree)(int32_t *) = (char **(*)(int32_t *))dlsym(lib, "DC_CollectionGetTree");
    char **(*getResults)(int32_t *) = (char **(*)(int32_t *))dlsym(lib, "DC_CollectionGetResults");
    const char *(*agentName)(void) = (const char *(*)(void))dlsym(lib, "DC_CollectionGetAgentName");

    if (strcmp(agentName(), "LinuxAgent") != 0)
        FAIL("agent name %s", agentName());
    HashTable *variables = tableCreate(), *filters = tableCreate(), *tree = tableCreate();
    if (startup(variables, filters, tree) != 0)
        FAIL("startup");
    int32_t n = 0;
    char **records = getTree(&n);
    if (records == NULL || n < 10)
        FAIL("tree of %d records", (int)n);
    int sawCpu = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char *parent = records[i];
        /* A record is a run of NUL-terminated strings: after a parent of "10020" the id starts 5 +
           1 bytes on. */
        const char *id = parent + strlen(parent) + 1;
        sawCpu |= strcmp(id, "C10016") == 0;
        tablePut(filters, id, 1);
        free(records[i]);
    }
    free(records);
    if (!sawCpu)
        FAIL("no C10016 in the tree");
    /* 50 ms, so that time passes between the two readings. */
    struct timespec pause = {0, 50 * 1000 * 1000};
    int sawValue = 0;
    for (int pass = 0; pass < 2; ++pass) {
        records = getResults(&n);
        for (int32_t i = 0; i < n; ++i) {
            const char *id = records[i];
            const char *value = id + strlen(id) + 1;
            if (strcmp(id, "C10016") == 0)
                sawValue = 1;
            /* A 0/0 or x/0 rate would be printed as nan or inf. */
            if (strstr(value, "nan") || strstr(value, "inf") || value[0] == '\0')
                FAIL("bad value %s=%s", id, value);
        }
        nanosleep(&pause, NULL);
    }
    if (!sawValue)
        FAIL("no C10016 value on the second pass");
    shutdown();
    tableDelete(variables);
    tableDelete(filters);
    tableDelete(tree);
    /* Last, because tableDelete and shutdown are code inside the library. */
    dlclose(lib);
    printf("dlopen_test: ok\n");
    return 0;
}

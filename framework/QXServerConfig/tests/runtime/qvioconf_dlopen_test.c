/* A C host's view of libqvioconf.so: the runtime's exported names resolve
 * and the main path runs through them: a root, a loaded configuration, an
 * expanded text and a bounded shared-memory request. */
#include "qvioco.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads the shared library at run time and acts as a host that knows it by symbol names alone. It
   first checks that each listed name resolves, then creates a root, loads a configuration, caches
   a value, expands a text with it and asks for shared memory. The first step that fails prints a
   line to stderr and ends the program with 1; a full run returns 0. */
static const char *names[] = {
    "baseConfig", "activeConfiguration", "qx_newAgentControllerConfiguration",
    "qx_getAgentControllerConfiguration", "qx_configurationInvalid", "qx_isConfigurationValid",
    "qx_loadConfigurationByName", "qx_loadConfiguration", "qx_logServiceMessage", "qx_logServiceCommonBaseEvent",
    "openLogFile", "qx_setLoggingSeverityLevel", "qx_setLoggingDetailLevel", "qx_setLoggingDirectory",
    "expandPreBuffer", "qx_backupSystemEnvironment", "qx_getSystemEnvironment", "qx_restoreSystemEnvironment",
    "qx_appendEnvironment", "qx_prependEnvironment", "qx_setServiceEnvironment",
    "qx_loadConfigurationEnvironment", "qx_validateSystemShmMax", "_sysctl", "addCacheEnv", "getCacheEnv",
    "resetCacheEnv", "createShellString",
};

/* Uses the variable lib of the surrounding function. The cast is unchecked, so the type given must
   match the library's own declaration. */
#define LOOK(type, name) ((type)dlsym(lib, name))

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "libqvioconf.so";
    /* RTLD_NOW binds undefined functions at load time, so an unresolved one fails here and not at
       its first call. */
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
        return 1;
    }
    /* The names fetched with LOOK below are all in this list, so their pointers need no check of
       their own. */
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (!dlsym(lib, names[i])) {
            fprintf(stderr, "missing %s\n", names[i]);
            return 1;
        }
    void *(*newRoot)(void) = LOOK(void *(*)(void), "qx_newAgentControllerConfiguration");
    /* For a variable dlsym gives its address, hence the extra level of pointer; *base reads the
       current value. */
    void **base = LOOK(void **, "baseConfig");
    int32_t (*loadByName)(const char *) = LOOK(int32_t(*)(const char *), "qx_loadConfigurationByName");
    void (*addCache)(const char *, const char *, const char *, int) =
        LOOK(void (*)(const char *, const char *, const char *, int), "addCacheEnv");
    void (*shell)(const char *, qx_string_t *, const char *) =
        LOOK(void (*)(const char *, qx_string_t *, const char *), "createShellString");
    uint32_t (*shm)(uint32_t) = LOOK(uint32_t(*)(uint32_t), "qx_validateSystemShmMax");
    void (*level)(int32_t) = LOOK(void (*)(int32_t), "qx_setLoggingSeverityLevel");

    level(100); /* keep this run's log entries in memory */
    void *root = newRoot();
    /* The new root must be both returned and stored in baseConfig. */
    if (!root || *base != root) {
        fprintf(stderr, "no root\n");
        return 1;
    }
    if (loadByName("default") != 1) {
        fprintf(stderr, "default not loaded\n");
        return 1;
    }
    addCache("default", "WHO", "c", 2);
    qx_string_t out = {0, NULL};
    shell("default", &out, "from %WHO%");
    if (!out.data || strcmp(out.data, "from c") != 0) {
        fprintf(stderr, "expanded to %s\n", out.data ? out.data : "(null)");
        return 1;
    }
    /* The expanded text belongs to the caller and is released with free. */
    free(out.data);
    /* The limit less a reserve of 8192 bytes must cover the request, so a readable limit has to be
       at least 12288. */
    if (shm(4096) != 4096) {
        fprintf(stderr, "4096 bytes refused\n");
        return 1;
    }
    return 0;
}

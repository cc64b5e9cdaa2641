/* Loads libqvioconf.so by path, looks up the start, plug-in and stop entry
 * points and the configuration root by name, and starts a service on a
 * temporary directory holding one plug-in. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Exercises the built library as an outside C program would, through dlopen and dlsym alone. It
   first checks that each expected name resolves, then writes a service document and one plug-in
   into a temporary directory, creates the root, starts, tries two plug-in loads and stops. The
   order matters: the start call reads the files written before it, and the load checks rely on the
   scan made during the start. */
typedef void *(*new_root_fn)(void);
typedef int32_t (*start_fn)(void *, void *, const char *);
typedef int32_t (*load_fn)(char *);
typedef int32_t (*stop_fn)(void);
typedef int32_t (*parse_fn)(const char *, void *);

/* Gives -1 if the file cannot be opened, otherwise the result of fclose, which is 0 on success. */
static int write_file(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f)
        return -1;
    fputs(text, f);
    return fclose(f);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s libqvioconf.so\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions at once, so a missing dependency fails
       here and not at a later call. RTLD_LOCAL keeps its names out of the global scope, hence the
       lookups through the handle. */
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    const char *names[] = {"processConfiguration", "qx_processServiceStartConfiguration",
                           "qx_loadPluginConfiguration", "qx_processServiceStopConfiguration",
                           "qx_newAgentControllerConfiguration", "baseConfig", "activeConfiguration"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (!dlsym(lib, names[i])) {
            fprintf(stderr, "missing symbol %s\n", names[i]);
            return 1;
        }
    new_root_fn new_root = (new_root_fn)dlsym(lib, "qx_newAgentControllerConfiguration");
    start_fn start = (start_fn)dlsym(lib, "qx_processServiceStartConfiguration");
    load_fn load = (load_fn)dlsym(lib, "qx_loadPluginConfiguration");
    stop_fn stop = (stop_fn)dlsym(lib, "qx_processServiceStopConfiguration");
    /* For a variable dlsym gives its address, so this is a pointer to the char pointer. Reading
       through it after the start sees the value set by then. */
    char **active = (char **)dlsym(lib, "activeConfiguration");

    const char *tmp = getenv("TMPDIR");
    char dir[400];
    /* mkdtemp needs the six X characters at the end and replaces them in place. An empty TMPDIR is
       treated like an unset one. */
    snprintf(dir, sizeof dir, "%s/qvioconf-dlopen-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir))
        return 1;
    char path[512];
    snprintf(path, sizeof path, "%s/plugins/p/config", dir);
    char make[600];
    snprintf(make, sizeof make, "mkdir -p '%s'", path);
    if (system(make) != 0)
        return 1;
    snprintf(path, sizeof path, "%s/plugins/p/config/pluginconfig.xml", dir);
    write_file(path, "<PluginConfiguration><Agent name=\"from-plugin\"/></PluginConfiguration>");
    char doc[1024];
    snprintf(doc, sizeof doc,
             "<AgentControllerConfiguration activeConfiguration=\"main\"><Plugin path=\"%s/plugins\"/>"
             "</AgentControllerConfiguration>",
             dir);
    snprintf(path, sizeof path, "%s/serviceconfig.xml", dir);
    write_file(path, doc);

    /* From here on failures are counted instead of ending the program, so the later checks still
       run and the directory is removed. */
    int failures = 0;
    if (!new_root()) {
        fprintf(stderr, "no root\n");
        failures++;
    }
    if (start(NULL, NULL, dir) != 0) {
        fprintf(stderr, "start failed\n");
        failures++;
    }
    /* The null test comes first because strcmp must not be given a null pointer. */
    if (!*active || strcmp(*active, "main") != 0) {
        fprintf(stderr, "active configuration not read\n");
        failures++;
    }
    if (load("p") != 1) { /* already loaded by the scan */
        fprintf(stderr, "plug-in p not recorded as loaded\n");
        failures++;
    }
    /* A name that climbs out of the plug-in directory must give 0, where the loaded "p" gives 1. */
    if (load("../p") != 0) {
        fprintf(stderr, "unsafe plug-in name accepted\n");
        failures++;
    }
    if (stop() != 0)
        failures++;
    snprintf(make, sizeof make, "rm -rf '%s'", dir);
    if (system(make) != 0)
        failures++;
    return failures ? 1 : 0;
}

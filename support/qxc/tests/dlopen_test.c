/* Loads the communications library the way the agent does and runs its
 * main path in scripted mode: start-up, control keys driven from the
 * script, one message written out, shutdown. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hashtable.h"

/* Resolves the four entry points by name at run time and calls them through pointers, so the test
   exercises the built library rather than linked-in code. The main thread plays the agent while
   the library's control thread runs the script, and the two meet only through the three tables and
   the message text. Failed checks are counted and the run goes on, except where going on would
   mean calling a null pointer. */
typedef int (*StartupFn)(HashTable *, HashTable *, HashTable *);
typedef int (*ShutdownFn)(void);
typedef int (*SendFn)(char *, int32_t, int32_t);
typedef int (*NameFn)(char *);

static int failures = 0;
#define CHECK(c)                                                                                             \
    do {                                                                                                     \
        if (!(c)) {                                                                                          \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #c);                                          \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

int main(void) {
    void *lib = dlopen(QXC_PATH, RTLD_LAZY);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    NameFn setName = (NameFn)dlsym(lib, "DC_TransferSetAgentName");
    StartupFn startup = (StartupFn)dlsym(lib, "DC_TransferStartup");
    ShutdownFn shutdown = (ShutdownFn)dlsym(lib, "DC_TransferShutdown");
    SendFn send = (SendFn)dlsym(lib, "DC_SendMessage");
    CHECK(setName && startup && shutdown && send);
    /* The library's table functions must stay out of its exported symbols; this program uses its
       own. */
    CHECK(dlsym(lib, "tablePut") == NULL);
    if (failures)
        return 1;

    FILE *script = fopen("dlopen.script", "w");
    /* "monitor on" follows the other table commands, so once DC_MONITORING is set their entries
       are already there. "expect" then holds back "finish" until the message arrives. */
    fputs("waittime 250\nwant C10016\ndescribe 10015\nmonitor on\nexpect name=\"Kernel\"\nfinish\n", script);
    fclose(script);
    /* Start-up reads the settings, so both must be in the environment before it. */
    setenv("QXC_SCRIPT", "dlopen.script", 1);
    setenv("QXC_OUTPUT", "dlopen.out", 1);

    HashTable *control = tableCreate(), *filter = tableCreate(), *tree = tableCreate();
    CHECK(setName("LinuxAgent") == 0);
    CHECK(startup(control, filter, tree) == 0);
    int i;
    /* Waits at most 200 × 10 ms, about 2 s, for the control thread. */
    for (i = 0; i < 200 && tableGet(control, "DC_MONITORING") == 0; ++i)
        usleep(10000);
    CHECK(tableGet(control, "DC_WAITTIME") == 250);
    CHECK(tableGet(filter, "C10016") == 1);
    CHECK(tableGet(tree, "10015") == 1);

    /* The length passed leaves out the 8 bytes of "leftover", which shows that the library goes by
       the length and not by the terminating zero. */
    char message[] = "<Descriptor id=\"10015\" name=\"Kernel\" />\nleftover";
    CHECK(send(message, 0, (int32_t)(strlen(message) - strlen("leftover"))) == 0);
    for (i = 0; i < 200 && tableGet(control, "DC_FINISHED") == 0; ++i)
        usleep(10000);
    CHECK(tableGet(control, "DC_FINISHED") == 1);
    CHECK(shutdown() == 0);

    FILE *out = fopen("dlopen.out", "r");
    /* Zeroed so that the comparison below simply fails if the file cannot be opened. */
    char text[256] = {0};
    CHECK(out != NULL);
    if (out) {
        size_t n = fread(text, 1, sizeof text - 1, out);
        text[n] = 0;
        fclose(out);
    }
    CHECK(strcmp(text, "<Descriptor id=\"10015\" name=\"Kernel\" />\n") == 0);
    tableDelete(control);
    tableDelete(filter);
    tableDelete(tree);
    dlclose(lib);
    return failures ? 1 : 0;
}

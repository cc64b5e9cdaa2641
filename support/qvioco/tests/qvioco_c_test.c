/* Loads libqvioco.so as a host program would, finds every exported name and
 * runs the main path through the C face.  Usage: qvioco_c_test <library>. */
#include "qvioco.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Looked up as text at run time, so a new export is checked only once its name is added here. */
static const char *const names[] = {
    "qx_createQXSTRING", "qx_createQXSTRING2", "qx_copyQXSTRING",
    "qx_destroyQXSTRING", "qx_free", "qx_setLastError", "qx_getLastError",
    "qx_getEnvironmentVariable", "qx_mutexCreate", "qx_mutexEnter",
    "qx_mutexExit", "qx_generateUUID", "qx_getLocalIPAddresses",
    "qx_getFormattedLocalIPAddress",
};

static int failures = 0;
/* Counts a failure and carries on, so one run reports several; the do/while makes the macro a
   single statement, usable under an if without braces. */
#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                 \
        }                                                               \
    } while (0)

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <libqvioco.so>\n", argv[0]);
        /* Wrong usage exits with 2, a failed load or check with 1. */
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions at load time, so an unresolved one fails
       here and not at its first call. */
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (dlsym(library, names[i]) == NULL) {
            /* The loop goes on, so one run names all missing exports. */
            fprintf(stderr, "missing export %s\n", names[i]);
            ++failures;
        }

    /* The casts bypass the compiler's checks: each pointer type must match the declaration in
       qvioco.h. */
    int32_t (*create)(qx_string_t *, const char *) =
        (int32_t (*)(qx_string_t *, const char *))dlsym(library, "qx_createQXSTRING");
    void (*destroy)(qx_string_t *) = (void (*)(qx_string_t *))dlsym(library, "qx_destroyQXSTRING");
    int32_t (*uuid)(qx_string_t *) = (int32_t (*)(qx_string_t *))dlsym(library, "qx_generateUUID");
    void (*setError)(int32_t, int32_t) = (void (*)(int32_t, int32_t))dlsym(library, "qx_setLastError");
    int32_t (*getError)(void) = (int32_t (*)(void))dlsym(library, "qx_getLastError");
    int16_t (*local)(qx_address_list_t *) =
        (int16_t (*)(qx_address_list_t *))dlsym(library, "qx_getLocalIPAddresses");
    void (*release)(void *) = (void (*)(void *))dlsym(library, "qx_free");
    /* A missing name would leave one of the pointers above null, so nothing is called through them
       unless all lookups succeeded. */
    if (failures != 0)
        return 1;

    qx_string_t s;
    CHECK(create(&s, "serviceconfig") == 0);
    CHECK(s.length == 13 && strcmp(s.data, "serviceconfig") == 0);
    destroy(&s);
    CHECK(s.data == NULL && s.length == 0);

    qx_string_t id = {0, NULL};
    CHECK(uuid(&id) == 0 && id.length == 36 && id.data[8] == '-');
    destroy(&id);

    /* Holds only while nothing earlier on this thread has recorded an error. */
    CHECK(getError() == 0);
    setError(515, 0);
    CHECK(getError() == 515);

    qx_address_list_t list;
    CHECK(local(&list) == 0 && list.addressLength == 4 && list.addresses != NULL);
    release(list.addresses);

    /* The function pointers are dead after this, so every block is released beforehand. */
    dlclose(library);
    return failures == 0 ? 0 : 1;
}

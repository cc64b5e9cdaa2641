/* A C host's view of libevrec.so: every exported name resolves and one event
 * is built, rendered and released through the looked-up functions. */
#include "evrec.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Has to list each function the header marks ZEVT_EXPORT; a new export is only checked here once
   its name is added. */
static const char *names[] = {
    "zevt_commonBaseEventConstr", "zevt_componentIdentificationConstr", "zevt_situationTypeConstr",
    "zevt_situationConstr", "zevt_extendedDataElementConstr", "zevt_commonBaseEventDestr",
    "zevt_componentIdentificationDestr", "zevt_situationTypeDestr", "zevt_situationDestr",
    "zevt_extendedDataElementDestr", "zevt_generateGUID", "zevt_getCurrentTimeUTC",
    "zevt_commonBaseEventToCanonicalXMLString",
};

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "libevrec.so";
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (!dlsym(lib, names[i])) {
            fprintf(stderr, "missing %s\n", names[i]);
            return 1;
        }
    /* Only three functions need looking up by name, because the setters are reached through the fp
       table that the constructor puts in the object. The casts must match the header's prototypes,
       since the compiler cannot check them against dlsym's void pointer. */
    zevt_CommonBaseEvent *(*constr)(void) = (zevt_CommonBaseEvent * (*)(void)) dlsym(lib, "zevt_commonBaseEventConstr");
    void (*destr)(zevt_CommonBaseEvent *) = (void (*)(zevt_CommonBaseEvent *))dlsym(lib, "zevt_commonBaseEventDestr");
    int (*toXml)(const zevt_CommonBaseEvent *, char *, size_t, int) =
        (int (*)(const zevt_CommonBaseEvent *, char *, size_t, int))dlsym(lib, "zevt_commonBaseEventToCanonicalXMLString");
    zevt_CommonBaseEvent *e = constr();
    e->fp->setMsg(e, "from C");
    e->fp->setSeverity(e, 10);
    char buffer[256];
    int n = toXml(e, buffer, sizeof buffer, 1);
    destr(e);
    /* No situation type is attached, so nothing uses the xsi prefix and its declaration is absent
       even though standalone is 1. */
    const char *want = "<CommonBaseEvent msg=\"from C\" severity=\"10\" version=\"1.0.1\"></CommonBaseEvent>";
    if (n != (int)strlen(want) || strcmp(buffer, want) != 0) {
        fprintf(stderr, "rendered %d: %s\n", n, buffer);
        return 1;
    }
    /* Unloading comes last: the destructor and the operations table belong to the library and must
       not be used after this. */
    dlclose(lib);
    return 0;
}

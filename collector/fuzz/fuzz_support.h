// Shared set-up of the collector's fuzz targets: a started collector whose
// shared buffer receives each input as if read from the kernel, and a pass
// that first builds the input's tree and then wants every id in it, so the
// result paths run too.
#ifndef PROCSIFT_FUZZ_SUPPORT_H
#define PROCSIFT_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "procsift_internal.h"

inline void fuzzStart() {
    static bool started = false;
    if (started)
        return;
    started = true;
    // Sources the parsers may try to open beyond the input do not exist, and
    // the reader's messages about them are not wanted on the console.
    procsiftSetRoot("/nonexistent-procsift-fuzz-root");
    if (!freopen("/dev/null", "w", stdout))
        return;
    DC_CollectionStartup(tableCreate(), tableCreate(), tableCreate());
}

// Wants every id of the records built so far, then drops the records.
inline void fuzzWantTree() {
    for (int32_t i = 0; i < resultsSize; ++i) {
        const char *parent = results[i];
        tablePut(filtersHash, parent + strlen(parent) + 1, 1);
    }
    freeArray();
}

// Checks what a results pass left: every value a decimal number.
inline void fuzzCheckResults() {
    for (int32_t i = 0; i < resultsSize; ++i) {
        const char *id = results[i];
        const char *value = id + strlen(id) + 1;
        if (*value == '\0' || strstr(value, "nan") || strstr(value, "inf"))
            abort();
        for (const char *p = value; *p; ++p)
            if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-'))
                abort();
    }
    freeArray();
    tableClear(filtersHash);
}

inline void fuzzLoad(const uint8_t *data, size_t size) {
    procsiftLoadText(reinterpret_cast<const char *>(data), size);
}

#endif

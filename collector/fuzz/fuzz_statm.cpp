// /proc/PID/statm: seven page counts turned into kilobytes.
#include <string>

#include "fuzz_support.h"

static const char *const kPrefixes[] = {"C10063", "C10064", "C10065", "C10066", "C10067",
                                        "C10068", "C10069", "C10070", "C10075"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzStart();
    for (const char *p : kPrefixes)
        tablePut(filtersHash, (std::string(p) + "_5").c_str(), 1);
    tablePut(currentValues, "C10030", size % 3 == 0 ? 0 : 1000);
    std::string text(reinterpret_cast<const char *>(data), size);
    uint64_t statm[7];
    int count = parseProcStatm(text.c_str(), statm);
    if (count < 0 || count > 7)
        abort();
    addProcessMemResults("5", statm, count);
    fuzzCheckResults();
    return 0;
}

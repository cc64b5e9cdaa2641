// /proc/diskstats: device nodes and their eleven statistics.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzStart();
    fuzzLoad(data, size);
    parseDiskstats(true, "10020");
    fuzzWantTree();
    parseDiskstats(false, nullptr);
    fuzzCheckResults();
    return 0;
}

// /proc/stat: processor count, CPU and system tree, two results passes
// (the second one computes the differences), and the disk lines it holds.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzStart();
    fuzzLoad(data, size);
    cpuCount = processCpuCount();
    getSysStatsInfoTree("/proc/stat");
    getDiskStatsInfoTree("");
    fuzzWantTree();
    tablePut(filtersHash, "C11022", 0); // counts the real /proc, not the input
    for (int pass = 0; pass < 2; ++pass) {
        fuzzLoad(data, size);
        getSysStatsInfoResults();
        getDiskStatsInfoResults();
    }
    fuzzCheckResults();
    tableClear(previousValues);
    return 0;
}

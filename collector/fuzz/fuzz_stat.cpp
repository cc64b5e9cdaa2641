// /proc/stat texts in turn: processor count, CPU and system tree, results
// passes (differences from the text before), and the disk lines it holds.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    fuzzPasses(
        fuzzTexts(data, size),
        [] {
            cpuCount = processCpuCount();
            getSysStatsInfoTree("/proc/stat");
            getDiskStatsInfoTree("");
        },
        [] {
            tablePut(filtersHash, "C11022", 0); // counts the real /proc, not the input
            getSysStatsInfoResults();
            getDiskStatsInfoResults();
        });
    return 0;
}

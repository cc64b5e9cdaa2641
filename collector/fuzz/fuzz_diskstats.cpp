// /proc/diskstats texts in turn: device nodes and their eleven statistics.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    fuzzPasses(
        fuzzTexts(data, size), [] { parseDiskstats(true, "10020"); }, [] { parseDiskstats(false, nullptr); });
    return 0;
}

// /proc/swaps texts in turn: the swap areas and their sizes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    fuzzPasses(
        fuzzTexts(data, size), [] { parseSwapTree(""); }, [] { parseSwapResults(); });
    return 0;
}

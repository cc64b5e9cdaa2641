// /proc/swaps: the swap areas and their sizes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzStart();
    fuzzLoad(data, size);
    parseSwapTree("");
    fuzzWantTree();
    fuzzLoad(data, size);
    parseSwapResults();
    fuzzCheckResults();
    return 0;
}

// /proc/net/dev texts in turn: interface names (colons included) and sixteen
// counters.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    fuzzPasses(
        fuzzTexts(data, size), [] { parseNetDevTree(""); }, [] { parseNetDevResults(); });
    return 0;
}

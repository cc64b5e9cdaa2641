// /proc/meminfo texts in turn: the memory and swap totals and their
// percentages, and the nodes of the lines only some kernels print.
#include "fuzz_support.h"

static const char *const kIds[] = {"C10030", "C10031", "C10032", "C10033", "C10034", "C10035",
                                   "C10036", "C10037", "C10038", "C10039", "C30030", "C30031"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    for (const char *id : kIds)
        tablePut(filtersHash, id, 1);
    fuzzPasses(
        fuzzTexts(data, size), [] { parseMemInfoTree(); }, [] { parseMemInfoResults(); });
    return 0;
}

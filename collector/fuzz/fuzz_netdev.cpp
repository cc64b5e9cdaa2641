// /proc/net/dev: interface names (colons included) and sixteen counters.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzStart();
    fuzzLoad(data, size);
    parseNetDevTree("");
    fuzzWantTree();
    fuzzLoad(data, size);
    parseNetDevResults();
    fuzzCheckResults();
    return 0;
}

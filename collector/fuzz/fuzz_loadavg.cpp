// /proc/loadavg texts in turn: the load-average nodes each text gives and
// their values.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    for (std::string_view text : fuzzTexts(data, size)) {
        fuzzLoad(text);
        parseLoadAvg();
        addLoadAverageTree("10005");
        int32_t nodes = resultsSize;
        fuzzWantTree();
        addLoadAverageResults();
        if (resultsSize != nodes) // every node read has its value
            abort();
        fuzzCheckResults();
    }
    return 0;
}

// /proc/PID/statm texts in turn: seven page counts turned into kilobytes.
#include <string>

#include "fuzz_support.h"

static const char *const kPrefixes[] = {"C10063", "C10064", "C10065", "C10066", "C10067",
                                        "C10068", "C10069", "C10070", "C10075"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    for (const char *p : kPrefixes)
        tablePut(filtersHash, (std::string(p) + "_5").c_str(), 1);
    for (std::string_view text : fuzzTexts(data, size)) {
        // Without a memory total the share is left out; both ways are run.
        tablePut(currentValues, "C10030", text.size() % 3 == 0 ? 0 : 1000);
        fuzzLoad(text);
        uint64_t statm[7];
        int count = parseProcStatm(loadedText(), statm);
        if (count < 0 || count > 7)
            abort();
        addProcessMemResults("5", statm, count);
        fuzzCheckResults();
    }
    return 0;
}

// /proc/PID/stat texts in turn, as successive samples of one process: the
// name between the first '(' and the last ')' and the numbered fields after
// it; the last text is sampled twice, so the CPU shares are computed.
#include <string>

#include "fuzz_support.h"

static const char *const kPrefixes[] = {"C10042", "C10043", "C10044", "C10045", "C10046", "C10047", "C10048",
                                        "C10049", "C10056", "C10057", "C10058", "C10060", "C10061", "C10062",
                                        "C10071", "C10072", "C10073", "C10074", "C30042", "C30056", "C30057"};

static void sample(std::string_view text) {
    fuzzLoad(text);
    ProcStatFields st;
    if (!parseProcStat(loadedText(), st))
        return;
    std::string_view loaded = loadedText();
    if (st.name.data() < loaded.data() || st.name.data() + st.name.size() > loaded.data() + loaded.size())
        abort();
    addProcessResults("5", st);
    addProcessOtherResults("5", st);
    fuzzCheckResults();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    for (const char *p : kPrefixes)
        tablePut(filtersHash, (std::string(p) + "_5").c_str(), 1);
    tablePut(currentValues, "10014", 100);
    tablePut(currentValues, "C10012", INT64_MAX / 1000); // a boot time whose start times may overflow
    std::vector<std::string_view> texts = fuzzTexts(data, size);
    for (std::string_view text : texts)
        sample(text);
    sample(texts.back());
    return 0;
}

// Shared set-up of the collector's fuzz targets. Every input gets a freshly
// started collector (and fresh agent tables), so nothing one input leaves
// behind decides the fate of the next and any finding replays from its one
// file. An input is a sequence of kernel texts separated by NUL bytes (a
// kernel text holds none), loaded in turn into the shared buffer as if read
// from the kernel: the fuzzer explores how one text follows another (lines
// vanishing, processors going offline, counters going down, the buffer
// growing and moving between two texts).
#ifndef PROCSIFT_FUZZ_SUPPORT_H
#define PROCSIFT_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "procsift_internal.h"

// A started collector for the length of one input, shut down at its end.
struct FuzzCollector {
    HashTable *variables, *filters, *tree;
    FuzzCollector() {
        static bool once = [] {
            // Sources the parsers may try to open beyond the input do not
            // exist, and the reader's messages about them are not wanted.
            procsiftSetRoot("/nonexistent-procsift-fuzz-root");
            return freopen("/dev/null", "w", stdout) != nullptr;
        }();
        (void)once;
        variables = tableCreate();
        filters = tableCreate();
        tree = tableCreate();
        DC_CollectionStartup(variables, filters, tree);
    }
    ~FuzzCollector() {
        DC_CollectionShutdown();
        tableDelete(variables);
        tableDelete(filters);
        tableDelete(tree);
    }
    FuzzCollector(const FuzzCollector &) = delete;
    FuzzCollector &operator=(const FuzzCollector &) = delete;
};

// The input's kernel texts: the parts between NUL bytes, at least one and
// at most kFuzzTexts (what follows the last one's end is ignored). A few
// texts show every change from one text to the next; the dozens of NUL
// bytes that mutations scatter only made an input cost dozens of passes.
const size_t kFuzzTexts = 8;
inline std::vector<std::string_view> fuzzTexts(const uint8_t *data, size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> texts;
    for (;;) {
        size_t nul = rest.find('\0');
        texts.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos || texts.size() == kFuzzTexts)
            return texts;
        rest.remove_prefix(nul + 1);
    }
}

inline void fuzzLoad(std::string_view text) {
    procsiftLoadText(text.data(), text.size());
}

// Wants every id of the records built so far, then drops the records.
inline void fuzzWantTree() {
    for (int32_t i = 0; i < resultsSize; ++i) {
        const char *parent = results[i];
        tablePut(filtersHash, parent + strlen(parent) + 1, 1);
    }
    freeArray();
}

// Checks what a results pass left: every value a decimal number.
inline void fuzzCheckResults() {
    for (int32_t i = 0; i < resultsSize; ++i) {
        const char *id = results[i];
        const char *value = id + strlen(id) + 1;
        if (*value == '\0' || strstr(value, "nan") || strstr(value, "inf"))
            abort();
        for (const char *p = value; *p; ++p)
            if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-'))
                abort();
    }
    releaseRecords();
}

// Runs the texts through one source as the agent's passes would: each text
// is sampled by a results pass (wanting the ids of the tree built from the
// text before, as the agent does) and then builds a tree of its own, whose
// ids are wanted from then on; the last text is sampled once more, so that
// a one-text input also reaches the differences between two samples.
template <class Tree, class Results>
void fuzzPasses(const std::vector<std::string_view> &texts, Tree tree, Results results) {
    for (std::string_view text : texts) {
        fuzzLoad(text);
        results();
        fuzzCheckResults();
        fuzzLoad(text);
        tree();
        fuzzWantTree();
    }
    fuzzLoad(texts.back());
    results();
    fuzzCheckResults();
}

#endif

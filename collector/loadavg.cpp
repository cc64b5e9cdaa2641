// /proc/loadavg: the kernel's load averages, counters of the "System" branch
// that /proc/stat builds.
#include <charconv>

#include "procsift_internal.h"

namespace {

const CatalogueNode kLoadCounters[] = {
    {"C30010", "Load Average 1 Minute",
     "Average number of runnable and uninterruptible tasks over the last minute"},
    {"C30011", "Load Average 5 Minutes",
     "Average number of runnable and uninterruptible tasks over the last 5 minutes"},
    {"C30012", "Load Average 15 Minutes",
     "Average number of runnable and uninterruptible tasks over the last 15 minutes"},
};
const int kAverages = 3;

// What the last read of the file gave. The file is read before /proc/stat
// (whose text the rest of a pass parses), and its figures wait here.
struct LoadAverage {
    double value[kAverages] = {};
    int count = 0; // averages read, in order; 0 when the kernel has no file
} loadAverage;

// One average as the kernel prints it ("0.20"): digits, a point, digits.
bool readAverage(std::string_view &text, double &value) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i == text.size() || !isDigit(text[i]))
        return false; // also keeps "inf" and "nan" out
    const char *end = text.data() + text.size();
    std::from_chars_result r = std::from_chars(text.data() + i, end, value, std::chars_format::fixed);
    if (r.ec != std::errc() || (r.ptr != end && !isBlank(*r.ptr) && *r.ptr != '\n'))
        return false;
    text.remove_prefix(size_t(r.ptr - text.data()));
    return true;
}

} // namespace

void parseLoadAvg() {
    std::string_view text = loadedText();
    loadAverage.count = 0;
    while (loadAverage.count < kAverages && readAverage(text, loadAverage.value[loadAverage.count]))
        ++loadAverage.count;
}

void readLoadAverage(bool tree) {
    loadAverage.count = 0;
    bool needed = tree;
    for (const CatalogueNode &n : kLoadCounters)
        needed = needed || wanted(n.id);
    if (needed && readLoadAvgInfo())
        parseLoadAvg();
}

void addLoadAverageTree(const char *parent) {
    for (int i = 0; i < loadAverage.count; ++i)
        addToTreeArray(parent, kLoadCounters[i].id, kLoadCounters[i].name, kLoadCounters[i].description, "");
}

void addLoadAverageResults() {
    for (int i = 0; i < loadAverage.count; ++i)
        if (wanted(kLoadCounters[i].id))
            addDouble(loadAverage.value[i], kLoadCounters[i].id);
}

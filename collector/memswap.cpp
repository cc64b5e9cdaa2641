// Memory (/proc/meminfo) and swap areas (/proc/swaps).
#include <string>

#include "procsift_internal.h"

namespace {

// Added to the tree for every readable meminfo text, whether or not the matching line is in it; a
// counter whose line is absent simply gets no value in the results pass.
const CatalogueNode kMemCounters[] = {
    {"C10038", "Memory Usage", "Percentage of physical memory in use"},
    {"C10039", "Swap Usage", "Percentage of allocated swap space in use"},
    {"C10030", "Total Memory", "Total physical memory, in KB"},
    {"C10031", "Free Memory", "Total free physical memory, in KB"},
    {"C10032", "Used Memory", "Total used physical memory, in KB"},
    {"C10035", "Total Swap", "Total swap memory, in KB"},
    {"C10036", "Free Swap", "Total free swap memory, in KB"},
    {"C10037", "Used Swap", "Total used swap memory, in KB"},
    {"C10034", "Cache Size", "Cached memory size, in KB"},
    {"C10033", "Buffer Size", "Buffer size used by the kernel, in KB"},
};

// Nodes only for kernels that estimate available memory (3.14 on).
const CatalogueNode kAvailableCounters[] = {
    {"C30030", "Available Memory", "Physical memory available for new work without swapping, in KB"},
    {"C30031", "Available Memory Percentage", "Percentage of physical memory available for new work"},
};

// One set per swap area: each id here is only a prefix, which joinId combines with the area's
// path.
const CatalogueNode kSwapCounters[] = {
    {"C10155", "Used Percentage", "% of swap space currently in use"},
    {"C10156", "Free Percentage", "% of swap space currently free"},
    {"C10152", "Total Size", "Total swap size"},
    {"C10153", "Used Size", "Used swap size"},
    {"C10154", "Free Size", "Free swap size"},
};

// The order must match kMemKeys, since one index serves both; kMemFields stays last because it is
// the number of fields and sizes the arrays.
enum { kMemTotal, kMemFree, kBuffers, kCached, kSwapTotal, kSwapFree, kMemAvailable, kMemFields };

// Lines are found by their key at the start of a line, whatever the padding
// after the colon (2.4 kernels pad differently from later ones).
const std::string_view kMemKeys[kMemFields] = {
    "MemTotal:", "MemFree:", "Buffers:", "Cached:", "SwapTotal:", "SwapFree:", "MemAvailable:"};

// One reading of the text. A value counts only where its `has` flag is set, so a missing line can
// be told from a real zero.
struct MemFields {
    uint64_t v[kMemFields] = {};
    bool has[kMemFields] = {};
};

MemFields readMemFields() {
    MemFields m;
    std::string_view rest = loadedText(), line;
    while (nextLine(rest, line)) {
        for (int i = 0; i < kMemFields; ++i) {
            // The key must open the line, so "SwapCached:" is not taken for "Cached:". Once a
            // field has been read, later lines with the same key are ignored; one whose number
            // could not be read leaves the field open for a later line.
            if (!m.has[i] && startsWith(line, kMemKeys[i])) {
                std::string_view number = line.substr(kMemKeys[i].size());
                m.has[i] = readU64(number, m.v[i]);
                break;
            }
        }
    }
    return m;
}

void addIfWanted(bool present, uint64_t value, const char *id) {
    if (present && wanted(id))
        addCounter64(value, id);
}

void addRatioIfWanted(bool present, double part, double whole, const char *id) {
    // A zero denominator has no percentage; the sample leaves it out.
    if (present && whole != 0 && wanted(id))
        addDouble(part / whole * 100.0, id);
}

} // namespace

// The ten fixed nodes need only a successful read; the text is then parsed for the nodes that
// depend on its content.
void getMemInfoTree(const char *parent) {
    addToTreeArray(parent, "10130", "Memory",
                   "Overall counters representing system memory statistics, /proc/meminfo", "");
    if (!readMemInfo())
        crash("/proc/meminfo");
    for (const CatalogueNode &n : kMemCounters)
        addToTreeArray("10130", n.id, n.name, n.description, "");
    parseMemInfoTree();
}

// Expects the meminfo text to be loaded already, and hangs its nodes under "10130", which
// getMemInfoTree adds first.
void parseMemInfoTree() {
    if (readMemFields().has[kMemAvailable])
        for (const CatalogueNode &n : kAvailableCounters)
            addToTreeArray("10130", n.id, n.name, n.description, "");
}

void getMemInfoResults() {
    if (!wanted("10130"))
        return;
    if (!readMemInfo())
        crash("/proc/meminfo");
    parseMemInfoResults();
}

// Works on the text already in the shared buffer. With MemTotal 1000 and MemFree 250, it gives 750
// for C10032 and 75.0 for C10038.
void parseMemInfoResults() {
    MemFields m = readMemFields();
    const uint64_t *v = m.v;
    const bool *has = m.has;
    // The used figures are unsigned differences: a free value above the total would wrap to a huge
    // number, so both flags also demand free <= total.
    bool memUsed = has[kMemTotal] && has[kMemFree] && v[kMemFree] <= v[kMemTotal];
    bool swapUsed = has[kSwapTotal] && has[kSwapFree] && v[kSwapFree] <= v[kSwapTotal];

    addIfWanted(has[kMemTotal], v[kMemTotal], "C10030");
    // Stored even when C10030 itself is not wanted, because the per-process memory share is worked
    // out from this entry.
    if (has[kMemTotal])
        tablePut(currentValues, "C10030", int64_t(v[kMemTotal]));
    addIfWanted(has[kMemFree], v[kMemFree], "C10031");
    // The difference is computed before the call even when memUsed is false; the wrapped value is
    // then discarded inside.
    addIfWanted(memUsed, v[kMemTotal] - v[kMemFree], "C10032");
    addRatioIfWanted(memUsed, double(v[kMemTotal] - v[kMemFree]), double(v[kMemTotal]), "C10038");
    addIfWanted(has[kBuffers], v[kBuffers], "C10033");
    addIfWanted(has[kCached], v[kCached], "C10034");
    addIfWanted(has[kSwapTotal], v[kSwapTotal], "C10035");
    addIfWanted(has[kSwapFree], v[kSwapFree], "C10036");
    addIfWanted(swapUsed, v[kSwapTotal] - v[kSwapFree], "C10037");
    // No swap configured: none of it is in use.
    if (swapUsed && v[kSwapTotal] == 0) {
        if (wanted("C10039"))
            addDouble(0.0, "C10039");
    } else {
        addRatioIfWanted(swapUsed, double(v[kSwapTotal] - v[kSwapFree]), double(v[kSwapTotal]), "C10039");
    }
    addIfWanted(has[kMemAvailable], v[kMemAvailable], "C30030");
    addRatioIfWanted(has[kMemAvailable] && has[kMemTotal], double(v[kMemAvailable]), double(v[kMemTotal]),
                     "C30031");
}

// A swap area's path: the kernel lists a blank, tab, line feed or backslash
// in it as an octal escape (a swap file "/swap file" is "/swap\040file"),
// which the name and ids should not show. The text lives until the next call.
static std::string_view swapPath(std::string_view listed) {
    static std::string path;
    if (listed.find('\\') == std::string_view::npos)
        return listed;
    path.clear();
    appendUnescaped(path, listed);
    return path;
}

void getSwapTree(const char *parent) {
    if (readSwapInfo())
        parseSwapTree(parent);
}

void parseSwapTree(const char *parent) {
    addToTreeArray(parent, "10150", "Swap Partitions", "Swap partition statistical counters", "");
    // `node` and `id` must be separate strings: `node` is still the parent of every counter while
    // `id` is rewritten for each one.
    static std::string node, id, file, type;
    std::string_view rest = loadedText(), line;
    nextLine(rest, line); // column header
    while (nextLine(rest, line)) {
        // The path has to be read before the type, as each readWord moves `line` past one column.
        std::string_view f = swapPath(readWord(line));
        std::string_view t = readWord(line);
        if (f.empty())
            continue;
        joinId(node, "10151", f);
        addToTreeArray("10150", node.c_str(), nameText(file, f), nameText(type, t), "");
        for (const CatalogueNode &n : kSwapCounters)
            addToTreeArray(node.c_str(), joinId(id, n.id, f), n.name, n.description, "");
    }
}

// Unlike meminfo, a swap list that cannot be read is not fatal: the pass just has no swap values.
void getSwapResults() {
    if (!wanted("10150"))
        return;
    if (!readSwapInfo())
        return;
    parseSwapResults();
}

void parseSwapResults() {
    static std::string id;
    std::string_view rest = loadedText(), line;
    nextLine(rest, line);
    while (nextLine(rest, line)) {
        std::string_view f = swapPath(readWord(line));
        readWord(line); // type
        uint64_t size, used;
        // Size comes before used in the line, and a line lacking either number is skipped whole.
        if (f.empty() || !readU64(line, size) || !readU64(line, used))
            continue;
        // With size 1000 and used 250 the shares are 25 and 75 and the free size 750. If used
        // exceeds size, the shares and the free size are left out, while the two figures as listed
        // are still reported.
        bool consistent = used <= size;
        addRatioIfWanted(consistent, double(used), double(size), joinId(id, "C10155", f));
        addRatioIfWanted(consistent, double(size - used), double(size), joinId(id, "C10156", f));
        addIfWanted(true, size, joinId(id, "C10152", f));
        // The joinId in the condition leaves the full id in `id`, which the next line passes on.
        if (wanted(joinId(id, "C10153", f)))
            addDouble(double(used), id.c_str());
        if (consistent && wanted(joinId(id, "C10154", f)))
            addDouble(double(size - used), id.c_str());
    }
}

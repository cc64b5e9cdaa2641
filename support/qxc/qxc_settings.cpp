// QXC_ environment settings and the message reading that follows the tree.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxc_internal.h"

namespace qxc {
namespace {

// An empty variable counts as unset, so callers only test for null. The text belongs to the
// environment and is valid only until that variable is changed.
const char *envText(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Accepts a decimal number that runs to the end of the text and lies within min and max, both
// included. On failure *out is left alone. strtoll itself skips leading blanks and takes a plus
// sign, so " 5" passes and "5 " does not.
bool parseNumber(const char *text, int64_t min, int64_t max, int64_t *out) {
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // end == text means no digits were found; a character left at end catches input such as
    // "10ms".
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// *value holds the default on entry. It stays as it is when the variable is unset or malformed,
// and it is the number the message reports.
void numberSetting(const char *name, int64_t min, int64_t max, const char *what, int64_t *value) {
    const char *text = envText(name);
    if (!text)
        return;
    int64_t v;
    if (parseNumber(text, min, max, &v))
        *value = v;
    else
        std::fprintf(stderr, "qxc: %s=\"%s\" is not %s; using %lld\n", name, text, what,
                     static_cast<long long>(*value));
}

// "all", or ids and prefixes ("C1004*") separated by commas.
void counterSetting(Settings *s) {
    const char *text = envText("QXC_COUNTERS");
    if (!text || std::strcmp(text, "all") == 0)
        return;
    // Collected apart from s, so a refused list leaves the settings selecting all counters.
    std::vector<std::string> ids, prefixes;
    std::string list = text;
    size_t start = 0;
    bool ok = true;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // One past the size ends the loop. For "a,b", size 3, start goes 0, 2, 4. After a trailing
        // comma start equals the size, which substr accepts, and the empty item is skipped.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        // The first star has to be the last character: "C1004*" is stored as the prefix "C1004",
        // while "C1*4" or "C1**" spoils the whole list.
        size_t star = item.find('*');
        if (star == std::string::npos)
            ids.push_back(item);
        else if (star == item.size() - 1)
            prefixes.push_back(item.substr(0, star));
        else
            ok = false;
    }
    // A list of nothing but commas also ends here, since it yields no entry.
    if (!ok || (ids.empty() && prefixes.empty())) {
        std::fprintf(stderr,
                     "qxc: QXC_COUNTERS=\"%s\" is not a comma list of ids and prefixes ending in '*'; "
                     "using all\n",
                     text);
        return;
    }
    for (const std::string &p : prefixes)
        if (p.empty())
            return; // "*" wants everything
    s->allCounters = false;
    s->ids = ids;
    s->prefixes = prefixes;
}

// Works in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not '<'. Other entities are copied through unchanged.
void undoEntities(std::string *text) {
    static const struct {
        const char *entity;
        char c;
    } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (size_t i = 0; i < text->size();) {
        bool done = false;
        for (const auto &e : entities) {
            size_t n = std::strlen(e.entity);
            if (text->compare(i, n, e.entity) == 0) {
                out += e.c;
                i += n;
                done = true;
                break;
            }
        }
        if (!done)
            out += (*text)[i++];
    }
    *text = out;
}

// Value of name="..." inside [from, to); quotes never occur in values, the
// agent writes them as underscores.
bool attribute(const std::string &text, size_t from, size_t to, const char *name, std::string *value) {
    // The leading blank keeps "id" from matching the tail of a longer attribute name.
    std::string key = std::string(" ") + name + "=\"";
    // find runs to the end of the text, so a hit at or past to belongs to a later element and is
    // turned down.
    size_t at = text.find(key, from);
    if (at == std::string::npos || at >= to)
        return false;
    size_t begin = at + key.size();
    size_t end = text.find('"', begin);
    if (end == std::string::npos || end > to)
        return false;
    *value = text.substr(begin, end - begin);
    undoEntities(value);
    return true;
}

} // namespace

Settings readSettings() {
    Settings s;
    // numberSetting works on 64 bits, so the value passes through a wider variable; the INT32_MAX
    // limit makes the cast back lossless.
    int64_t interval = s.interval;
    numberSetting("QXC_INTERVAL", 0, INT32_MAX, "a number of milliseconds", &interval);
    s.interval = static_cast<int32_t>(interval);
    numberSetting("QXC_SAMPLES", 0, INT64_MAX, "a number of samples", &s.samples);
    numberSetting("QXC_TREE_REFRESH", 0, INT64_MAX, "a number of samples", &s.treeRefresh);
    counterSetting(&s);
    if (const char *v = envText("QXC_OUTPUT"))
        s.output = v;
    if (const char *v = envText("QXC_SCRIPT"))
        s.script = v;
    if (const char *v = envText("QXC_MESSAGE_LOG"))
        s.messageLog = v;
    return s;
}

// An exact id or any one prefix is enough. An id equal to the prefix matches too, and one shorter
// than the prefix compares unequal.
bool selects(const Settings &s, const std::string &id) {
    if (s.allCounters)
        return true;
    for (const std::string &i : s.ids)
        if (id == i)
            return true;
    for (const std::string &p : s.prefixes)
        if (id.compare(0, p.size(), p) == 0)
            return true;
    return false;
}

std::vector<Described> describedIn(const char *text, size_t length) {
    std::vector<Described> found;
    std::string t(text, length);
    static const char *const starts[] = {"<Descriptor ", "<CounterDescriptor "};
    size_t pos = 0;
    for (;;) {
        // npos is the largest size_t, so min picks the nearer of the two tags, and npos remains
        // only when neither is left. This keeps the results in message order.
        size_t best = std::string::npos;
        for (const char *s : starts)
            best = std::min(best, t.find(s, pos));
        if (best == std::string::npos)
            break;
        // A descriptor cut off before its '>' ends the scan and is not reported.
        size_t end = t.find('>', best);
        if (end == std::string::npos)
            break;
        Described d;
        // A descriptor without an id is dropped; a missing parent just stays empty.
        if (attribute(t, best, end, "id", &d.id)) {
            attribute(t, best, end, "parent", &d.parent);
            found.push_back(d);
        }
        pos = end;
    }
    return found;
}

// Only the first observation is looked at: if it has no time, the result is empty even when a
// later one has. Without a closing '>' the search runs to the end of the text.
std::string firstObservationTime(const char *text, size_t length) {
    std::string t(text, length);
    size_t at = t.find("<ContiguousObservation ");
    if (at == std::string::npos)
        return std::string();
    size_t end = t.find('>', at);
    std::string time;
    attribute(t, at, end == std::string::npos ? t.size() : end, "time", &time);
    return time;
}

} // namespace qxc

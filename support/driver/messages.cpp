// The message reading that follows the tree: descriptors and observation
// times found in the agent's messages.
#include <algorithm>
#include <cstring>

#include "messages.h"

namespace qxc {
namespace {

// Value of name="..." inside [from, to); quotes never occur in values, the
// agent writes them as underscores.
bool attribute(const std::string &text, size_t from, size_t to, const char *name, std::string *value) {
    std::string key = std::string(" ") + name + "=\"";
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

std::string undoNameEscapes(std::string_view text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? digit(text[i + 1]) : -1;
        int low = high >= 0 ? digit(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<Described> describedIn(const char *text, size_t length) {
    std::vector<Described> found;
    std::string t(text, length);
    static const char *const starts[] = {"<Descriptor ", "<CounterDescriptor "};
    size_t pos = 0;
    for (;;) {
        size_t best = std::string::npos;
        for (const char *s : starts)
            best = std::min(best, t.find(s, pos));
        if (best == std::string::npos)
            break;
        size_t end = t.find('>', best);
        if (end == std::string::npos)
            break;
        Described d;
        if (attribute(t, best, end, "id", &d.id)) {
            attribute(t, best, end, "parent", &d.parent);
            found.push_back(d);
        }
        pos = end;
    }
    return found;
}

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

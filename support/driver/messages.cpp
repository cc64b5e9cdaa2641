// The message reading that follows the tree: descriptors and observation
// times found in the agent's messages. It runs on every message the agent
// sends, so it looks at views of the text, copies only what it returns, and
// reads a message of observations no further than its first element.
#include <cstring>
#include <string_view>

#include "messages.h"

namespace qxc {
namespace {

const std::string_view observationStart = "<ContiguousObservation ";

// The value of name, with its entities undone.
bool attribute(std::string_view element, std::string_view name, std::string *value) {
    std::string_view raw;
    if (!attributeValue(element, name, &raw))
        return false;
    value->assign(raw.data(), raw.size());
    undoEntities(value);
    return true;
}

bool startsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

} // namespace

bool attributeValue(std::string_view element, std::string_view name, std::string_view *value) {
    for (size_t at = element.find(name); at != std::string_view::npos; at = element.find(name, at + 1)) {
        size_t eq = at + name.size();
        if (at == 0 || element[at - 1] != ' ' || element.substr(eq, 2) != "=\"")
            continue;
        size_t begin = eq + 2, end = element.find('"', begin);
        if (end == std::string_view::npos)
            return false;
        *value = element.substr(begin, end - begin);
        return true;
    }
    return false;
}

void undoEntities(std::string *text) {
    if (text->find('&') == std::string::npos)
        return;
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
    std::string_view t(text, length);
    // The agent hands each pass over in messages of its own: one that
    // begins with an observation is a results message and describes nothing.
    if (startsWith(t, observationStart))
        return found;
    for (size_t at = t.find('<'); at != std::string_view::npos; at = t.find('<', at + 1)) {
        std::string_view rest = t.substr(at);
        if (!startsWith(rest, "<Descriptor ") && !startsWith(rest, "<CounterDescriptor "))
            continue;
        size_t end = t.find('>', at);
        if (end == std::string_view::npos)
            break;
        std::string_view element = t.substr(at, end - at);
        Described d;
        if (attribute(element, "id", &d.id)) {
            attribute(element, "parent", &d.parent);
            found.push_back(std::move(d));
        }
        at = end;
    }
    return found;
}

std::string firstObservationTime(const char *text, size_t length) {
    std::string_view t(text, length);
    size_t at = startsWith(t, observationStart) ? 0 : t.find(observationStart);
    if (at == std::string_view::npos)
        return std::string();
    std::string time;
    attribute(t.substr(at, t.find('>', at) - at), "time", &time);
    return time;
}

} // namespace qxc

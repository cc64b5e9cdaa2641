// Private to the driver: the message reading that follows the tree (settings are in settings.h).
#ifndef SUPPORT_DRIVER_MESSAGES_H
#define SUPPORT_DRIVER_MESSAGES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace qxc {

// One descriptor found in a message.
struct Described {
    std::string id;
    std::string parent;
};

// The value of name="..." in element (an element's text up to its '>'), as
// written, entities and all; false when the element has no such attribute.
// Quotes never occur in values: the agent writes them as underscores.
bool attributeValue(std::string_view element, std::string_view name, std::string_view *value);

// Turns the agent's &amp;, &lt; and &gt; back into their characters.
void undoEntities(std::string *text);

// The kernel name an instance part or a name text stands for: the collector
// writes the bytes the agent or an XML reader would change (quotes, control
// bytes, bytes of 0x80 or more) and '%' as "%XX" (two hex digits).
std::string undoNameEscapes(std::string_view text);

// The descriptors of a message, with their entities undone; and the time
// text of its first observation (empty when it has none).
std::vector<Described> describedIn(const char *text, size_t length);
std::string firstObservationTime(const char *text, size_t length);

} // namespace qxc

#endif

// Network interfaces, from /proc/net/dev: sixteen cumulative counters each.
#include <string>

#include "procsift_internal.h"

namespace {

// In column order: eight receive columns, then eight transmit columns.
const CatalogueNode kNetCounters[] = {
    {"C10081", "Bytes Received", "The total number of bytes of data received by the interface"},
    {"C10082", "Packets Received", "The total number of packets of data received by the interface"},
    {"C10083", "Errors Receive", "The total number of receive errors detected by the device driver"},
    {"C10084", "Dropped Received Packets", "The total number of packets dropped by the device driver"},
    {"C10085", "Overrun Errors Received", "The number of FIFO buffer errors"},
    {"C10086", "Framing Errors Received", "The number of packet framing errors"},
    {"C10087", "Compressed Received", "The number of compressed packets received by the device driver"},
    {"C10088", "Multicasts Received", "The number of multicast frames received by the device driver"},
    {"C10089", "Bytes Transmitted", "The total number of bytes of data transmitted by the interface"},
    {"C10090", "Packets Transmitted", "The total number of packets of data transmitted by the interface"},
    {"C10091", "Errors Transmit", "The total number of transmit errors detected by the device driver"},
    {"C10092", "Dropped Transmitted Packets", "The total number of packets dropped by the device driver"},
    {"C10093", "Framing Errors Transmitted", "The number of FIFO buffer errors"},
    {"C10094", "Collisions", "The number of collisions detected on the interface"},
    {"C10095", "Carrier Losses", "The number of carrier losses detected by the device driver"},
    {"C10096", "Compressed Transmitted", "The number of compressed packets transmitted by the device driver"},
};
const int kColumns = 16;

// Reads the sixteen numbers after a colon: each a whole blank-separated
// token (so "30: 1 2 ..." of an alias is not taken for numbers). Columns a
// later kernel might add are ignored.
bool readColumns(std::string_view text, uint64_t values[kColumns]) {
    for (int i = 0; i < kColumns; ++i) {
        if (!readU64(text, values[i]))
            return false;
        if (!text.empty() && !isBlank(text[0]))
            return false;
    }
    return true;
}

// Splits an interface line into name and counters. The name may itself hold
// a colon (an alias such as "ibr10:30"), so it ends at the last colon that is
// followed by the sixteen numbers.
bool parseInterface(std::string_view line, std::string_view &name, uint64_t values[kColumns]) {
    size_t colon = line.size();
    while (colon > 0) {
        colon = line.rfind(':', colon - 1);
        if (colon == std::string_view::npos)
            return false;
        if (readColumns(line.substr(colon + 1), values)) {
            name = line.substr(0, colon);
            while (!name.empty() && isBlank(name.front()))
                name.remove_prefix(1);
            while (!name.empty() && isBlank(name.back()))
                name.remove_suffix(1);
            return !name.empty();
        }
    }
    return false;
}

template <typename Each>
void walkInterfaces(Each each) {
    std::string_view rest = loadedText(), line;
    nextLine(rest, line); // two header lines
    nextLine(rest, line);
    uint64_t values[kColumns];
    std::string_view name;
    while (nextLine(rest, line))
        if (parseInterface(line, name, values))
            each(name, values);
}

} // namespace

void getNetInfoTree(const char *parent) {
    if (!readNetDevInfo())
        crash("/proc/net");
    parseNetDevTree(parent);
}

void parseNetDevTree(const char *parent) {
    addToTreeArray(parent, "/proc/net", "Network", "Counters representing network interface statistics", "");
    static std::string node, id, name;
    walkInterfaces([](std::string_view ifname, const uint64_t *) {
        joinId(node, "10080", ifname);
        addToTreeArray("/proc/net", node.c_str(), nameText(name, ifname),
                       "Counters for this network interface", "");
        for (const CatalogueNode &n : kNetCounters)
            addToTreeArray(node.c_str(), joinId(id, n.id, ifname), n.name, n.description, "");
    });
}

void getNetInfoResults() {
    if (!readNetDevInfo())
        crash("/proc/net");
    parseNetDevResults();
}

void parseNetDevResults() {
    static std::string id;
    walkInterfaces([](std::string_view ifname, const uint64_t *values) {
        for (int k = 0; k < kColumns; ++k)
            if (wanted(joinId(id, kNetCounters[k].id, ifname)))
                addCounter64(values[k], id.c_str());
    });
}

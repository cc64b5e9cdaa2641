// Fuzzes the host-check address and mask texts.  Input: one selector byte
// (kind and allow flag), four bytes of peer address, then "text\nmask".
// Checks that malformed texts never let a peer in (a malformed Deny refuses
// every one, and a number above 255 or a mask with a gap makes a text
// malformed), that well-formed ones keep each number, and that the
// comparison of masked peer and masked address decides.
// Host names are never fuzzed: they would reach the resolver.
#include "QXServerTypes2.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads four dot-separated decimal numbers the slow way; false otherwise.
bool referenceParse(const std::string &text, unsigned char out[4]) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos || end == start)
            return false;
        unsigned long long value = 0;
        for (size_t i = start; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (value > 255)
                return false;
        }
        out[part] = static_cast<unsigned char>(value);
        start = end + 1;
    }
    return true;
}

// The one bits of the mask come first, then only zero bits, bit by bit.
bool referenceContiguous(const unsigned char mask[4]) {
    bool zeroSeen = false;
    for (int bit = 0; bit < 32; ++bit) {
        bool one = (mask[bit / 8] >> (7 - bit % 8)) & 1;
        if (one && zeroSeen)
            return false;
        zeroSeen = zeroSeen || !one;
    }
    return true;
}

void release(qx_list_t *list) {
    qx_list_node_t *node = list->head;
    while (node != nullptr) {
        qx_list_node_t *next = node->next;
        auto *entry = static_cast<qx_network_t *>(node->item);
        std::free(entry->hostName);
        std::free(entry);
        std::free(node);
        node = next;
    }
    std::free(list);
}

int32_t check(qx_list_t *list, const unsigned char peer[4]) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, peer, 4);
    return qx_checkHost(list, &address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    const uint8_t selector = data[0];
    const unsigned char peer[4] = {data[1], data[2], data[3], data[4]};
    std::string rest(reinterpret_cast<const char *>(data + 5), size - 5);
    rest = rest.substr(0, rest.find('\0')); // the texts are C strings
    size_t split = rest.find('\n');
    std::string text = rest.substr(0, split);
    std::string mask = split == std::string::npos ? std::string() : rest.substr(split + 1);
    const bool noMask = split == std::string::npos;

    // Kind 5 only with a leading digit, which makes it an address entry.
    const bool hostValue = (selector & 1) != 0 && !text.empty() && text[0] >= '0' && text[0] <= '9';
    const int32_t kind = hostValue ? 5 : 4;
    const int32_t allow = (selector & 2) != 0 ? 1 : 0;
    if (hostValue)
        mask = "255.255.255.255";

    qx_list_t *list = qx_createNetworkList();
    qx_addNetwork(list, allow, kind, text.c_str(), noMask && !hostValue ? nullptr : mask.c_str());
    const auto &entry = *static_cast<qx_network_t *>(list->head->item);

    unsigned char address[4], bytes[4];
    bool wellFormed = referenceParse(text, address) && (hostValue || !noMask) && referenceParse(mask, bytes) &&
                      referenceContiguous(bytes);
    // A malformed Deny refuses every peer (kind 0), a malformed Allow
    // matches none (a host-name entry without a name).
    if (entry.type != (wellFormed ? 4 : allow ? 5 : 0) || entry.hostName != nullptr)
        std::abort();
    const unsigned char probes[][4] = {{peer[0], peer[1], peer[2], peer[3]},
                                       {0, 0, 0, 0},
                                       {255, 255, 255, 255},
                                       {127, 0, 0, 1},
                                       {address[0], address[1], address[2], address[3]}};
    if (!wellFormed) {
        for (const auto &probe : probes)
            if (check(list, probe) != 0)
                std::abort(); // a malformed text let a peer in
    } else {
        if (std::memcmp(entry.address, address, 4) != 0 || std::memcmp(entry.mask, bytes, 4) != 0)
            std::abort();
        bool match = true;
        for (int i = 0; i < 4; ++i)
            match &= (peer[i] & bytes[i]) == (address[i] & bytes[i]);
        if (check(list, peer) != (match && allow ? 1 : 0))
            std::abort();
    }

    // Whatever the entry, an allow-all after it decides for peers it misses.
    qx_addNetwork(list, 1, 0, nullptr, nullptr);
    int32_t result = check(list, peer);
    if (!wellFormed && result != allow)
        std::abort();
    release(list);
    return 0;
}

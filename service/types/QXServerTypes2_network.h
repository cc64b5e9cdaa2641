// Texts of host-check entries: what counts as an address, a mask and a host
// name.  Inline so that the data model and the configuration reader (which
// names a malformed entry in the service log) share one definition without
// exporting it.
#ifndef QXSERVERTYPES2_NETWORK_H
#define QXSERVERTYPES2_NETWORK_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Reads exactly four dot-separated decimal numbers of 0 to 255.  Anything
// else (a number above 255, missing or empty parts, signs, blanks, a fifth
// part, a "/16" suffix) fails: a number kept as its low 8 bits (300 as 44)
// made an entry name a host nobody wrote.
inline bool qx_parseDottedAddress(const char *text, unsigned char out[4]) {
    if (text == nullptr)
        return false;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        unsigned value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10u + static_cast<unsigned>(*p - '0');
            if (value > 255u)
                return false;
            ++p;
        }
        out[part] = static_cast<unsigned char>(value);
        if (part < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    return *p == '\0';
}

// A host name: dot-separated labels of letters, digits, "-" and "_", each
// 1 to 63 characters and neither starting nor ending with "-", 253
// characters at most (a final dot allowed).  Blanks, slashes, empty labels
// and other characters make a text that names no host.
inline bool qx_isHostName(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return false;
    size_t length = std::strlen(text);
    if (text[length - 1] == '.')
        --length;
    if (length == 0 || length > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i <= length; ++i) {
        char c = i < length ? text[i] : '.';
        if (c == '.') {
            if (label == 0 || text[i - 1] == '-')
                return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            if (label == 0 && c == '-')
                return false;
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Whether the one bits of a mask run from the left without a gap: a mask
// such as 255.0.255.0 (a slip for 255.255.0.0) covers peers nobody listed
// and leaves out the ones meant.
inline bool qx_isContiguousMask(const unsigned char mask[4]) {
    uint32_t bits = static_cast<uint32_t>(mask[0]) << 24 | static_cast<uint32_t>(mask[1]) << 16 |
                    static_cast<uint32_t>(mask[2]) << 8 | mask[3];
    uint32_t inverted = ~bits;
    return (inverted & (inverted + 1u)) == 0;
}

// Whether the address has bits set where the mask has none.
inline bool qx_hasBitsOutsideMask(const unsigned char address[4], const unsigned char mask[4]) {
    for (int i = 0; i < 4; ++i)
        if ((address[i] & ~mask[i]) != 0)
            return true;
    return false;
}

// Whether the texts of an entry of `kind` (4 address and mask, the mask's
// one bits contiguous; 5 host name or, starting with a digit, one address)
// say what they mean; kinds 0 and 1 take no text.
inline bool qx_isNetworkTextUsable(int32_t kind, const char *text, const char *mask) {
    unsigned char bytes[4];
    if (kind == 5)
        return text != nullptr && std::isdigit(static_cast<unsigned char>(text[0]))
                   ? qx_parseDottedAddress(text, bytes)
                   : qx_isHostName(text);
    if (kind == 4)
        return qx_parseDottedAddress(text, bytes) && qx_parseDottedAddress(mask, bytes) &&
               qx_isContiguousMask(bytes);
    return true;
}

#endif

// Host checks: an ordered list of allow and deny entries; the first entry
// that matches a peer's IPv4 address decides, and no match refuses.
#include "QXServerTypes2_internal.h"
#include "QXServerTypes2_network.h"
#include "QXServerTypes2_resolver.h"

#include <netdb.h>
#include <strings.h>

#include <cctype>

using namespace qxsert;

namespace {

const qx_resolver_t systemResolver = {getnameinfo, getaddrinfo, freeaddrinfo};
const qx_resolver_t *resolver = &systemResolver;

bool matchesLocal(const unsigned char peer[4]) {
    qx_address_list_t local;
    if (qx_getLocalIPAddresses(&local) != 0)
        return false;
    bool found = false;
    if (local.addresses != nullptr && local.addressLength >= 4) {
        for (const unsigned char *address = local.addresses; address[0] != 0;
             address += local.addressLength) {
            if (std::memcmp(address, peer, 4) == 0) {
                found = true;
                break;
            }
        }
    }
    qx_free(local.addresses);
    return found;
}

// Both sides are masked: host bits written into the entry's address would
// otherwise make it match no peer at all, which for a Deny lets every peer
// through.
bool matchesMasked(const qx_network_t &entry, const unsigned char peer[4]) {
    for (int i = 0; i < 4; ++i)
        if ((peer[i] & entry.mask[i]) != (entry.address[i] & entry.mask[i]))
            return false;
    return true;
}

// Owns a resolver result.
struct AddressInfo {
    struct addrinfo *first = nullptr;
    ~AddressInfo() {
        if (first != nullptr)
            resolver->freeAddressInfo(first);
    }
};

// A reverse name alone proves nothing: whoever owns the reverse zone of the
// peer's address chooses it.  So the entry's name must also resolve forward
// to the peer's own address, and the peer's reverse name must equal the
// forward lookup's canonical name.
bool matchesHostName(const char *hostName, const struct sockaddr_in &peer) {
    if (hostName == nullptr)
        return false;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr = peer.sin_addr;
    char peerName[NI_MAXHOST];
    if (resolver->nameInfo(reinterpret_cast<const struct sockaddr *>(&address), sizeof address, peerName,
                           sizeof peerName, nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    peerName[sizeof peerName - 1] = '\0';

    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    AddressInfo forward;
    if (resolver->addressInfo(hostName, nullptr, &hints, &forward.first) != 0 || forward.first == nullptr)
        return false;
    const char *canonical = forward.first->ai_canonname != nullptr ? forward.first->ai_canonname : hostName;

    bool confirmed = false;
    for (const struct addrinfo *entry = forward.first; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
            continue;
        const auto *resolved = reinterpret_cast<const struct sockaddr_in *>(entry->ai_addr);
        if (resolved->sin_addr.s_addr == peer.sin_addr.s_addr) {
            confirmed = true;
            break;
        }
    }
    return confirmed && strcasecmp(peerName, canonical) == 0;
}

bool matches(const qx_network_t &entry, const struct sockaddr_in &peer) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&peer.sin_addr.s_addr);
    switch (entry.type) {
    case QX_NETWORK_ALL:
        return true;
    case QX_NETWORK_LOCAL:
        return matchesLocal(bytes);
    case QX_NETWORK_ADDRESS:
        return matchesMasked(entry, bytes);
    case QX_NETWORK_HOSTNAME:
        return matchesHostName(entry.hostName, peer);
    default:
        return false;
    }
}

char *copyText(const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

void qx_setResolver(const qx_resolver_t *replacement) {
    resolver = replacement != nullptr ? replacement : &systemResolver;
}

extern "C" {

qx_list_t *qx_createNetworkList(void) { return allocateZeroed<qx_list_t>(); }

void qx_addNetwork(qx_list_t *list, int32_t allow, int32_t kind, const char *text, const char *mask) {
    if (list == nullptr)
        return;
    auto *entry = allocateZeroed<qx_network_t>();
    auto *node = allocateZeroed<qx_list_node_t>();
    if (entry == nullptr || node == nullptr) {
        std::free(entry);
        std::free(node);
        return;
    }
    entry->allow = allow;
    if (!qx_isNetworkTextUsable(kind, text, mask)) {
        // A text that is neither an address nor a host name fails closed: a
        // Deny of every peer, or an Allow that matches none (a host-name
        // entry without a name).
        kind = allow != 0 ? QX_NETWORK_HOSTNAME : QX_NETWORK_ALL;
    } else if (kind == QX_NETWORK_HOSTNAME) {
        if (text != nullptr && std::isdigit(static_cast<unsigned char>(text[0]))) {
            // A host value that starts with a digit is one address.
            mask = "255.255.255.255";
            kind = QX_NETWORK_ADDRESS;
        } else {
            entry->hostName = copyText(text);
        }
    }
    if (kind == QX_NETWORK_ADDRESS) {
        qx_parseDottedAddress(text, entry->address);
        qx_parseDottedAddress(mask, entry->mask);
    }
    entry->type = kind;
    node->item = entry;
    append(list, node);
}

int32_t qx_checkHost(qx_list_t *list, const struct sockaddr_in *peer) {
    if (list == nullptr || peer == nullptr)
        return 0;
    for (const qx_list_node_t *node = list->head; node != nullptr; node = node->next) {
        const auto *entry = static_cast<const qx_network_t *>(node->item);
        if (entry != nullptr && matches(*entry, *peer))
            return entry->allow != 0 ? 1 : 0;
    }
    return 0;
}

} // extern "C"

// Host checks: an ordered list of allow and deny entries; the first entry
// that matches a peer's IPv4 address decides, and no match refuses.  An
// IPv6 peer counts by the IPv4 address it maps, ::1 as 127.0.0.1.
#include "QXServerTypes2_internal.h"
#include "QXServerTypes2_network.h"
#include "QXServerTypes2_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>

using namespace qxsert;

namespace {

const qx_resolver_t systemResolver = {getnameinfo, getaddrinfo, freeaddrinfo};
const qx_resolver_t *resolver = &systemResolver;

// Every loopback address (127.0.0.0/8, of which an interface usually
// carries only 127.0.0.1) and every address of this host's interfaces.
// When the interfaces cannot be listed a Deny matches (whether the peer is
// this machine is unknown, and refusing is the safe side) and an Allow not.
bool matchesLocal(const unsigned char peer[4], bool allow) {
    if (peer[0] == 127)
        return true;
    qx_address_list_t local;
    if (qx_getLocalIPAddresses(&local) != 0)
        return !allow;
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

// The peer's reverse name, false when it has none.
bool reverseName(const struct sockaddr_in &peer, char (&name)[NI_MAXHOST]) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr = peer.sin_addr;
    if (resolver->nameInfo(reinterpret_cast<const struct sockaddr *>(&address), sizeof address, name,
                           sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    name[sizeof name - 1] = '\0';
    return true;
}

bool resolvesTo(const AddressInfo &forward, const struct sockaddr_in &peer) {
    for (const struct addrinfo *entry = forward.first; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
            continue;
        const auto *resolved = reinterpret_cast<const struct sockaddr_in *>(entry->ai_addr);
        if (resolved->sin_addr.s_addr == peer.sin_addr.s_addr)
            return true;
    }
    return false;
}

// An Allow by name: a reverse name alone proves nothing, since whoever owns
// the reverse zone of the peer's address chooses it.  So the entry's name
// must also resolve forward to the peer's own address, and the peer's
// reverse name must equal the forward lookup's canonical name.
//
// A Deny by name refuses the union instead: every address the name resolves
// to (a host with several names in the host database has one reverse name
// only), and a peer whose reverse name is the name.
bool matchesHostName(const char *hostName, const struct sockaddr_in &peer, bool allow) {
    if (hostName == nullptr)
        return false;
    char peerName[NI_MAXHOST];
    bool named = reverseName(peer, peerName);
    if (allow && !named)
        return false;

    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    AddressInfo forward;
    int answer = resolver->addressInfo(hostName, nullptr, &hints, &forward.first);
    // A lookup that failed without saying the name has no address (a
    // resolver that does not answer, out of memory) leaves unknown whether
    // the peer is the name's: a Deny then refuses, since whoever can make
    // the lookup fail could otherwise pass it.
    if (!allow && (answer == EAI_AGAIN || answer == EAI_FAIL || answer == EAI_MEMORY || answer == EAI_SYSTEM))
        return true;
    bool resolved = answer == 0 && forward.first != nullptr;
    const char *canonical =
        resolved && forward.first->ai_canonname != nullptr ? forward.first->ai_canonname : hostName;
    bool confirmed = resolved && resolvesTo(forward, peer);
    bool sameName = named && (strcasecmp(peerName, canonical) == 0 || strcasecmp(peerName, hostName) == 0);
    if (allow)
        return confirmed && strcasecmp(peerName, canonical) == 0;
    return confirmed || sameName;
}

// A Deny of "blocked.example." also refuses what "blocked.example" names:
// the host database knows names without the final dot, and reverse names
// never carry it, so the absolute form alone refused nobody there.
bool deniesHostName(const char *hostName, const struct sockaddr_in &peer) {
    if (matchesHostName(hostName, peer, false))
        return true;
    size_t length = hostName != nullptr ? std::strlen(hostName) : 0;
    char relative[256]; // a host name has at most 253 characters and the dot
    if (length < 2 || hostName[length - 1] != '.' || length > sizeof relative)
        return false;
    std::memcpy(relative, hostName, length - 1);
    relative[length - 1] = '\0';
    return matchesHostName(relative, peer, false);
}

bool matches(const qx_network_t &entry, const struct sockaddr_in &peer) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&peer.sin_addr.s_addr);
    switch (entry.type) {
    case QX_NETWORK_ALL:
        return true;
    case QX_NETWORK_LOCAL:
        return matchesLocal(bytes, entry.allow != 0);
    case QX_NETWORK_ADDRESS:
        return matchesMasked(entry, bytes);
    case QX_NETWORK_HOSTNAME:
        return entry.allow != 0 ? matchesHostName(entry.hostName, peer, true)
                                : deniesHostName(entry.hostName, peer);
    default:
        return false;
    }
}

// The peer as an IPv4 address.  A host listening on both protocols hands
// over an IPv6 socket address: its address field is not where an IPv4 one
// has it (read so, ::ffff:10.6.2.3 passed every Deny of 10.6.2.3).  A mapped
// IPv4 address is that address and ::1 is 127.0.0.1; false for any other
// IPv6 peer, which only entries of every host match.
bool ipv4Peer(const struct sockaddr_in *peer, struct sockaddr_in *out) {
    *out = {};
    out->sin_family = AF_INET;
    if (peer->sin_family != AF_INET6) {
        out->sin_addr = peer->sin_addr;
        return true;
    }
    const auto *six = reinterpret_cast<const struct sockaddr_in6 *>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
        std::memcpy(&out->sin_addr, &six->sin6_addr.s6_addr[12], 4);
        return true;
    }
    if (IN6_IS_ADDR_LOOPBACK(&six->sin6_addr)) {
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return false;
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
    struct sockaddr_in mapped;
    bool ipv4 = ipv4Peer(peer, &mapped);
    for (const qx_list_node_t *node = list->head; node != nullptr; node = node->next) {
        const auto *entry = static_cast<const qx_network_t *>(node->item);
        if (entry == nullptr)
            continue;
        if (ipv4 ? matches(*entry, mapped) : entry->type == QX_NETWORK_ALL)
            return entry->allow != 0 ? 1 : 0;
    }
    return 0;
}

} // extern "C"

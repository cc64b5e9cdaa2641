#include "QXServerTypes2_network.h"
#include "QXServerTypes2_resolver.h"
#include "model_test_util.h"
#include "QXServerTypes2_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <map>

namespace {

struct Networks {
    qx_list_t *list = qx_createNetworkList();

    ~Networks() {
        qx_list_node_t *n = list->head;
        while (n != nullptr) {
            qx_list_node_t *next = n->next;
            auto *entry = static_cast<qx_network_t *>(n->item);
            std::free(entry->hostName);
            std::free(entry);
            std::free(n);
            n = next;
        }
        std::free(list);
    }

    Networks &add(int32_t allow, int32_t kind, const char *text = nullptr, const char *mask = nullptr) {
        qx_addNetwork(list, allow, kind, text, mask);
        return *this;
    }

    const qx_network_t &last() const { return *static_cast<qx_network_t *>(list->tail->item); }

    int32_t check(const char *peer) const {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, peer, &address.sin_addr), 1) << peer;
        return qx_checkHost(list, &address);
    }
};

std::string dotted(const unsigned char bytes[4]) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

} // namespace

TEST(HostCheck, AddressAndMaskTextsAreReadAsFourLowBytes) {
    struct Case {
        int32_t kind;
        const char *text;
        const char *mask;
        int32_t type;
        const char *address;
        const char *expectedMask;
    } cases[] = {
        {4, "10.1.0.0", "255.255.0.0", 4, "10.1.0.0", "255.255.0.0"},
        {4, "300.1.2.3", "255.255.255.255", 4, "44.1.2.3", "255.255.255.255"}, // 300 keeps its low 8 bits
        {4, "1.2.3.256", "511.0.0.0", 4, "1.2.3.0", "255.0.0.0"},
        {4, "99999999999999999999.0.0.1", "0.0.0.0", 4, "255.0.0.1", "0.0.0.0"}, // low bits of a huge number
        {5, "10.0.0.5", nullptr, 4, "10.0.0.5", "255.255.255.255"},   // a host value starting with a digit
        {5, "10.0.0.5", "0.0.0.0", 4, "10.0.0.5", "255.255.255.255"}, // its mask is always the full one
        {0, nullptr, nullptr, 0, "0.0.0.0", "0.0.0.0"},
        {1, nullptr, nullptr, 1, "0.0.0.0", "0.0.0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(null)"));
        Networks n;
        n.add(1, c.kind, c.text, c.mask);
        const qx_network_t &e = n.last();
        EXPECT_EQ(e.allow, 1);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(dotted(e.address), c.address);
        EXPECT_EQ(dotted(e.mask), c.expectedMask);
        EXPECT_EQ(e.hostName, nullptr);
    }
}

// A text that is neither an address nor a host name fails closed: an Allow
// that matches no peer, a Deny that refuses every peer, even in front of an
// Allow of every host.
TEST(HostCheck, MalformedEntryFailsClosed) {
    struct Case {
        int32_t kind;
        const char *text;
        const char *mask;
    } cases[] = {
        {4, "10.1.2", "255.255.255.0"},
        {4, "10.1.2.3.4", "255.255.255.255"},
        {4, "10..2.3", "255.255.255.255"},
        {4, "10.1.2.", "255.255.255.255"},
        {4, "a.b.c.d", "255.255.255.255"},
        {4, " 10.1.2.3", "255.255.255.255"},
        {4, "10.1.0.0 ", "255.255.0.0"}, // a trailing blank
        {4, "10.1.2.-3", "255.255.255.255"},
        {4, "10.2.0.0", "255.255.0.0."}, // a trailing dot in the mask
        {4, "", "0.0.0.0"},
        {4, nullptr, "0.0.0.0"},
        {4, "0.0.0.0", nullptr},
        {4, "0.0.0.0", "0"},
        {4, "0.0.0.0", "0.0.0.0.0"},
        {5, "10.4.0.0/16", nullptr},   // no prefix notation
        {5, "1host.example", nullptr}, // starts with a digit, not an address
        {5, "127.1", nullptr},
        {5, "", nullptr},
        {5, nullptr, nullptr},
        {5, "host name", nullptr},
        {5, "host..example", nullptr},
        {5, "-host.example", nullptr},
        {5, "host-.example", nullptr},
        {5, "host/example", nullptr},
    };
    const char *peers[] = {"0.0.0.0", "10.1.2.3", "127.0.0.1", "255.255.255.255", "1.2.3.4"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("'") + (c.text != nullptr ? c.text : "(null)") + "' / " +
                     (c.mask != nullptr ? c.mask : "(null)"));
        EXPECT_FALSE(qx_isNetworkTextUsable(c.kind, c.text, c.mask));
        Networks allow;
        allow.add(1, c.kind, c.text, c.mask).add(0, 0);
        Networks deny;
        deny.add(0, c.kind, c.text, c.mask).add(1, 0);
        for (const char *peer : peers) {
            EXPECT_EQ(allow.check(peer), 0) << peer;
            EXPECT_EQ(deny.check(peer), 0) << peer;
        }
        // The walk goes on past a malformed Allow.
        Networks after;
        after.add(1, c.kind, c.text, c.mask).add(1, 0);
        EXPECT_EQ(after.check("10.1.2.3"), 1);
    }
    // Well-formed names and addresses are usable.
    for (const char *name : {"localhost", "host.example.", "a_b-c.example", "x1"})
        EXPECT_TRUE(qx_isNetworkTextUsable(5, name, nullptr)) << name;
    EXPECT_TRUE(qx_isNetworkTextUsable(5, "10.0.0.5", nullptr));
    EXPECT_TRUE(qx_isNetworkTextUsable(4, "300.0.0.1", "255.0.0.0"));
}

TEST(HostCheck, FirstMatchDecidesAndNoMatchRefuses) {
    struct Entry {
        int32_t allow, kind;
        const char *text, *mask;
    };
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        std::vector<std::pair<const char *, int32_t>> peers;
    } cases[] = {
        {"empty list", {}, {{"127.0.0.1", 0}, {"10.0.0.1", 0}}},
        {"deny a network, then allow all",
         {{0, 4, "10.1.0.0", "255.255.0.0"}, {1, 0, nullptr, nullptr}},
         {{"10.1.2.3", 0}, {"10.2.0.1", 1}}},
        {"allow a network, then deny all",
         {{1, 4, "10.0.0.0", "255.0.0.0"}, {0, 0, nullptr, nullptr}},
         {{"10.200.3.4", 1}, {"11.0.0.1", 0}}},
        // Host bits in the entry's address are masked off like the peer's:
        // otherwise a Deny written this way would deny nobody.
        {"entry address with host bits",
         {{1, 4, "10.1.2.3", "255.255.255.0"}},
         {{"10.1.2.3", 1}, {"10.1.2.0", 1}, {"10.1.3.3", 0}}},
        {"deny with host bits, then allow all",
         {{0, 4, "10.3.0.1", "255.255.0.0"}, {1, 0, nullptr, nullptr}},
         {{"10.3.2.3", 0}, {"10.4.2.3", 1}}},
        {"single host value",
         {{1, 5, "10.0.0.5", nullptr}},
         {{"10.0.0.5", 1}, {"10.0.0.6", 0}, {"10.0.0.4", 0}}},
        {"allow flag is any non-zero", {{7, 4, "192.168.0.0", "255.255.0.0"}}, {{"192.168.5.5", 1}}},
        {"kinds that are never produced never match",
         {{1, 2, "10.0.0.1", "255.255.255.255"}, {1, 3, nullptr, nullptr}, {1, 99, nullptr, nullptr}},
         {{"10.0.0.1", 0}, {"127.0.0.1", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Networks n;
        for (const Entry &e : c.entries)
            n.add(e.allow, e.kind, e.text, e.mask);
        EXPECT_EQ(items(*n.list).size(), c.entries.size());
        for (const auto &[peer, expected] : c.peers)
            EXPECT_EQ(n.check(peer), expected) << peer;
    }
}

TEST(HostCheck, NullListOrPeerRefuses) {
    Networks n;
    n.add(1, 0);
    struct sockaddr_in peer = {};
    EXPECT_EQ(qx_checkHost(nullptr, &peer), 0);
    EXPECT_EQ(qx_checkHost(n.list, nullptr), 0);
}

TEST(HostCheck, LocalEntryMatchesExactlyThisMachinesAddresses) {
    Networks n;
    n.add(1, 1);
    qx_address_list_t local;
    ASSERT_EQ(qx_getLocalIPAddresses(&local), 0);
    int seen = 0;
    for (const unsigned char *a = local.addresses; a[0] != 0; a += local.addressLength, ++seen)
        EXPECT_EQ(n.check(dotted(a).c_str()), 1) << dotted(a);
    qx_free(local.addresses);
    EXPECT_GE(seen, 1);
    for (const char *other : {"127.0.0.2", "192.0.2.1", "0.0.0.0", "255.255.255.255"})
        EXPECT_EQ(n.check(other), 0) << other;

    Networks deny;
    deny.add(0, 1).add(1, 0);
    EXPECT_EQ(deny.check("127.0.0.1"), 0);
    EXPECT_EQ(deny.check("192.0.2.1"), 1);
}

// Only names this machine resolves on its own (its hosts file).
TEST(HostCheck, HostNameEntryWithTheSystemResolver) {
    Networks n;
    n.add(1, 5, "localhost");
    ASSERT_NE(n.last().hostName, nullptr);
    EXPECT_STREQ(n.last().hostName, "localhost");
    EXPECT_EQ(n.last().type, 5);
    EXPECT_EQ(n.check("127.0.0.1"), 1);

    Networks upper;
    upper.add(1, 5, "LOCALHOST");
    EXPECT_EQ(upper.check("127.0.0.1"), 1);
}

namespace {

// A resolver that answers from tables, to play names the test machine does
// not have: a peer whose reverse zone claims a trusted name, names that do
// not resolve, aliases.
struct FakeDns {
    std::map<std::string, std::string> reverse; // address -> name
    struct Forward {
        std::string canonical;
        std::vector<std::string> addresses;
    };
    std::map<std::string, Forward> forward; // name -> answer
};

FakeDns *dns = nullptr;

int fakeNameInfo(const struct sockaddr *address, socklen_t, char *host, socklen_t hostLength, char *, socklen_t,
                 int) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr, text, sizeof text);
    auto found = dns->reverse.find(text);
    if (found == dns->reverse.end())
        return EAI_NONAME;
    std::snprintf(host, hostLength, "%s", found->second.c_str());
    return 0;
}

int fakeAddressInfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **result) {
    auto found = dns->forward.find(node);
    if (found == dns->forward.end())
        return EAI_NONAME;
    struct addrinfo *first = nullptr, **tail = &first;
    for (const std::string &a : found->second.addresses) {
        auto *entry = new addrinfo{};
        auto *address = new sockaddr_in{};
        address->sin_family = AF_INET;
        inet_pton(AF_INET, a.c_str(), &address->sin_addr);
        entry->ai_family = AF_INET;
        entry->ai_addr = reinterpret_cast<struct sockaddr *>(address);
        entry->ai_addrlen = sizeof *address;
        *tail = entry;
        tail = &entry->ai_next;
    }
    if (first == nullptr)
        return EAI_NODATA;
    first->ai_canonname = strdup(found->second.canonical.c_str());
    *result = first;
    return 0;
}

void fakeFreeAddressInfo(struct addrinfo *first) {
    while (first != nullptr) {
        struct addrinfo *next = first->ai_next;
        std::free(first->ai_canonname);
        delete reinterpret_cast<sockaddr_in *>(first->ai_addr);
        delete first;
        first = next;
    }
}

const qx_resolver_t fakeResolver = {fakeNameInfo, fakeAddressInfo, fakeFreeAddressInfo};

struct UseFakeDns {
    FakeDns tables;
    UseFakeDns() {
        dns = &tables;
        qx_setResolver(&fakeResolver);
    }
    ~UseFakeDns() {
        qx_setResolver(nullptr);
        dns = nullptr;
    }
};

} // namespace

TEST(HostCheck, HostNameMustResolveForwardToThePeer) {
    UseFakeDns fake;
    fake.tables.reverse = {
        {"198.51.100.1", "trusted.example"},
        {"198.51.100.2", "Trusted.EXAMPLE"},
        {"198.51.100.3", "other.example"},
        {"203.0.113.9", "trusted.example"}, // forged: the attacker's reverse zone
    };
    fake.tables.forward = {
        {"trusted.example", {"trusted.example", {"198.51.100.7", "198.51.100.1", "198.51.100.2", "198.51.100.3"}}},
        {"www.example", {"trusted.example", {"198.51.100.1"}}}, // an alias of the canonical name
    };
    struct Case {
        const char *entry;
        const char *peer;
        int32_t expected;
        const char *why;
    } cases[] = {
        {"trusted.example", "198.51.100.1", 1, "reverse name confirmed by the forward addresses"},
        {"trusted.example", "198.51.100.2", 1, "names compare ignoring case"},
        {"trusted.example", "203.0.113.9", 0, "forged reverse name: the address is not the name's"},
        {"trusted.example", "198.51.100.3", 0, "the name's address, but another reverse name"},
        {"trusted.example", "192.0.2.50", 0, "no reverse name"},
        {"www.example", "198.51.100.1", 1, "entry name whose canonical name is the peer's"},
        {"missing.example", "198.51.100.1", 0, "entry name does not resolve"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Networks n;
        n.add(1, 5, c.entry);
        EXPECT_EQ(n.check(c.peer), c.expected);
    }
}

TEST(HostCheck, UnresolvableNameNeverMatchesAndTheWalkGoesOn) {
    UseFakeDns fake;
    fake.tables.reverse = {{"10.0.0.1", "a.example"}};
    Networks n;
    n.add(0, 5, "nowhere.example").add(1, 0);
    for (const char *peer : {"10.0.0.1", "127.0.0.1", "192.0.2.1"})
        EXPECT_EQ(n.check(peer), 1) << peer;
    Networks none;
    none.add(1, 5, nullptr);
    EXPECT_EQ(none.last().hostName, nullptr);
    EXPECT_EQ(none.check("10.0.0.1"), 0);
}

#include "QXServerTypes2_network.h"
#include "QXServerTypes2_resolver.h"
#include "model_test_util.h"
#include "QXServerTypes2_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

namespace {

struct Networks {
    qx_list_t *list = qx_createNetworkList();

    // Frees the entry's text, the entry and then its node, and the list last. The next pointer is
    // read first because the node is gone by the end of the step. An entry without a host name has
    // a null hostName, which free accepts.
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

    // Appends one entry and returns the same object, so calls chain in the order the entries are
    // tried. Kinds 0 and 1 are used without text or mask.
    Networks &add(int32_t allow, int32_t kind, const char *text = nullptr, const char *mask = nullptr) {
        qx_addNetwork(list, allow, kind, text, mask);
        return *this;
    }

    // Needs at least one earlier add, since it reads through the tail node.
    const qx_network_t &last() const { return *static_cast<qx_network_t *>(list->tail->item); }

    // The conversion is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value. A mistyped peer is reported with its text.
    int32_t check(const char *peer) const {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, peer, &address.sin_addr), 1) << peer;
        return qx_checkHost(list, &address);
    }
};

// Reads four bytes in the order they are written in an address. to_string takes them as integers,
// so byte 10 prints as "10" and not as a control character.
std::string dotted(const unsigned char bytes[4]) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

} // namespace

TEST(HostCheck, AddressAndMaskTextsAreReadAsFourBytes) {
    struct Case {
        int32_t kind;
        const char *text;
        const char *mask;
        int32_t type;
        const char *address;
        const char *expectedMask;
    } cases[] = {
        {4, "10.1.0.0", "255.255.0.0", 4, "10.1.0.0", "255.255.0.0"},
        {4, "255.255.255.255", "0255.0255.00.0", 4, "255.255.255.255",
         "255.255.0.0"},                                              // leading zeros are decimal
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
        // Numbers above 255 are no address: kept as their low 8 bits they
        // named another host (300 as 44).
        {4, "300.1.2.3", "255.255.255.255"},
        {4, "10.1.300.0", "255.255.255.0"},
        {4, "1.2.3.256", "255.0.0.0"},
        {4, "10.0.0.0", "511.0.0.0"},
        {4, "99999999999999999999.0.0.1", "0.0.0.0"},
        {5, "192.0.2.300", nullptr},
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
        // Forms other programs read as addresses: hexadecimal and short
        // dotted forms, a single integer, IPv6 in every spelling.
        {5, "0x7f.1", nullptr},
        {5, "0x7f000001", nullptr},
        {5, "2130706433", nullptr},
        {4, "0x0a.0.0.0", "255.0.0.0"},
        {5, "::1", nullptr},
        {5, "::ffff:10.6.2.3", nullptr},
        {5, "0:0:0:0:0:ffff:a06:203", nullptr},
        {5, "fe80::1%eth0", nullptr},
        {5, "[::1]", nullptr},
        {5, "10.6.2.3\t", nullptr},
        {5, "ALL ", nullptr},
        // Masks whose one bits are not contiguous cover peers nobody listed.
        {4, "10.1.2.0", "255.255.0.255"},
        {4, "10.0.0.0", "255.0.255.0"},
        {4, "0.0.0.0", "0.0.0.255"},
        {4, "10.0.0.0", "255.255.255.254.1"},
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
    EXPECT_TRUE(qx_isNetworkTextUsable(4, "255.0.0.1", "255.0.0.0"));
    for (const char *mask : {"0.0.0.0", "128.0.0.0", "255.255.254.0", "255.255.255.255"})
        EXPECT_TRUE(qx_isNetworkTextUsable(4, "10.0.0.0", mask)) << mask;
}

// A host listening on both protocols hands over IPv6 socket addresses: a
// mapped IPv4 address is checked as that address, ::1 as 127.0.0.1, and
// another IPv6 address is matched by entries of every host only (read as an
// IPv4 one, its flow label stood in for the address and passed every Deny).
TEST(HostCheck, IPv6PeersAreCheckedByTheIPv4AddressTheyMap) {
    auto check = [](const Networks &n, const char *peer) {
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_flowinfo = htonl(0x0a060203); // 10.6.2.3 where an IPv4 address would be
        EXPECT_EQ(inet_pton(AF_INET6, peer, &address.sin6_addr), 1) << peer;
        return qx_checkHost(n.list, reinterpret_cast<const struct sockaddr_in *>(&address));
    };
    Networks deny;
    deny.add(0, 4, "10.6.2.3", "255.255.255.255").add(0, 1).add(1, 0);
    EXPECT_EQ(check(deny, "::ffff:10.6.2.3"), 0);
    EXPECT_EQ(check(deny, "::ffff:127.0.0.2"), 0); // loopback is this machine
    EXPECT_EQ(check(deny, "::1"), 0);
    EXPECT_EQ(check(deny, "::ffff:10.6.2.4"), 1);
    EXPECT_EQ(check(deny, "2001:db8::1"), 1); // reaches the Allow of every host

    Networks allow;
    allow.add(1, 4, "10.6.2.3", "255.255.255.255").add(1, 1);
    EXPECT_EQ(check(allow, "::ffff:10.6.2.3"), 1);
    EXPECT_EQ(check(allow, "::1"), 1);
    EXPECT_EQ(check(allow, "2001:db8::1"), 0);
    EXPECT_EQ(check(allow, "::10.6.2.3"), 0); // compatible, not mapped: no IPv4 peer
    Networks denyAll;
    denyAll.add(0, 0).add(1, 0);
    EXPECT_EQ(check(denyAll, "2001:db8::1"), 0);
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
        // Entries of a kind that cannot match are still appended, so a miss below comes from the
        // matching and not from an entry dropped on the way in.
        EXPECT_EQ(items(*n.list).size(), c.entries.size());
        for (const auto &[peer, expected] : c.peers)
            EXPECT_EQ(n.check(peer), expected) << peer;
    }
}

TEST(HostCheck, NullListOrPeerRefuses) {
    Networks n;
    // The list admits every host, so the refusal of a null peer cannot come from its entries.
    n.add(1, 0);
    struct sockaddr_in peer = {};
    EXPECT_EQ(qx_checkHost(nullptr, &peer), 0);
    EXPECT_EQ(qx_checkHost(n.list, nullptr), 0);
}

TEST(HostCheck, LocalEntryMatchesThisMachinesAddressesAndAllLoopback) {
    Networks n;
    n.add(1, 1);
    qx_address_list_t local;
    ASSERT_EQ(qx_getLocalIPAddresses(&local), 0);
    int seen = 0;
    for (const unsigned char *a = local.addresses; a[0] != 0; a += local.addressLength, ++seen)
        EXPECT_EQ(n.check(dotted(a).c_str()), 1) << dotted(a);
    qx_free(local.addresses);
    EXPECT_GE(seen, 1);
    // Every loopback address is this machine, though lo carries 127.0.0.1.
    for (const char *loopback : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "127.1.2.3"})
        EXPECT_EQ(n.check(loopback), 1) << loopback;
    for (const char *other : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "128.0.0.1", "126.255.255.255"})
        EXPECT_EQ(n.check(other), 0) << other;

    Networks deny;
    deny.add(0, 1).add(1, 0);
    EXPECT_EQ(deny.check("127.0.0.1"), 0);
    EXPECT_EQ(deny.check("127.0.0.2"), 0);
    EXPECT_EQ(deny.check("192.0.2.1"), 1);
}

// Whether the peer is this machine is unknown when the interfaces cannot
// be listed (here: no descriptor left for the query): a Deny of LOCAL then
// refuses the peer, an Allow of LOCAL does not admit it.
TEST(HostCheck, LocalEntryWhenTheInterfacesCannotBeListed) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none = {3, 3}; // standard input, output and error only
        setrlimit(RLIMIT_NOFILE, &none);
        qx_address_list_t local;
        if (qx_getLocalIPAddresses(&local) == 0)
            _exit(10); // the query did not fail: nothing to show
        Networks deny;
        deny.add(0, 1).add(1, 0);
        Networks allow;
        allow.add(1, 1).add(0, 0);
        int outcome = (deny.check("192.0.2.1") == 0 ? 0 : 1) | (allow.check("192.0.2.1") == 0 ? 0 : 2) |
                      (allow.check("127.0.0.2") == 1 ? 0 : 4);
        _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "listing the interfaces did not fail without descriptors";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Deny served, 2: Allow admitted, 4: loopback not local";
}

// Only names this machine resolves on its own (its hosts file).
TEST(HostCheck, HostNameEntryWithTheSystemResolver) {
    Networks n;
    n.add(1, 5, "localhost");
    ASSERT_NE(n.last().hostName, nullptr);
    EXPECT_STREQ(n.last().hostName, "localhost");
    // Unlike a digit-led address text, a name keeps type 5 and its text.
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
    // The key is the exact dotted text that inet_ntop produces for the peer.
    std::map<std::string, std::string> reverse; // address -> name
    struct Forward {
        std::string canonical;
        std::vector<std::string> addresses;
    };
    std::map<std::string, Forward> forward; // name -> answer
};

// The resolver callbacks are plain functions without a context argument, so they reach the tables
// of the running test through this pointer. It is null when no UseFakeDns is alive.
FakeDns *dns = nullptr;

// Stands in for getnameinfo: looks up the peer's dotted text and reports EAI_NONAME when the table
// has no name for it. Port, service and flags are ignored.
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

// Stands in for getaddrinfo: turns one table row into a linked list of IPv4 results in table
// order. The service and the hints are ignored.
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
        // tail points at the link to fill next, so the first result lands in first and later ones
        // are appended without a special case.
        tail = &entry->ai_next;
    }
    // A row with no addresses has allocated nothing yet, so this return leaves nothing to free.
    if (first == nullptr)
        return EAI_NODATA;
    // As with getaddrinfo, the canonical name is carried by the first result alone.
    first->ai_canonname = strdup(found->second.canonical.c_str());
    *result = first;
    return 0;
}

// Has to mirror how the list was built: strdup for the canonical name, new for the socket address
// and the result itself.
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

// Installs the tables for the length of a scope. The pointer is set before the resolver is
// installed and cleared after it is removed, so the callbacks do not run with a null dns.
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

// A lookup that fails without saying the name has no address leaves the
// peer unknown: a Deny by name refuses it (whoever can make the resolver
// fail could otherwise pass the Deny), an Allow by name does not admit it.
TEST(HostCheck, FailedLookupMakesADenyByNameRefuse) {
    struct Case {
        int error;
        int32_t denyThenAllowAll;
    } cases[] = {
        {EAI_AGAIN, 0}, {EAI_FAIL, 0}, {EAI_MEMORY, 0}, {EAI_SYSTEM, 0}, {EAI_NONAME, 1}, {EAI_NODATA, 1},
    };
    static int failure = 0;
    auto failing = [](const char *, const char *, const struct addrinfo *, struct addrinfo **) {
        return failure;
    };
    qx_resolver_t resolver = {fakeNameInfo, failing, fakeFreeAddressInfo};
    UseFakeDns fake;
    fake.tables.reverse = {{"10.0.0.1", "blocked.example"}};
    qx_setResolver(&resolver);
    for (const Case &c : cases) {
        SCOPED_TRACE(gai_strerror(c.error));
        failure = c.error;
        Networks deny;
        deny.add(0, 5, "other.example").add(1, 0);
        EXPECT_EQ(deny.check("192.0.2.1"), c.denyThenAllowAll);
        Networks allow;
        allow.add(1, 5, "blocked.example");
        EXPECT_EQ(allow.check("10.0.0.1"), 0);
    }
}

TEST(HostCheck, UnresolvableNameNeverMatchesAndTheWalkGoesOn) {
    UseFakeDns fake;
    fake.tables.reverse = {{"10.0.0.1", "a.example"}};
    Networks n;
    // The name is well formed but does not resolve, so this Deny matches nobody and the Allow
    // decides. A malformed name in a Deny would refuse everyone instead.
    n.add(0, 5, "nowhere.example").add(1, 0);
    for (const char *peer : {"10.0.0.1", "127.0.0.1", "192.0.2.1"})
        EXPECT_EQ(n.check(peer), 1) << peer;
    Networks none;
    // A null name is stored with a null hostName, and as an Allow it admits nobody.
    none.add(1, 5, nullptr);
    EXPECT_EQ(none.last().hostName, nullptr);
    EXPECT_EQ(none.check("10.0.0.1"), 0);
}

TEST(HostCheck, DenyByNameRefusesEveryAddressOfTheName) {
    UseFakeDns fake;
    fake.tables.reverse = {
        {"198.51.100.1", "primary.example"}, // one host, two names: its reverse name is the first
        {"198.51.100.2", "pool.example"},
        {"198.51.100.3", "pool.example"},
        {"203.0.113.9", "second.example"}, // claims the name, resolves elsewhere
    };
    fake.tables.forward = {
        {"primary.example", {"primary.example", {"198.51.100.1"}}},
        {"second.example", {"second.example", {"198.51.100.1"}}},
        {"pool.example", {"pool.example", {"198.51.100.2", "198.51.100.3"}}},
    };
    struct Case {
        const char *entry;
        const char *peer;
        int32_t allowEntry; // outcome of <Allow host=entry/> then deny the rest
        int32_t denyEntry;  // outcome of <Deny host=entry/> then allow the rest
        const char *why;
    } cases[] = {
        {"second.example", "198.51.100.1", 0, 0, "the name's address, whose reverse name is another"},
        {"primary.example", "198.51.100.1", 1, 0, "reverse name and forward address agree"},
        {"pool.example", "198.51.100.2", 1, 0, "first of the name's addresses"},
        {"pool.example", "198.51.100.3", 1, 0, "second of the name's addresses"},
        {"second.example", "203.0.113.9", 0, 0,
         "reverse name alone: refused by a Deny, not enough for an Allow"},
        {"pool.example", "192.0.2.50", 0, 1, "no reverse name, not an address of the name"},
        {"missing.example", "198.51.100.1", 0, 1, "the name does not resolve"},
        // The host database has no names with the final dot; a Deny so
        // written refuses what the name without it names.
        {"primary.example.", "198.51.100.1", 0, 0, "a final dot"},
        {"second.example.", "203.0.113.9", 0, 0, "a final dot, reverse name alone"},
        {"pool.example.", "192.0.2.50", 0, 1, "a final dot, not an address of the name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.entry + " / " + c.peer);
        Networks allow;
        allow.add(1, 5, c.entry).add(0, 0);
        EXPECT_EQ(allow.check(c.peer), c.allowEntry);
        Networks deny;
        deny.add(0, 5, c.entry).add(1, 0);
        EXPECT_EQ(deny.check(c.peer), c.denyEntry);
    }
}

namespace {

// Runs `body` in a child process with namespaces of its own (`flags` for
// unshare), after `setup` has prepared them; the machine's mounts and
// interfaces are never touched.  The child reports the failures it saw;
// "skip: ..." when the namespaces cannot be had.
std::string inNamespaces(int flags, const std::function<std::string()> &setup,
                         const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string report;
        if (unshare(flags) != 0)
            report = std::string("skip: no private namespaces (") + strerror(errno) + "; needs root)";
        else if (std::string why = setup(); !why.empty())
            report = "skip: " + why;
        else
            report = body();
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status))
        report += "child ended by signal " + std::to_string(WTERMSIG(status));
    return report;
}

std::string checkAll(Networks &n, const std::vector<std::pair<const char *, int32_t>> &peers) {
    std::string failures;
    for (const auto &[peer, expected] : peers)
        if (n.check(peer) != expected)
            failures += std::string(peer) + " gave " + std::to_string(1 - expected) + "; ";
    return failures;
}

std::string temporaryFolder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hostcheck-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? name.data() : "";
}

} // namespace

// The real host database: a hosts file of the test's own, bound over
// /etc/hosts in a private mount namespace.  One host has two names on two
// lines, so its reverse name is the first; a name of two hosts has two
// addresses.
TEST(HostCheck, DenyByNameWithTheSystemHostDatabase) {
    std::string folder = temporaryFolder();
    ASSERT_FALSE(folder.empty());
    std::string hosts = folder + "/hosts";
    {
        FILE *f = std::fopen(hosts.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("127.0.0.1 localhost\n"
                   "192.0.2.10 primary.test\n"
                   "192.0.2.10 second.test\n"
                   "192.0.2.20 pool.test\n"
                   "192.0.2.21 pool.test\n",
                   f);
        std::fclose(f);
    }
    std::string report = inNamespaces(
        CLONE_NEWNS,
        [&]() -> std::string {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make mounts private: ") + strerror(errno);
            if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                return std::string("cannot bind a hosts file: ") + strerror(errno);
            return "";
        },
        [&]() {
            std::string failures;
            Networks second;
            second.add(0, 5, "second.test").add(1, 0);
            failures += checkAll(second, {{"192.0.2.10", 0}, {"192.0.2.20", 1}});
            Networks pool;
            pool.add(0, 5, "pool.test").add(1, 0);
            failures += checkAll(pool, {{"192.0.2.20", 0}, {"192.0.2.21", 0}, {"192.0.2.10", 1}});
            // An Allow by name still wants the reverse name confirmed.
            Networks allowSecond;
            allowSecond.add(1, 5, "second.test");
            failures += checkAll(allowSecond, {{"192.0.2.10", 0}});
            Networks allowPrimary;
            allowPrimary.add(1, 5, "primary.test");
            failures += checkAll(allowPrimary, {{"192.0.2.10", 1}, {"192.0.2.20", 0}});
            return failures;
        });
    std::remove(hosts.c_str());
    rmdir(folder.c_str());
    if (report.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// This host's addresses, for real: a network namespace of its own whose
// loopback interface is up and carries one more address.
TEST(HostCheck, DenyLocalWithTheSystemInterfaces) {
    std::string report = inNamespaces(
        CLONE_NEWNET,
        []() -> std::string {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            if (s < 0)
                return std::string("no socket: ") + strerror(errno);
            struct ifreq request = {};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
            request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            bool up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
            struct ifreq alias = {};
            std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:1");
            auto *address = reinterpret_cast<struct sockaddr_in *>(&alias.ifr_addr);
            address->sin_family = AF_INET;
            inet_pton(AF_INET, "198.51.100.7", &address->sin_addr);
            bool added = up && ioctl(s, SIOCSIFADDR, &alias) == 0;
            std::string why = added ? "" : std::string("cannot configure lo: ") + strerror(errno);
            close(s);
            return why;
        },
        []() {
            Networks deny;
            deny.add(0, 1).add(1, 0);
            std::string failures = checkAll(deny, {{"198.51.100.7", 0},
                                                   {"127.0.0.1", 0},
                                                   {"127.0.0.2", 0},
                                                   {"198.51.100.8", 1},
                                                   {"192.0.2.1", 1}});
            Networks allow;
            allow.add(1, 1);
            failures += checkAll(allow, {{"198.51.100.7", 1}, {"127.9.9.9", 1}, {"198.51.100.8", 0}});
            return failures;
        });
    if (report.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

/*
 * Tests the service library through its C functions, comparing results with what the host itself
 * reports or with fixed expectations. Strings are followed from creation through copying to
 * release, including who owns the characters at each step. The environment tests set their own
 * variables and pin down the boundary between a copied value and a reported size. The address
 * tests need a host with its loopback interface up; they confirm listed addresses by binding
 * sockets to them and check the formatted address against the list.
 */
#include "qvioco.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// An address belongs to this host when a socket can be bound to it.
bool bindable(const unsigned char *address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // Zeroing leaves the port at 0, so the system picks a free one and a port already in use
    // cannot make the bind fail.
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, address, 4);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0;
    close(fd);
    return ok;
}

std::vector<std::string> localAddresses() {
    qx_address_list_t list;
    // A non-fatal check, because gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(qx_getLocalIPAddresses(&list), 0);
    std::vector<std::string> texts;
    if (list.addresses == nullptr)
        return texts;
    // Needs the zero address at the end of the list: nothing else stops the walk.
    for (const unsigned char *a = list.addresses; a[0] != 0; a += list.addressLength) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a, text, sizeof text);
        texts.push_back(text);
    }
    qx_free(list.addresses);
    return texts;
}

// 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
bool standardUuid(const std::string &text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth; the
    // variant fixes its top two bits to 10, which leaves 8, 9, a or b.
    return text[14] == '4' && std::strchr("89ab", text[19]) != nullptr;
}

} // namespace

TEST(CountedString, CreateCopiesTheTextAndCountsIt) {
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"agent", "agent"},
        {"", ""},
        {nullptr, ""}, // a null text gives the empty string
    };
    for (const Case &c : cases) {
        // The stale length of 99 shows that create sets the count itself, even for empty text.
        qx_string_t s = {99, nullptr};
        ASSERT_EQ(qx_createQXSTRING(&s, c.text), 0);
        ASSERT_NE(s.data, nullptr);
        EXPECT_STREQ(s.data, c.expected);
        EXPECT_EQ(s.length, std::strlen(c.expected));
        // A null text has no address to differ from.
        if (c.text != nullptr) {
            EXPECT_NE(s.data, c.text);
        }
        qx_destroyQXSTRING(&s);
        EXPECT_EQ(s.data, nullptr);
        EXPECT_EQ(s.length, 0u);
    }
}

TEST(CountedString, CreateTwoMakesAnOwnedRecord) {
    qx_string_t *s = qx_createQXSTRING2("cipher");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 6u);
    EXPECT_STREQ(s->data, "cipher");
    // The characters go first: freeing the record first would lose the only pointer to them.
    qx_destroyQXSTRING(s);
    qx_free(s);
}

TEST(CountedString, CopyLeavesTheOldCharactersToTheCaller) {
    qx_string_t source, destination;
    qx_createQXSTRING(&source, "new value");
    qx_createQXSTRING(&destination, "old");
    // Saved because the copy overwrites the only pointer to these characters.
    char *old = destination.data;
    ASSERT_EQ(qx_copyQXSTRING(&destination, &source), 0);
    EXPECT_STREQ(destination.data, "new value");
    EXPECT_EQ(destination.length, 9u);
    EXPECT_NE(destination.data, source.data);
    // Still ours to release: a copy that freed it would fail here under ASan.
    EXPECT_STREQ(old, "old");
    std::free(old);
    qx_destroyQXSTRING(&source);
    qx_destroyQXSTRING(&destination);
}

TEST(CountedString, CopyOfAnUnfilledStringIsUnfilled) {
    qx_string_t empty = {0, nullptr};
    // Starts with a length that does not fit, so the check below proves it was reset.
    qx_string_t destination = {5, nullptr};
    ASSERT_EQ(qx_copyQXSTRING(&destination, &empty), 0);
    EXPECT_EQ(destination.data, nullptr);
    EXPECT_EQ(destination.length, 0u);
}

TEST(LastError, IsZeroUntilSetAndBelongsToItsThread) {
    // Starts at -1, so the 0 expected below must have been read by the other thread; the join
    // makes that write visible here.
    int32_t seenByOther = -1;
    qx_setLastError(515, 0);
    std::thread other([&] {
        seenByOther = qx_getLastError();
        qx_setLastError(514, 0);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(qx_getLastError(), 515);
    qx_setLastError(513, 0);
    EXPECT_EQ(qx_getLastError(), 513);
    // Clears the code, because later tests may run on this same thread.
    qx_setLastError(0, 0);
}

TEST(Environment, SizeContract) {
    setenv("QVIOCO_TEST_VALUE", "abcdef", 1); // 6 characters
    unsetenv("QVIOCO_TEST_UNSET");
    struct Case {
        const char *name;
        uint32_t size;
        uint32_t result;
        const char *buffer; // null: the buffer must be left alone
    } cases[] = {
        {"QVIOCO_TEST_VALUE", 64, 6, "abcdef"},
        {"QVIOCO_TEST_VALUE", 7, 6, "abcdef"},   // value and terminator just fit
        {"QVIOCO_TEST_VALUE", 6, 7, nullptr},    // no room for the terminator
        {"QVIOCO_TEST_VALUE", 1, 7, nullptr},
        {"QVIOCO_TEST_UNSET", 16, 0, ""},
        {"QVIOCO_TEST_UNSET", 1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        // Filled with 'x' so that a buffer left alone can be told from one written to, even by a
        // single terminator.
        std::vector<char> buffer(c.size, 'x');
        uint32_t result = qx_getEnvironmentVariable(c.name, buffer.data(), c.size);
        EXPECT_EQ(result, c.result);
        if (c.buffer != nullptr) {
            EXPECT_STREQ(buffer.data(), c.buffer);
        } else {
            EXPECT_GT(result, c.size);
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(c.size, 'x'));
        }
    }
    unsetenv("QVIOCO_TEST_VALUE");
}

TEST(Environment, BothRetryFormsReachTheValue) {
    std::string value(5000, 'v');
    setenv("QVIOCO_TEST_LONG", value.c_str(), 1);

    // Retry with the reported number plus one.
    std::vector<char> small(128);
    uint32_t reported = qx_getEnvironmentVariable("QVIOCO_TEST_LONG", small.data(), 128);
    ASSERT_GT(reported, 128u);
    // The report is 5001, the value and its terminator, so this buffer has one byte more than
    // needed.
    std::vector<char> exact(reported + 1);
    EXPECT_EQ(qx_getEnvironmentVariable("QVIOCO_TEST_LONG", exact.data(), reported + 1), 5000u);
    EXPECT_EQ(value, exact.data());

    // Retry by doubling while the report exceeds the size.
    uint32_t size = 1024;
    std::vector<char> buffer(size);
    // Sizes 1024, 2048 and 4096 each get 5001 back and are doubled; 8192 gets 5000, which is not
    // above the size, and the loop ends.
    while (qx_getEnvironmentVariable("QVIOCO_TEST_LONG", buffer.data(), size) > size) {
        size *= 2;
        buffer.assign(size, '\0');
    }
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(value, buffer.data());
    unsetenv("QVIOCO_TEST_LONG");
}

TEST(Uuid, StandardTextFormAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        qx_string_t uuid = {0, nullptr};
        ASSERT_EQ(qx_generateUUID(&uuid), 0);
        EXPECT_EQ(uuid.length, 36u);
        EXPECT_TRUE(standardUuid(uuid.data)) << uuid.data;
        seen.insert(uuid.data);
        qx_destroyQXSTRING(&uuid);
    }
    // A set keeps one copy of equal texts, so a repeated UUID would make it smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(LocalAddresses, ListEndsWithAZeroAddressAndHoldsOnlyOwnAddresses) {
    qx_address_list_t list;
    ASSERT_EQ(qx_getLocalIPAddresses(&list), 0);
    ASSERT_EQ(list.addressLength, 4);
    ASSERT_NE(list.addresses, nullptr);
    bool loopback = false;
    // Declared outside the loop because it is left pointing at the end marker, all four bytes of
    // which are checked afterwards.
    const unsigned char *a = list.addresses;
    for (; a[0] != 0; a += list.addressLength) {
        EXPECT_TRUE(bindable(a)) << int(a[0]) << "." << int(a[1]) << "." << int(a[2]) << "." << int(a[3]);
        loopback |= a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
    }
    EXPECT_TRUE(loopback);
    EXPECT_EQ(std::memcmp(a, "\0\0\0\0", 4), 0);
    qx_free(list.addresses);
}

TEST(LocalAddresses, FormattedAddressIsOneOfThemPreferringNonLoopback) {
    char text[16];
    // Leaves no NUL in the buffer, so the one searched for below must come from the call.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(qx_getFormattedLocalIPAddress(text), 0);
    ASSERT_NE(std::memchr(text, '\0', sizeof text), nullptr);
    std::vector<std::string> all = localAddresses();
    bool listed = false, nonLoopback = false;
    for (const std::string &a : all) {
        listed |= a == text;
        nonLoopback |= a.compare(0, 4, "127.") != 0;
    }
    EXPECT_TRUE(listed) << text;
    // A host with only loopback addresses may rightly return one, so the preference is tested only
    // when the list offers something else.
    if (nonLoopback) {
        EXPECT_NE(std::string(text).compare(0, 4, "127."), 0) << text;
    }
}

TEST(LocalAddresses, NullArgumentsFail) {
    EXPECT_NE(qx_getLocalIPAddresses(nullptr), 0);
    EXPECT_LT(qx_getFormattedLocalIPAddress(nullptr), 0);
}

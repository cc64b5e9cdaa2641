// Common service library.  Plain C faces over libc, libuuid and getifaddrs;
// nothing here throws.
#include "qvioco.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Per thread, as errno: the service's start-up thread sets it and reads it
// back, and other threads never see a code that is not theirs.
thread_local int32_t lastError = 0;

// Copies by count, not up to the first NUL, and adds the terminator itself. Returns null when
// malloc fails; otherwise the caller owns the block.
char *duplicate(const char *text, uint32_t length) {
    char *copy = static_cast<char *>(std::malloc(length + 1u));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// Owns the getifaddrs result for the length of one query.
struct InterfaceList {
    struct ifaddrs *first = nullptr;
    int status;
    // Members are initialised in declaration order, so first must stay declared ahead of status:
    // the other way round, its null initialiser would overwrite the list that getifaddrs had just
    // stored.
    InterfaceList() : status(getifaddrs(&first)) {}
    ~InterfaceList() {
        if (first != nullptr)
            freeifaddrs(first);
    }
    // A copy would free the same list a second time.
    InterfaceList(const InterfaceList &) = delete;
    InterfaceList &operator=(const InterfaceList &) = delete;
};

// The IPv4 address of an interface that is up, or null.  An address whose
// first byte is 0 is skipped: it would end the address list early.
const struct in_addr *usableAddress(const struct ifaddrs *entry) {
    // getifaddrs reports some interfaces with no address at all, so the null test has to precede
    // the family test.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
        return nullptr;
    if ((entry->ifa_flags & IFF_UP) == 0)
        return nullptr;
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
    // The address is in network byte order, so byte 0 is the first number of the dotted form on
    // any host: 10 for 10.0.0.5.
    if (reinterpret_cast<const unsigned char *>(&in->sin_addr)[0] == 0)
        return nullptr;
    // Points into the getifaddrs list, so it is valid only while the InterfaceList that owns the
    // entry exists.
    return &in->sin_addr;
}

} // namespace

extern "C" {

// Overwrites the record without reading it, so it may start uninitialised; characters it already
// held are not released.
int32_t qx_createQXSTRING(qx_string_t *string, const char *text) {
    if (string == nullptr)
        return -1;
    if (text == nullptr)
        text = "";
    size_t length = std::strlen(text);
    // Leaves room for the terminator in 32-bit arithmetic: the longest accepted text, UINT32_MAX -
    // 1 bytes, makes duplicate ask for exactly UINT32_MAX.
    if (length > UINT32_MAX - 1u) {
        string->length = 0;
        string->data = nullptr;
        return -1;
    }
    string->data = duplicate(text, static_cast<uint32_t>(length));
    string->length = string->data != nullptr ? static_cast<uint32_t>(length) : 0;
    return string->data != nullptr ? 0 : -1;
}

qx_string_t *qx_createQXSTRING2(const char *text) {
    auto *string = static_cast<qx_string_t *>(std::calloc(1, sizeof(qx_string_t)));
    if (string == nullptr)
        return nullptr;
    if (qx_createQXSTRING(string, text) != 0) {
        // Only the record needs freeing, since a failed create leaves no characters behind.
        std::free(string);
        return nullptr;
    }
    return string;
}

int32_t qx_copyQXSTRING(qx_string_t *destination, const qx_string_t *source) {
    if (destination == nullptr)
        return -1;
    if (source == nullptr || source->data == nullptr) {
        // A string never filled copies as one never filled.
        destination->length = 0;
        destination->data = nullptr;
        return 0;
    }
    // The stored length decides how much is copied, so a NUL inside the data does not cut the copy
    // short.
    destination->data = duplicate(source->data, source->length);
    destination->length = destination->data != nullptr ? source->length : 0;
    return destination->data != nullptr ? 0 : -1;
}

void qx_destroyQXSTRING(qx_string_t *string) {
    if (string == nullptr)
        return;
    std::free(string->data);
    // With the pointer cleared, destroying the same record again frees nothing.
    string->data = nullptr;
    string->length = 0;
}

void qx_free(void *block) { std::free(block); }

void qx_setLastError(int32_t code, int32_t /*detail*/) { lastError = code; }

int32_t qx_getLastError(void) { return lastError; }

uint32_t qx_getEnvironmentVariable(const char *name, char *buffer, uint32_t size) {
    const char *value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        // An unset variable, a null name and an empty value all return 0, so the result cannot
        // tell them apart.
        return 0;
    }
    size_t length = std::strlen(value);
    if (length >= UINT32_MAX)
        return UINT32_MAX;
    // For "abcdef" a size of 6 returns 7 and copies nothing, while a size of 7 copies and returns
    // 6. A null buffer gets the needed size whatever size says.
    if (buffer == nullptr || length + 1u > size)
        return static_cast<uint32_t>(length + 1u);
    std::memcpy(buffer, value, length + 1u);
    return static_cast<uint32_t>(length);
}

int32_t qx_mutexCreate(qx_mutex_t *mutex) {
    if (mutex == nullptr)
        return -1;
    // Null attributes give the default kind of mutex, which a thread must not lock again while it
    // holds it.
    return pthread_mutex_init(mutex, nullptr) == 0 ? 0 : -1;
}

int32_t qx_mutexEnter(qx_mutex_t *mutex) {
    if (mutex == nullptr)
        return -1;
    return pthread_mutex_lock(mutex) == 0 ? 0 : -1;
}

int32_t qx_mutexExit(qx_mutex_t *mutex) {
    if (mutex == nullptr)
        return -1;
    return pthread_mutex_unlock(mutex) == 0 ? 0 : -1;
}

int32_t qx_generateUUID(qx_string_t *uuid) {
    if (uuid == nullptr)
        return -1;
    uuid_t binary;
    // 36 characters and the terminator that uuid_unparse_lower writes.
    char text[37];
    uuid_generate_random(binary);
    uuid_unparse_lower(binary, text);
    return qx_createQXSTRING(uuid, text);
}

int16_t qx_getLocalIPAddresses(qx_address_list_t *list) {
    if (list == nullptr)
        return -1;
    // Emptied before anything can fail, so each later error return leaves the list empty.
    list->addressLength = 0;
    list->addresses = nullptr;
    InterfaceList interfaces;
    if (interfaces.status != 0)
        return -1;
    // Both walks use the same list and the same filter, so the second one writes exactly as many
    // addresses as were counted here. Two usable addresses take 3 * 4 = 12 bytes with the end
    // marker.
    size_t count = 0;
    for (const struct ifaddrs *entry = interfaces.first; entry != nullptr; entry = entry->ifa_next)
        if (usableAddress(entry) != nullptr)
            ++count;
    const size_t width = sizeof(struct in_addr);
    // One more zeroed address ends the list.
    auto *addresses = static_cast<unsigned char *>(std::calloc(count + 1, width));
    if (addresses == nullptr)
        return -1;
    unsigned char *out = addresses;
    for (const struct ifaddrs *entry = interfaces.first; entry != nullptr; entry = entry->ifa_next) {
        const struct in_addr *address = usableAddress(entry);
        if (address == nullptr)
            continue;
        std::memcpy(out, address, width);
        out += width;
    }
    list->addressLength = static_cast<uint16_t>(width);
    list->addresses = addresses;
    return 0;
}

int16_t qx_getFormattedLocalIPAddress(char *buffer) {
    if (buffer == nullptr)
        return -1;
    InterfaceList interfaces;
    if (interfaces.status != 0)
        return -1;
    const struct in_addr *chosen = nullptr;
    for (const struct ifaddrs *entry = interfaces.first; entry != nullptr; entry = entry->ifa_next) {
        const struct in_addr *address = usableAddress(entry);
        if (address == nullptr)
            continue;
        bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (!loopback) {
            chosen = address;
            break;
        }
        if (chosen == nullptr)
            chosen = address;
    }
    if (chosen == nullptr)
        return -1;
    return inet_ntop(AF_INET, chosen, buffer, 16) != nullptr ? 0 : -1;
}

} // extern "C"

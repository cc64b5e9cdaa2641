#include "hashtable.h"

#include <cstdlib>
#include <cstring>

namespace {

const int32_t initialBuckets = 11;

int32_t thresholdFor(int32_t buckets) { return static_cast<int32_t>(buckets * 0.75); }

int32_t bucketOf(int32_t hash, int32_t buckets) { return (hash & 0x7FFFFFFF) % buckets; }

// Lookup within the key's chain; the stored hash is compared before the text.
HashEntry *findEntry(HashTable *table, int32_t hash, const char *key) {
    for (HashEntry *e = table->buckets[bucketOf(hash, table->bucketCount)]; e; e = e->next)
        if (e->hash == hash && match(e, key))
            return e;
    return nullptr;
}

// RAII hold on a table's mutex for the length of one operation.
struct TableLock {
    explicit TableLock(HashTable *t) : table(t) { XMutexClaim(&table->mutex); }
    ~TableLock() { XMutexRelease(&table->mutex); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    HashTable *table;
};

// An entry and its key copy are two blocks (see createEntry).
void freeEntry(HashEntry *entry) {
    std::free(entry->key);
    std::free(entry);
}

void freeChains(HashTable *table) {
    for (int32_t i = 0; i < table->bucketCount; ++i) {
        deleteEntry(table->buckets[i]);
        table->buckets[i] = nullptr;
    }
}

} // namespace

int32_t getHash(const char *key) {
    // Unsigned arithmetic gives the 32-bit two's-complement wrap-around
    // without signed overflow.
    uint32_t h = 0;
    for (uint32_t i = 0; key[i] != '\0'; ++i)
        h = h * i + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    return static_cast<int32_t>(h);
}

int32_t match(HashEntry *entry, const char *key) { return std::strcmp(entry->key, key) == 0 ? 1 : 0; }

// The entry record and its key copy are two heap blocks. A communications
// library written elsewhere creates and frees the entries of the agent's
// tables the same way, so any library may remove, clear or delete what
// another one put.
HashEntry *createEntry(int32_t hash, const char *key, int64_t value, HashEntry *next) {
    HashEntry *entry = static_cast<HashEntry *>(std::malloc(sizeof(HashEntry)));
    if (!entry)
        return nullptr;
    size_t length = std::strlen(key) + 1;
    entry->key = static_cast<char *>(std::malloc(length));
    if (!entry->key) {
        std::free(entry);
        return nullptr;
    }
    std::memcpy(entry->key, key, length);
    entry->hash = hash;
    entry->value = value;
    entry->next = next;
    return entry;
}

void deleteEntry(HashEntry *entry) {
    while (entry) {
        HashEntry *next = entry->next;
        freeEntry(entry);
        entry = next;
    }
}

HashTable *tableCreate(void) {
    HashTable *table = static_cast<HashTable *>(std::malloc(sizeof(HashTable)));
    if (!table)
        return nullptr;
    table->buckets = static_cast<HashEntry **>(std::calloc(initialBuckets, sizeof(HashEntry *)));
    if (!table->buckets) {
        std::free(table);
        return nullptr;
    }
    table->bucketCount = initialBuckets;
    table->count = 0;
    table->threshold = thresholdFor(initialBuckets);
    XMutexCreate(&table->mutex);
    return table;
}

void tableDelete(HashTable *table) {
    if (!table)
        return;
    XMutexDelete(&table->mutex);
    freeChains(table);
    std::free(table->buckets);
    std::free(table);
}

void tableClear(HashTable *table) {
    TableLock lock(table);
    freeChains(table);
    table->count = 0;
}

int32_t tableSize(HashTable *table) { return table->count; }

int64_t tableGet(HashTable *table, const char *key) {
    int32_t hash = getHash(key);
    TableLock lock(table);
    HashEntry *e = findEntry(table, hash, key);
    return e ? e->value : 0;
}

int32_t containsKey(HashTable *table, const char *key) {
    int32_t hash = getHash(key);
    TableLock lock(table);
    return findEntry(table, hash, key) ? 1 : 0;
}

void tableRehash(HashTable *table) {
    int32_t oldCount = table->bucketCount;
    int32_t newCount = 2 * oldCount + 1;
    HashEntry **fresh = static_cast<HashEntry **>(std::calloc(newCount, sizeof(HashEntry *)));
    // Without memory the table keeps its current buckets: still consistent,
    // only longer chains; the next insertion tries again.
    if (!fresh)
        return;
    HashEntry **old = table->buckets;
    table->buckets = fresh;
    table->bucketCount = newCount;
    table->threshold = thresholdFor(newCount);
    for (int32_t i = oldCount - 1; i >= 0; --i) {
        HashEntry *e = old[i];
        while (e) {
            HashEntry *next = e->next;
            int32_t b = bucketOf(e->hash, newCount);
            e->next = fresh[b];
            fresh[b] = e;
            e = next;
        }
    }
    std::free(old);
}

int64_t tablePut(HashTable *table, const char *key, int64_t value) {
    int32_t hash = getHash(key);
    TableLock lock(table);
    if (HashEntry *e = findEntry(table, hash, key)) {
        int64_t previous = e->value;
        e->value = value;
        return previous;
    }
    if (table->count >= table->threshold)
        tableRehash(table);
    int32_t b = bucketOf(hash, table->bucketCount);
    HashEntry *entry = createEntry(hash, key, value, table->buckets[b]);
    // An insertion that cannot allocate is lost; the chain stays intact.
    if (!entry)
        return 0;
    table->buckets[b] = entry;
    table->count++;
    return 0;
}

void tableRemove(HashTable *table, const char *key) {
    int32_t hash = getHash(key);
    TableLock lock(table);
    HashEntry **link = &table->buckets[bucketOf(hash, table->bucketCount)];
    for (HashEntry *e = *link; e; link = &e->next, e = e->next) {
        if (e->hash == hash && match(e, key)) {
            *link = e->next;
            freeEntry(e);
            table->count--;
            return;
        }
    }
}

int32_t tableKeysAsList(HashTable *table, char **keys, int32_t capacity) {
    TableLock lock(table);
    int32_t written = 0;
    for (int32_t i = 0; i < table->bucketCount; ++i) {
        for (HashEntry *e = table->buckets[i]; e; e = e->next) {
            keys[written++] = e->key;
            if (written == capacity)
                return 2 * capacity;
        }
    }
    return written;
}

// Thread-safe map from NUL-terminated text keys to 64-bit signed values.
//
// The agent creates these tables and hands them to the collector and the
// communications library, which operate on them with their own copies of
// these functions (a communications library written elsewhere brings its
// own implementation). The record layouts and the allocation are therefore
// fixed: an entry record and its key copy are two heap blocks, and whichever
// library removes an entry frees both. Every operation that reads or changes
// entries runs under the table's own mutex, so each call is atomic
// (sequences of calls are not).
#ifndef SUITE_COMMON_HASHTABLE_H
#define SUITE_COMMON_HASHTABLE_H

#include <stdint.h>

#include "mutex.h"

#define HASHTABLE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HashEntry {
    int32_t hash;           // full getHash value, compared before the text
    char *key;              // the table's own copy of the key
    int64_t value;
    struct HashEntry *next; // next entry of the same bucket, or null
} HashEntry;

typedef struct HashTable {
    HashEntry **buckets;    // bucketCount chain heads, null when empty
    int32_t bucketCount;    // 11 at creation, then 2n + 1 at each growth
    int32_t count;          // number of entries
    int32_t threshold;      // bucketCount * 0.75 truncated
    XMutex mutex;           // guards every field and entry; not recursive
} HashTable;

// New empty table: 11 buckets, threshold 8.
HASHTABLE_API HashTable *tableCreate(void);
// Destroys the mutex, then frees every entry, the buckets and the record.
// No other thread may use the table any longer.
HASHTABLE_API void tableDelete(HashTable *table);
// Removes every entry; the bucket array keeps its grown size.
HASHTABLE_API void tableClear(HashTable *table);
// Number of entries, read without the lock.
HASHTABLE_API int32_t tableSize(HashTable *table);
// The stored value, or 0 when absent (use containsKey to tell a stored 0).
HASHTABLE_API int64_t tableGet(HashTable *table, const char *key);
// 1 when the key is present, else 0.
HASHTABLE_API int32_t containsKey(HashTable *table, const char *key);
// Stores the value; returns the previous value of a present key (whose key
// copy is kept), or 0 after inserting a new entry.
HASHTABLE_API int64_t tablePut(HashTable *table, const char *key, int64_t value);
// Removes the key's entry if present.
HASHTABLE_API void tableRemove(HashTable *table, const char *key);
// Writes up to capacity pointers to the table's own key copies (valid until
// the entry is removed or the table cleared or deleted; never free them).
// Returns the number written, or 2 * capacity when the output filled up:
// callers double their array and retry while the result >= capacity.
HASHTABLE_API int32_t tableKeysAsList(HashTable *table, char **keys, int32_t capacity);
// h = h * i + c over the key's bytes (c signed, 32-bit wrap-around).
HASHTABLE_API int32_t getHash(const char *key);
// 1 when the entry's key equals the text, else 0.
HASHTABLE_API int32_t match(HashEntry *entry, const char *key);
// Grows from n to 2n + 1 buckets, moving entries; called under the lock.
HASHTABLE_API void tableRehash(HashTable *table);
// New entry and, in a block of its own, a copy of the key; null when either
// cannot be allocated. Whoever removes the entry frees both.
HASHTABLE_API HashEntry *createEntry(int32_t hash, const char *key, int64_t value, HashEntry *next);
// Frees this entry and every entry after it in its chain, with their keys.
HASHTABLE_API void deleteEntry(HashEntry *entry);

#ifdef __cplusplus
}
#endif

#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hashtable.h"

namespace {

// Owns one table for the length of a test, so it is deleted even when an ASSERT returns early. It
// must not be copied: both copies would delete the same t.
struct Table {
    Table() : t(tableCreate()) {}
    ~Table() { tableDelete(t); }
    HashTable *t;
};

// The mask drops the sign bit so that a negative hash still gives a valid index: -23 becomes
// 2147483625, which is bucket 1 of 11, where a plain -23 % 11 would be -1.
int32_t bucketOf(HashTable *t, const char *key) { return (getHash(key) & 0x7FFFFFFF) % t->bucketCount; }

// Every invariant the other libraries rely on when they operate on the
// agent's tables.
void expectConsistent(HashTable *t) {
    int32_t entries = 0;
    // One set serves all buckets, so a key stored twice is caught even when its copies sit in
    // different chains.
    std::set<std::string> keys;
    for (int32_t b = 0; b < t->bucketCount; ++b)
        for (HashEntry *e = t->buckets[b]; e; e = e->next) {
            ++entries;
            EXPECT_EQ(e->hash, getHash(e->key));
            EXPECT_EQ((e->hash & 0x7FFFFFFF) % t->bucketCount, b) << e->key;
            EXPECT_TRUE(keys.insert(e->key).second) << "duplicate " << e->key;
        }
    EXPECT_EQ(entries, t->count);
    // The cast truncates: 23 buckets give 17.25, so the threshold is 17.
    EXPECT_EQ(t->threshold, static_cast<int32_t>(t->bucketCount * 0.75));
}

// Each step computes h * i + c with i the zero-based position. For "abc" that is 97, then 97 * 1 +
// 98 = 195, then 195 * 2 + 99 = 489.
TEST(HashTable, HashFollowsPositionMultiplier) {
    const struct {
        const char *key;
        int32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 195},
        {"abc", 489},
        {"\xE9", -23},          // bytes of 0x80 or more count as negative
        {"a\xFF", 96},         // 97 * 1 + (-1)
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getHash(c.key), c.hash) << c.key;
    }
    // A long key wraps around in 32 bits rather than overflowing.
    std::string longKey(200, 'z');
    // Unsigned arithmetic keeps the reference value defined when it wraps; signed overflow would
    // not be. The result is converted to the signed type only for the comparison.
    uint32_t h = 0;
    for (uint32_t i = 0; i < longKey.size(); ++i)
        h = h * i + static_cast<uint32_t>('z');
    EXPECT_EQ(getHash(longKey.c_str()), static_cast<int32_t>(h));
}

TEST(HashTable, NewTableIsEmpty) {
    Table t;
    EXPECT_EQ(t.t->bucketCount, 11);
    EXPECT_EQ(t.t->threshold, 8);
    EXPECT_EQ(tableSize(t.t), 0);
    EXPECT_EQ(tableGet(t.t, "DC_MONITORING"), 0);
    EXPECT_EQ(containsKey(t.t, ""), 0);
}

// Eight keys bring the count up to the threshold without growing; the ninth moves the table to 2 *
// 11 + 1 = 23 buckets. Reading every key back shows that the entries were placed again for the new
// bucket count.
TEST(HashTable, NinthKeyGrowsToTwentyThreeBuckets) {
    Table t;
    for (int i = 0; i < 8; ++i)
        tablePut(t.t, ("k" + std::to_string(i)).c_str(), i + 100);
    EXPECT_EQ(t.t->bucketCount, 11);
    tablePut(t.t, "k8", 108);
    EXPECT_EQ(t.t->bucketCount, 23);
    EXPECT_EQ(t.t->threshold, 17);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(tableGet(t.t, ("k" + std::to_string(i)).c_str()), i + 100);
    expectConsistent(t.t);
}

TEST(HashTable, GrowthFollowsTwoNPlusOne) {
    Table t;
    const int32_t sizes[] = {11, 23, 47, 95, 191, 383, 767};
    const int32_t thresholds[] = {8, 17, 35, 71, 143, 287, 575};
    int next = 0;
    // The keys are distinct, so i is also the number of entries before each put. The last step
    // comes at i = 287, to 767 buckets, and the loop ends with exactly 575 entries, which is that
    // size's threshold, not yet exceeded.
    for (int i = 0; i < 575; ++i) {
        std::string key = "C10042_" + std::to_string(i);
        // Growth happens on the insertion that finds count == threshold.
        if (i == thresholds[next] && next < 6)
            ++next;
        tablePut(t.t, key.c_str(), i);
        EXPECT_EQ(t.t->bucketCount, sizes[next]) << "after " << i + 1 << " keys";
    }
    EXPECT_EQ(t.t->threshold, 575);
    expectConsistent(t.t);
}

TEST(HashTable, ReplacingKeepsSizeAndReturnsOldValue) {
    Table t;
    EXPECT_EQ(tablePut(t.t, "DC_WAITTIME", 3000), 0);
    EXPECT_EQ(tablePut(t.t, "DC_WAITTIME", 10000), 3000);
    EXPECT_EQ(tableGet(t.t, "DC_WAITTIME"), 10000);
    EXPECT_EQ(tableSize(t.t), 1);
    // Replacing never grows: fill to the threshold and overwrite one key.
    for (int i = 0; i < 7; ++i)
        tablePut(t.t, std::to_string(i).c_str(), 1);
    // The table now holds 8 entries, its threshold, so a put that checked for growth before
    // looking for the key would go to 23 buckets here.
    tablePut(t.t, "0", 2);
    EXPECT_EQ(t.t->bucketCount, 11);
}

// tableGet answers 0 for an absent key as well, so only containsKey can tell a stored zero from a
// missing one.
TEST(HashTable, StoredZeroIsPresent) {
    Table t;
    tablePut(t.t, "DC_FINISHED", 0);
    EXPECT_EQ(tableGet(t.t, "DC_FINISHED"), 0);
    EXPECT_EQ(containsKey(t.t, "DC_FINISHED"), 1);
}

TEST(HashTable, EmptyKeyLivesInBucketZero) {
    Table t;
    tablePut(t.t, "", 5);
    ASSERT_NE(t.t->buckets[0], nullptr);
    EXPECT_STREQ(t.t->buckets[0]->key, "");
    EXPECT_EQ(tableGet(t.t, ""), 5);
}

TEST(HashTable, HighBytesAreToldApartByText) {
    Table t;
    // Same hash (one byte, same position weight), different texts.
    const char *a = "x\xE9";
    const char *b = "x\xEA";
    tablePut(t.t, a, 1);
    tablePut(t.t, b, 2);
    EXPECT_EQ(tableGet(t.t, a), 1);
    EXPECT_EQ(tableGet(t.t, b), 2);
    EXPECT_EQ(tableGet(t.t, "x\xEB"), 0);
    // Keys with equal hashes but different bytes: "ab\x01" vs a key built to
    // collide ("ab" + c at position 2 weighs h*2 + c).
    char k1[] = {'a', 'c', 0};     // 97 + 99 = 196
    char k2[] = {'b', 'b', 0};     // 98 + 98 = 196
    ASSERT_EQ(getHash(k1), getHash(k2));
    tablePut(t.t, k1, 10);
    // Both keys hash to 196 and so share bucket 9 of 11. Comparing hashes is not enough there:
    // without a comparison of the text, this put would replace the value of k1.
    tablePut(t.t, k2, 20);
    EXPECT_EQ(tableGet(t.t, k1), 10);
    EXPECT_EQ(tableGet(t.t, k2), 20);
    EXPECT_EQ(tableSize(t.t), 4);
}

// Keys that share bucket 0 of 11: built from their hash, checked below.
std::vector<std::string> sameBucketKeys(HashTable *t, int n) {
    std::vector<std::string> keys;
    // Tries p0, p1 and so on until n keys fit. The result holds only for the current bucket count,
    // so callers must insert few enough keys not to trigger growth.
    for (int i = 0; keys.size() < static_cast<size_t>(n); ++i) {
        std::string k = "p" + std::to_string(i);
        if (bucketOf(t, k.c_str()) == 0)
            keys.push_back(k);
    }
    return keys;
}

TEST(HashTable, RemovingMiddleOfChainKeepsNeighbours) {
    Table t;
    auto keys = sameBucketKeys(t.t, 3);
    for (size_t i = 0; i < keys.size(); ++i)
        tablePut(t.t, keys[i].c_str(), static_cast<int64_t>(i) + 1);
    // New entries go to the head: the chain is keys[2], keys[1], keys[0].
    ASSERT_STREQ(t.t->buckets[0]->next->key, keys[1].c_str());
    // Unlinking the middle entry has to join keys[2] directly to keys[0]; the lookups below would
    // lose keys[0] if the chain were cut.
    tableRemove(t.t, keys[1].c_str());
    EXPECT_EQ(tableSize(t.t), 2);
    EXPECT_EQ(tableGet(t.t, keys[0].c_str()), 1);
    EXPECT_EQ(tableGet(t.t, keys[2].c_str()), 3);
    EXPECT_EQ(containsKey(t.t, keys[1].c_str()), 0);
    tableRemove(t.t, "absent");
    EXPECT_EQ(tableSize(t.t), 2);
    tableRemove(t.t, keys[2].c_str()); // head of the chain
    tableRemove(t.t, keys[0].c_str()); // now the only entry
    EXPECT_EQ(t.t->buckets[0], nullptr);
    expectConsistent(t.t);
}

// Forty keys grow the table three times, at the 9th, 18th and 36th insertion: 11, 23, 47, then 95
// buckets. Clearing drops the entries but keeps that size and its threshold of 71.
TEST(HashTable, ClearKeepsGrownBuckets) {
    Table t;
    for (int i = 0; i < 40; ++i)
        tablePut(t.t, std::to_string(i).c_str(), i);
    EXPECT_EQ(t.t->bucketCount, 95);
    tableClear(t.t);
    EXPECT_EQ(tableSize(t.t), 0);
    EXPECT_EQ(t.t->bucketCount, 95);
    EXPECT_EQ(t.t->threshold, 71);
    EXPECT_EQ(tableGet(t.t, "3"), 0);
    tablePut(t.t, "3", 33);
    EXPECT_EQ(tableGet(t.t, "3"), 33);
    expectConsistent(t.t);
}

TEST(HashTable, KeyListingSignalsFullArray) {
    Table t;
    std::set<std::string> all;
    for (int i = 0; i < 20; ++i) {
        std::string k = "10040_" + std::to_string(i);
        all.insert(k);
        tablePut(t.t, k.c_str(), 1);
    }
    std::vector<char *> out(64);
    // A result at or above the capacity means the array was filled and may lack keys; it is twice
    // the capacity, 40 for 20. Only a smaller result, such as 20 for a capacity of 64, is a true
    // count, so an array of exactly the right size still reads as full.
    EXPECT_EQ(tableKeysAsList(t.t, out.data(), 20), 40); // exactly full
    EXPECT_EQ(tableKeysAsList(t.t, out.data(), 5), 10);
    ASSERT_EQ(tableKeysAsList(t.t, out.data(), 64), 20);
    std::set<std::string> listed(out.begin(), out.begin() + 20);
    EXPECT_EQ(listed, all);
    // The pointers are the table's own copies.
    EXPECT_EQ(out[0], t.t->buckets[0] ? t.t->buckets[0]->key : out[0]);
    // The process collector's growth loop ends with every key.
    int32_t capacity = 1;
    std::vector<char *> grow(capacity);
    int32_t n;
    // Capacities run 1, 2, 4, 8, 16, 32. At 16 the call returns 32 and the loop goes on; at 32 it
    // returns 20 and stops.
    while ((n = tableKeysAsList(t.t, grow.data(), capacity)) >= capacity) {
        capacity *= 2;
        grow.resize(capacity);
    }
    EXPECT_EQ(n, 20);
}

TEST(HashTable, CallerKeepsKeyText) {
    Table t;
    char key[] = "C10016";
    tablePut(t.t, key, 7);
    // Changing the caller's buffer after the put must not touch the stored key, which holds only
    // if the table copied the text.
    key[0] = 'X';
    EXPECT_EQ(tableGet(t.t, "C10016"), 7);
    EXPECT_EQ(tableGet(t.t, key), 0);
}

TEST(HashTable, CreateAndDeleteEntryChains) {
    HashEntry *tail = createEntry(getHash("b"), "b", 2, nullptr);
    HashEntry *head = createEntry(getHash("a"), "a", 1, tail);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->next, tail);
    EXPECT_EQ(match(head, "a"), 1);
    // The "ab" and empty cases make sure that a shared prefix does not count as a match in either
    // direction.
    EXPECT_EQ(match(head, "ab"), 0);
    EXPECT_EQ(match(head, ""), 0);
    deleteEntry(head); // frees both; the sanitizer build checks nothing leaks
}

// What a communications library written elsewhere does with the agent's
// tables: it makes its own entries, a record and a key copy in two blocks,
// and frees the entries it removes as two blocks. Each side then removes,
// clears and deletes what the other put; under the sanitizer build a key
// copy left behind, or one freed from inside another block, fails the test.
HashEntry *theirPut(HashTable *t, const char *key, int64_t value) {
    int32_t h = getHash(key);
    int32_t b = (h & 0x7FFFFFFF) % t->bucketCount;
    HashEntry *e = static_cast<HashEntry *>(malloc(sizeof(HashEntry)));
    e->key = static_cast<char *>(malloc(strlen(key) + 1));
    strcpy(e->key, key);
    e->hash = h;
    e->value = value;
    e->next = t->buckets[b];
    t->buckets[b] = e;
    t->count++;
    return e;
}

void theirRemove(HashTable *t, const char *key) {
    int32_t h = getHash(key);
    for (HashEntry **link = &t->buckets[(h & 0x7FFFFFFF) % t->bucketCount]; *link; link = &(*link)->next) {
        HashEntry *e = *link;
        if (e->hash == h && strcmp(e->key, key) == 0) {
            *link = e->next;
            free(e->key);
            free(e);
            t->count--;
            return;
        }
    }
}

TEST(HashTable, EntriesOfEitherMakerAreFreedByTheOther) {
    HashTable *t = tableCreate();
    for (const char *k : {"10050", "C10016", "", "10040_7"}) // fewer than the threshold: no growth
        theirPut(t, k, 1);
    tablePut(t, "C10042_7", 2);
    tablePut(t, "DC_MONITORING", 1);
    theirRemove(t, "C10042_7"); // ours, freed by them
    tableRemove(t, "10040_7");  // theirs, freed by us
    EXPECT_EQ(tableGet(t, "C10016"), 1);
    for (int i = 0; i < 40; ++i) // ours grow the table, moving their entries
        tablePut(t, ("C1004" + std::to_string(i)).c_str(), i);
    expectConsistent(t);
    EXPECT_EQ(tableGet(t, "10050"), 1);
    tableClear(t); // both kinds, freed by us
    EXPECT_EQ(tableSize(t), 0);
    theirPut(t, "10050", 1);
    tablePut(t, "10015", 1);
    expectConsistent(t);
    tableDelete(t); // both kinds again
    HashTable *u = tableCreate();
    tablePut(u, "C10016", 1);
    theirRemove(u, "C10016");
    EXPECT_EQ(tableSize(u), 0);
    tableDelete(u);
}

} // namespace

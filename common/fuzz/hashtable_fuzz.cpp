// Differential fuzzing of the hash table against std::unordered_map: a
// random sequence of operations must give identical answers, and the
// table's invariants must hold after every step (see checkStep).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashtable.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

using Model = std::unordered_map<std::string, int64_t>;

// Every entry of one chain: its stored hash is the key's, it sits in the
// bucket of that hash and the model holds it with the same value. A chain
// longer than the table's count has a cycle. Returns the entries seen.
int32_t checkChain(HashTable *t, int32_t b, const Model &model) {
    int32_t entries = 0;
    for (HashEntry *e = t->buckets[b]; e; e = e->next) {
        check(++entries <= t->count);
        check(e->hash == getHash(e->key));
        check((e->hash & 0x7FFFFFFF) % t->bucketCount == b);
        auto it = model.find(e->key);
        check(it != model.end() && it->second == e->value);
    }
    return entries;
}

void checkCounts(HashTable *t, const Model &model) {
    check(static_cast<size_t>(t->count) == model.size());
    check(t->threshold == static_cast<int32_t>(t->bucketCount * 0.75));
}

// The whole table against the model.
void checkTable(HashTable *t, const Model &model) {
    checkCounts(t, model);
    int32_t entries = 0;
    for (int32_t b = 0; b < t->bucketCount; ++b)
        entries += checkChain(t, b, model);
    check(entries == t->count);
}

// After one operation on key: a put, get or remove only touches the key's
// own chain, so that chain and the counts are checked after each one; the
// whole table is checked whenever it was rebuilt (growth, clearing) and at
// the end of the input, which finds anything an operation broke elsewhere.
// A walk of every bucket after every step made inputs of a thousand
// operations cost quadratic time, a few hundred inputs a second.
void checkStep(HashTable *t, const Model &model, const std::string &key, bool rebuilt) {
    if (rebuilt) {
        checkTable(t, model);
        return;
    }
    checkCounts(t, model);
    checkChain(t, (getHash(key.c_str()) & 0x7FFFFFFF) % t->bucketCount, model);
}

struct Input {
    const uint8_t *p;
    size_t left;
    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (!left)
            return 0;
        --left;
        return *p++;
    }
};

// Short keys from a small alphabet, so operations hit the same keys often;
// it holds the empty key, high bytes and collision-prone pairs.
std::string key(Input &in) {
    static const char alphabet[] = {'a', 'b', 'c', 'C', '1', '0', '_', '\xE9', '\xFF', '\x80'};
    size_t n = in.byte() % 6;
    std::string k;
    for (size_t i = 0; i < n; ++i)
        k += alphabet[in.byte() % sizeof alphabet];
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    HashTable *t = tableCreate();
    Model model;
    while (!in.empty()) {
        int32_t buckets = t->bucketCount;
        bool cleared = false;
        uint8_t op = in.byte() % 7;
        std::string k = key(in);
        int64_t value = static_cast<int8_t>(in.byte());
        switch (op) {
        case 0:
        case 1: { // put, the most common operation
            auto it = model.find(k);
            int64_t expected = it == model.end() ? 0 : it->second;
            check(tablePut(t, k.c_str(), value) == expected);
            model[k] = value;
            break;
        }
        case 2: {
            auto it = model.find(k);
            check(tableGet(t, k.c_str()) == (it == model.end() ? 0 : it->second));
            check(containsKey(t, k.c_str()) == (it != model.end() ? 1 : 0));
            break;
        }
        case 3:
            tableRemove(t, k.c_str());
            model.erase(k);
            break;
        case 4:
            if (in.byte() % 8 == 0) { // rare: clearing loses everything
                tableClear(t);
                model.clear();
                cleared = true;
                check(t->bucketCount == buckets);
            }
            break;
        case 5: {
            int32_t capacity = 1 + in.byte() % 40;
            std::vector<char *> out(capacity);
            int32_t n = tableKeysAsList(t, out.data(), capacity);
            if (static_cast<size_t>(capacity) <= model.size()) {
                check(n == 2 * capacity);
            } else {
                check(static_cast<size_t>(n) == model.size());
                std::set<std::string> listed(out.begin(), out.begin() + n);
                check(listed.size() == model.size());
                for (const std::string &s : listed)
                    check(model.count(s) == 1);
            }
            break;
        }
        case 6:
            check(tableSize(t) == static_cast<int32_t>(model.size()));
            break;
        }
        checkStep(t, model, k, cleared || t->bucketCount != buckets);
    }
    checkTable(t, model);
    tableDelete(t);
    return 0;
}

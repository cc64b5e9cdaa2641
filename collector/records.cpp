// The collector's records and the module state its sources share: the
// record array of the current pass, the tree and result record formats, ids,
// delta readings and the filter lookups. The sources call these; nothing here
// calls a source.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "procsift_internal.h"

HashTable *variablesHash = nullptr;
HashTable *filtersHash = nullptr;
HashTable *treeHash = nullptr;
HashTable *previousValues = nullptr;
HashTable *processHash = nullptr;
HashTable *currentValues = nullptr;

char *buff = nullptr;
int32_t buflen = 8;

int32_t pageSize = 4096;
int32_t cpuCount = 1;

char **results = nullptr;
int32_t resultsMax = 0;
int32_t resultsSize = 0;

// Result records are the collector's alone (the agent reads them and never
// frees them), so they are carved back to back out of large blocks kept from
// one results pass to the next (freeArray gives them back) rather than
// allocated one by one: a steady pass allocates nothing, the agent reads
// them in order from contiguous memory, and the heap is not left in small
// pieces between the tables' entries. A record too large for a block is a
// malloc()ed block of its own.
namespace {
const size_t kSlabSize = 256 * 1024;
std::vector<char *> slabs;
size_t slabIndex = 0;        // block being filled
size_t slabUsed = 0;         // bytes of it taken
std::vector<uint8_t> carved; // per slot of `results`: 1 when carved, 0 when malloc()ed

char *carve(size_t need) {
    if (need > kSlabSize / 8)
        return nullptr;
    if (slabIndex < slabs.size() && slabUsed + need > kSlabSize) {
        ++slabIndex;
        slabUsed = 0;
    }
    if (slabIndex == slabs.size()) {
        char *block = static_cast<char *>(malloc(kSlabSize));
        if (block == nullptr)
            return nullptr;
        slabs.push_back(block);
        slabUsed = 0;
    }
    char *record = slabs[slabIndex] + slabUsed;
    slabUsed += need;
    return record;
}
} // namespace

// ---- Record array ----------------------------------------------------------

// Stores a record pointer; false (nothing changed) when the array cannot grow.
static bool storeRecord(char *record, bool isCarved) {
    if (results == nullptr || resultsMax == 0) {
        results = static_cast<char **>(malloc(128 * sizeof(char *)));
        if (results == nullptr)
            return false;
        resultsMax = 128;
        resultsSize = 0;
    }
    // Grow when the record would take the last free slot.
    if (resultsSize + 1 == resultsMax) {
        char **grown = static_cast<char **>(realloc(results, 2 * size_t(resultsMax) * sizeof(char *)));
        if (grown == nullptr)
            return false;
        results = grown;
        resultsMax *= 2;
    }
    if (carved.size() < size_t(resultsMax))
        carved.resize(size_t(resultsMax));
    carved[size_t(resultsSize)] = isCarved ? 1 : 0;
    results[resultsSize++] = record;
    return true;
}

extern "C" void addToArray(char *record) {
    if (!storeRecord(record, false))
        free(record);
}

void releaseRecords() {
    for (int32_t i = 0; i < resultsSize; ++i)
        if (!carved[size_t(i)])
            free(results[i]);
    resultsSize = 0;
    slabIndex = 0; // the carved ones are taken back
    slabUsed = 0;
}

void releaseRecordPool() {
    for (char *block : slabs)
        free(block);
    slabs.clear();
    slabs.shrink_to_fit();
    slabIndex = slabUsed = 0;
}

extern "C" void freeArray(void) {
    if (resultsMax == 0)
        return;
    releaseRecords();
    releaseRecordPool(); // the blocks too: nothing of the array is kept
    free(results);
    results = nullptr;
    resultsMax = 0;
}

extern "C" void addToTreeArray(const char *parent, const char *id, const char *name,
                               const char *description, const char *unit) {
    const char *texts[5] = {parent, id, name, description, unit};
    size_t lengths[5];
    size_t total = 0;
    for (int i = 0; i < 5; ++i) {
        if (texts[i] == nullptr)
            texts[i] = "";
        lengths[i] = strlen(texts[i]);
        total += lengths[i];
    }
    char *record = static_cast<char *>(calloc(total + 11, 1));
    if (record == nullptr)
        return;
    char *p = record;
    for (int i = 0; i < 5; ++i) {
        memcpy(p, texts[i], lengths[i]);
        p += lengths[i] + 1;
    }
    *p = strchr(texts[1], 'C') != nullptr ? '1' : '0';
    addToArray(record);
}

void addResult(const char *id, size_t idLen, const char *value, size_t valueLen) {
    size_t need = idLen + valueLen + 4;
    char *record = carve(need);
    bool isCarved = record != nullptr;
    if (!isCarved)
        record = static_cast<char *>(malloc(need));
    if (record == nullptr)
        return;
    memcpy(record, id, idLen);
    record[idLen] = '\0';
    memcpy(record + idLen + 1, value, valueLen);
    record[idLen + 1 + valueLen] = '\0';
    record[idLen + 2 + valueLen] = '\0';
    record[idLen + 3 + valueLen] = '\0';
    if (!storeRecord(record, isCarved) && !isCarved)
        free(record);
}

extern "C" void addToResultsArray(const char *id, const char *value) {
    addResult(id, strlen(id), value, strlen(value));
}

// "%lf" text: fixed notation, six decimals. to_chars gives the same digits
// as printf (both round the exact binary value) without its parsing cost.
static size_t formatUnsigned(char *out, uint64_t value);

static size_t formatDouble(char *out, size_t room, double value) {
    // Whole numbers (process shares are truncated to them) need no digit
    // generation: the integer and six zeros are the same text.
    if (value >= 0 && value < 1e15 && value == double(uint64_t(value)) && !(value == 0 && std::signbit(value))) {
        size_t n = formatUnsigned(out, uint64_t(value));
        memcpy(out + n, ".000000", 8);
        return n + 7;
    }
    std::to_chars_result r = std::to_chars(out, out + room - 1, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return size_t(snprintf(out, room, "%lf", value));
    *r.ptr = '\0';
    return size_t(r.ptr - out);
}

static size_t formatUnsigned(char *out, uint64_t value) {
    std::to_chars_result r = std::to_chars(out, out + 20, value);
    *r.ptr = '\0';
    return size_t(r.ptr - out);
}

void addDouble(double value, const char *id, size_t idLength) {
    if (!std::isfinite(value))
        return;
    char text[400];
    size_t length = formatDouble(text, sizeof text, value);
    addResult(id, idLength, text, length);
}

void addDouble(double value, const char *id) { addDouble(value, id, strlen(id)); }

void addCounter64(uint64_t value, const char *id, size_t idLength) {
    char text[24];
    size_t length = formatUnsigned(text, value);
    addResult(id, idLength, text, length);
}

void addCounter64(uint64_t value, const char *id) { addCounter64(value, id, strlen(id)); }

extern "C" void addDoubleCounter(double value, const char *id, char *scratch) {
    char text[400];
    size_t length = formatDouble(text, sizeof text, value);
    memcpy(scratch, text, length + 1);
    addResult(id, strlen(id), scratch, length);
}

extern "C" void addLongCounter(int32_t value, const char *id, char *scratch) {
    size_t length = formatUnsigned(scratch, uint32_t(value));
    addResult(id, strlen(id), scratch, length);
}

extern "C" void addUnsignedCounter(uint32_t value, const char *id, char *scratch) {
    size_t length = formatUnsigned(scratch, value);
    addResult(id, strlen(id), scratch, length);
}

// The bytes of a kernel name that would not reach a reader as they are: the
// agent's record walk rewrites quotes, apostrophes, bytes of 0x80 or more
// and control bytes, and XML reads tab, line feed and carriage return in an
// attribute as blanks. Each is written as '%' and two upper-case hex
// digits, and so is '%' itself, so two names never give one text.
static bool needsEscape(unsigned char c) {
    return c < 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '%';
}

void appendName(std::string &out, std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    size_t plain = 0;
    while (plain < name.size() && !needsEscape(static_cast<unsigned char>(name[plain])))
        ++plain;
    out.append(name.data(), plain); // nearly every name: all of it
    for (size_t i = plain; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (needsEscape(c)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
}

const char *nameText(std::string &buf, std::string_view name) {
    buf.clear();
    appendName(buf, name);
    return buf.c_str();
}

const char *joinId(std::string &buf, const char *prefix, std::string_view instance) {
    buf.assign(prefix);
    buf.push_back('_');
    appendName(buf, instance);
    return buf.c_str();
}

uint64_t counterDelta(uint64_t current, uint64_t previous) {
    if (current < previous && previous <= UINT32_MAX)
        return uint32_t(current - previous);
    return current - previous;
}

bool swapPrevious(const char *id, uint64_t current, uint64_t *previous) {
    bool existed = containsKey(previousValues, id) != 0;
    *previous = uint64_t(tablePut(previousValues, id, int64_t(current)));
    return existed;
}

// The bucket of a hash as the table chooses it, (hash AND 0x7FFFFFFF)
// modulo count, with a reciprocal of count computed once for many hashes
// in place of a division each (exact for every 32-bit hash and count).
static uint64_t bucketReciprocal(uint32_t count) {
    return UINT64_MAX / count + 1;
}
static uint32_t bucketOf(int32_t hash, uint64_t reciprocal, uint32_t count) {
    uint32_t h = uint32_t(hash) & 0x7FFFFFFF;
    return uint32_t((static_cast<unsigned __int128>(reciprocal * h) * count) >> 64);
}

void warmLookups(const int32_t *hashes, int n) {
    HashTable *table = filtersHash;
    if (table == nullptr)
        return;
    XMutexClaim(&table->mutex);
    HashEntry **buckets = table->buckets;
    uint32_t count = uint32_t(table->bucketCount);
    uint64_t reciprocal = bucketReciprocal(count);
    for (int i = 0; i < n; ++i)
        __builtin_prefetch(&buckets[bucketOf(hashes[i], reciprocal, count)]);
    for (int i = 0; i < n; ++i)
        if (const HashEntry *e = buckets[bucketOf(hashes[i], reciprocal, count)])
            __builtin_prefetch(e);
    XMutexRelease(&table->mutex);
}

void lookupWanted(const char *ids, size_t stride, const int32_t *hashes, int n, bool *out) {
    enum { kMost = 64 };
    HashTable *table = filtersHash;
    if (n > kMost)
        n = kMost;
    for (int i = 0; i < n; ++i)
        out[i] = false;
    if (table == nullptr)
        return;
    const HashEntry *chain[kMost];
    XMutexClaim(&table->mutex);
    HashEntry **buckets = table->buckets;
    uint32_t count = uint32_t(table->bucketCount);
    uint64_t reciprocal = bucketReciprocal(count);
    for (int i = 0; i < n; ++i) {
        chain[i] = buckets[bucketOf(hashes[i], reciprocal, count)];
        if (chain[i] != nullptr)
            __builtin_prefetch(chain[i]);
    }
    // The chains of all ids are read after all their heads were asked for,
    // so the waits on memory overlap instead of following one another.
    for (int i = 0; i < n; ++i) {
        const char *id = ids + size_t(i) * stride;
        for (const HashEntry *e = chain[i]; e != nullptr; e = e->next) {
            if (e->hash == hashes[i] && strcmp(e->key, id) == 0) {
                out[i] = e->value != 0;
                break;
            }
        }
    }
    XMutexRelease(&table->mutex);
}

// ---- Failure exit ------------------------------------------------------------

extern "C" void crash(const char *what) {
    printf("Error - crash in ");
    printf("%s\n", what);
    fflush(stdout);
    exit(1);
}

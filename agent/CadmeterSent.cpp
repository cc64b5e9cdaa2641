// The sent table: the ids described in the current monitoring period. It
// never leaves the agent, so it is laid out for memory and speed rather than
// as a shared HashTable: the ids lie back to back in one block, each behind
// its mark byte, and an open-addressing array of 32-bit positions finds
// them. About 25 bytes an id, against about 100 for a table entry, its key
// copy and its share of the buckets.
#include "Cadmeter.h"

#include <cstdlib>
#include <cstring>

namespace {

const uint32_t minSlots = 64;
const uint32_t minText = 4096;
// The mark byte: described in this monitoring period or not (a held id
// from an earlier one), each met or not by the current tree pass. Ids of
// an earlier period are held on so that those that end before they are
// described again still leave the tree and filter tables.
const char unmarked = 0;
const char marked = 1;
const char earlier = 2;    // not described in this period, not met
const char earlierMet = 3; // not described in this period, met

bool describedNow(char mark) {
    return mark == unmarked || mark == marked;
}

// FNV-1a with a final mix: the slot index is the hash's low bits.
uint32_t hashOf(const char *id) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p; ++p)
        h = (h ^ *p) * 16777619u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}

// The slot that holds the id, or the empty slot where it would go.
uint32_t slotFor(const SentIds *s, const char *id, uint32_t hash) {
    uint32_t mask = s->slotCount - 1;
    uint32_t i = hash & mask;
    while (s->slots[i] != 0 && std::strcmp(s->text + s->slots[i], id) != 0)
        i = (i + 1) & mask;
    return i;
}

void release(SentIds *s) {
    std::free(s->text);
    std::free(s->slots);
    *s = SentIds{};
}

// Places every id of the text in slotCount slots. The ids are placed from
// the text, so a present array of another size is freed before the new one
// is had: growth comes during a tree pass, when the heap is at its peak.
// Without memory for the new size the old size is tried again, and without
// that every id is forgotten (they are described again). True when placed
// in slotCount slots.
bool placeAll(SentIds *s, uint32_t slotCount) {
    bool placed = true;
    if (slotCount != s->slotCount) {
        uint32_t oldCount = s->slotCount;
        std::free(s->slots);
        s->slots = static_cast<uint32_t *>(std::calloc(slotCount, sizeof(uint32_t)));
        if (!s->slots) {
            placed = false;
            slotCount = oldCount;
            s->slots = oldCount ? static_cast<uint32_t *>(std::calloc(oldCount, sizeof(uint32_t))) : nullptr;
            if (!s->slots) {
                release(s);
                return false;
            }
        }
        s->slotCount = slotCount;
    } else {
        std::memset(s->slots, 0, slotCount * sizeof(uint32_t));
    }
    for (uint32_t at = 0; at < s->textUsed;) {
        uint32_t id = at + 1; // after the mark byte
        s->slots[slotFor(s, s->text + id, hashOf(s->text + id))] = id;
        at = id + static_cast<uint32_t>(std::strlen(s->text + id)) + 1;
    }
    return placed;
}

// Slots for count ids at a load of at most a half.
uint32_t slotsFor(uint32_t count) {
    uint32_t n = minSlots;
    while (n / 2 < count && n < (1u << 31))
        n *= 2;
    return n;
}

// Room for one more id of length bytes (mark and NUL included).
bool makeRoom(SentIds *s, size_t length) {
    if (length > UINT32_MAX / 2 - s->textUsed)
        return false;
    // Linear probing stays short below three quarters full; when the slots
    // cannot grow, a crowded array still takes the id while it has room.
    if ((uint64_t(s->count) + 1) * 4 > uint64_t(s->slotCount) * 3 && !placeAll(s, slotsFor(s->count + 1)) &&
        s->count + 1 >= s->slotCount)
        return false;
    if (s->textUsed + length > s->textSize) {
        size_t size = s->textSize ? s->textSize : minText;
        while (size < s->textUsed + length)
            size *= 2;
        char *grown = static_cast<char *>(std::realloc(s->text, size));
        if (!grown)
            return false;
        s->text = grown;
        s->textSize = static_cast<uint32_t>(size);
    }
    return true;
}

} // namespace

SentIds *sentCreate(void) {
    return static_cast<SentIds *>(std::calloc(1, sizeof(SentIds)));
}

void sentDelete(SentIds *sent) {
    if (!sent)
        return;
    release(sent);
    std::free(sent);
}

void sentClear(SentIds *sent) {
    release(sent);
}

void sentRestart(SentIds *sent) {
    for (uint32_t at = 0; at < sent->textUsed;) {
        sent->text[at] = earlier;
        at += static_cast<uint32_t>(std::strlen(sent->text + at + 1)) + 2;
    }
}

int sentContains(const SentIds *sent, const char *id) {
    if (sent->count == 0)
        return 0;
    return sent->slots[slotFor(sent, id, hashOf(id))] != 0;
}

int sentMark(SentIds *sent, const char *id, int add) {
    uint32_t hash = hashOf(id);
    if (sent->count != 0) {
        uint32_t i = slotFor(sent, id, hash);
        if (sent->slots[i] != 0) {
            char &mark = sent->text[sent->slots[i] - 1];
            if (describedNow(mark)) {
                mark = marked;
                return 1;
            }
            mark = add ? marked : earlierMet;
            return 0;
        }
    }
    if (!add)
        return 0;
    size_t length = std::strlen(id) + 2;
    // Without memory the id is not held: it is described again next time.
    if (!makeRoom(sent, length))
        return 0;
    uint32_t at = sent->textUsed;
    sent->text[at] = marked;
    std::memcpy(sent->text + at + 1, id, length - 1);
    sent->textUsed += static_cast<uint32_t>(length);
    sent->slots[slotFor(sent, id, hash)] = at + 1;
    sent->count++;
    return 0;
}

void sentSweep(SentIds *sent, void (*gone)(const char *id, void *context), void *context) {
    // The kept ids move down over the gone ones, in order; a gone id is
    // handed over before anything is written over it.
    uint32_t kept = 0, dropped = 0;
    for (uint32_t at = 0; at < sent->textUsed;) {
        uint32_t length = static_cast<uint32_t>(std::strlen(sent->text + at + 1)) + 2;
        char mark = sent->text[at];
        if (mark == marked || mark == earlierMet) {
            sent->text[at] = mark == marked ? unmarked : earlier;
            if (kept != at)
                std::memmove(sent->text + kept, sent->text + at, length);
            kept += length;
        } else {
            if (gone)
                gone(sent->text + at + 1, context);
            ++dropped;
        }
        at += length;
    }
    if (dropped == 0)
        return;
    sent->textUsed = kept;
    sent->count -= dropped;
    if (sent->count == 0) {
        release(sent);
        return;
    }
    // A tree that shrank much gives its memory back.
    if (kept < sent->textSize / 4 && sent->textSize > minText) {
        uint32_t size = kept * 2 > minText ? kept * 2 : minText;
        if (char *smaller = static_cast<char *>(std::realloc(sent->text, size))) {
            sent->text = smaller;
            sent->textSize = size;
        }
    }
    // The positions have changed.
    placeAll(sent, slotsFor(sent->count));
}

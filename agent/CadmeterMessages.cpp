// Descriptor and observation messages: the collector's records become XML
// elements in one message buffer, handed over in batches a little over
// 10240 bytes long.
#include "Cadmeter.h"

#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"

// Here, where it is read: the entry only sets it, so no file of the module
// calls back into the one that calls it.
int VERBOSE = 0;

namespace {

const int resultFields = 2; // id, value
const int treeFields = 6;   // parent, id, name, description, unit, counter flag
const int recordsAhead = 8; // records asked for from memory before they are walked

const char observationFormat[] = "<ContiguousObservation memberDescriptor=\"%s\" time=\"%s\" value=\"%s\" />\n";

// Indexed by [counter][hasParent][hasDescription].
const char *const descriptorFormats[2][2][2] = {
    {{"<Descriptor id=\"%s\" name=\"%s\" />\n",
      "<Descriptor id=\"%s\" name=\"%s\" >\n<description>%s</description>\n</Descriptor>\n"},
     {"<Descriptor parent=\"%s\" id=\"%s\" name=\"%s\" />\n",
      "<Descriptor parent=\"%s\" id=\"%s\" name=\"%s\" >\n<description>%s</description>\n</Descriptor>\n"}},
    {{"<CounterDescriptor id=\"%s\" name=\"%s\" />\n",
      "<CounterDescriptor id=\"%s\" name=\"%s\" >\n<description>%s</description>\n</CounterDescriptor>\n"},
     {"<CounterDescriptor parent=\"%s\" id=\"%s\" name=\"%s\" />\n",
      "<CounterDescriptor parent=\"%s\" id=\"%s\" name=\"%s\" "
      ">\n<description>%s</description>\n</CounterDescriptor>\n"}},
};

// Byte classes of the record walk and the escaping: a plain byte is copied
// as it is; the others end a text, are replaced in place, or become an
// entity when written. One table lookup per byte does the walk, the
// measuring and the choice of copy.
enum : uint8_t { kPlain, kEnd, kQuote, kHigh, kAmp, kLt, kGt };

struct ByteClasses {
    uint8_t of[256];
    constexpr ByteClasses() : of() {
        for (int c = 0x80; c < 0x100; ++c)
            of[c] = kHigh;
        // Control bytes are not allowed in XML even as references, and a
        // process can put them in its name: they become spaces too.
        for (int c = 0x01; c < 0x20; ++c)
            if (c != '\t' && c != '\n' && c != '\r')
                of[c] = kHigh;
        of[0] = kEnd;
        of[static_cast<unsigned char>('"')] = kQuote;
        of[static_cast<unsigned char>('\'')] = kQuote;
        of[static_cast<unsigned char>('&')] = kAmp;
        of[static_cast<unsigned char>('<')] = kLt;
        of[static_cast<unsigned char>('>')] = kGt;
    }
};
constexpr ByteClasses byteClass;

// One walked text: where it is, its length, and the bytes its entities add.
struct Text {
    const char *data;
    size_t length;
    size_t extra;
};

// Finds, in order, the bytes of a record the walk must look at: NULs,
// quotes and apostrophes, &, < and >, and bytes below 0x20 or of 0x80 or
// more (tab, line feed and carriage return among them, which the table
// then finds plain). Sixteen bytes are tested at once, in aligned blocks,
// and the bits of a block serve the record's next text too, so a short
// record costs a block or two in all. An aligned block never crosses a
// page, so the bytes it reads past the record's last NUL lie on a page the
// record is on; they may belong to no object, which is why the sanitizers
// are told to leave the block reads alone.
#if defined(__SSE2__)
struct Scanner {
    const unsigned char *block; // the aligned block being looked at
    unsigned mask;              // its bytes yet to be looked at, one bit each
};

__attribute__((no_sanitize("address", "thread"))) inline unsigned specialBytes(const unsigned char *block) {
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    // Signed: bytes of 0x80 or more are negative, so below 0x20 too.
    __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    // '&' and '\'' differ in the lowest bit only, '<' and '>' in the next.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline Scanner scanFrom(const unsigned char *p) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uintptr_t offset = at & 15;
    const unsigned char *block = reinterpret_cast<const unsigned char *>(at - offset);
    return Scanner{block, specialBytes(block) >> offset << offset};
}

inline unsigned char *nextSpecial(Scanner &s) {
    while (s.mask == 0) {
        s.block += 16;
        s.mask = specialBytes(s.block);
    }
    unsigned i = static_cast<unsigned>(__builtin_ctz(s.mask));
    s.mask &= s.mask - 1;
    return const_cast<unsigned char *>(s.block + i);
}
#else
struct Scanner {
    const unsigned char *next;
};

inline Scanner scanFrom(const unsigned char *p) { return Scanner{p}; }

inline unsigned char *nextSpecial(Scanner &s) {
    while (byteClass.of[*s.next] == kPlain)
        ++s.next;
    return const_cast<unsigned char *>(s.next++);
}
#endif

// Walks one NUL-terminated text that starts at p, where the scanner
// stands, in place (quotes and apostrophes become underscores, bytes of
// 0x80 or more and control bytes spaces), measuring it on the way.
// Returns the byte after its NUL, where the scanner then stands.
inline unsigned char *walkText(Scanner &s, unsigned char *p, Text &t) {
    t.data = reinterpret_cast<char *>(p);
    size_t extra = 0;
    for (;;) {
        p = nextSpecial(s);
        uint8_t c = byteClass.of[*p];
        if (c == kPlain)
            continue;
        if (c == kEnd)
            break;
        if (c == kQuote)
            *p = '_';
        else if (c == kHigh)
            *p = ' ';
        else
            extra += c == kAmp ? 4 : 3; // "&amp;" for one byte, "&lt;" / "&gt;"
    }
    t.length = static_cast<size_t>(reinterpret_cast<char *>(p) - t.data);
    t.extra = extra;
    return p + 1;
}

// Walks the first count texts of a record into texts.
inline void walkTexts(char *record, Text *texts, int count) {
    unsigned char *p = reinterpret_cast<unsigned char *>(record);
    Scanner s = scanFrom(p);
    for (int i = 0; i < count; ++i)
        p = walkText(s, p, texts[i]);
}

Text measured(const char *text) {
    Text t{text, 0, 0};
    for (const char *p = text; *p; ++p) {
        uint8_t c = byteClass.of[static_cast<unsigned char>(*p)];
        if (c >= kAmp)
            t.extra += c == kAmp ? 4 : 3;
        ++t.length;
    }
    return t;
}

// Copies n bytes exactly. The texts of an element are mostly under 64
// bytes: two overlapping copies of a fixed size do them without a library
// call (every byte read and written lies inside the n).
inline void copyShort(char *out, const char *from, size_t n) {
    if (n >= 16 && n <= 32) {
        std::memcpy(out, from, 16);
        std::memcpy(out + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(out, from, 8);
        std::memcpy(out + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, from, 4);
        std::memcpy(out + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i)
            out[i] = from[i];
    } else {
        std::memcpy(out, from, n);
    }
}

inline char *writeText(char *out, const Text &t) {
    if (t.extra == 0) { // the common case: nothing to replace
        copyShort(out, t.data, t.length);
        return out + t.length;
    }
    for (size_t i = 0; i < t.length; ++i) {
        char c = t.data[i];
        switch (byteClass.of[static_cast<unsigned char>(c)]) {
        case kAmp:
            std::memcpy(out, "&amp;", 5);
            out += 5;
            break;
        case kLt:
            std::memcpy(out, "&lt;", 4);
            out += 4;
            break;
        case kGt:
            std::memcpy(out, "&gt;", 4);
            out += 4;
            break;
        default:
            *out++ = c;
        }
    }
    return out;
}

const int maxFields = 4;

// An element format split once at its %s placeholders: the constant pieces
// are copied whole, with no scanning of the format per element.
struct ElementForm {
    const char *piece[maxFields + 1];
    size_t pieceLength[maxFields + 1];
    int fields;
    size_t fixedLength; // all pieces together
};

ElementForm splitForm(const char *format) {
    ElementForm f{};
    const char *start = format;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && f.fields < maxFields) {
            f.piece[f.fields] = start;
            f.pieceLength[f.fields] = static_cast<size_t>(p - start);
            f.fixedLength += f.pieceLength[f.fields];
            ++f.fields;
            start = ++p + 1;
        }
    }
    f.piece[f.fields] = start;
    f.pieceLength[f.fields] = std::strlen(start);
    f.fixedLength += f.pieceLength[f.fields];
    return f;
}

// The form's pieces filled with count texts (missing ones empty), written
// at the end of the pending text. Grows the buffer until the text and its
// NUL fit; -1 (buffer intact) when it cannot.
int appendTexts(AgentMessages *m, const ElementForm &f, const Text *texts, int count) {
    size_t length = f.fixedLength;
    int filled = count < f.fields ? count : f.fields;
    for (int i = 0; i < filled; ++i)
        length += texts[i].length + texts[i].extra;
    while (static_cast<size_t>(m->bufferSize - m->used) < length + 1) {
        int32_t before = m->bufferSize;
        if (increaseBufferSize(&m->buffer, &m->bufferSize) == before)
            return -1; // cannot grow: the element is dropped, the buffer intact
    }
    char *out = m->buffer + m->used;
    for (int i = 0; i < f.fields; ++i) {
        copyShort(out, f.piece[i], f.pieceLength[i]);
        out += f.pieceLength[i];
        if (i < filled)
            out = writeText(out, texts[i]);
    }
    copyShort(out, f.piece[f.fields], f.pieceLength[f.fields]);
    out += f.pieceLength[f.fields];
    *out = '\0';
    m->used += static_cast<int32_t>(length);
    return 0;
}

// The observation element of one pass: every observation carries the same
// time, so it goes into the constant piece between the id and the value.
// Each piece lies at the start of a room of fixed size padded with NULs, so
// that it is written with one copy of that size; the bytes copied past its
// end are overwritten by what follows, or lie past the element's NUL.
struct ObservationForm {
    ElementForm exact; // the same pieces, for the general path
    char head[48], middle[64], tail[8];
    bool fixedCopies; // the pieces fit their rooms
};

ObservationForm observationForm(const char *timeText) {
    static const ElementForm observation = splitForm(observationFormat);
    ObservationForm f{};
    size_t timeLength = std::strlen(timeText);
    size_t middleLength = observation.pieceLength[1] + timeLength + observation.pieceLength[2];
    f.fixedCopies = observation.pieceLength[0] <= sizeof f.head && middleLength <= sizeof f.middle &&
                    observation.pieceLength[3] <= sizeof f.tail;
    if (!f.fixedCopies)
        return f; // a time text of more than 40 bytes: no clock gives one
    std::memcpy(f.head, observation.piece[0], observation.pieceLength[0]);
    size_t at = 0;
    std::memcpy(f.middle, observation.piece[1], observation.pieceLength[1]);
    at += observation.pieceLength[1];
    std::memcpy(f.middle + at, timeText, timeLength);
    at += timeLength;
    std::memcpy(f.middle + at, observation.piece[2], observation.pieceLength[2]);
    std::memcpy(f.tail, observation.piece[3], observation.pieceLength[3]);
    ElementForm &e = f.exact;
    e.fields = 2;
    e.piece[0] = f.head;
    e.pieceLength[0] = observation.pieceLength[0];
    e.piece[1] = f.middle;
    e.pieceLength[1] = middleLength;
    e.piece[2] = f.tail;
    e.pieceLength[2] = observation.pieceLength[3];
    e.fixedLength = e.pieceLength[0] + e.pieceLength[1] + e.pieceLength[2];
    return f;
}

// One observation at the end of the pending text; as appendTexts, with the
// pieces copied whole when the buffer has room for what a room copies past
// the element.
void appendObservation(AgentMessages *m, const ObservationForm &f, const Text &id, const Text &value) {
    const ElementForm &e = f.exact;
    size_t length = e.fixedLength + id.length + id.extra + value.length + value.extra;
    if (!f.fixedCopies || static_cast<size_t>(m->bufferSize - m->used) < length + 1 + sizeof f.middle) {
        const Text texts[resultFields] = {id, value};
        appendTexts(m, e, texts, resultFields);
        return;
    }
    char *out = m->buffer + m->used;
    std::memcpy(out, f.head, sizeof f.head);
    out = writeText(out + e.pieceLength[0], id);
    std::memcpy(out, f.middle, sizeof f.middle);
    out = writeText(out + e.pieceLength[1], value);
    std::memcpy(out, f.tail, sizeof f.tail); // with the NUL
    m->used += static_cast<int32_t>(length);
}

// The descriptor forms, split once.
struct DescriptorForms {
    ElementForm of[2][2][2];
    DescriptorForms() {
        for (int c = 0; c < 2; ++c)
            for (int p = 0; p < 2; ++p)
                for (int d = 0; d < 2; ++d)
                    of[c][p][d] = splitForm(descriptorFormats[c][p][d]);
    }
};

const DescriptorForms &descriptorForms() {
    static const DescriptorForms forms;
    return forms;
}

// An id that a tree pass no longer returns is gone from the tree (an ended
// process, an unmounted partition): nothing can come of it in the tree and
// filter tables any more.
void forgetGoneId(const char *id, void *context) {
    AgentMessages *m = static_cast<AgentMessages *>(context);
    tableRemove(m->treeHash, id);
    if (m->filterHash)
        tableRemove(m->filterHash, id);
}

// After a tree pass: the ids it did not meet leave the sent table, and the
// tree and filter tables too.
void forgetGoneIds(AgentMessages *m) {
    sentSweep(m->sentIds, forgetGoneId, m);
    // A big tree leaves many small blocks behind: give their pages back.
    malloc_trim(0);
}

void flushIfFull(AgentMessages *m) {
    if (m->used > AGENT_FLUSH_LIMIT)
        flushMessages(m);
}

// The low 32 bits of an address, for the "%08X" diagnostics.
unsigned low32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

void flushMessages(AgentMessages *m) {
    // Our libraries give -1 once their output has failed (they report it
    // and finish the run): the agent then ends with a non-zero status.
    if (m->sendMessage(m->buffer, 0, m->used) < 0)
        m->sendFailed = 1;
    // The statistics total is 32 bits wide and wraps on a long run.
    m->total = static_cast<int32_t>(static_cast<uint32_t>(m->total) + static_cast<uint32_t>(m->used));
    m->used = 0;
}

void pauseMessages(AgentMessages *m) {
    m->firstTree = 1;
    sentRestart(m->sentIds);
    if (m->filterHash)
        tableClear(m->filterHash);
}

int32_t increaseBufferSize(char **buffer, int32_t *size) {
    if (*size > INT32_MAX / 2)
        return *size;
    int32_t bigger = *size * 2;
    char *fresh = static_cast<char *>(std::malloc(bigger));
    if (!fresh)
        return *size;
    std::memcpy(fresh, *buffer, *size);
    std::free(*buffer);
    *buffer = fresh;
    *size = bigger;
    return bigger;
}

void clearData(char **records, int32_t count) {
    if (!records)
        return;
    for (int32_t i = 0; i < count; ++i)
        std::free(records[i]);
    std::free(records);
}

void longToString(int64_t value, char *dest) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char reversed[24];
    int n = 0;
    bool negative = value < 0;
    // Working on a value of 0 or less lets the most negative value convert.
    if (!negative)
        value = -value;
    while (value <= -10) {
        reversed[n++] = digits[-(value % 10)];
        value /= 10;
    }
    reversed[n++] = digits[-value];
    if (negative)
        reversed[n++] = '-';
    for (int i = 0; i < n; ++i)
        dest[i] = reversed[n - 1 - i];
}

void walkRecord(char *record, int count, char **fields) {
    unsigned char *p = reinterpret_cast<unsigned char *>(record);
    Scanner s = scanFrom(p);
    for (int f = 0; f < count; ++f) {
        Text t;
        p = walkText(s, p, t);
        fields[f] = const_cast<char *>(t.data);
    }
}

int appendElement(AgentMessages *m, const char *format, char *const *fields, int count) {
    ElementForm f = splitForm(format);
    Text texts[maxFields];
    int n = count < f.fields ? count : f.fields;
    for (int i = 0; i < n; ++i)
        texts[i] = measured(fields[i]);
    return appendTexts(m, f, texts, n);
}

void resultsPass(AgentMessages *m) {
    char timeText[AGENT_TIME_TEXT];
    std::memset(timeText, 0, sizeof timeText);
    int64_t now = 0;
    XClockMillis(&now);
    longToString(now, timeText);

    ObservationForm form = observationForm(timeText);
    int32_t n = 0;
    char **results = m->getResults(&n);
    if (VERBOSE == 1)
        std::printf("NUMRESULTS = %d, results=%08X\n", n, low32(results));
    if (results) {
        for (int32_t i = 0; i < n; ++i) {
            // Each record is its own block, so a big pass waits on memory
            // for every one unless it is asked for a few records ahead.
            if (i + recordsAhead < n)
                __builtin_prefetch(results[i + recordsAhead]);
            flushIfFull(m);
            Text texts[resultFields]; // id, value
            walkTexts(results[i], texts, resultFields);
            if (VERBOSE == 1)
                std::printf("--[%s,%s]--\n", texts[0].data, texts[1].data);
            appendObservation(m, form, texts[0], texts[1]);
        }
    }
    flushMessages(m);
}

void treePass(AgentMessages *m) {
    const DescriptorForms &forms = descriptorForms();
    int32_t count = 0;
    char **records = m->getTree(&count);
    for (int32_t i = 0; records && i < count; ++i) {
        char *record = records[i];
        // The parent is the record's first text, looked up before the walk.
        bool selected = (m->firstTree != 0 && record[0] == '\0') || tableGet(m->treeHash, record) == 1;
        if (!selected) {
            // Not described now, but still in the tree: an id sent before stays.
            Text parentAndId[2];
            walkTexts(record, parentAndId, 2);
            sentMark(m->sentIds, parentAndId[1].data, 0);
            continue;
        }
        flushIfFull(m);
        Text field[treeFields]; // parent, id, name, description, unit, counter flag
        walkTexts(record, field, treeFields);
        const Text &parent = field[0], &id = field[1], &name = field[2], &description = field[3];
        if (sentMark(m->sentIds, id.data, 1))
            continue; // described before in this monitoring period
        if (VERBOSE == 1)
            std::printf("%s, %s, %s, (help), %s\n", parent.data, id.data, name.data, field[4].data);

        bool counter = field[5].data[0] != '0';
        bool hasParent = parent.length != 0;
        bool hasDescription = description.length != 0;
        Text values[maxFields];
        int n = 0;
        if (hasParent)
            values[n++] = parent;
        values[n++] = id;
        values[n++] = name;
        if (hasDescription)
            values[n++] = description;
        appendTexts(m, forms.of[counter][hasParent][hasDescription], values, n);
    }
    m->firstTree = 0;
    if (VERBOSE == 1)
        std::printf("%d descriptors, total bytes = %dk\n\n", count, m->total / 1000);
    clearData(records, count);
    forgetGoneIds(m);
    flushMessages(m);
}

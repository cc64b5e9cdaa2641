// Descriptor and observation messages: the collector's records become XML
// elements in one message buffer, handed over in batches a little over
// 10240 bytes long.
#include "Cadmeter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"

namespace {

const int resultFields = 2; // id, value
const int treeFields = 6;   // parent, id, name, description, unit, counter flag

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

const char *entityFor(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return nullptr;
    }
}

const char specials[] = "&<>";

// Runs of plain text are measured and copied whole; only the three
// specials are looked at one by one.
size_t escapedLength(const char *text) {
    size_t n = 0;
    for (;;) {
        size_t run = std::strcspn(text, specials);
        n += run;
        text += run;
        if (*text == '\0')
            return n;
        n += std::strlen(entityFor(*text++));
    }
}

char *writeEscaped(char *out, const char *text) {
    for (;;) {
        size_t run = std::strcspn(text, specials);
        std::memcpy(out, text, run);
        out += run;
        text += run;
        if (*text == '\0')
            return out;
        const char *entity = entityFor(*text++);
        size_t n = std::strlen(entity);
        std::memcpy(out, entity, n);
        out += n;
    }
}

// Walks format, calling literal(ptr, len) for the fixed text and field(i)
// for the i-th placeholder.
template <typename Literal, typename Field> void eachPiece(const char *format, Literal literal, Field field) {
    int index = 0;
    const char *start = format;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            literal(start, static_cast<size_t>(p - start));
            field(index++);
            ++p;
            start = p + 1;
        }
    }
    literal(start, std::strlen(start));
}

void flushIfFull(AgentMessages *m) {
    if (m->used > AGENT_FLUSH_LIMIT)
        flushMessages(m);
}

// The low 32 bits of an address, for the "%08X" diagnostics.
unsigned low32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

void flushMessages(AgentMessages *m) {
    m->sendMessage(m->buffer, 0, m->used);
    m->total += m->used;
    m->used = 0;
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
    for (int f = 0; f < count; ++f) {
        fields[f] = reinterpret_cast<char *>(p);
        for (; *p; ++p) {
            if (*p == '"' || *p == '\'')
                *p = '_';
            else if (*p >= 0x80)
                *p = ' ';
        }
        ++p; // past the NUL that ends this text
    }
}

int appendElement(AgentMessages *m, const char *format, char *const *fields, int count) {
    size_t length = 0;
    eachPiece(
        format, [&](const char *, size_t n) { length += n; },
        [&](int i) { length += i < count ? escapedLength(fields[i]) : 0; });
    while (static_cast<size_t>(m->bufferSize - m->used) < length + 1) {
        int32_t before = m->bufferSize;
        if (increaseBufferSize(&m->buffer, &m->bufferSize) == before)
            return -1; // cannot grow: the element is dropped, the buffer intact
    }
    char *out = m->buffer + m->used;
    eachPiece(
        format,
        [&](const char *text, size_t n) {
            std::memcpy(out, text, n);
            out += n;
        },
        [&](int i) {
            if (i < count)
                out = writeEscaped(out, fields[i]);
        });
    *out = '\0';
    m->used += static_cast<int32_t>(length);
    return 0;
}

void resultsPass(AgentMessages *m) {
    char timeText[AGENT_TIME_TEXT];
    std::memset(timeText, 0, sizeof timeText);
    int64_t now = 0;
    XClockMillis(&now);
    longToString(now, timeText);

    int32_t n = 0;
    char **results = m->getResults(&n);
    if (VERBOSE == 1)
        std::printf("NUMRESULTS = %d, results=%08X\n", n, low32(results));
    if (results) {
        for (int32_t i = 0; i < n; ++i) {
            flushIfFull(m);
            char *field[resultFields];
            walkRecord(results[i], resultFields, field);
            if (VERBOSE == 1)
                std::printf("--[%s,%s]--\n", field[0], field[1]);
            char *values[3] = {field[0], timeText, field[1]};
            appendElement(m, observationFormat, values, 3);
        }
    }
    flushMessages(m);
}

void treePass(AgentMessages *m) {
    int32_t count = 0;
    char **records = m->getTree(&count);
    for (int32_t i = 0; records && i < count; ++i) {
        char *record = records[i];
        // The parent is the record's first text, looked up before the walk.
        bool selected = (m->firstTree != 0 && record[0] == '\0') || tableGet(m->treeHash, record) == 1;
        if (!selected)
            continue;
        flushIfFull(m);
        char *field[treeFields];
        walkRecord(record, treeFields, field);
        char *parent = field[0], *id = field[1], *name = field[2], *description = field[3];
        if (tableGet(m->sentHash, id) != 0)
            continue;
        tablePut(m->sentHash, id, 1);
        if (VERBOSE == 1)
            std::printf("%s, %s, %s, (help), %s\n", parent, id, name, field[4]);

        bool counter = field[5][0] != '0';
        bool hasParent = parent[0] != '\0';
        bool hasDescription = description[0] != '\0';
        char *values[4];
        int n = 0;
        if (hasParent)
            values[n++] = parent;
        values[n++] = id;
        values[n++] = name;
        if (hasDescription)
            values[n++] = description;
        appendElement(m, descriptorFormats[counter][hasParent][hasDescription], values, n);
    }
    m->firstTree = 0;
    if (VERBOSE == 1)
        std::printf("%d descriptors, total bytes = %dk\n\n", count, m->total / 1000);
    clearData(records, count);
    flushMessages(m);
}

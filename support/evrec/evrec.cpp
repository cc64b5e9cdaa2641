// Common Base Event objects and their one-line canonical XML rendering.
#include "evrec.h"

#include <sys/random.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Replaces *slot with a copy of text (null clears it); the old text is
// released only once the copy exists, so a failure leaves the slot unchanged.
int setText(char **slot, const char *text) {
    // The copy is made before the old text is freed, so text may even be the slot's current value.
    char *copy = nullptr;
    if (text) {
        copy = strdup(text);
        if (!copy)
            return -1;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

// Zeroed memory is a valid empty object: texts and children are null, counts are 0 and no severity
// is set. The operations table is static and shared by all objects of the type, so it is never
// freed. T can't be deduced from the argument and has to be named by the caller.
template <typename T> T *allocObject(const decltype(T::fp) ops) {
    T *object = static_cast<T *>(calloc(1, sizeof(T)));
    if (object)
        object->fp = ops;
    return object;
}

// ---- component identification ----

int cidSetLocationType(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->locationType, t) : -1; }
// These setters share one contract: 0 on success, -1 for a null object or a failed copy, and a
// null text clears the field. The text is copied, so the caller keeps its own.
int cidSetLocation(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->location, t) : -1; }
int cidSetComponent(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->component, t) : -1; }
int cidSetSubComponent(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->subComponent, t) : -1; }
int cidSetComponentIdType(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->componentIdType, t) : -1; }
int cidSetComponentType(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->componentType, t) : -1; }
int cidSetProcessId(zevt_ComponentIdentification *id, const char *t) { return id ? setText(&id->processId, t) : -1; }

// Entries are matched to the table's members by position. The setters have the same signature, so
// a swapped pair would still compile and would write to the wrong field.
const zevt_ComponentIdentificationOps componentIdentificationOps = {
    cidSetLocationType, cidSetLocation,        cidSetComponent, cidSetSubComponent,
    cidSetComponentIdType, cidSetComponentType, cidSetProcessId,
};

// ---- situation type and situation ----

int stSetReasoningScope(zevt_SituationType *s, const char *t) { return s ? setText(&s->reasoningScope, t) : -1; }
int stSetReportCategory(zevt_SituationType *s, const char *t) { return s ? setText(&s->reportCategory, t) : -1; }

const zevt_SituationTypeOps situationTypeOps = {stSetReasoningScope, stSetReportCategory};

int sitSetCategoryName(zevt_Situation *s, const char *t) { return s ? setText(&s->categoryName, t) : -1; }

// The situation takes over the type and releases the one it held. Passing the type it already
// holds must not release it, or the stored pointer would dangle; passing null releases the old one
// and leaves none.
int sitSetSituationType(zevt_Situation *s, zevt_SituationType *type) {
    if (!s)
        return -1;
    if (s->situationType != type)
        zevt_situationTypeDestr(s->situationType);
    s->situationType = type;
    return 0;
}

const zevt_SituationOps situationOps = {sitSetCategoryName, sitSetSituationType};

// ---- extended-data element ----

void freeValues(char **values, size_t count) {
    // A null array with count 0, the state of a new element, passes through without effect.
    for (size_t i = 0; i < count; ++i)
        free(values[i]);
    free(values);
}

int edeSetName(zevt_ExtendedDataElement *e, const char *t) { return e ? setText(&e->name, t) : -1; }
int edeSetType(zevt_ExtendedDataElement *e, const char *t) { return e ? setText(&e->type, t) : -1; }

// Builds a full copy first and swaps it in last, so a failure leaves the old values in place and
// the input may be the element's own array. A count of 0 clears the values, whatever the pointer
// is. A null entry is stored as an empty string, so rendering never meets a null value.
int edeSetValues(zevt_ExtendedDataElement *e, const char *const *values, size_t count) {
    if (!e || (count && !values))
        return -1;
    char **copy = nullptr;
    if (count) {
        copy = static_cast<char **>(calloc(count, sizeof(char *)));
        if (!copy)
            return -1;
        for (size_t i = 0; i < count; ++i) {
            copy[i] = strdup(values[i] ? values[i] : "");
            if (!copy[i]) {
                // Entry i is the one that failed, so only the i strings before it are released,
                // together with the array.
                freeValues(copy, i);
                return -1;
            }
        }
    }
    freeValues(e->values, e->valueCount);
    e->values = copy;
    e->valueCount = count;
    return 0;
}

const zevt_ExtendedDataElementOps extendedDataElementOps = {edeSetName, edeSetType, edeSetValues};

// ---- event ----

int cbeSetGlobalInstanceId(zevt_CommonBaseEvent *e, const char *t) { return e ? setText(&e->globalInstanceId, t) : -1; }
int cbeSetCreationTime(zevt_CommonBaseEvent *e, const char *t) { return e ? setText(&e->creationTime, t) : -1; }
int cbeSetMsg(zevt_CommonBaseEvent *e, const char *t) { return e ? setText(&e->msg, t) : -1; }

// The separate flag tells an explicit severity of 0 from one never set: the first is rendered, the
// second is left out. The getter returns 0 for both.
int cbeSetSeverity(zevt_CommonBaseEvent *e, int16_t severity) {
    if (!e)
        return -1;
    e->severity = severity;
    e->severitySet = 1;
    return 0;
}

int16_t cbeGetSeverity(const zevt_CommonBaseEvent *e) { return e ? e->severity : 0; }

// Ownership passes to the event, as with the situation below: a different earlier object is
// destroyed, the same one is kept, and null detaches and destroys the current one.
int cbeSetSourceComponentId(zevt_CommonBaseEvent *e, zevt_ComponentIdentification *id) {
    if (!e)
        return -1;
    if (e->sourceComponentId != id)
        zevt_componentIdentificationDestr(e->sourceComponentId);
    e->sourceComponentId = id;
    return 0;
}

int cbeSetSituation(zevt_CommonBaseEvent *e, zevt_Situation *s) {
    if (!e)
        return -1;
    if (e->situation != s)
        zevt_situationDestr(e->situation);
    e->situation = s;
    return 0;
}

// Compares addresses, not contents, so two elements with equal names still count as different.
bool contains(zevt_ExtendedDataElement *const *elements, size_t count, const zevt_ExtendedDataElement *e) {
    for (size_t i = 0; i < count; ++i)
        if (elements[i] == e)
            return true;
    return false;
}

// The pointer array is copied but the elements are not: the event takes them over, while the
// caller keeps its array. A failed allocation returns before anything has changed.
int cbeSetExtendedDataElements(zevt_CommonBaseEvent *e, zevt_ExtendedDataElement **elements, size_t count) {
    if (!e || (count && !elements))
        return -1;
    zevt_ExtendedDataElement **copy = nullptr;
    if (count) {
        copy = static_cast<zevt_ExtendedDataElement **>(malloc(count * sizeof(*copy)));
        if (!copy)
            return -1;
        memcpy(copy, elements, count * sizeof(*copy));
    }
    // Elements also present in the new list have to survive. Going from {a, b} to {b, c} releases
    // only a; with a count of 0 nothing is found in the new list, so the old elements go.
    for (size_t i = 0; i < e->extendedDataElementCount; ++i)
        if (!contains(copy, count, e->extendedDataElements[i]))
            zevt_extendedDataElementDestr(e->extendedDataElements[i]);
    free(e->extendedDataElements);
    e->extendedDataElements = copy;
    e->extendedDataElementCount = count;
    return 0;
}

// Positional like the other tables, and the order has to follow the members of the operations
// type.
const zevt_CommonBaseEventOps commonBaseEventOps = {
    cbeSetGlobalInstanceId, cbeSetCreationTime,      cbeSetMsg,       cbeSetSeverity,
    cbeGetSeverity,         cbeSetSourceComponentId, cbeSetSituation, cbeSetExtendedDataElements,
};

// ---- rendering ----

// Decodes one UTF-8 sequence at s[0..n); returns its length, or 0 when the
// bytes are not a well-formed, shortest-form sequence of a scalar value.
size_t decodeUtf8(const unsigned char *s, size_t n, uint32_t *cp) {
    unsigned char b = s[0];
    size_t len;
    uint32_t v, min;
    // The lead byte gives the length, the first payload bits and the smallest value that needs
    // this length. A continuation byte in lead position fits none of the patterns and is refused.
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off at the end of the text is never read past n.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        v = (v << 6) | (s[i] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates are rejected
    // too, such as ED A0 80, which gives 0xD800. The output is written only after these checks.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

// Characters an XML 1.0 document may hold at all (also as references).
bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends text escaped for an attribute value or element content.  Line
// breaks and tabs become character references so the event stays one line
// and a parser gives them back unchanged; what XML cannot carry at all
// (control characters, bytes that are not UTF-8) becomes U+FFFD.
void appendEscaped(std::string &out, const char *text) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    size_t i = 0;
    while (i < n) {
        // Plain printable ASCII goes over in runs: most texts are nothing else.
        size_t run = i;
        // The run stops at anything that may need escaping or decoding. 0x7F also ends it, but is
        // a legal XML character and is later copied unchanged by the decoding path.
        while (run < n && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '&' && s[run] != '<' && s[run] != '>' &&
               s[run] != '"')
            ++run;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            if (i == n)
                break;
        }
        unsigned char b = s[i];
        // Here i is at a byte that ended a run. Each escaped case consumes that byte and continues
        // the outer loop; the rest falls through to the decoder.
        switch (b) {
        case '&': out += "&amp;"; ++i; continue;
        case '<': out += "&lt;"; ++i; continue;
        case '>': out += "&gt;"; ++i; continue;
        case '"': out += "&quot;"; ++i; continue;
        case '\t': out += "&#x9;"; ++i; continue;
        case '\n': out += "&#xA;"; ++i; continue;
        case '\r': out += "&#xD;"; ++i; continue;
        default: break;
        }
        uint32_t cp = 0;
        size_t len = decodeUtf8(s + i, n - i, &cp);
        if (len == 0 || !isXmlChar(cp)) {
            // These three bytes are U+FFFD in UTF-8. A malformed sequence advances by one byte, so
            // decoding can pick up again at the next one: a text ending in E2 82 gives two
            // replacements. A well-formed but forbidden character such as U+FFFE is skipped whole
            // and gives one.
            out += "\xEF\xBF\xBD";
            i += len ? len : 1;
            continue;
        }
        out.append(text + i, len);
        i += len;
    }
}

// A null value leaves the attribute out, while an empty string is written as name="". The name
// goes out unescaped, so it has to be a valid XML name; the callers here pass literals.
void appendAttribute(std::string &out, const char *name, const char *value) {
    if (!value)
        return;
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
}

// Attributes are written in a fixed alphabetical order, whatever order the fields were set in, so
// equal content gives equal text.
void renderComponent(std::string &out, const zevt_ComponentIdentification *c) {
    out += "<sourceComponentId";
    appendAttribute(out, "component", c->component);
    appendAttribute(out, "componentIdType", c->componentIdType);
    appendAttribute(out, "componentType", c->componentType);
    appendAttribute(out, "location", c->location);
    appendAttribute(out, "locationType", c->locationType);
    appendAttribute(out, "processId", c->processId);
    appendAttribute(out, "subComponent", c->subComponent);
    out += "></sourceComponentId>";
}

void renderSituation(std::string &out, const zevt_Situation *s) {
    out += "<situation";
    appendAttribute(out, "categoryName", s->categoryName);
    out += '>';
    if (const zevt_SituationType *t = s->situationType) {
        // The situation type is abstract in the format; the kind names the
        // concrete type, as the format's xsi:type does.
        out += "<situationType";
        appendAttribute(out, "reasoningScope", t->reasoningScope);
        appendAttribute(out, "reportCategory", t->reportCategory);
        out += " xsi:type=\"ReportSituation\"></situationType>";
    }
    out += "</situation>";
}

void renderExtended(std::string &out, const zevt_ExtendedDataElement *e) {
    out += "<extendedDataElements";
    appendAttribute(out, "name", e->name);
    appendAttribute(out, "type", e->type);
    out += '>';
    // Each value gets its own element in stored order, and an empty one still appears as an empty
    // pair of tags.
    for (size_t i = 0; i < e->valueCount; ++i) {
        out += "<values>";
        appendEscaped(out, e->values[i]);
        out += "</values>";
    }
    out += "</extendedDataElements>";
}

// True exactly when renderSituation will write an xsi:type attribute, so the two conditions have
// to stay in step.
bool usesXsi(const zevt_CommonBaseEvent *e) { return e->situation && e->situation->situationType; }

void render(std::string &out, const zevt_CommonBaseEvent *e, bool standalone) {
    out += "<CommonBaseEvent";
    // Without the standalone flag the prefix is left undeclared, and the document that the event
    // is placed in has to declare it.
    if (standalone && usesXsi(e))
        out += " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    appendAttribute(out, "creationTime", e->creationTime);
    appendAttribute(out, "globalInstanceId", e->globalInstanceId);
    appendAttribute(out, "msg", e->msg);
    if (e->severitySet)
        out += " severity=\"" + std::to_string(e->severity) + "\"";
    out += " version=\"1.0.1\">";
    // Children in the order of the format's schema.
    for (size_t i = 0; i < e->extendedDataElementCount; ++i)
        if (e->extendedDataElements[i])
            renderExtended(out, e->extendedDataElements[i]);
    if (e->sourceComponentId)
        renderComponent(out, e->sourceComponentId);
    if (e->situation)
        renderSituation(out, e->situation);
    out += "</CommonBaseEvent>";
}

} // namespace

extern "C" {

zevt_CommonBaseEvent *zevt_commonBaseEventConstr(void) {
    return allocObject<zevt_CommonBaseEvent>(&commonBaseEventOps);
}

zevt_ComponentIdentification *zevt_componentIdentificationConstr(void) {
    return allocObject<zevt_ComponentIdentification>(&componentIdentificationOps);
}

// A failed allocation and an unsupported kind report the same status and return null. The status
// pointer is optional.
zevt_SituationType *zevt_situationTypeConstr(int32_t kind, int32_t *status) {
    zevt_SituationType *t = nullptr;
    if (kind == ZEVT_REPORT_SITUATION) {
        t = allocObject<zevt_SituationType>(&situationTypeOps);
        if (t)
            t->kind = kind;
    }
    if (status)
        *status = t ? 0 : ZEVT_ERROR_INVALID;
    return t;
}

zevt_Situation *zevt_situationConstr(void) { return allocObject<zevt_Situation>(&situationOps); }

zevt_ExtendedDataElement *zevt_extendedDataElementConstr(void) {
    return allocObject<zevt_ExtendedDataElement>(&extendedDataElementOps);
}

// The destroy functions accept null, which lets setters and owning objects pass a child that was
// never set.
void zevt_componentIdentificationDestr(zevt_ComponentIdentification *c) {
    if (!c)
        return;
    free(c->component);
    free(c->componentIdType);
    free(c->componentType);
    free(c->location);
    free(c->locationType);
    free(c->processId);
    free(c->subComponent);
    free(c);
}

void zevt_situationTypeDestr(zevt_SituationType *t) {
    if (!t)
        return;
    free(t->reasoningScope);
    free(t->reportCategory);
    free(t);
}

// Releases the attached type too, so a type handed to a situation must not be destroyed
// separately.
void zevt_situationDestr(zevt_Situation *s) {
    if (!s)
        return;
    free(s->categoryName);
    zevt_situationTypeDestr(s->situationType);
    free(s);
}

void zevt_extendedDataElementDestr(zevt_ExtendedDataElement *e) {
    if (!e)
        return;
    free(e->name);
    free(e->type);
    freeValues(e->values, e->valueCount);
    free(e);
}

// Takes the whole tree down: component, situation and extended-data elements belong to the event
// once attached.
void zevt_commonBaseEventDestr(zevt_CommonBaseEvent *e) {
    if (!e)
        return;
    free(e->globalInstanceId);
    free(e->creationTime);
    free(e->msg);
    zevt_componentIdentificationDestr(e->sourceComponentId);
    zevt_situationDestr(e->situation);
    // The same element attached twice is released once.
    for (size_t i = 0; i < e->extendedDataElementCount; ++i)
        if (!contains(e->extendedDataElements, i, e->extendedDataElements[i]))
            zevt_extendedDataElementDestr(e->extendedDataElements[i]);
    free(e->extendedDataElements);
    free(e);
}

// Produces the letters CE and 32 hexadecimal digits from 16 bytes. That is 34 characters, so the
// buffer needs at least 35 bytes for the terminator; a smaller one is refused without being
// written.
int zevt_generateGUID(char *buffer, size_t size) {
    static const size_t length = 2 + 32;
    if (!buffer || size < length + 1)
        return ZEVT_ERROR_INVALID;
    unsigned char bytes[16];
    size_t got = 0;
    // The call may deliver fewer bytes than asked for, so the loop continues after those already
    // received. An error or a zero result leaves it and leads to the fallback, which overwrites
    // all 16 bytes.
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (got < sizeof bytes) {
        // No kernel randomness: time, process and a counter still keep the
        // identifiers of this host apart.
        static std::atomic<uint64_t> counter{0};
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t a = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
        // The process id fills the upper half and the counter changes the lower one: pid 5 with
        // counter 3 gives 0x0000000500000003. The atomic increment gives threads that read the
        // same time different values.
        uint64_t b = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1);
        memcpy(bytes, &a, 8);
        memcpy(bytes + 8, &b, 8);
    }
    static const char hex[] = "0123456789ABCDEF";
    buffer[0] = 'C';
    buffer[1] = 'E';
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // High half first: the byte 0x3F becomes the characters 3 and F.
        buffer[2 + 2 * i] = hex[bytes[i] >> 4];
        buffer[3 + 2 * i] = hex[bytes[i] & 0xF];
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int zevt_getCurrentTimeUTC(char *buffer, size_t size) {
    if (!buffer || size == 0)
        return ZEVT_ERROR_INVALID;
    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The reentrant variant writes into the local structure, so concurrent callers don't share a
    // result.
    if (!gmtime_r(&ts.tv_sec, &tm)) {
        buffer[0] = '\0';
        return ZEVT_ERROR_INVALID;
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are cut to
    // microseconds, not rounded: 123456789 is written as 123456.
    int n = snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
    // snprintf returns the length it wanted to write, so a result of size or more means the text
    // was cut. The buffer is then emptied, so no partial time is left in it.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return ZEVT_ERROR_INVALID;
    }
    return n;
}

// Returns the length without the terminator on success. If the buffer is too small, the result is
// the needed size including the terminator, negated: 600 characters into 512 bytes give -601, and
// a second call with 601 bytes returns 600. A null buffer with size 0 can be used to ask for the
// size.
int zevt_commonBaseEventToCanonicalXMLString(const zevt_CommonBaseEvent *event, char *buffer, size_t size,
                                             int standalone) {
    if (!event || (!buffer && size))
        return ZEVT_ERROR_INVALID;
    try {
        std::string out;
        // Only a starting capacity to save early reallocations; longer events make the string
        // grow.
        out.reserve(512);
        render(out, event, standalone != 0);
        // Keeps the size plus terminator within int, so both the cast and the negation below can't
        // overflow.
        if (out.size() >= static_cast<size_t>(INT_MAX))
            return ZEVT_ERROR_INVALID;
        if (out.size() + 1 > size) {
            // With size 0 there is no byte to write and the buffer may be null.
            if (size)
                buffer[0] = '\0';
            return -static_cast<int>(out.size() + 1);
        }
        memcpy(buffer, out.c_str(), out.size() + 1);
        return static_cast<int>(out.size());
    } catch (const std::bad_alloc &) {
        // Running out of memory becomes an error code, because an exception must not leave a
        // function that C code calls.
        return ZEVT_ERROR_INVALID;
    }
}

} // extern "C"

// Any message, component text and extended value renders as one line that
// parses back as XML with the same texts (after the replacement of what XML
// cannot carry, rebuilt here independently of the library's own escaper).
#include "evrec.h"
#include "../tests/xml_readback.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// U+FFFD for every byte sequence an XML reader could not receive.
std::string expected(const std::string &in) {
    // Mirrors a decoder that resynchronises byte by byte: each pass either copies one whole
    // character or appends one U+FFFD.
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        unsigned char b = in[i];
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes, and 0xE2
        // >> 4 is 14, so 3. A stray continuation byte such as 0x80, or 0xFF, matches no case and
        // gets 0.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= in.size();
        for (int k = 1; ok && k < len; ++k) {
            unsigned char c = in[i + k];
            ok = (c >> 6) == 2;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len, which rejects overlong
        // forms: C0 AF decodes to 0x2F, below the 0x80 needed for two bytes.
        static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        bool wellFormed = ok && cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        bool xmlChar = (cp == 9 || cp == 10 || cp == 13 || cp >= 0x20) && cp != 0xFFFE && cp != 0xFFFF;
        if (wellFormed && xmlChar)
            out.append(in, i, len);
        else
            out += "\xEF\xBF\xBD";
        // A well-formed character that XML forbids is skipped whole and costs one U+FFFD, while a
        // malformed sequence advances one byte, so a trailing E2 82 yields two.
        i += wellFormed ? len : 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Fields are separated by NUL bytes: message, sub-component, extended value.
    std::string fields[3];
    size_t f = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (++f == 3)
                break;
        } else {
            fields[f] += static_cast<char>(data[i]);
        }
    }
    zevt_CommonBaseEvent *e = zevt_commonBaseEventConstr();
    e->fp->setMsg(e, fields[0].c_str());
    // The narrowing cast lets long inputs reach negative severities: a size of 40000 becomes
    // -25536.
    e->fp->setSeverity(e, static_cast<int16_t>(size));
    zevt_ComponentIdentification *c = zevt_componentIdentificationConstr();
    c->fp->setSubComponent(c, fields[1].c_str());
    e->fp->setSourceComponentId(e, c);
    zevt_Situation *s = zevt_situationConstr();
    s->fp->setSituationType(s, zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, nullptr));
    e->fp->setSituation(e, s);
    zevt_ExtendedDataElement *d = zevt_extendedDataElementConstr();
    const char *value = fields[2].c_str();
    d->fp->setValues(d, &value, 1);
    e->fp->setExtendedDataElements(e, &d, 1);

    int needed = zevt_commonBaseEventToCanonicalXMLString(e, nullptr, 0, 1);
    // With no buffer the result is minus the length plus one for the terminator, so even the
    // shortest rendering must be below -1.
    if (needed >= -1)
        abort();
    std::string line(static_cast<size_t>(-needed), '\0');
    int length = zevt_commonBaseEventToCanonicalXMLString(e, line.data(), line.size(), 1);
    zevt_commonBaseEventDestr(e);
    if (length != -needed - 1)
        abort();
    line.resize(static_cast<size_t>(length));
    if (line.find_first_of("\r\n") != std::string::npos)
        abort();
    readback::Element root;
    if (!readback::parse(line, &root))
        abort();
    if (root.attributes["msg"] != expected(fields[0]))
        abort();
    // Children come out as extended data, source component, situation, whatever order the setters
    // ran in, hence index 1 here and 0 below.
    if (root.children.size() != 3 || root.children[1].attributes["subComponent"] != expected(fields[1]))
        abort();
    const readback::Element &ext = root.children[0];
    if (ext.children.size() != 1 || ext.children[0].text != expected(fields[2]))
        abort();
    return 0;
}

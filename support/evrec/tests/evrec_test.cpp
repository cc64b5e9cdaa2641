/*
 * Checks the event library through its public calls: building events, rendering them to XML,
 * replacing attached objects, and producing identifiers and times. Most rendering tests build an
 * event with logEvent, turn it into a string with render, and then either compare the exact line
 * or parse it back with the readback helper. The events are held in a smart pointer whose deleter
 * calls the library's destructor, which also releases what was attached. Sub-objects are therefore
 * left as raw pointers and must not be destroyed separately once an event has taken them.
 */
#include "evrec.h"
#include "xml_readback.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Destroying the event also frees its component, situation and extended elements, so tests hold
// only this one owner.
struct EventDeleter {
    void operator()(zevt_CommonBaseEvent *e) const { zevt_commonBaseEventDestr(e); }
};
using EventPtr = std::unique_ptr<zevt_CommonBaseEvent, EventDeleter>;

// Renders in two calls: the first, with no buffer, returns minus the bytes needed, and the second
// fills a string of exactly that size. For a 10-character line the first gives -11 and the second
// 10, and the final resize drops the terminator.
std::string render(const zevt_CommonBaseEvent *e, int standalone = 1) {
    int needed = zevt_commonBaseEventToCanonicalXMLString(e, nullptr, 0, standalone);
    EXPECT_LT(needed, -1);
    std::string out(static_cast<size_t>(-needed), '\0');
    int length = zevt_commonBaseEventToCanonicalXMLString(e, out.data(), out.size(), standalone);
    EXPECT_EQ(length, -needed - 1);
    out.resize(static_cast<size_t>(length));
    return out;
}

// The event the service log builds for one message, with detail on.
EventPtr logEvent(const char *msg) {
    EventPtr e(zevt_commonBaseEventConstr());
    e->fp->setGlobalInstanceId(e.get(), "CE0123456789ABCDEF0123456789ABCDEF");
    e->fp->setCreationTime(e.get(), "2026-12-20T06:30:00.000001Z");
    e->fp->setMsg(e.get(), msg);
    e->fp->setSeverity(e.get(), 55);
    zevt_ComponentIdentification *c = zevt_componentIdentificationConstr();
    c->fp->setLocationType(c, "IPV4");
    c->fp->setLocation(c, "127.0.0.1");
    c->fp->setComponent(c, "comp");
    c->fp->setSubComponent(c, "framework/x");
    c->fp->setComponentIdType(c, "Application");
    c->fp->setComponentType(c, "type");
    c->fp->setProcessId(c, "42");
    e->fp->setSourceComponentId(e.get(), c);
    // Starts at a value the constructor never reports, so the check for 0 proves that status was
    // really written.
    int32_t status = -5;
    zevt_SituationType *t = zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, &status);
    EXPECT_EQ(status, 0);
    t->fp->setReasoningScope(t, "INTERNAL");
    t->fp->setReportCategory(t, "LOG");
    zevt_Situation *s = zevt_situationConstr();
    s->fp->setCategoryName(s, "ReportSituation");
    s->fp->setSituationType(s, t);
    e->fp->setSituation(e.get(), s);
    zevt_ExtendedDataElement *d[2];
    const char *names[2] = {"file", "line"}, *types[2] = {"string", "int"}, *values[2] = {"framework/x", "12"};
    for (int i = 0; i < 2; ++i) {
        d[i] = zevt_extendedDataElementConstr();
        d[i]->fp->setName(d[i], names[i]);
        d[i]->fp->setType(d[i], types[i]);
        d[i]->fp->setValues(d[i], &values[i], 1);
    }
    // The array is a local and only its pointers are copied, but the two elements now belong to
    // the event.
    e->fp->setExtendedDataElements(e.get(), d, 2);
    return e;
}

TEST(EventRendering, WholeEventIsOneCanonicalLine) {
    EventPtr e = logEvent("Service starting");
    EXPECT_EQ(render(e.get()),
              "<CommonBaseEvent xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
              " creationTime=\"2026-12-20T06:30:00.000001Z\" globalInstanceId=\"CE0123456789ABCDEF0123456789ABCDEF\""
              " msg=\"Service starting\" severity=\"55\" version=\"1.0.1\">"
              "<extendedDataElements name=\"file\" type=\"string\"><values>framework/x</values></extendedDataElements>"
              "<extendedDataElements name=\"line\" type=\"int\"><values>12</values></extendedDataElements>"
              "<sourceComponentId component=\"comp\" componentIdType=\"Application\" componentType=\"type\""
              " location=\"127.0.0.1\" locationType=\"IPV4\" processId=\"42\" subComponent=\"framework/x\">"
              "</sourceComponentId>"
              "<situation categoryName=\"ReportSituation\"><situationType reasoningScope=\"INTERNAL\""
              " reportCategory=\"LOG\" xsi:type=\"ReportSituation\"></situationType></situation>"
              "</CommonBaseEvent>");
}

// The situation type still carries an xsi:type attribute, so the line on its own uses an
// undeclared prefix; the wrapping log element supplies the declaration before parsing.
TEST(EventRendering, EmbeddedFormLeavesNamespaceToTheEnclosingDocument) {
    EventPtr e = logEvent("m");
    std::string line = render(e.get(), 0);
    EXPECT_EQ(line.find("xmlns"), std::string::npos);
    readback::Element root;
    EXPECT_TRUE(readback::parse("<log xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + line + "</log>",
                                &root));
}

// With no situation type there is no xsi:type, so the namespace declaration is left out too; only
// the fixed version attribute remains.
TEST(EventRendering, EmptyEventStillParses) {
    EventPtr e(zevt_commonBaseEventConstr());
    std::string line = render(e.get());
    EXPECT_EQ(line, "<CommonBaseEvent version=\"1.0.1\"></CommonBaseEvent>");
    EXPECT_TRUE(readback::parse(line, nullptr));
}

// What a reader gets back for each message; the line never holds a raw
// line break and always parses.
TEST(EventRendering, EveryMessageReadsBackFromOneLine) {
    // Each pair is the input and what a parser must return. Line breaks and tabs have to come back
    // unchanged, which raw ones in an attribute would not, as XML readers normalise them to
    // spaces. Malformed UTF-8 costs one U+FFFD for each rejected byte, so the three-byte surrogate
    // gives three.
    struct Case {
        std::string msg, readBack;
    } cases[] = {
        {"plain", "plain"},
        {"a & b < c > d \"q\" 'a'", "a & b < c > d \"q\" 'a'"},
        {"two\nlines\r\nand\ttab", "two\nlines\r\nand\ttab"},
        {"&amp; stays literal", "&amp; stays literal"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bell\x07 esc\x1B", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD"},               // not XML characters
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},                            // not UTF-8
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},                        // truncated sequence
        {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},                // overlong '/'
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"]]> in text", "]]> in text"},
    };
    for (const Case &c : cases) {
        EventPtr e = logEvent(c.msg.c_str());
        const char *value = c.msg.c_str();
        // Puts the same text into element content as well as the msg attribute, since XML treats
        // the two differently. The element stays attached to the event; only its values are
        // replaced.
        e->extendedDataElements[0]->fp->setValues(e->extendedDataElements[0], &value, 1);
        std::string line = render(e.get());
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << c.msg;
        readback::Element root;
        ASSERT_TRUE(readback::parse(line, &root)) << line;
        EXPECT_EQ(root.attributes["msg"], c.readBack) << c.msg;
        ASSERT_FALSE(root.children.empty());
        EXPECT_EQ(root.children[0].children.at(0).text, c.readBack) << c.msg;
    }
}

TEST(EventRendering, BufferSizeContract) {
    EventPtr e = logEvent("size");
    std::string line = render(e.get());
    const size_t length = line.size();
    // The eight extra '#' bytes are a guard area that shows any write beyond the size passed in.
    std::string buffer(length + 8, '#');

    // Exactly the length plus the terminator fits.
    EXPECT_EQ(zevt_commonBaseEventToCanonicalXMLString(e.get(), buffer.data(), length + 1, 1),
              static_cast<int>(length));
    EXPECT_EQ(std::string(buffer.c_str()), line);
    // Index length holds the terminator, so length + 1 is the first byte outside the given size.
    EXPECT_EQ(buffer[length + 1], '#');

    // One byte less asks for the whole size and writes nothing past it.
    buffer.assign(length + 8, '#');
    EXPECT_EQ(zevt_commonBaseEventToCanonicalXMLString(e.get(), buffer.data(), length, 1),
              -static_cast<int>(length + 1));
    EXPECT_EQ(buffer[0], '\0');
    // The search starts at 1 because byte 0 is the terminator of the empty text; nothing else may
    // have been touched.
    EXPECT_EQ(buffer.find_first_not_of('#', 1), std::string::npos);

    EXPECT_EQ(zevt_commonBaseEventToCanonicalXMLString(nullptr, buffer.data(), buffer.size(), 1), ZEVT_ERROR_INVALID);
    EXPECT_EQ(zevt_commonBaseEventToCanonicalXMLString(e.get(), nullptr, 10, 1), ZEVT_ERROR_INVALID);
}

TEST(EventRendering, LongMessageRendersWhole) {
    // The '&' in the middle grows when escaped, so the rendered text is longer than the message
    // and the size reported must count that growth.
    std::string msg(100000, 'x');
    msg[50000] = '&';
    EventPtr e = logEvent(msg.c_str());
    readback::Element root;
    ASSERT_TRUE(readback::parse(render(e.get()), &root));
    EXPECT_EQ(root.attributes["msg"], msg);
}

TEST(EventObjects, ReplacingAttachedObjectsReleasesTheOldOnes) {
    // Run under the leak checker: every replaced object must be released once.
    EventPtr e = logEvent("m");
    e->fp->setSourceComponentId(e.get(), zevt_componentIdentificationConstr());
    // Passing the object already attached must not destroy it, or the event would be left with a
    // dangling pointer.
    e->fp->setSourceComponentId(e.get(), e->sourceComponentId); // same object: kept
    zevt_Situation *s = zevt_situationConstr();
    s->fp->setSituationType(s, zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, nullptr));
    s->fp->setSituationType(s, zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, nullptr));
    e->fp->setSituation(e.get(), s);
    zevt_ExtendedDataElement *keep = e->extendedDataElements[1];
    // The new array names the same element twice and omits element 0. So element 0 has to be
    // released now, while the kept one must survive this call and be freed once, not twice, when
    // the event goes.
    zevt_ExtendedDataElement *twice[2] = {keep, keep};
    e->fp->setExtendedDataElements(e.get(), twice, 2);
    EXPECT_EQ(e->extendedDataElementCount, 2u);
    EXPECT_EQ(e->fp->getSeverity(e.get()), 55);
    readback::Element root;
    ASSERT_TRUE(readback::parse(render(e.get()), &root));
    // Four children: the kept element rendered twice, plus the source component and the situation.
    EXPECT_EQ(root.children.size(), 4u);
}

TEST(EventObjects, OnlyReportSituationsAreKnown) {
    int32_t status = 0;
    EXPECT_EQ(zevt_situationTypeConstr(7, &status), nullptr);
    EXPECT_EQ(status, ZEVT_ERROR_INVALID);
    // A null status pointer is allowed, and a type never attached to a situation has to be
    // destroyed by its creator.
    zevt_situationTypeDestr(zevt_situationTypeConstr(ZEVT_REPORT_SITUATION, nullptr));
}

TEST(EventTexts, GuidsAreDistinctXmlIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char buffer[64];
        // The length is 34: the two letters "CE" and 32 hex digits, without the terminator.
        ASSERT_EQ(zevt_generateGUID(buffer, sizeof buffer), 34);
        ASSERT_EQ(std::string(buffer).substr(0, 2), "CE");
        ASSERT_EQ(std::string(buffer).find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << buffer;
        seen.insert(buffer);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // One byte short of the 35 that the text and its terminator need.
    char small[34];
    EXPECT_EQ(zevt_generateGUID(small, sizeof small), ZEVT_ERROR_INVALID);
}

TEST(EventTexts, TimeIsUtcDateTimeWithinItsBuffer) {
    char buffer[32];
    ASSERT_EQ(zevt_getCurrentTimeUTC(buffer, sizeof buffer), 27);
    // 2026-12-20T06:30:00.123456Z: digits except at the separators.
    const std::string form = "dddd-dd-ddTdd:dd:dd.ddddddZ", text = buffer;
    ASSERT_EQ(text.size(), form.size());
    for (size_t i = 0; i < form.size(); ++i)
        EXPECT_TRUE(form[i] == 'd' ? isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == form[i]) << text;
    // 27 bytes would hold the characters but not the terminator, so the call fails and leaves an
    // empty text; 28 is the smallest size that works.
    EXPECT_EQ(zevt_getCurrentTimeUTC(buffer, 27), ZEVT_ERROR_INVALID);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(zevt_getCurrentTimeUTC(buffer, 28), 27);
}

} // namespace

/*
 * Parses a text fragment under a synthetic root element and turns parse exceptions into a false
 * return plus a message, with the Xerces platform started on the first call and kept until exit.
 */
#include "xml_check.h"

#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

using namespace xercesc;

namespace {

struct Platform {
    Platform() { XMLPlatformUtils::Initialize(); }
    ~Platform() { XMLPlatformUtils::Terminate(); }
};

// The transcoded buffer belongs to Xerces' allocator, so it is copied into the string before
// release hands it back.
std::string transcoded(const XMLCh *text) {
    char *c = XMLString::transcode(text);
    std::string s = c ? c : "";
    XMLString::release(&c);
    return s;
}

} // namespace

bool wellFormedElements(const std::string &text, std::string *error) {
    static Platform platform;
    // The agent's bytes are ASCII after its replacements; Latin-1 accepts
    // any byte, so a stray high byte would not be mistaken for bad UTF-8.
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><messages>" + text + "</messages>";
    SAXParser parser;
    parser.setDoNamespaces(false);
    parser.setValidationScheme(SAXParser::Val_Never);
    HandlerBase handler;
    // HandlerBase ignores warnings and plain errors but throws on fatal ones, which is how
    // malformed text reaches the catch blocks.
    parser.setErrorHandler(&handler);
    // The source reads doc's bytes in place, so doc must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(doc.data()), doc.size(), "message");
    try {
        parser.parse(source);
    } catch (const SAXParseException &e) {
        *error = transcoded(e.getMessage()) + " at column " + std::to_string(e.getColumnNumber());
        return false;
    } catch (const XMLException &e) {
        *error = transcoded(e.getMessage());
        return false;
    }
    return true;
}

// Parses one rendered line back with the XML parser the suite already uses,
// so tests judge the output by what a reader of the log will see.
#pragma once

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace readback {

// Holds plain copies, so it stays usable after the parser and its document are gone. Only text
// directly inside the element goes into its text, joined in order: <a>x<b>y</b>z</a> gives "xz"
// for a and "y" for its child b.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
    std::vector<Element> children;
};

inline std::string utf8(const XMLCh *s) {
    if (!s)
        return {};
    // The encoded bytes belong to t and go with it, hence the copy; its length counts UTF-8 bytes,
    // not characters.
    xercesc::TranscodeToStr t(s, "UTF-8");
    return std::string(reinterpret_cast<const char *>(t.str()), t.length());
}

inline Element convert(const xercesc::DOMElement *e) {
    Element out;
    out.name = utf8(e->getTagName());
    const xercesc::DOMNamedNodeMap *attrs = e->getAttributes();
    for (XMLSize_t i = 0; i < attrs->getLength(); ++i) {
        const xercesc::DOMNode *a = attrs->item(i);
        out.attributes[utf8(a->getNodeName())] = utf8(a->getNodeValue());
    }
    // Nodes of other kinds, such as comments, are skipped.
    for (const xercesc::DOMNode *c = e->getFirstChild(); c; c = c->getNextSibling()) {
        if (c->getNodeType() == xercesc::DOMNode::ELEMENT_NODE)
            out.children.push_back(convert(static_cast<const xercesc::DOMElement *>(c)));
        else if (c->getNodeType() == xercesc::DOMNode::TEXT_NODE)
            out.text += utf8(c->getNodeValue());
    }
    return out;
}

struct Init {
    Init() { xercesc::XMLPlatformUtils::Initialize(); }
};

// Returns false when the text is not one well-formed, namespace-valid document.
inline bool parse(const std::string &text, Element *root) {
    // Xerces must be initialised before a parser is constructed; the function-local static does
    // that once, on the first call.
    static Init init;
    xercesc::XercesDOMParser parser;
    parser.setDoNamespaces(true);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    xercesc::HandlerBase errors;
    // HandlerBase throws on fatal errors but ignores lesser ones, so those show up only in the
    // error count tested after the parse.
    parser.setErrorHandler(&errors);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "line");
    try {
        parser.parse(source);
    } catch (...) {
        return false;
    }
    if (parser.getErrorCount() != 0 || !parser.getDocument() || !parser.getDocument()->getDocumentElement())
        return false;
    // The parser owns the document, so the conversion has to happen before this function returns.
    // On failure root is left as it was, and a null root asks for the verdict alone.
    if (root)
        *root = convert(parser.getDocument()->getDocumentElement());
    return true;
}

} // namespace readback

// The hardened SAX parser every configuration document is read with: the
// service's reader and the configuration checker share it, so a document the
// one refuses the other refuses the same way.  Inline and private: nothing
// here is exported.
#ifndef QXSERVERCONFIGPARSER_H
#define QXSERVERCONFIGPARSER_H

#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

namespace qxreader {

// Entity expansions allowed per document: far above what a configuration
// needs, far below what an expansion bomb uses.
const XMLSize_t kEntityExpansionLimit = 10000;

// Every external entity or DTD reads as empty, so a document can neither pull
// in local files nor make the parser open a network connection.
class RefuseExternalEntities : public xercesc::EntityResolver {
  public:
    xercesc::InputSource *resolveEntity(const XMLCh *const, const XMLCh *const systemId) override {
        static const XMLByte empty[1] = {0};
        return new xercesc::MemBufInputSource(empty, 0,
                                              systemId ? systemId : xercesc::XMLUni::fgZeroLenString, false);
    }
};

// A document declared a parameter entity: the parse stops there.
struct ParameterEntityDeclared {
    std::string name;
    int line;
    int column;
};

// The parser's tokenizer reports every entity declaration of the internal
// subset here, whichever way the document spells it (character references
// with any number of leading zeros, any encoding, behind comments), before
// any reference to it can be expanded.  Configurations have no use for
// parameter entities, and the parser's expansion limit does not count them,
// so the first declaration of one ends the parse (a DTD handler must be
// registered for the parser to report declarations at all).
class ConfigurationParser : public xercesc::SAXParser {
  public:
    ConfigurationParser() : SAXParser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager, nullptr) {}
    void entityDecl(const xercesc::DTDEntityDecl &declaration, const bool isPEDecl,
                    const bool isIgnored) override {
        if (isPEDecl) {
            const xercesc::Locator *at = getScanner().getLocator();
            char *name = xercesc::XMLString::transcode(declaration.getName());
            ParameterEntityDeclared declared{name ? name : "", at ? static_cast<int>(at->getLineNumber()) : 0,
                                             at ? static_cast<int>(at->getColumnNumber()) : 0};
            xercesc::XMLString::release(&name);
            throw declared;
        }
        SAXParser::entityDecl(declaration, isPEDecl, isIgnored);
    }
};

// No validation, no DTD or entity from outside the document, bounded
// expansion of the ones inside it.  The limits and the resolver must
// outlive the parser that points at them.
inline void hardenParser(xercesc::SAXParser &parser, xercesc::SecurityManager &security,
                         xercesc::EntityResolver &resolver) {
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    parser.setValidationScheme(xercesc::SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&security);
    parser.setEntityResolver(&resolver);
}

} // namespace qxreader

#endif

// The hardened SAX parser every configuration document is read with: the
// service's reader and the configuration checker share it, so a document the
// one refuses the other refuses the same way.  Inline and private: nothing
// here is exported.
#ifndef QXSERVERCONFIGPARSER_H
#define QXSERVERCONFIGPARSER_H

#include <map>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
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

// Entity expansion may produce at most this many characters per document:
// the expansion count alone let a 4 KB document of long entities make
// hundreds of megabytes of elements.
const XMLSize_t kExpandedEntityLimit = 1u << 20;
// And at most this many in all the documents of one service start together
// (the documents the checker reads again too): thirty plug-ins of 4 KB,
// each expanding its own limit, made 180 MB in 5 s.
const XMLSize_t kSharedExpandedEntityLimit = 4u << 20;
// Attribute defaults of the internal subset are expanded while it is read,
// outside the parser's expansion count: an attribute list may follow only
// entities whose text, references expanded, is at most this long, which
// bounds what one reference there can cost.
const XMLSize_t kEntityTextLimit = 256;
// Attribute defaults of the internal subset are added to every element of
// their type, outside both bounds above: 2 500 empty defaults on 3 000
// elements (60 KB) made 7.5 million attributes (35 s, 1.8 GB).  What they
// add to the elements of a document, each added attribute counting its
// name, its value and this much more, is bounded by kExpandedEntityLimit.
const XMLSize_t kDefaultedAttributeCost = 32;

// The document's internal subset holds a declaration configurations refuse:
// the parse stops there.  `message` says which and why.
struct DeclarationRefused {
    std::string message;
    int line;
    int column;
};

// The parser's tokenizer reports every entity declaration of the internal
// subset here, whichever way the document spells it (character references
// with any number of leading zeros, any encoding, behind comments), before
// any reference to it can be expanded.  Configurations have no use for
// parameter entities, and the parser's expansion limit does not count them,
// so the first declaration of one ends the parse (a DTD handler must be
// registered for the parser to report declarations at all).  General
// entities are measured as they are declared: an attribute list declared
// after one whose text, references expanded, passes kEntityTextLimit ends
// the parse, and at the end of the internal subset the expansion count is
// lowered so that every expansion together stays within
// kExpandedEntityLimit characters.  The attributes defaults add to elements
// are measured as each element starts.
class ConfigurationParser : public xercesc::SAXParser {
  public:
    ConfigurationParser() : SAXParser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager, nullptr) {}
    // The limits the count is lowered with; must outlive the parse.
    void limitExpansions(xercesc::SecurityManager *security) { security_ = security; }
    // Characters the documents read together may still expand to, spent by
    // this parse; null when this document is read alone.
    void shareExpansions(XMLSize_t *left) { shared_ = left; }

    // Each reference in content reads the entity's text once.
    void startEntityReference(const xercesc::XMLEntityDecl &entity) override {
        if (shared_ != nullptr) {
            XMLSize_t length = entity.getValueLen();
            if (length > *shared_) {
                *shared_ = 0;
                refuse("entity expansion passes " + std::to_string(kSharedExpandedEntityLimit) +
                       " characters for all the documents of this start");
            }
            *shared_ -= length;
        }
        SAXParser::startEntityReference(entity);
    }

    void entityDecl(const xercesc::DTDEntityDecl &declaration, const bool isPEDecl,
                    const bool isIgnored) override {
        if (isPEDecl)
            refuse("parameter entity '" + text(declaration.getName()) +
                   "' declared: configuration documents may not declare parameter entities");
        if (!declaration.isExternal())
            measure(declaration);
        SAXParser::entityDecl(declaration, isPEDecl, isIgnored);
    }

    void startAttList(const xercesc::DTDElementDecl &element) override {
        if (largest_ > kEntityTextLimit)
            refuse("attribute list declared after general entity '" + largestName_ +
                   "', which expands to more than " + std::to_string(kEntityTextLimit) + " characters");
        SAXParser::startAttList(element);
    }

    void attDef(const xercesc::DTDElementDecl &element, const xercesc::DTDAttDef &definition,
                const bool ignoring) override {
        const XMLCh *value = definition.getValue();
        defaults_ += value ? xercesc::XMLString::stringLen(value) : 0;
        if (defaults_ > kExpandedEntityLimit)
            refuse("attribute defaults of the internal subset expand to more than " +
                   std::to_string(kExpandedEntityLimit) + " characters");
        SAXParser::attDef(element, definition, ignoring);
    }

    void startElement(const xercesc::XMLElementDecl &element, const unsigned int urlId,
                      const XMLCh *const prefix, const xercesc::RefVectorOf<xercesc::XMLAttr> &attributes,
                      const XMLSize_t count, const bool isEmpty, const bool isRoot) override {
        for (XMLSize_t i = 0; i < count; ++i) {
            const xercesc::XMLAttr *attribute = attributes.elementAt(i);
            if (attribute->getSpecified())
                continue;
            added_ += kDefaultedAttributeCost + xercesc::XMLString::stringLen(attribute->getQName()) +
                      xercesc::XMLString::stringLen(attribute->getValue());
            if (added_ > kExpandedEntityLimit)
                refuse("attribute defaults add more than " + std::to_string(kExpandedEntityLimit) +
                       " characters to the elements of the document");
        }
        SAXParser::startElement(element, urlId, prefix, attributes, count, isEmpty, isRoot);
    }

    void endIntSubset() override {
        SAXParser::endIntSubset();
        if (security_ == nullptr || longest_ == 0)
            return;
        // Each expansion reads at most the longest replacement text once.
        XMLSize_t count = kExpandedEntityLimit / longest_;
        if (count < security_->getEntityExpansionLimit()) {
            security_->setEntityExpansionLimit(count > 0 ? count : 1);
            const_cast<xercesc::XMLScanner &>(getScanner()).setSecurityManager(security_);
        }
    }

  private:
    static std::string text(const XMLCh *s) {
        char *local = xercesc::XMLString::transcode(s);
        std::string out = local ? local : "";
        xercesc::XMLString::release(&local);
        return out;
    }

    [[noreturn]] void refuse(const std::string &message) {
        const xercesc::Locator *at = getScanner().getLocator();
        throw DeclarationRefused{message, at ? static_cast<int>(at->getLineNumber()) : 0,
                                 at ? static_cast<int>(at->getColumnNumber()) : 0};
    }

    // The entity's text with every reference expanded (saturating just past
    // kExpandedEntityLimit).  A reference to an entity not declared yet counts
    // as the most an entity before an attribute list may give.
    void measure(const xercesc::DTDEntityDecl &declaration) {
        const XMLCh *value = declaration.getValue();
        XMLSize_t length = declaration.getValueLen();
        XMLSize_t expanded = 0;
        for (XMLSize_t i = 0; i < length && expanded <= kExpandedEntityLimit;) {
            if (value[i] == xercesc::chAmpersand) {
                XMLSize_t end = i + 1;
                while (end < length && value[end] != xercesc::chSemiColon &&
                       value[end] != xercesc::chAmpersand)
                    ++end;
                if (end < length && value[end] == xercesc::chSemiColon && end > i + 1) {
                    std::u16string name(value + i + 1, end - i - 1);
                    auto known = expanded_.find(name);
                    expanded += known != expanded_.end() ? known->second
                                : isPredefined(name)     ? 1
                                                         : kEntityTextLimit;
                    i = end + 1;
                    continue;
                }
            }
            ++expanded;
            ++i;
        }
        expanded = expanded > kExpandedEntityLimit ? kExpandedEntityLimit + 1 : expanded;
        if (expanded > largest_) {
            largest_ = expanded;
            largestName_ = text(declaration.getName());
        }
        expanded_[std::u16string(declaration.getName())] = expanded;
        if (length > longest_)
            longest_ = length;
    }

    static bool isPredefined(const std::u16string &name) {
        return name == u"lt" || name == u"gt" || name == u"amp" || name == u"apos" || name == u"quot";
    }

    xercesc::SecurityManager *security_ = nullptr;
    XMLSize_t *shared_ = nullptr;
    std::map<std::u16string, XMLSize_t> expanded_; // general entities declared so far
    XMLSize_t longest_ = 0;                        // longest replacement text as declared
    XMLSize_t largest_ = 0;                        // longest text, references expanded
    std::string largestName_;
    XMLSize_t defaults_ = 0; // characters of attribute defaults
    XMLSize_t added_ = 0;    // what defaults added to elements
};

// No validation, no DTD or entity from outside the document, bounded
// expansion of the ones inside it.  The limits and the resolver must
// outlive the parser that points at them.
inline void hardenParser(ConfigurationParser &parser, xercesc::SecurityManager &security,
                         xercesc::EntityResolver &resolver) {
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    parser.setValidationScheme(xercesc::SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&security);
    parser.setEntityResolver(&resolver);
    parser.limitExpansions(&security);
}

} // namespace qxreader

#endif

// Private face of the configuration reader: the SAX document handler, its
// reading state and the element handlers, shared by the handler's files.
// Nothing here is exported from libqvioconf.so.
#ifndef QXSERVERCONFIGHANDLER2_PRIVATE_H
#define QXSERVERCONFIGHANDLER2_PRIVATE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"
#include "QXServerConfigShell.h"

// Element codes; the order is the document format's and must not change.
enum {
    QX_EL_NONE = -1,
    QX_EL_AGENT_CONTROLLER_CONFIGURATION = 0,
    QX_EL_AGENT_CONTROLLER_ENVIRONMENT = 1,
    QX_EL_AGENT = 2,
    QX_EL_ALLOW = 3,
    QX_EL_APPLICATION = 4,
    QX_EL_DENY = 5,
    QX_EL_GROUP = 6,
    QX_EL_GROUP_DEFINITION = 7,
    QX_EL_HOSTS = 8,
    QX_EL_MEMBER = 9,
    QX_EL_OPTION = 10,
    QX_EL_PARAMETER = 11,
    QX_EL_PLUGIN_CONFIGURATION = 12,
    QX_EL_PLUGIN = 13,
    QX_EL_SECURITY = 14,
    QX_EL_SERVICE = 15,
    QX_EL_USER_DEFINITION = 16,
    QX_EL_VARIABLE = 17
};

enum { QX_STACK_CAPACITY = 100 };

// Local code-page form of a parser string; owns the transcoded buffer.
class StrX {
  public:
    explicit StrX(const XMLCh *text) : local_(text ? xercesc::XMLString::transcode(text) : nullptr) {}
    ~StrX() {
        if (local_)
            xercesc::XMLString::release(&local_);
    }
    StrX(const StrX &) = delete;
    StrX &operator=(const StrX &) = delete;
    // Never null: a missing or untranscodable text reads as "".
    const char *localForm() const { return local_ ? local_ : ""; }

  private:
    char *local_;
};

// One attribute as the handlers see it, in document order.
struct QXAttribute {
    std::string name;
    std::string value;
};
typedef std::vector<QXAttribute> QXAttributes;

// One element start (with its attributes) or end, as the parser gave it.
struct QXRecordedEvent {
    bool start;
    std::string name;
    QXAttributes attributes;
};
typedef std::vector<QXRecordedEvent> QXRecordedDocument;

// The document handler.  It either applies each element as the parser
// delivers it, or, once given a record, only records the elements; every
// parse shares the file-scope reading state.
class QXServerConfigHandler : public xercesc::HandlerBase {
  public:
    QXServerConfigHandler() = default;
    ~QXServerConfigHandler() override = default;

    void notationDecl(const XMLCh *const, const XMLCh *const, const XMLCh *const) override {}
    void unparsedEntityDecl(const XMLCh *const, const XMLCh *const, const XMLCh *const,
                            const XMLCh *const) override {}
    void characters(const XMLCh *const, const XMLSize_t) override {}
    void endDocument() override {}
    void endElement(const XMLCh *const name) override;
    void startDocument() override {}
    void startElement(const XMLCh *const name, xercesc::AttributeList &attributes) override;

    void warning(const xercesc::SAXParseException &exc) override;
    void error(const xercesc::SAXParseException &exc) override;
    void fatalError(const xercesc::SAXParseException &exc) override;

    // From now on elements are recorded into `into`, not applied.
    void record(QXRecordedDocument *into) { recording_ = into; }

  private:
    QXRecordedDocument *recording_ = nullptr;
};

// Logs a message of the reader.  While a document is read, a text it has
// logged already is not logged again (4 KB of entities made 262 000
// identical warnings, 160 MB of log); at the end of the document one line
// says how many were left out.
void qx_readerMessage(const char *source, int32_t line, int32_t severity, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Applies one element start or end to the model, as read in order.
void applyElementStart(const std::string &name, const QXAttributes &attributes);
void applyElementEnd(const std::string &name);

// Reads `file` into `configuration` as processConfiguration does; with
// `atomic`, a document that fails leaves nothing of itself in the model
// (a plug-in's document).  Library-internal.
int32_t qx_processConfigurationDocument(const char *file, agentControllerConfiguration_t *configuration,
                                        bool atomic);

// Loads every plug-in the "requires" attributes of a read document name,
// each name once, in document order; false when any of them failed.
bool loadRequirements(const QXRecordedDocument &document);
// True while the elements of a document whose requirements loadRequirements
// already loaded are applied: "PluginConfiguration" then loads nothing.
extern bool requirementsLoadedAhead;

// Reading state shared by every parse (nested ones included).
extern qx_configuration_t *_configuration;
extern qx_agent_t *_agent;
extern qx_application_t *_application;
extern qx_service_t *_service;
extern qx_group_t *_group;
extern int32_t stack[QX_STACK_CAPACITY];
extern int32_t stack_index;

int32_t peek();
int32_t pop();
void push(int32_t code);

// Element handlers: act on the attributes of one element start.  The caller
// (startElement) pushes the element's code after the handler returns.
void handleAgentControllerConfiguration(const QXAttributes &attributes);
void handlePluginConfiguration(const QXAttributes &attributes);
void handlePlugin(const QXAttributes &attributes);
void handleAgent(const QXAttributes &attributes);
void handleService(const QXAttributes &attributes);
void handleOption(const QXAttributes &attributes);
void handleAgentControllerEnvironment(const QXAttributes &attributes);
void handleApplication(const QXAttributes &attributes);
void handleVariable(const QXAttributes &attributes);
void handleParameter(const QXAttributes &attributes);
void handleHosts(const QXAttributes &attributes);
void handleAllowDeny(const QXAttributes &attributes, int allow);
// An element directly inside "Hosts" that is not "Allow" or "Deny": an
// entry that cannot be understood.
void handleUnknownInHosts(const std::string &element, const QXAttributes &attributes);
void handleSecurity(const QXAttributes &attributes);
void handleUserDefinition(const QXAttributes &attributes);
void handleGroupDefinition(const QXAttributes &attributes);
void handleMember(const QXAttributes &attributes);

// Helpers shared by the element handlers.  Names are compared whole: the
// data model's lookups by prefix filed "collector" under "collector-extra".
qx_configuration_t *configurationNamed(const char *name);
qx_agent_t *agentNamed(const qx_configuration_t *configuration, const std::string &name);
qx_application_t *applicationNamed(const qx_configuration_t *configuration, const qx_string_t &executable);
// A new agent or application, named, for the lookups above.
void rememberAgent(const qx_configuration_t *configuration, qx_agent_t *agent);
void rememberApplication(const qx_configuration_t *configuration, qx_application_t *application);
// Bytes that expanding names may add to the values of one document, beyond
// the limit of each value (QX_EXPANDED_VALUE_LIMIT): a document of a few
// lines would otherwise fill memory with copies of one long value.
const size_t kDocumentExpansionBudget = 4u << 20;
// And to all the documents of one service start together: each plug-in's
// document has a budget of its own.
const size_t kStartExpansionBudget = 16u << 20;
// With `starting`, the documents read from now on share a fresh start
// budget; without, they have none (a document read outside a start).
void qx_beginStartBudget(bool starting);
// Expands a text against a configuration name into a fresh counted string
// that the caller owns; false (and the empty string) when the expansion
// would pass the value's limit or the document's budget.
bool expandWithin(const char *configurationName, const std::string &text, qx_string_t *result);
// Records one definition of a variable in the environment cache, charging
// the whole value it leaves there (and one byte) to the document's budget;
// false, with nothing recorded, when that value would pass the value's limit
// or the budget left.
bool defineWithin(const char *configurationName, const char *name, const char *value, _position position);
// True the first time a definition of `name` is refused in the document
// being read.
bool firstRefusalOf(const std::string &name);
// The SEVERE line for a value expandWithin refused; `what` names it.
void logExpansionRefused(const std::string &what);
// expandWithin, naming a text it refused in the log.
qx_string_t expandText(const char *configurationName, const std::string &text);
// A counted string holding a copy of text.
qx_string_t literalText(const std::string &text);
// Makes "default" the current configuration when none is, and returns the
// name an element's values expand against: its "configuration" attribute
// when it has one, else the current configuration's name.
std::string currentConfigurationExpansion(const std::string *configurationAttribute);
// The configuration's name as a C string ("" when it has none).
const char *configurationName(const qx_configuration_t *configuration);
// Position word of "Variable" and "Parameter"; leaves position unchanged for
// any other text.
void readPosition(const std::string &text, int32_t *position);
// Data channel size rule of the "Agent" element.
int32_t dataChannelSizeOf(const char *value);

#endif

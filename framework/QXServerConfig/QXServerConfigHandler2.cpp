// Configuration document handler and parse driver: dispatches SAX events by
// element name over the element stack, logs parser diagnostics, and sets up
// a parser that reads nothing but the document it is given.
#include "QXServerConfigHandler2_private.h"
#include "QXServerConfigParser.h"
#include "QXServerConfigRules.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <unistd.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLExceptMsgs.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

using namespace xercesc;

qx_configuration_t *_configuration = nullptr;
qx_agent_t *_agent = nullptr;
qx_application_t *_application = nullptr;
qx_service_t *_service = nullptr;
qx_group_t *_group = nullptr;
int32_t stack[QX_STACK_CAPACITY];
int32_t stack_index = 0;

namespace {

// What expanding names may still add to the values of the document being
// read; each document starts with the whole budget.
size_t expansionBudget = kDocumentExpansionBudget;

// What expansion may still add to the documents of the start under way:
// each plug-in's document has a budget of its own, and forty plug-ins of
// 4 KB each spending theirs made 160 MB.  Unbounded outside a start.
size_t startBudget = SIZE_MAX;
bool startBudgetNamed = false; // its SEVERE line was logged this start

// Characters entity expansion may still give the documents of the start
// under way; null outside a start.
XMLSize_t startEntityCharacters = 0;
XMLSize_t *startEntities = nullptr;

size_t budgetLeft() {
    return std::min(expansionBudget, startBudget);
}

void charge(size_t bytes) {
    expansionBudget -= std::min(bytes, expansionBudget);
    startBudget -= std::min(bytes, startBudget);
}

// Said once per start when the start's budget, not the document's, refused.
void nameStartBudget() {
    if (startBudgetNamed || startBudget >= expansionBudget)
        return;
    startBudgetNamed = true;
    qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
                         "The documents of this start expand to more than %zu bytes: later expanded values "
                         "are left empty and variables ignored",
                         kStartExpansionBudget);
}

// Names of variables whose definitions passed the budget in the document
// being read: named once, not at each of thousands of definitions.
std::set<std::string> refusedVariables;

// Texts the document being read has logged, and how many repeats were left
// out and the highest severity among them.
struct LoggedTexts {
    std::unordered_set<std::string> texts;
    size_t repeats = 0;
    int32_t severity = 0;
};
LoggedTexts *documentMessages = nullptr;

// A document, also one read in the middle of another, logs its own.
struct MessageScope {
    LoggedTexts own;
    LoggedTexts *outer = documentMessages;
    const char *file;
    explicit MessageScope(const char *name) : file(name) { documentMessages = &own; }
    ~MessageScope() {
        documentMessages = outer;
        if (own.repeats > 0)
            qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, own.severity,
                                 "%zu repeated messages of %s were logged once", own.repeats, file);
    }
};

// A document, also one read in the middle of another, names its own.
struct RefusalScope {
    std::set<std::string> outer;
    RefusalScope() { outer.swap(refusedVariables); }
    ~RefusalScope() { refusedVariables.swap(outer); }
};

// One entry per open element start that reached the handler, true when that
// start pushed a code; lets endElement pop exactly what its start pushed.
std::vector<bool> openElementPushed;

// Documents being read right now: more than one while a dependency is read.
int parseDepth = 0;

struct ElementEntry {
    const char *name;
    int32_t code;
    void (*handler)(const QXAttributes &);
};

void handleAllow(const QXAttributes &attributes) {
    handleAllowDeny(attributes, 1);
}
void handleDeny(const QXAttributes &attributes) {
    handleAllowDeny(attributes, 0);
}
void handleGroup(const QXAttributes &) {}

const ElementEntry kElements[] = {
    {"AgentControllerConfiguration", QX_EL_AGENT_CONTROLLER_CONFIGURATION,
     handleAgentControllerConfiguration},
    {"AgentControllerEnvironment", QX_EL_AGENT_CONTROLLER_ENVIRONMENT, handleAgentControllerEnvironment},
    {"Agent", QX_EL_AGENT, handleAgent},
    {"Allow", QX_EL_ALLOW, handleAllow},
    {"Application", QX_EL_APPLICATION, handleApplication},
    {"Deny", QX_EL_DENY, handleDeny},
    {"Group", QX_EL_GROUP, handleGroup},
    {"GroupDefinition", QX_EL_GROUP_DEFINITION, handleGroupDefinition},
    {"Hosts", QX_EL_HOSTS, handleHosts},
    {"Member", QX_EL_MEMBER, handleMember},
    {"Option", QX_EL_OPTION, handleOption},
    {"Parameter", QX_EL_PARAMETER, handleParameter},
    {"PluginConfiguration", QX_EL_PLUGIN_CONFIGURATION, handlePluginConfiguration},
    {"Plugin", QX_EL_PLUGIN, handlePlugin},
    {"Security", QX_EL_SECURITY, handleSecurity},
    {"Service", QX_EL_SERVICE, handleService},
    {"UserDefinition", QX_EL_USER_DEFINITION, handleUserDefinition},
    {"Variable", QX_EL_VARIABLE, handleVariable},
};

const ElementEntry *findElement(const char *name) {
    for (const ElementEntry &entry : kElements)
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

QXAttributes collectAttributes(AttributeList &list) {
    QXAttributes attributes;
    XMLSize_t count = list.getLength();
    attributes.reserve(count);
    for (XMLSize_t i = 0; i < count; ++i) {
        StrX name(list.getName(i));
        StrX value(list.getValue(i));
        attributes.push_back({name.localForm(), value.localForm()});
    }
    return attributes;
}

void logParseDiagnostic(const SAXParseException &exc, int32_t line, int32_t severity, const char *format) {
    StrX message(exc.getMessage());
    StrX systemId(exc.getSystemId());
    qx_readerMessage(QX_SOURCE_HANDLER, line, severity, format, systemId.localForm(),
                     static_cast<int>(exc.getLineNumber()), static_cast<int>(exc.getColumnNumber()),
                     message.localForm());
}

} // namespace

void qx_readerMessage(const char *source, int32_t line, int32_t severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char first[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(first, sizeof first, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof first) {
        text.assign(first, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    if (documentMessages != nullptr && !documentMessages->texts.insert(text).second) {
        ++documentMessages->repeats;
        documentMessages->severity = std::max(documentMessages->severity, severity);
        return;
    }
    qx_logServiceMessage(source, line, severity, "%s", text.c_str());
}

int32_t peek() {
    return stack_index > 0 ? stack[stack_index - 1] : QX_EL_NONE;
}

int32_t pop() {
    return stack_index > 0 ? stack[--stack_index] : QX_EL_NONE;
}

void push(int32_t code) {
    if (stack_index < QX_STACK_CAPACITY)
        stack[stack_index++] = code;
}

void applyElementStart(const std::string &name, const QXAttributes &attributes) {
    if (qx_isConfigurationValid() == 0) {
        qx_readerMessage(QX_SOURCE_HANDLER, 411, QX_SEVERITY_DEBUG,
                         "Missing required configuration. Skipping element: %s", name.c_str());
        openElementPushed.push_back(false);
        return;
    }
    const ElementEntry *entry = findElement(name.c_str());
    if (entry == nullptr) {
        qx_readerMessage(QX_SOURCE_HANDLER, 1493, QX_SEVERITY_WARNING, "Unrecognized element: %s",
                         name.c_str());
        if (peek() == QX_EL_HOSTS)
            handleUnknownInHosts(name, attributes);
        openElementPushed.push_back(false);
        return;
    }
    entry->handler(attributes);
    bool room = stack_index < QX_STACK_CAPACITY;
    push(entry->code);
    openElementPushed.push_back(room);
}

void applyElementEnd(const std::string &name) {
    if (!openElementPushed.empty()) {
        if (openElementPushed.back())
            pop();
        openElementPushed.pop_back();
    }
    const std::string &n = name;
    if (n == "AgentControllerEnvironment" || n == "Hosts" || n == "Option" || n == "Security") {
        _configuration = nullptr;
    } else if (n == "Agent") {
        _configuration = nullptr;
        _agent = nullptr;
    } else if (n == "Application") {
        _configuration = nullptr;
        _application = nullptr;
    } else if (n == "Service") {
        _configuration = nullptr;
        _service = nullptr;
    }
}

void QXServerConfigHandler::startElement(const XMLCh *const name, AttributeList &attributes) {
    StrX element(name);
    if (recording_ != nullptr)
        recording_->push_back({true, element.localForm(), collectAttributes(attributes)});
    else
        applyElementStart(element.localForm(), collectAttributes(attributes));
}

void QXServerConfigHandler::endElement(const XMLCh *const name) {
    StrX element(name);
    if (recording_ != nullptr)
        recording_->push_back({false, element.localForm(), {}});
    else
        applyElementEnd(element.localForm());
}

void QXServerConfigHandler::warning(const SAXParseException &exc) {
    logParseDiagnostic(exc, 298, QX_SEVERITY_WARNING,
                       "Warning error while parsing file=%s line=%d column=%d message=%s");
}

void QXServerConfigHandler::error(const SAXParseException &exc) {
    logParseDiagnostic(exc, 272, QX_SEVERITY_WARNING,
                       "Informational error while parsing file=%s line=%d column=%d message=%s");
}

void QXServerConfigHandler::fatalError(const SAXParseException &exc) {
    logParseDiagnostic(exc, 283, QX_SEVERITY_SEVERE,
                       "Severe error while parsing file=%s line=%d column=%d message=%s");
    qx_configurationInvalid();
}

// ---------------------------------------------------------------------------
// Helpers shared by the element handlers.

namespace {

// Configurations, agents and applications by whole name, for the top-level
// document being read (and the dependencies read inside it): the model's
// lists are searched one by one, which made a document of thousands of
// configurations or agents and thousands of elements naming them quadratic
// (3 to 8 s for 60 KB).  Built from the lists when first needed; the host
// may change the model between documents, so each begins without them.
std::unordered_map<std::string, qx_configuration_t *> configurationIndex;
std::unordered_map<const qx_configuration_t *, std::unordered_map<std::string, qx_agent_t *>> agentIndex;
std::unordered_map<const qx_configuration_t *, std::unordered_map<std::string, qx_application_t *>>
    applicationIndex;

} // namespace

void forgetReaderIndexes() {
    configurationIndex.clear();
    agentIndex.clear();
    applicationIndex.clear();
}

qx_configuration_t *configurationNamed(const char *name) {
    auto found = configurationIndex.find(name);
    if (found != configurationIndex.end())
        return found->second;
    qx_configuration_t *configuration =
        qx_getConfigurationByName(baseConfig->configurations, const_cast<char *>(name));
    if (configuration != nullptr)
        configurationIndex.emplace(name, configuration);
    return configuration;
}

namespace {

const char *textOf(const qx_string_t &s) {
    return s.data != nullptr ? s.data : "";
}

// The configuration's agents by name, the first of a name standing.
std::unordered_map<std::string, qx_agent_t *> &agentsOf(const qx_configuration_t *configuration) {
    auto found = agentIndex.find(configuration);
    if (found != agentIndex.end())
        return found->second;
    std::unordered_map<std::string, qx_agent_t *> &names = agentIndex[configuration];
    for (const qx_list_node_t *n = configuration->agents != nullptr ? configuration->agents->head : nullptr;
         n != nullptr; n = n->next)
        if (n->item != nullptr)
            names.emplace(textOf(static_cast<qx_agent_t *>(n->item)->name),
                          static_cast<qx_agent_t *>(n->item));
    return names;
}

std::unordered_map<std::string, qx_application_t *> &applicationsOf(const qx_configuration_t *configuration) {
    auto found = applicationIndex.find(configuration);
    if (found != applicationIndex.end())
        return found->second;
    std::unordered_map<std::string, qx_application_t *> &names = applicationIndex[configuration];
    for (const qx_list_node_t *n = configuration->applications->applications.head; n != nullptr; n = n->next)
        if (n->item != nullptr)
            names.emplace(textOf(static_cast<qx_application_t *>(n->item)->executable),
                          static_cast<qx_application_t *>(n->item));
    return names;
}

} // namespace

qx_agent_t *agentNamed(const qx_configuration_t *configuration, const std::string &name) {
    if (configuration == nullptr)
        return nullptr;
    auto &names = agentsOf(configuration);
    auto found = names.find(name);
    return found == names.end() ? nullptr : found->second;
}

void rememberAgent(const qx_configuration_t *configuration, qx_agent_t *agent) {
    if (configuration != nullptr)
        agentsOf(configuration).emplace(textOf(agent->name), agent);
}

qx_application_t *applicationNamed(const qx_configuration_t *configuration, const qx_string_t &executable) {
    if (configuration == nullptr || configuration->applications == nullptr)
        return nullptr;
    auto &names = applicationsOf(configuration);
    auto found = names.find(textOf(executable));
    return found == names.end() ? nullptr : found->second;
}

void rememberApplication(const qx_configuration_t *configuration, qx_application_t *application) {
    if (configuration != nullptr && configuration->applications != nullptr)
        applicationsOf(configuration).emplace(textOf(application->executable), application);
}

bool expandWithin(const char *configurationName, const std::string &text, qx_string_t *result) {
    *result = {0, nullptr};
    size_t limit =
        std::min(std::max<size_t>(text.size(), QX_EXPANDED_VALUE_LIMIT), text.size() + budgetLeft());
    if (qx_expandShellString(configurationName, result, text.c_str(), limit) == 1) {
        nameStartBudget();
        return false;
    }
    if (result->length > text.size())
        charge(result->length - text.size());
    return true;
}

bool defineWithin(const char *configurationName, const char *name, const char *value, _position position) {
    size_t limit = std::min(std::max<size_t>(std::strlen(value), QX_EXPANDED_VALUE_LIMIT), budgetLeft());
    size_t length = 0;
    int result = qx_defineCacheEnv(configurationName, name, value, position, limit, &length);
    if (result == 1) {
        nameStartBudget();
        return false;
    }
    // The whole value the definition leaves is charged, not what it adds:
    // each one is copied whole, so thousands of appends to one variable
    // cost the square of its length.
    charge(length + 1);
    return true;
}

void qx_beginStartBudget(bool starting) {
    startEntityCharacters = qxreader::kSharedExpandedEntityLimit;
    startEntities = starting ? &startEntityCharacters : nullptr;
    startBudget = starting ? kStartExpansionBudget : SIZE_MAX;
    startBudgetNamed = false;
}

bool firstRefusalOf(const std::string &name) {
    return refusedVariables.insert(name).second;
}

void logExpansionRefused(const std::string &what) {
    qx_readerMessage(
        QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
        "%s: its expansion passes the limit of %u bytes per value or %zu bytes added per document",
        what.c_str(), QX_EXPANDED_VALUE_LIMIT, kDocumentExpansionBudget);
}

qx_string_t expandText(const char *configurationName, const std::string &text) {
    qx_string_t result;
    if (!expandWithin(configurationName, text, &result))
        logExpansionRefused("Value " + text + " left empty");
    return result;
}

qx_string_t literalText(const std::string &text) {
    qx_string_t result = {0, nullptr};
    qx_createQXSTRING(&result, text.c_str());
    return result;
}

std::string currentConfigurationExpansion(const std::string *configurationAttribute) {
    if (_configuration == nullptr) {
        _configuration = configurationNamed("default");
        return "default";
    }
    return configurationAttribute != nullptr ? *configurationAttribute : configurationName(_configuration);
}

const char *configurationName(const qx_configuration_t *configuration) {
    return configuration && configuration->name.data ? configuration->name.data : "";
}

void readPosition(const std::string &text, int32_t *position) {
    if (text == "prepend")
        *position = 0;
    else if (text == "append")
        *position = 1;
    else if (text == "replace")
        *position = 2;
}

// ---------------------------------------------------------------------------
// Parse driver.

namespace {

// Reading state at the start of a parse.  A document that fails part-way
// leaves its open elements and current records behind; they are put back so
// that the next document (or the rest of the document that required this
// one) is not read as if it were inside the failed one's elements.
struct ReadingState {
    int32_t depth;
    size_t open;
    qx_configuration_t *configuration;
    qx_agent_t *agent;
    qx_application_t *application;
    qx_service_t *service;

    static ReadingState save() {
        return {stack_index, openElementPushed.size(), _configuration, _agent, _application, _service};
    }
    void restore() const {
        stack_index = depth;
        if (openElementPushed.size() > open)
            openElementPushed.resize(open);
        _configuration = configuration;
        _agent = agent;
        _application = application;
        _service = service;
    }
};

// Reads the descriptor that was checked to be a regular file, so nothing can
// swap the document for a pipe or device between the check and the read.
class DescriptorStream : public BinInputStream {
  public:
    explicit DescriptorStream(int fd) : fd_(fd) {}
    ~DescriptorStream() override { close(fd_); }
    XMLFilePos curPos() const override { return position_; }
    XMLSize_t readBytes(XMLByte *const buffer, const XMLSize_t size) override {
        for (;;) {
            ssize_t n = read(fd_, buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ThrowXML(XMLPlatformUtilsException, XMLExcepts::File_CouldNotReadFromFile);
            position_ += static_cast<XMLFilePos>(n);
            return static_cast<XMLSize_t>(n);
        }
    }
    const XMLCh *getContentType() const override { return nullptr; }

  private:
    int fd_;
    XMLFilePos position_ = 0;
};

// The document as one already opened descriptor, handed to the parser once.
class DescriptorSource : public InputSource {
  public:
    DescriptorSource(int fd, const XMLCh *systemId) : InputSource(systemId), fd_(fd) {}
    ~DescriptorSource() override {
        if (fd_ >= 0)
            close(fd_);
    }
    BinInputStream *makeStream() const override {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? new DescriptorStream(fd) : nullptr;
    }

  private:
    mutable int fd_;
};

// The parser's form of a path, released with the object.
struct XmlPath {
    explicit XmlPath(const char *text) : data(XMLString::transcode(text)) {}
    ~XmlPath() { XMLString::release(&data); }
    XmlPath(const XmlPath &) = delete;
    XmlPath &operator=(const XmlPath &) = delete;
    XMLCh *data;
};

enum ReadOutcome { kRead, kInvalid, kAborted };

// Reads the document's elements into `events` without applying them.  The
// SAX objects live only inside, so they are gone before any dependency is
// read.  kInvalid when the parser found the document unusable, kAborted
// when it gave up with an exception (both logged).
ReadOutcome readElements(const char *file, QXRecordedDocument *events) {
    // The limits and the resolver outlive the parser that points at them.
    SecurityManager security;
    qxreader::RefuseExternalEntities resolver;
    qxreader::ConfigurationParser parser;
    qxreader::hardenParser(parser, security, resolver);
    parser.shareExpansions(startEntities);
    try {
        QXServerConfigHandler handler;
        handler.record(events);
        parser.setDocumentHandler(&handler);
        parser.setErrorHandler(&handler);
        // The handler's DTD events do nothing; registering it makes the
        // parser report entity declarations to ConfigurationParser.
        parser.setDTDHandler(&handler);
        qx_configurationValid();
        qx_readerMessage(QX_SOURCE_BINDING, 137, QX_SEVERITY_DEBUG, "Started processing Configuration %s",
                         file);
        // Always a local file, opened here: handed over as a bare system
        // identifier, a path that reads as a URL (a plug-in directory of
        // "http://host" gives "http://host/name/config/pluginconfig.xml")
        // would be fetched over the network.  A document that cannot be
        // opened goes to the parser all the same, which reports it.
        int fd = qx_openConfigurationDocument(file);
        if (fd == -2) {
            qx_readerMessage(QX_SOURCE_BINDING, __LINE__, QX_SEVERITY_WARNING,
                             "Configuration document is not a regular file: %s", file);
            qx_configurationInvalid();
        } else {
            XmlPath path(file);
            DescriptorSource source(fd, path.data);
            try {
                parser.parse(source);
            } catch (const qxreader::DeclarationRefused &refused) {
                qx_readerMessage(QX_SOURCE_HANDLER, 283, QX_SEVERITY_SEVERE,
                                 "Severe error while parsing file=%s line=%d column=%d message=%s", file,
                                 refused.line, refused.column, refused.message.c_str());
                qx_configurationInvalid();
            }
        }
        parser.setDocumentHandler(nullptr);
        parser.setErrorHandler(nullptr);
        parser.setDTDHandler(nullptr);
        return qx_isConfigurationValid() != 0 ? kRead : kInvalid;
    } catch (const XMLException &e) {
        StrX message(e.getMessage());
        qx_readerMessage(QX_SOURCE_BINDING, 147, QX_SEVERITY_SEVERE, "Failure parsing config file: %s",
                         message.localForm());
    } catch (const SAXException &e) {
        StrX message(e.getMessage());
        qx_readerMessage(QX_SOURCE_BINDING, 152, QX_SEVERITY_SEVERE, "Failure parsing config file: %s",
                         message.localForm());
    }
    return kAborted;
}

// Reads the document whole first, then applies its elements in order.  A
// document that fails to parse applies the elements read before the
// failure, or with `atomic` none.  With `atomic` every plug-in the document
// requires is loaded before any of its elements applies, and a failed
// dependency applies none (a plug-in that fails must leave nothing in
// effect); otherwise each "PluginConfiguration" loads its requirements
// where it stands and a failed one skips the elements after it.
int32_t parseDocument(const char *file, bool atomic) {
    // A dependency read in the middle of a document has a budget of its own.
    struct BudgetScope {
        size_t outer = expansionBudget;
        BudgetScope() { expansionBudget = kDocumentExpansionBudget; }
        ~BudgetScope() { expansionBudget = outer; }
    } budget;
    RefusalScope refusals;
    MessageScope messages(file);
    QXRecordedDocument events;
    ReadOutcome outcome = readElements(file, &events);
    bool usable = outcome == kRead && (!atomic || loadRequirements(events));
    if (atomic && !usable)
        events.clear();
    struct AheadScope {
        bool outer = requirementsLoadedAhead;
        explicit AheadScope(bool ahead) { requirementsLoadedAhead = ahead; }
        ~AheadScope() { requirementsLoadedAhead = outer; }
    } ahead(atomic);
    // Each dependency read set the flag afresh; this document's elements
    // apply while it holds.
    qx_configurationValid();
    for (const QXRecordedEvent &event : events) {
        if (event.start)
            applyElementStart(event.name, event.attributes);
        else
            applyElementEnd(event.name);
    }
    if (outcome == kAborted) {
        qx_configurationInvalid();
    } else if (!usable || qx_isConfigurationValid() == 0) {
        qx_configurationInvalid();
        qx_readerMessage(QX_SOURCE_BINDING, 140, QX_SEVERITY_SEVERE, "Failure parsing config file");
    } else {
        qx_readerMessage(QX_SOURCE_BINDING, 144, QX_SEVERITY_DEBUG, "Completed processing Configuration %s",
                         file);
        return 0;
    }
    qx_setLastError(515, 0);
    return -1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t
processConfiguration(const char *file, agentControllerConfiguration_t *configuration) {
    return qx_processConfigurationDocument(file, configuration, false);
}

int32_t qx_processConfigurationDocument(const char *file, agentControllerConfiguration_t *configuration,
                                        bool atomic) {
    try {
        XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, nullptr, nullptr);
    } catch (const XMLException &e) {
        StrX message(e.getMessage());
        qx_readerMessage(QX_SOURCE_BINDING, 115, QX_SEVERITY_SEVERE,
                         "Failed to initialize parser for serviceconfig.xml:  %s", message.localForm());
        return -1;
    } catch (...) {
        return -1;
    }
    baseConfig = configuration;
    if (file == nullptr || configuration == nullptr) {
        qx_setLastError(515, 0);
        return -1;
    }
    // A document read on its own (not as a dependency of another) starts
    // with no current records: a current configuration left by a top-level
    // "Variable" of an earlier document may belong to a root that has since
    // been replaced.  Within one root the outcome is the same, since such a
    // leftover is always that root's "default".
    if (parseDepth == 0) {
        forgetReaderIndexes();
        _configuration = nullptr;
        _agent = nullptr;
        _application = nullptr;
        _service = nullptr;
    }
    ReadingState before = ReadingState::save();
    struct DepthGuard {
        DepthGuard() { ++parseDepth; }
        ~DepthGuard() { --parseDepth; }
    } depthGuard;
    try {
        int32_t result = parseDocument(file, atomic);
        if (result != 0)
            before.restore();
        return result;
    } catch (...) {
        before.restore();
        // Out of memory or a fault no handler expected: the parse failed, and
        // no exception may leave the library.
        qx_readerMessage(QX_SOURCE_BINDING, 152, QX_SEVERITY_SEVERE, "Failure parsing config file: %s",
                         "unexpected error");
        qx_setLastError(515, 0);
        return -1;
    }
}

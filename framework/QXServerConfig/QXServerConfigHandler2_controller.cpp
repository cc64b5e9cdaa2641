// Controller-wide elements: "AgentControllerConfiguration", "PluginConfiguration"
// and "Plugin".
#include "QXServerConfigHandler2_private.h"
#include "QXServerConfigRules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Applies controller-wide settings to the root in baseConfig rather than to one named
// configuration. Attributes are copied into root fields, and a value set earlier is released when
// a new one replaces it. The plug-in configuration handler re-enters the reader for each
// dependency while the outer document is still being parsed, so the validity flag is shared
// between the nested parses and has to be set again after them.
struct LevelName {
    const char *name;
    int32_t level;
};

const LevelName kLevels[] = {
    {"DEBUG", QX_SEVERITY_DEBUG},       {"INFORMATION", QX_SEVERITY_INFORMATION},
    {"HARMLESS", QX_SEVERITY_HARMLESS}, {"WARNING", QX_SEVERITY_WARNING},
    {"MINOR", QX_SEVERITY_MINOR},       {"CRITICAL", QX_SEVERITY_CRITICAL},
    {"SEVERE", QX_SEVERITY_SEVERE},
};

// Matching is exact and case-sensitive, so "WARNING" gives QX_SEVERITY_WARNING while "warning"
// falls through to QX_SEVERITY_FATAL. "FATAL" has no row in the table and gets its level the same
// way.
int32_t loggingLevelOf(const std::string &value) {
    for (const LevelName &level : kLevels)
        if (value == level.name)
            return level.level;
    return QX_SEVERITY_FATAL;
}

// Replaces a root field that holds a separately allocated counted string.
void replaceStringRecord(qx_string_t **field, const std::string &value) {
    // Allocated before the old record is touched, so that running out of memory here keeps the
    // previous value.
    qx_string_t *record = static_cast<qx_string_t *>(std::calloc(1, sizeof(qx_string_t)));
    if (record == nullptr)
        return;
    qx_createQXSTRING(record, value.c_str());
    if (*field != nullptr) {
        qx_destroyQXSTRING(*field);
        std::free(*field);
    }
    *field = record;
}

// For strings embedded in the root itself: only the text is replaced, and the record must not be
// freed.
void replaceString(qx_string_t *field, const std::string &value) {
    qx_destroyQXSTRING(field);
    qx_createQXSTRING(field, value.c_str());
}

} // namespace

void handleAgentControllerConfiguration(const QXAttributes &attributes) {
    agentControllerConfiguration_t *root = baseConfig;
    bool uuidSeen = false;
    for (const QXAttribute &a : attributes) {
        const std::string &n = a.name;
        if (n == "activeConfiguration") {
            char *copy = strdup(a.value.c_str());
            if (copy != nullptr) {
                std::free(activeConfiguration);
                activeConfiguration = copy;
            }
        } else if (n == "loggingLevel") {
            root->loggingLevel = loggingLevelOf(a.value);
        } else if (n == "loggingDetail") {
            root->loggingDetail = a.value == "HIGH" ? 1 : 0;
        } else if (n == "nodeUUID") {
            replaceString(&root->nodeUUID, a.value);
            uuidSeen = true;
        } else if (n == "loggingDirectory") {
            replaceStringRecord(&root->loggingDirectory, a.value);
        } else if (n == "port") {
            root->port = std::atoi(a.value.c_str());
        } else if (n == "securedPort") {
            root->securedPort = std::atoi(a.value.c_str());
        } else if (n == "filePort") {
            root->filePort = std::atoi(a.value.c_str());
        } else if (n == "jvm") {
            replaceString(&root->jvm, a.value);
        } else if (n == "version") {
            replaceStringRecord(&root->version, a.value);
        } else if (n == "processPolling") {
            replaceStringRecord(&root->processPolling, a.value);
        } else if (n == "xmlns:xsi" || n == "xsi:noNamespaceSchemaLocation") {
            // schema hints for editors; the reader does not validate
        } else {
            qx_readerMessage(QX_SOURCE_HANDLER, 512, QX_SEVERITY_WARNING, "Unrecognized attribute: %s",
                             n.c_str());
        }
    }
    if (!uuidSeen) {
        qx_string_t fresh = {0, nullptr};
        qx_generateUUID(&fresh);
        qx_destroyQXSTRING(&root->nodeUUID);
        qx_copyQXSTRING(&root->nodeUUID, &fresh);
        qx_destroyQXSTRING(&fresh);
    }
}

namespace {

// The names of a "requires" attribute added to `names`, each once: every
// dependency parses another document with this reader, and a name repeated
// 256 times was read (and failed) 256 times.
void addRequiredNames(const QXAttributes &attributes, std::vector<std::string> *names) {
    for (const QXAttribute &a : attributes)
        if (a.name == "requires")
            for (const std::string &name : qx_splitRequires(a.value))
                if (std::find(names->begin(), names->end(), name) == names->end())
                    names->push_back(name);
}

// Loads each name in order; the remaining ones are still tried after one
// fails.  False when any failed.
bool loadNamed(const std::vector<std::string> &names) {
    bool failed = false;
    for (const std::string &name : names) {
        qx_readerMessage(QX_SOURCE_HANDLER, 1091, QX_SEVERITY_DEBUG, "This plugin is dependent on %s",
                         name.c_str());
        if (qx_loadPluginConfiguration(name.c_str()) == 0)
            failed = true;
    }
    return !failed;
}

} // namespace

bool requirementsLoadedAhead = false;

void handlePluginConfiguration(const QXAttributes &attributes) {
    if (requirementsLoadedAhead)
        return;
    std::vector<std::string> names;
    addRequiredNames(attributes, &names);
    // A later dependency that parses cleanly sets the flag valid again; one
    // failed dependency must still fail this document.
    if (!loadNamed(names))
        qx_configurationInvalid();
}

bool loadRequirements(const QXRecordedDocument &document) {
    std::vector<std::string> names;
    for (const QXRecordedEvent &event : document)
        if (event.start && event.name == "PluginConfiguration")
            addRequiredNames(event.attributes, &names);
    return loadNamed(names);
}

void handlePlugin(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes) {
        if (a.name != "path")
            continue;
        // When the allocation fails, the directory set earlier stays in place.
        qx_string_t *record = static_cast<qx_string_t *>(std::calloc(1, sizeof(qx_string_t)));
        if (record == nullptr)
            continue;
        *record = expandText("default", a.value);
        // With several Plugin elements the last path wins. Both the text and the record of the
        // earlier one are released.
        if (baseConfig->pluginDirectory != nullptr) {
            qx_destroyQXSTRING(baseConfig->pluginDirectory);
            std::free(baseConfig->pluginDirectory);
        }
        baseConfig->pluginDirectory = record;
    }
}

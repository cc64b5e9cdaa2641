// The configuration root, the validity flag and loading a named
// configuration with its environment.
#include "QXServerConfigBinding2.h"

#include <cstdlib>
#include <cstring>

extern "C" {

QXCONF_EXPORT agentControllerConfiguration_t *baseConfig = nullptr;
QXCONF_EXPORT char *activeConfiguration = nullptr;

}

namespace {

int32_t _configurationValid = 0;

const char *nameOf(const qx_configuration_t *c) { return c->name.data ? c->name.data : ""; }

qx_configuration_t *definedConfiguration(const char *name) {
    for (const qx_list_node_t *n = baseConfig->configurations->head; n; n = n->next) {
        qx_configuration_t *c = static_cast<qx_configuration_t *>(n->item);
        if (c && strcmp(nameOf(c), name) == 0)
            return c;
    }
    return nullptr;
}

void releaseRoot(agentControllerConfiguration_t *root) {
    if (!root)
        return;
    free(root->networks);
    free(root->configurations);
    qx_destroyQXSTRING(&root->nodeUUID);
    qx_destroyQXSTRING(&root->jvm);
    free(root);
}

} // namespace

extern "C" {

QXCONF_EXPORT agentControllerConfiguration_t *qx_newAgentControllerConfiguration(void) {
    // Only the record is released: records built under it may still be in
    // use by the host.
    free(baseConfig);
    baseConfig = nullptr;
    agentControllerConfiguration_t *root =
        static_cast<agentControllerConfiguration_t *>(calloc(1, sizeof(agentControllerConfiguration_t)));
    if (!root)
        return nullptr;
    root->networks = static_cast<qx_list_t *>(calloc(1, sizeof(qx_list_t)));
    root->configurations = static_cast<qx_list_t *>(calloc(1, sizeof(qx_list_t)));
    if (!root->networks || !root->configurations || qx_createQXSTRING(&root->nodeUUID, "") != 0 ||
        qx_createQXSTRING(&root->jvm, "") != 0) {
        releaseRoot(root);
        return nullptr;
    }
    root->port = 10002;
    root->securedPort = 10003;
    root->filePort = 10005;
    root->loggingLevel = QX_SEVERITY_SEVERE;
    root->loggingDetail = 0;
    baseConfig = root;
    return root;
}

QXCONF_EXPORT agentControllerConfiguration_t *qx_getAgentControllerConfiguration(void) { return baseConfig; }

QXCONF_EXPORT void qx_configurationInvalid(void) { _configurationValid = 0; }

QXCONF_EXPORT int32_t qx_isConfigurationValid(void) { return _configurationValid; }

void qx_configurationValid(void) { _configurationValid = 1; }

// "default" always exists (every element that names no configuration fills
// it), so it is made when absent; any other name must have been defined:
// creating it loaded an empty configuration in place of the one a document
// with a typing error ("Default") meant.
QXCONF_EXPORT int32_t qx_loadConfigurationByName(const char *name) {
    if (!name || !baseConfig || !baseConfig->configurations)
        return qx_loadConfiguration(nullptr);
    qx_configuration_t *configuration = definedConfiguration(name);
    if (!configuration && strcmp(name, "default") == 0)
        configuration = qx_getConfigurationByName(baseConfig->configurations, name);
    if (!configuration) {
        qx_logServiceMessage(QX_SOURCE_BINDING, __LINE__, QX_SEVERITY_SEVERE,
                             "Configuration %s is not defined: it is not loaded", name);
        return 0;
    }
    return qx_loadConfiguration(configuration);
}

QXCONF_EXPORT int32_t qx_loadConfiguration(qx_configuration_t *configuration) {
    if (!configuration || !baseConfig) {
        qx_logServiceMessage(QX_SOURCE_BINDING, 944, QX_SEVERITY_SEVERE, "Error loading configuration");
        return 0;
    }
    baseConfig->loadedConfiguration = configuration;
    qx_logServiceMessage(QX_SOURCE_BINDING, 953, QX_SEVERITY_INFORMATION, "Active configuration set to: %s",
                         nameOf(configuration));
    qx_restoreAndLoadEnvironment(configuration);
    qx_logServiceMessage(QX_SOURCE_BINDING, 958, QX_SEVERITY_INFORMATION, "Loaded configuration: %s",
                         nameOf(configuration));
    return 1;
}

} // extern "C"

// The configuration root and the validity flag. Loading a configuration
// with its environment is in QXServerConfigEnvironment.cpp, which reads the
// root; nothing here calls back into it.
#include "QXServerConfigBinding2.h"

#include <cstdlib>

extern "C" {

QXCONF_EXPORT agentControllerConfiguration_t *baseConfig = nullptr;
QXCONF_EXPORT char *activeConfiguration = nullptr;

}

namespace {

// Starts at 0, so nothing counts as valid until qx_configurationValid has been called.
int32_t _configurationValid = 0;

// Also takes a half-built root: the record comes from calloc, so lists not yet allocated are null
// and free ignores them.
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
    // Cleared before the allocation, so a failure below leaves null here and not a pointer to the
    // freed record.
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
    // Published only once every member exists, so a failed build never shows up in baseConfig.
    baseConfig = root;
    return root;
}

// The pointer is good until the next qx_newAgentControllerConfiguration, which frees the record.
QXCONF_EXPORT agentControllerConfiguration_t *qx_getAgentControllerConfiguration(void) { return baseConfig; }

QXCONF_EXPORT void qx_configurationInvalid(void) { _configurationValid = 0; }

QXCONF_EXPORT int32_t qx_isConfigurationValid(void) { return _configurationValid; }

void qx_configurationValid(void) { _configurationValid = 1; }

} // extern "C"

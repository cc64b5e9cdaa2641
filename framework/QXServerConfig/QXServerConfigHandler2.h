/* Configuration reader of libqvioconf.so: reads one configuration document
 * (serviceconfig.xml or a plug-in's pluginconfig.xml) into the configuration
 * model, and the security record that its "Security" element fills.
 *
 * The reader never loads an external DTD or entity and never touches the
 * network; entity expansion inside a document is bounded. */
#ifndef QXSERVERCONFIGHANDLER2_H
#define QXSERVERCONFIGHANDLER2_H

#include <stdint.h>

#include "QXServerTypes2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings of secured connections, owned by the configuration root once it
 * hangs from its `security` field.  The arrays hold Count separately
 * allocated strings each. */
typedef struct qx_security_t {
    qx_string_t provider;
    qx_string_t keystoreManager;
    int32_t cipherSuiteCount;
    qx_string_t **cipherSuites;
    int32_t protocolCount;
    qx_string_t **protocols;
    qx_string_t keystore;
    qx_string_t keystorePassword;
    qx_string_t serverAlias;
    int32_t clientAuthenticate;
    int32_t aclEnabled;
} qx_security_t;

/* Reads `file` into `configuration` (which also becomes baseConfig).
 * Returns 0 when the document was read and the configuration is valid, -1
 * otherwise (last error 515 when the document failed to parse).  What was
 * read before a failure stays in the model. */
__attribute__((visibility("default"))) int32_t processConfiguration(const char *file,
                                                                     agentControllerConfiguration_t *configuration);

#ifdef __cplusplus
}
#endif

#endif

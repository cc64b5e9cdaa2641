// Private seam of the data model: the host-name resolver used by host checks.
// Hidden from the shared library; tests reach it through qviosert_static to
// play a resolver that answers with forged or missing names.
#ifndef QXSERVERTYPES2_RESOLVER_H
#define QXSERVERTYPES2_RESOLVER_H

#include <netdb.h>
#include <sys/socket.h>

struct qx_resolver_t {
    int (*nameInfo)(const struct sockaddr *address, socklen_t addressLength, char *host,
                    socklen_t hostLength, char *service, socklen_t serviceLength, int flags);
    int (*addressInfo)(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **result);
    void (*freeAddressInfo)(struct addrinfo *result);
};

// Replaces the resolver; null restores the system's.  Not thread-safe: set it
// before any host check runs.
void qx_setResolver(const qx_resolver_t *resolver);

#endif

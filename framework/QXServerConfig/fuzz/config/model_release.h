// Releases a whole configuration model, so that a fuzz target can start each
// input from a fresh root without the heap growing run after run.  Every
// record, node and text of the model comes from malloc (the data model's
// contract), so free is the one release used throughout.
#ifndef MODEL_RELEASE_H
#define MODEL_RELEASE_H

#include <cstdlib>

#include "QXServerConfigHandler2.h"

namespace fuzzmodel {

// Tears a configuration model down from the leaves up: texts first, then the record holding them,
// then the list node and its container. releaseModel is the entry point and walks each list with
// releaseNodes, whose callback frees an item and its contents while releaseNodes frees the node.
// Texts embedded in a record go through releaseString, separately allocated ones through
// releaseStringRecord. User records belong to the root's user list, and groups merely point at
// them.
inline void releaseString(qx_string_t *s) {
    std::free(s->data);
    s->data = nullptr;
    s->length = 0;
}

// Null is accepted because optional texts, such as the root's version, stay null until a document
// sets them.
inline void releaseStringRecord(qx_string_t *s) {
    if (s) {
        releaseString(s);
        std::free(s);
    }
}

// Frees every node of a list and, with `item`, each item.
template <class F> void releaseNodes(qx_list_node_t *head, F item) {
    while (head) {
        // The successor must be read before the node is freed, since the link lives inside the
        // node.
        qx_list_node_t *next = head->next;
        // The callbacks dereference their argument unchecked, so an empty node is filtered out
        // here.
        if (head->item)
            item(head->item);
        std::free(head);
        head = next;
    }
}

// Frees the contents but not the list header, because agents and the root embed it. Services hold
// it by pointer and free it themselves afterwards.
inline void releaseOptions(qx_option_list_t *options) {
    releaseNodes(options->head, [](void *p) {
        qx_option_t *o = static_cast<qx_option_t *>(p);
        releaseString(&o->type);
        releaseString(&o->name);
        releaseString(&o->value);
        std::free(o);
    });
    // Leaves the embedded header as a valid empty list instead of one pointing at freed nodes.
    options->head = options->tail = nullptr;
    options->count = 0;
}

// Takes void * so that it can be passed straight to releaseNodes, for the variables of
// environments and applications alike.
inline void releaseVariable(void *p) {
    qx_variable_t *v = static_cast<qx_variable_t *>(p);
    releaseString(&v->name);
    releaseString(&v->value);
    std::free(v);
}

inline void releaseConfiguration(qx_configuration_t *c) {
    releaseString(&c->name);
    if (c->environment) {
        // The variable list is embedded in the environment, so its nodes must go before the
        // environment record that holds the head.
        releaseNodes(c->environment->variables.head, releaseVariable);
        releaseStringRecord(c->environment->extends);
        std::free(c->environment);
    }
    if (c->applications) {
        releaseNodes(c->applications->applications.head, [](void *p) {
            qx_application_t *a = static_cast<qx_application_t *>(p);
            releaseString(&a->executable);
            releaseString(&a->path);
            releaseString(&a->location);
            // Unlike the environment's list, this one is a separate allocation that may be absent,
            // so its header is freed too.
            if (a->variables) {
                releaseNodes(a->variables->head, releaseVariable);
                std::free(a->variables);
            }
            if (a->parameters) {
                releaseNodes(a->parameters->head, [](void *q) {
                    qx_parameter_t *param = static_cast<qx_parameter_t *>(q);
                    releaseString(&param->value);
                    std::free(param);
                });
                std::free(a->parameters);
            }
            releaseStringRecord(a->extra);
            std::free(a);
        });
        std::free(c->applications);
    }
    if (c->agents) {
        releaseNodes(c->agents->head, [](void *p) {
            qx_agent_t *a = static_cast<qx_agent_t *>(p);
            releaseString(&a->name);
            releaseString(&a->uuid);
            releaseString(&a->type);
            releaseString(&a->logFile);
            // Must run before the agent is freed, as the option list header is part of the agent
            // record.
            releaseOptions(&a->options);
            std::free(a->aux);
            std::free(a);
        });
        std::free(c->agents);
    }
    if (c->services) {
        releaseNodes(c->services->head, [](void *p) {
            qx_service_t *s = static_cast<qx_service_t *>(p);
            releaseString(&s->name);
            releaseString(&s->path);
            if (s->options) {
                releaseOptions(s->options);
                std::free(s->options);
            }
            std::free(s);
        });
        std::free(c->services);
    }
    std::free(c);
}

inline void releaseSecurity(qx_security_t *s) {
    if (!s)
        return;
    releaseString(&s->provider);
    releaseString(&s->keystoreManager);
    // The array pointer is tested in the loop condition, so a null array is skipped whatever the
    // count says. Null entries are handled by releaseStringRecord.
    for (int32_t i = 0; s->cipherSuites && i < s->cipherSuiteCount; ++i)
        releaseStringRecord(s->cipherSuites[i]);
    std::free(s->cipherSuites);
    for (int32_t i = 0; s->protocols && i < s->protocolCount; ++i)
        releaseStringRecord(s->protocols[i]);
    std::free(s->protocols);
    releaseString(&s->keystore);
    releaseString(&s->keystorePassword);
    releaseString(&s->serverAlias);
    std::free(s);
}

// Releases everything reachable from the root and the root itself.
inline void releaseModel(agentControllerConfiguration_t *root) {
    if (!root)
        return;
    // Users own their records, so this is the one place where they are freed.
    releaseNodes(root->users.head, [](void *p) {
        qx_user_t *u = static_cast<qx_user_t *>(p);
        releaseString(&u->name);
        releaseString(&u->authenticationModulePath);
        std::free(u);
    });
    releaseNodes(root->groups.head, [](void *p) {
        qx_group_t *g = static_cast<qx_group_t *>(p);
        releaseString(&g->name);
        // The callback is empty on purpose: by now the user records are already freed, so touching
        // or freeing a member here would be a use after free or a double free.
        releaseNodes(g->members.head, [](void *) {}); // members are the users above
        std::free(g);
    });
    if (root->networks) {
        releaseNodes(root->networks->head, [](void *p) {
            qx_network_t *n = static_cast<qx_network_t *>(p);
            // The host name is a bare pointer here, not a counted text, hence the direct free.
            std::free(n->hostName);
            std::free(n);
        });
        std::free(root->networks);
    }
    releaseString(&root->nodeUUID);
    releaseStringRecord(root->version);
    releaseSecurity(root->security);
    releaseString(&root->jvm);
    if (root->configurations) {
        releaseNodes(root->configurations->head,
                     [](void *p) { releaseConfiguration(static_cast<qx_configuration_t *>(p)); });
        std::free(root->configurations);
    }
    releaseStringRecord(root->loggingDirectory);
    // The option list is embedded in the root, so it has to be emptied before the root is freed
    // below.
    releaseOptions(&root->options);
    releaseStringRecord(root->pluginDirectory);
    releaseStringRecord(root->processPolling);
    std::free(root);
}

} // namespace fuzzmodel

#endif

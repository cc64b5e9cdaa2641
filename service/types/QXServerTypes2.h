/* Data model of the agent-controller service: the registry of processes,
 * agents and clients; users, groups and host checks; named configurations
 * with their agents, services, applications, variables and options.
 *
 * Records are plain structures whose field order is part of the interface:
 * host programs written in C declare the same records.  Every record, node and
 * text comes from malloc and goes back with free.  Nothing here locks and no
 * operation reports an error; lookups return null when nothing matches. */
#ifndef QXSERVERTYPES2_H
#define QXSERVERTYPES2_H

#include <netinet/in.h>
#include <stdint.h>

#include "qvioco.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXSERT_EXPORT __attribute__((visibility("default")))

/* ---- Lists ------------------------------------------------------------- */

typedef struct qx_list_node_t {
    void *item;
    struct qx_list_node_t *next;
    struct qx_list_node_t *previous;
} qx_list_node_t;

typedef struct qx_list_t {
    qx_list_node_t *head;
    qx_list_node_t *tail;
} qx_list_t;

/* A node that knows the list it is on; its first three fields are those of
 * qx_list_node_t, so it is walked as one. */
typedef struct qx_owned_node_t {
    void *item;
    qx_list_node_t *next;
    qx_list_node_t *previous;
    qx_list_t *list;
} qx_owned_node_t;

/* ---- Processes, agents and clients ------------------------------------- */

typedef struct qx_process_t qx_process_t;
typedef struct qx_agent_t qx_agent_t;
typedef struct qx_client_t qx_client_t;

typedef struct qx_option_list_t {
    int32_t count;
    qx_list_node_t *head;
    qx_list_node_t *tail;
} qx_option_list_t;

typedef struct qx_process_list_t {
    int16_t count;
    qx_mutex_t hostLock;      /* the host's; never initialised or read here */
    qx_list_t processes;      /* qx_owned_node_t, items qx_process_t */
} qx_process_list_t;

struct qx_process_t {
    int32_t pid;
    int32_t hostReserved1;
    int32_t hostReserved2;
    qx_string_t uuid;
    int16_t activeAgentCount;
    int16_t inactiveAgentCount;
    qx_string_t label;
    qx_list_t activeAgents;   /* qx_owned_node_t, items qx_agent_t */
    qx_list_t inactiveAgents; /* qx_owned_node_t, items qx_agent_t */
    qx_owned_node_t *node;    /* this process on its process list */
    int32_t hostReserved3;
};

typedef struct qx_agent_aux_t {
    int32_t hostField1; /* 2 at creation */
    int32_t hostField2; /* -1 at creation */
    int32_t hostField3; /* 0 at creation */
    qx_agent_t *owner;
} qx_agent_aux_t;

struct qx_agent_t {
    int32_t attached;
    int32_t hostReserved1;
    int32_t hostReserved2;
    int32_t hostReserved3;
    qx_client_t *client;
    qx_client_t *lastClient;
    qx_mutex_t hostLock;
    qx_agent_aux_t *aux;
    qx_string_t name;
    qx_string_t uuid;
    qx_string_t type;
    int32_t dataChannelSize;
    qx_process_t *process;
    qx_owned_node_t *node;    /* this agent on its owner's active or inactive list */
    int32_t clientMode;
    qx_option_list_t options;
    qx_string_t logFile;
    int32_t hostReserved4;
};

struct qx_client_t {
    int32_t hostReserved1;
    int32_t hostReserved2;
    qx_list_t agents;         /* qx_owned_node_t, items qx_agent_t (not owned) */
};

/* ---- Configuration model ----------------------------------------------- */

typedef struct qx_option_t {
    qx_string_t type;
    qx_string_t name;
    qx_string_t value;
} qx_option_t;

typedef struct qx_variable_t {
    qx_string_t name;
    qx_string_t value;
    int32_t position;         /* _position */
} qx_variable_t;

typedef struct qx_parameter_t {
    qx_string_t value;
    int32_t position;         /* _position */
} qx_parameter_t;

typedef struct qx_environment_t {
    qx_list_t variables;      /* items qx_variable_t */
    qx_string_t *extends;
} qx_environment_t;

typedef struct qx_application_t {
    qx_string_t executable;
    qx_string_t path;
    qx_string_t location;
    qx_list_t *variables;     /* items qx_variable_t */
    qx_list_t *parameters;    /* items qx_parameter_t */
    qx_string_t *extra;       /* optional, null when absent */
} qx_application_t;

typedef struct qx_application_list_t {
    qx_list_t applications;   /* items qx_application_t */
    int16_t count;
} qx_application_list_t;

typedef struct qx_service_t {
    qx_string_t name;
    qx_string_t path;
    qx_option_list_t *options;
} qx_service_t;

typedef struct qx_configuration_t {
    qx_string_t name;
    qx_environment_t *environment;
    qx_application_list_t *applications;
    qx_list_t *agents;        /* qx_owned_node_t (list field unused), items qx_agent_t */
    qx_list_t *services;      /* items qx_service_t */
} qx_configuration_t;

/* Defined by the configuration library, which fills it. */
struct qx_security_t;

typedef struct agentControllerConfiguration_t {
    qx_list_t users;          /* items qx_user_t */
    qx_list_t groups;         /* items qx_group_t */
    qx_list_t *networks;      /* items qx_network_t */
    qx_string_t nodeUUID;
    qx_string_t *version;
    int32_t port;
    int32_t securedPort;
    int32_t filePort;
    int32_t aclEnabled;
    int32_t securityEnabled;
    struct qx_security_t *security;
    qx_string_t jvm;
    qx_list_t *configurations; /* items qx_configuration_t */
    qx_configuration_t *loadedConfiguration;
    int32_t loggingLevel;
    int32_t loggingDetail;
    qx_string_t *loggingDirectory;
    qx_option_list_t options;
    qx_string_t *pluginDirectory;
    qx_string_t *processPolling;
} agentControllerConfiguration_t;

/* ---- Users and groups -------------------------------------------------- */

typedef struct qx_user_t {
    qx_string_t name;
    int32_t authenticationType; /* 0 DENY, 1 OS, 2 MODULE */
    qx_string_t authenticationModulePath;
} qx_user_t;

typedef struct qx_group_t {
    qx_string_t name;
    qx_list_t members;        /* items qx_user_t of the access list (not owned) */
} qx_group_t;

/* ---- Host checks ------------------------------------------------------- */

#define QX_NETWORK_ALL 0
#define QX_NETWORK_LOCAL 1
#define QX_NETWORK_ADDRESS 4
#define QX_NETWORK_HOSTNAME 5

typedef struct qx_network_t {
    int32_t allow;
    int32_t type;
    unsigned char address[4]; /* dotted order: address[0] is the first number */
    unsigned char mask[4];
    char *hostName;
} qx_network_t;

/* ---- Operations: processes, agents, clients ---------------------------- */

QXSERT_EXPORT qx_process_list_t *qx_processListCreate(void);
QXSERT_EXPORT qx_process_t *qx_processCreate(qx_process_list_t *list);
QXSERT_EXPORT qx_agent_t *qx_agentCreate(qx_process_t *process, int active);
QXSERT_EXPORT qx_process_t *qx_processFind(qx_process_list_t *list, int32_t pid);
/* Prefix match: the first key->length characters of the stored name. */
QXSERT_EXPORT qx_agent_t *qx_agentFindByProcess(qx_process_t *process, const qx_string_t *name, int active);
QXSERT_EXPORT qx_agent_t *qx_agentFindByUUID(qx_process_list_t *list, const qx_string_t *uuid, int active);
QXSERT_EXPORT void qx_processDestroy(qx_process_t *process);
/* Releases each agent of the list and nulls its node's item; the nodes stay. */
QXSERT_EXPORT void qx_deleteAgentList(qx_list_t *agents);
QXSERT_EXPORT void qx_agentDestroy(qx_agent_t *agent);
QXSERT_EXPORT void qx_agentMakeActive(qx_agent_t *agent);
QXSERT_EXPORT void qx_agentMakeInactive(qx_agent_t *agent);
QXSERT_EXPORT void qx_connectAgentToClient(qx_agent_t *agent, qx_client_t *client);
QXSERT_EXPORT void qx_disconnectAgentFromClient(qx_agent_t *agent, qx_client_t *client);
QXSERT_EXPORT qx_list_t *qx_clientListCreate(void);
QXSERT_EXPORT qx_client_t *qx_clientCreate(void);

/* ---- Operations: users and groups --------------------------------------
 * `acl` is the configuration root or any record that begins with the users
 * and groups lists. */

QXSERT_EXPORT qx_user_t *qx_addUser(void *acl);
QXSERT_EXPORT qx_group_t *qx_groupCreate(void *acl);
QXSERT_EXPORT void addUserToAcl(void *acl, qx_user_t *user);
QXSERT_EXPORT void addGroupToAcl(void *acl, qx_group_t *group);
/* Matches the whole name. */
QXSERT_EXPORT qx_user_t *qx_getUser(void *acl, const char *name);
/* Matches the whole name. */
QXSERT_EXPORT qx_group_t *qx_getGroup(void *acl, const qx_string_t *name);
QXSERT_EXPORT int32_t qx_isMemberOfGroup(qx_group_t *group, const qx_string_t *userName);
QXSERT_EXPORT void qx_addMemberToGroup(qx_group_t *group, qx_user_t *user);

/* ---- Operations: configurations, applications, options ---------------- */

QXSERT_EXPORT qx_configuration_t *qx_addConfiguration(qx_list_t *list, qx_configuration_t *configuration);
QXSERT_EXPORT qx_configuration_t *qx_addConfigurationByName(qx_list_t *list, const char *name);
/* Matches the whole name; creates when absent. */
QXSERT_EXPORT qx_configuration_t *qx_getConfigurationByName(qx_list_t *list, const char *name);
/* Unlinks and releases the first match's node; the configuration stays. */
QXSERT_EXPORT void qx_removeConfigurationByName(qx_list_t *list, const char *name);
QXSERT_EXPORT void qx_removeConfiguration(qx_list_t *list, qx_configuration_t *configuration);
QXSERT_EXPORT qx_agent_t *qx_addAgent(qx_configuration_t *configuration);
QXSERT_EXPORT qx_agent_t *qx_findAgent(qx_configuration_t *configuration, const qx_string_t *name);
QXSERT_EXPORT qx_agent_t *qx_getActiveAgentConfiguration(agentControllerConfiguration_t *root, const qx_string_t *name);
QXSERT_EXPORT qx_service_t *qx_addService(qx_configuration_t *configuration);
QXSERT_EXPORT qx_application_t *qx_addApplication(qx_configuration_t *configuration);
QXSERT_EXPORT qx_application_t *qx_findApplication(qx_configuration_t *configuration, const qx_string_t *executable);
QXSERT_EXPORT qx_application_t *qx_applicationFind(agentControllerConfiguration_t *root, const qx_string_t *executable);
/* A deep copy on no list. */
QXSERT_EXPORT qx_application_t *qx_copyApplication(const qx_application_t *application);
QXSERT_EXPORT qx_application_t *qx_applicationDuplicate(const qx_application_t *application);
/* Releases the application and all it holds; lists holding it are untouched. */
QXSERT_EXPORT void qx_removeApplication(qx_application_t *application);
QXSERT_EXPORT qx_variable_t *qx_addConfigurationVariable(qx_configuration_t *configuration);
QXSERT_EXPORT qx_variable_t *qx_addApplicationVariable(qx_application_t *application);
QXSERT_EXPORT qx_parameter_t *qx_addApplicationParameter(qx_application_t *application);
QXSERT_EXPORT qx_option_t *qx_addAgentOption(qx_agent_t *agent);
/* Leaves the service's option count unchanged. */
QXSERT_EXPORT qx_option_t *qx_addServiceOption(qx_service_t *service);
QXSERT_EXPORT qx_option_t *qx_addGlobalOption(agentControllerConfiguration_t *root);
/* Counts the nodes; the count field is not read. */
QXSERT_EXPORT int32_t qx_getOptionCount(const qx_option_list_t *options);

/* ---- Operations: host checks ------------------------------------------- */

QXSERT_EXPORT qx_list_t *qx_createNetworkList(void);
/* Appends one entry.  `text` is a host name or dotted address, `mask` a
 * dotted mask (either may be null).  A text that is not four dot-separated
 * decimal numbers 0-255 (or a mask whose one bits are not contiguous, or a
 * host value that is no host name) fails closed: an allowing entry then
 * matches no peer, a denying one every peer. */
QXSERT_EXPORT void qx_addNetwork(qx_list_t *list, int32_t allow, int32_t kind, const char *text, const char *mask);
/* 1 when the first matching entry allows the peer, 0 when it denies or no
 * entry matches.  `peer` may point to an IPv6 socket address (family
 * AF_INET6): a mapped IPv4 address counts as that address, ::1 as
 * 127.0.0.1, and any other one is matched by entries of every host only. */
QXSERT_EXPORT int32_t qx_checkHost(qx_list_t *list, const struct sockaddr_in *peer);

#ifdef __cplusplus
}
#endif

#endif

/* A host program in C: includes the data model's header as C, checks that
 * the records keep their documented field order and lie exactly as a host's
 * own declaration of them, loads libqviosert.so by
 * file name, finds every exported operation and runs the main paths.
 * Usage: qviosert_c_test <libqviosert.so>. */
#include "QXServerTypes2.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks across all functions. main reads it to decide whether the library is
   exercised at all, and for the exit status. */
static int failures = 0;
/* Reports the failed expression with its place and carries on, so one run can show several
   mismatches. The do-while wrapper makes the macro one statement that needs a semicolon. */
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);   \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* Fields must come in this order, each after the one before. */
#define IN_ORDER(type, a, b) CHECK(offsetof(type, a) < offsetof(type, b))

/* Works on the header's types alone, so it runs before the library is loaded. It proves order and
   not distance: reserved fields or padding may lie between two names, and checkHostDeclarations
   pins the exact places. */
static void checkFieldOrder(void) {
    IN_ORDER(qx_list_node_t, item, next);
    IN_ORDER(qx_list_node_t, next, previous);
    IN_ORDER(qx_owned_node_t, previous, list);
    /* An owned node must be walkable as a plain list node, because the lists hold plain node
       pointers and processRegistry casts one back to reach its list field. */
    CHECK(offsetof(qx_owned_node_t, next) == offsetof(qx_list_node_t, next));
    IN_ORDER(qx_process_list_t, count, hostLock);
    IN_ORDER(qx_process_list_t, hostLock, processes);
    IN_ORDER(qx_process_t, pid, uuid);
    IN_ORDER(qx_process_t, uuid, activeAgentCount);
    IN_ORDER(qx_process_t, activeAgentCount, inactiveAgentCount);
    IN_ORDER(qx_process_t, inactiveAgentCount, label);
    IN_ORDER(qx_process_t, label, activeAgents);
    IN_ORDER(qx_process_t, activeAgents, inactiveAgents);
    IN_ORDER(qx_process_t, inactiveAgents, node);
    /* Reserved fields sit between these two, which an order check lets pass. */
    IN_ORDER(qx_agent_t, attached, client);
    IN_ORDER(qx_agent_t, client, lastClient);
    IN_ORDER(qx_agent_t, lastClient, hostLock);
    IN_ORDER(qx_agent_t, hostLock, aux);
    IN_ORDER(qx_agent_t, aux, name);
    IN_ORDER(qx_agent_t, name, uuid);
    IN_ORDER(qx_agent_t, uuid, type);
    IN_ORDER(qx_agent_t, type, dataChannelSize);
    IN_ORDER(qx_agent_t, dataChannelSize, process);
    IN_ORDER(qx_agent_t, process, node);
    IN_ORDER(qx_agent_t, node, clientMode);
    IN_ORDER(qx_agent_t, clientMode, options);
    IN_ORDER(qx_agent_t, options, logFile);
    IN_ORDER(qx_agent_aux_t, hostField3, owner);
    IN_ORDER(qx_client_t, hostReserved2, agents);
    IN_ORDER(qx_user_t, name, authenticationType);
    IN_ORDER(qx_user_t, authenticationType, authenticationModulePath);
    IN_ORDER(qx_group_t, name, members);
    /* The pairwise checks say nothing about where the record starts, so the first field is pinned
       to offset 0. */
    CHECK(offsetof(agentControllerConfiguration_t, users) == 0);
    IN_ORDER(agentControllerConfiguration_t, users, groups);
    IN_ORDER(agentControllerConfiguration_t, groups, networks);
    IN_ORDER(agentControllerConfiguration_t, networks, nodeUUID);
    IN_ORDER(agentControllerConfiguration_t, nodeUUID, version);
    IN_ORDER(agentControllerConfiguration_t, version, port);
    IN_ORDER(agentControllerConfiguration_t, port, securedPort);
    IN_ORDER(agentControllerConfiguration_t, securedPort, filePort);
    IN_ORDER(agentControllerConfiguration_t, filePort, aclEnabled);
    IN_ORDER(agentControllerConfiguration_t, aclEnabled, securityEnabled);
    IN_ORDER(agentControllerConfiguration_t, securityEnabled, security);
    IN_ORDER(agentControllerConfiguration_t, security, jvm);
    IN_ORDER(agentControllerConfiguration_t, jvm, configurations);
    IN_ORDER(agentControllerConfiguration_t, configurations, loadedConfiguration);
    IN_ORDER(agentControllerConfiguration_t, loadedConfiguration, loggingLevel);
    IN_ORDER(agentControllerConfiguration_t, loggingLevel, loggingDetail);
    IN_ORDER(agentControllerConfiguration_t, loggingDetail, loggingDirectory);
    IN_ORDER(agentControllerConfiguration_t, loggingDirectory, options);
    IN_ORDER(agentControllerConfiguration_t, options, pluginDirectory);
    IN_ORDER(agentControllerConfiguration_t, pluginDirectory, processPolling);
    IN_ORDER(qx_configuration_t, name, environment);
    IN_ORDER(qx_configuration_t, environment, applications);
    IN_ORDER(qx_configuration_t, applications, agents);
    IN_ORDER(qx_configuration_t, agents, services);
    IN_ORDER(qx_environment_t, variables, extends);
    IN_ORDER(qx_variable_t, name, value);
    IN_ORDER(qx_variable_t, value, position);
    IN_ORDER(qx_application_list_t, applications, count);
    IN_ORDER(qx_application_t, executable, path);
    IN_ORDER(qx_application_t, path, location);
    IN_ORDER(qx_application_t, location, variables);
    IN_ORDER(qx_application_t, variables, parameters);
    IN_ORDER(qx_application_t, parameters, extra);
    IN_ORDER(qx_parameter_t, value, position);
    IN_ORDER(qx_service_t, name, path);
    IN_ORDER(qx_service_t, path, options);
    IN_ORDER(qx_option_list_t, count, head);
    IN_ORDER(qx_option_list_t, head, tail);
    IN_ORDER(qx_option_t, type, name);
    IN_ORDER(qx_option_t, name, value);
    IN_ORDER(qx_network_t, allow, type);
    IN_ORDER(qx_network_t, type, address);
    IN_ORDER(qx_network_t, address, mask);
    IN_ORDER(qx_network_t, mask, hostName);
    /* With 8-byte pointers this is 4 bytes of length, 4 of padding and 8 of pointer, 16 in all;
       with 4-byte pointers it is 4 + 4 = 8. */
    CHECK(sizeof(qx_string_t) == sizeof(void *) * 2);
    /* sizeof does not evaluate its operand, so nothing is read through the null pointer. The count
       must stay two bytes wide: a host reading four would take in padding bytes as well. */
    CHECK(sizeof(((qx_process_list_t *)0)->count) == 2);
    CHECK(sizeof(((qx_application_list_t *)0)->count) == 2);
}

/* The records as a host program declares them from their documented form,
 * with its own names: every field must sit where the library puts it and be
 * as wide, reserved fields included, or such a host reads the wrong bytes. */
typedef struct { uint32_t length; char *data; } h_string;
/* The struct tag is needed because the record points to its own type before the typedef name
   exists. */
typedef struct h_node { void *item; struct h_node *next, *previous; } h_node;
typedef struct { h_node *head, *tail; } h_list;
/* Begins with the same three pointers as h_node and adds the list that holds the node. */
typedef struct { void *item; h_node *next, *previous; h_list *list; } h_owned;
typedef struct { int32_t count; h_node *head, *tail; } h_options;
/* The mutex is embedded by value, so its size and alignment on the platform decide where processes
   starts. */
typedef struct { int16_t count; pthread_mutex_t hostLock; h_list processes; } h_process_list;
/* With 8-byte pointers the three leading integers take 12 bytes and uuid is padded to offset 16.
   The two counts sit at 32 and 34, label at 40, the lists at 56 and 72, node at 88 and r3 at 96,
   for a size of 104. */
typedef struct {
    int32_t pid, r1, r2;
    h_string uuid;
    int16_t active, inactive;
    h_string label;
    h_list activeAgents, inactiveAgents;
    h_owned *node;
    int32_t r3;
} h_process;
/* Three integers end at 12, so with 8-byte pointers owner is aligned to 16 and the record is 24
   bytes long. */
typedef struct { int32_t f1, f2, f3; void *owner; } h_aux;
/* Records are pointed to as void * where their type does not matter, since place and width of the
   pointer are all that is compared. The four leading integers fill 16 bytes, so client follows
   without padding. */
typedef struct {
    int32_t attached, r1, r2, r3;
    void *client, *lastClient;
    pthread_mutex_t hostLock;
    h_aux *aux;
    h_string name, uuid, type;
    int32_t dataChannelSize;
    void *process;
    h_owned *node;
    int32_t clientMode;
    h_options options;
    h_string logFile;
    int32_t r4;
} h_agent;
/* Two reserved integers fill 8 bytes, which puts the list at offset 8. Leaving them out would move
   it to 0. */
typedef struct { int32_t r1, r2; h_list agents; } h_client;
typedef struct { h_string name; int32_t authenticationType; h_string modulePath; } h_user;
typedef struct { h_string name; h_list members; } h_group;
/* users and groups are embedded lists, while networks and configurations are pointers to lists;
   swapping the two forms would shift all that follows. With 8-byte pointers the five integers run
   from 64 to 84, so security lands at 88. */
typedef struct {
    h_list users, groups;
    h_list *networks;
    h_string nodeUUID;
    h_string *version;
    int32_t port, securedPort, filePort, aclEnabled, securityEnabled;
    void *security;
    h_string jvm;
    h_list *configurations;
    void *loaded;
    int32_t loggingLevel, loggingDetail;
    h_string *loggingDirectory;
    h_options options;
    h_string *pluginDirectory, *processPolling;
} h_root;
/* The name is embedded and the four parts behind it are separate records reached by pointer, which
   is why configurationModel frees them one by one. */
typedef struct { h_string name; void *environment, *applications; h_list *agents, *services; } h_configuration;
typedef struct { h_list variables; h_string *extends; } h_environment;
typedef struct { h_string name, value; int32_t position; } h_variable;
/* The count follows the list here, the reverse of h_process_list and h_options. */
typedef struct { h_list applications; int16_t count; } h_application_list;
/* Three embedded strings take 48 bytes with 8-byte pointers, then come three pointers at 48, 56
   and 64. */
typedef struct {
    h_string executable, path, location;
    h_list *variables, *parameters;
    h_string *extra;
} h_application;
typedef struct { h_string value; int32_t position; } h_parameter;
typedef struct { h_string name, path; h_options *options; } h_service;
typedef struct { h_string type, name, value; } h_option;
/* Address and mask are byte arrays and need no alignment: they sit at 8 and 12 behind the two
   integers, and hostName follows at 16. */
typedef struct { int32_t allow, type; unsigned char address[4], mask[4]; char *hostName; } h_network;

/* Gives the size of one field without an object; the null pointer is not dereferenced. */
#define WIDTH(type, field) sizeof(((type *)0)->field)
/* Compares width as well as offset, because a two-byte and a four-byte field can start at the same
   place and padding would then hide the difference from the fields behind them. */
#define SAME(htype, hfield, ltype, lfield)                                                   \
    CHECK(offsetof(htype, hfield) == offsetof(ltype, lfield) &&                              \
          WIDTH(htype, hfield) == WIDTH(ltype, lfield))

/* Pairs the fields of each host declaration with those of the library. A change to a record in the
   header must be made in the h_ type and in this table too, or the test fails or stops covering
   it. */
static void checkHostDeclarations(void) {
    SAME(h_string, length, qx_string_t, length);
    SAME(h_string, data, qx_string_t, data);
    /* For the records made of pointers alone, the last field is enough: its offset fixes how many
       bytes come before it. */
    SAME(h_node, previous, qx_list_node_t, previous);
    SAME(h_list, tail, qx_list_t, tail);
    SAME(h_owned, list, qx_owned_node_t, list);
    SAME(h_options, count, qx_option_list_t, count);
    SAME(h_options, head, qx_option_list_t, head);
    SAME(h_options, tail, qx_option_list_t, tail);

    SAME(h_process_list, count, qx_process_list_t, count);
    SAME(h_process_list, hostLock, qx_process_list_t, hostLock);
    SAME(h_process_list, processes, qx_process_list_t, processes);
    SAME(h_process, pid, qx_process_t, pid);
    /* The reserved fields are compared under the library's own names, so that one of them being
       removed or widened shows here and not just as a shift further down. */
    SAME(h_process, r1, qx_process_t, hostReserved1);
    SAME(h_process, r2, qx_process_t, hostReserved2);
    SAME(h_process, uuid, qx_process_t, uuid);
    /* Both counts are two bytes and share one four-byte slot, so the width check matters more than
       the offset of label. */
    SAME(h_process, active, qx_process_t, activeAgentCount);
    SAME(h_process, inactive, qx_process_t, inactiveAgentCount);
    SAME(h_process, label, qx_process_t, label);
    SAME(h_process, activeAgents, qx_process_t, activeAgents);
    SAME(h_process, inactiveAgents, qx_process_t, inactiveAgents);
    SAME(h_process, node, qx_process_t, node);
    SAME(h_process, r3, qx_process_t, hostReserved3);
    SAME(h_aux, f1, qx_agent_aux_t, hostField1);
    SAME(h_aux, f2, qx_agent_aux_t, hostField2);
    SAME(h_aux, f3, qx_agent_aux_t, hostField3);
    SAME(h_aux, owner, qx_agent_aux_t, owner);
    SAME(h_agent, attached, qx_agent_t, attached);
    SAME(h_agent, r1, qx_agent_t, hostReserved1);
    SAME(h_agent, r2, qx_agent_t, hostReserved2);
    SAME(h_agent, r3, qx_agent_t, hostReserved3);
    SAME(h_agent, client, qx_agent_t, client);
    SAME(h_agent, lastClient, qx_agent_t, lastClient);
    /* Covers the size of the embedded mutex, which a host and the library must agree on before
       either one touches the fields behind it. */
    SAME(h_agent, hostLock, qx_agent_t, hostLock);
    SAME(h_agent, aux, qx_agent_t, aux);
    SAME(h_agent, name, qx_agent_t, name);
    SAME(h_agent, uuid, qx_agent_t, uuid);
    SAME(h_agent, type, qx_agent_t, type);
    SAME(h_agent, dataChannelSize, qx_agent_t, dataChannelSize);
    SAME(h_agent, process, qx_agent_t, process);
    SAME(h_agent, node, qx_agent_t, node);
    SAME(h_agent, clientMode, qx_agent_t, clientMode);
    SAME(h_agent, options, qx_agent_t, options);
    SAME(h_agent, logFile, qx_agent_t, logFile);
    SAME(h_agent, r4, qx_agent_t, hostReserved4);
    SAME(h_client, r1, qx_client_t, hostReserved1);
    SAME(h_client, r2, qx_client_t, hostReserved2);
    SAME(h_client, agents, qx_client_t, agents);

    SAME(h_user, name, qx_user_t, name);
    SAME(h_user, authenticationType, qx_user_t, authenticationType);
    SAME(h_user, modulePath, qx_user_t, authenticationModulePath);
    SAME(h_group, name, qx_group_t, name);
    SAME(h_group, members, qx_group_t, members);

    SAME(h_root, users, agentControllerConfiguration_t, users);
    SAME(h_root, groups, agentControllerConfiguration_t, groups);
    SAME(h_root, networks, agentControllerConfiguration_t, networks);
    SAME(h_root, nodeUUID, agentControllerConfiguration_t, nodeUUID);
    SAME(h_root, version, agentControllerConfiguration_t, version);
    SAME(h_root, port, agentControllerConfiguration_t, port);
    SAME(h_root, securedPort, agentControllerConfiguration_t, securedPort);
    SAME(h_root, filePort, agentControllerConfiguration_t, filePort);
    SAME(h_root, aclEnabled, agentControllerConfiguration_t, aclEnabled);
    SAME(h_root, securityEnabled, agentControllerConfiguration_t, securityEnabled);
    SAME(h_root, security, agentControllerConfiguration_t, security);
    SAME(h_root, jvm, agentControllerConfiguration_t, jvm);
    SAME(h_root, configurations, agentControllerConfiguration_t, configurations);
    /* The names differ on purpose between the two sides; place and width are what has to agree. */
    SAME(h_root, loaded, agentControllerConfiguration_t, loadedConfiguration);
    SAME(h_root, loggingLevel, agentControllerConfiguration_t, loggingLevel);
    SAME(h_root, loggingDetail, agentControllerConfiguration_t, loggingDetail);
    SAME(h_root, loggingDirectory, agentControllerConfiguration_t, loggingDirectory);
    SAME(h_root, options, agentControllerConfiguration_t, options);
    SAME(h_root, pluginDirectory, agentControllerConfiguration_t, pluginDirectory);
    SAME(h_root, processPolling, agentControllerConfiguration_t, processPolling);
    SAME(h_configuration, name, qx_configuration_t, name);
    SAME(h_configuration, environment, qx_configuration_t, environment);
    SAME(h_configuration, applications, qx_configuration_t, applications);
    SAME(h_configuration, agents, qx_configuration_t, agents);
    SAME(h_configuration, services, qx_configuration_t, services);
    SAME(h_environment, variables, qx_environment_t, variables);
    SAME(h_environment, extends, qx_environment_t, extends);
    SAME(h_variable, name, qx_variable_t, name);
    SAME(h_variable, value, qx_variable_t, value);
    SAME(h_variable, position, qx_variable_t, position);
    SAME(h_application_list, applications, qx_application_list_t, applications);
    SAME(h_application_list, count, qx_application_list_t, count);
    SAME(h_application, executable, qx_application_t, executable);
    SAME(h_application, path, qx_application_t, path);
    SAME(h_application, location, qx_application_t, location);
    SAME(h_application, variables, qx_application_t, variables);
    SAME(h_application, parameters, qx_application_t, parameters);
    SAME(h_application, extra, qx_application_t, extra);
    SAME(h_parameter, value, qx_parameter_t, value);
    SAME(h_parameter, position, qx_parameter_t, position);
    SAME(h_service, name, qx_service_t, name);
    SAME(h_service, path, qx_service_t, path);
    SAME(h_service, options, qx_service_t, options);
    SAME(h_option, type, qx_option_t, type);
    SAME(h_option, name, qx_option_t, name);
    SAME(h_option, value, qx_option_t, value);
    SAME(h_network, allow, qx_network_t, allow);
    SAME(h_network, type, qx_network_t, type);
    /* The width comparison covers the whole array, so both sides must hold four bytes. */
    SAME(h_network, address, qx_network_t, address);
    SAME(h_network, mask, qx_network_t, mask);
    SAME(h_network, hostName, qx_network_t, hostName);

    /* Nothing after the last field either: hosts allocate some of these. */
    CHECK(sizeof(h_process) == sizeof(qx_process_t));
    /* The sizes include tail padding, so they also show a difference in overall alignment. */
    CHECK(sizeof(h_agent) == sizeof(qx_agent_t));
    CHECK(sizeof(h_client) == sizeof(qx_client_t));
    CHECK(sizeof(h_process_list) == sizeof(qx_process_list_t));
    CHECK(sizeof(h_root) == sizeof(agentControllerConfiguration_t));
    CHECK(sizeof(h_configuration) == sizeof(qx_configuration_t));
    CHECK(sizeof(h_application) == sizeof(qx_application_t));
    CHECK(sizeof(h_network) == sizeof(qx_network_t));
    CHECK(sizeof(h_user) == sizeof(qx_user_t));
    CHECK(sizeof(h_group) == sizeof(qx_group_t));
    CHECK(sizeof(h_service) == sizeof(qx_service_t));
}

/* Operations a host looks up by name at run time. They are kept as strings so that an absent one
   is reported by main instead of stopping the program from linking. */
static const char *const names[] = {
    "qx_processListCreate", "qx_processCreate", "qx_agentCreate", "qx_processFind",
    "qx_agentFindByProcess", "qx_agentFindByUUID", "qx_processDestroy", "qx_deleteAgentList",
    "qx_agentDestroy", "qx_agentMakeActive", "qx_agentMakeInactive", "qx_connectAgentToClient",
    "qx_disconnectAgentFromClient", "qx_clientListCreate", "qx_clientCreate", "qx_addUser",
    "qx_groupCreate", "addUserToAcl", "addGroupToAcl", "qx_getUser", "qx_getGroup",
    "qx_isMemberOfGroup", "qx_addMemberToGroup", "qx_addConfiguration", "qx_addConfigurationByName",
    "qx_getConfigurationByName", "qx_removeConfigurationByName", "qx_removeConfiguration",
    "qx_addAgent", "qx_findAgent", "qx_getActiveAgentConfiguration", "qx_addService",
    "qx_addApplication", "qx_findApplication", "qx_applicationFind", "qx_copyApplication",
    "qx_applicationDuplicate", "qx_removeApplication", "qx_addConfigurationVariable",
    "qx_addApplicationVariable", "qx_addApplicationParameter", "qx_addAgentOption",
    "qx_addServiceOption", "qx_addGlobalOption", "qx_getOptionCount", "qx_createNetworkList",
    "qx_addNetwork", "qx_checkHost",
};

/* Set by main before the test functions run, since BIND looks names up through it. */
static void *library;
/* Declares a local pointer p_name with the type of the header's prototype, so calls are checked by
   the compiler. __typeof__ does not evaluate its operand, so the program needs no link-time
   reference to the function. */
#define BIND(name) __typeof__(&name) p_##name = (__typeof__(&name))dlsym(library, #name)

/* Takes two processes, an agent and a client through their whole life: create, find, deactivate,
   connect, disconnect, destroy. The lists and counts are checked after each change, because a host
   reads those fields directly. */
static void processRegistry(void) {
    BIND(qx_processListCreate);
    BIND(qx_processCreate);
    BIND(qx_agentCreate);
    BIND(qx_processFind);
    BIND(qx_agentFindByProcess);
    BIND(qx_agentMakeInactive);
    BIND(qx_connectAgentToClient);
    BIND(qx_disconnectAgentFromClient);
    BIND(qx_clientCreate);
    BIND(qx_agentDestroy);
    BIND(qx_processDestroy);
    BIND(qx_createQXSTRING); /* found through the library's own dependency */

    qx_process_list_t *list = p_qx_processListCreate();
    qx_process_t *first = p_qx_processCreate(list);
    qx_process_t *second = p_qx_processCreate(list);
    /* The process id is filled in by the host after creation, and the lookup by id below depends
       on it. */
    first->pid = 100;
    second->pid = 200;
    CHECK(list->count == 2);
    CHECK(list->processes.head->item == first && list->processes.tail->item == second);
    CHECK(p_qx_processFind(list, 200) == second);
    /* The text form of a UUID has 32 hexadecimal digits and 4 hyphens. */
    CHECK(first->uuid.length == 36);

    qx_agent_t *agent = p_qx_agentCreate(first, 1);
    p_qx_createQXSTRING(&agent->name, "LinuxAgent");
    /* The key has 5 characters and the agent's name 10, so the lookup has to accept "Linux" for
       "LinuxAgent". The key borrows a literal and must not be passed to a string destroy function. */
    qx_string_t key = {5, (char *)"Linux"};
    CHECK(p_qx_agentFindByProcess(first, &key, 1) == agent);
    CHECK(agent->aux->hostField1 == 2 && agent->aux->hostField2 == -1 && agent->aux->owner == agent);
    /* Moves the agent from one list of its process to the other, and both counts have to follow:
       active from 1 to 0, inactive from 0 to 1. */
    p_qx_agentMakeInactive(agent);
    CHECK(first->activeAgentCount == 0 && first->inactiveAgentCount == 1);
    CHECK(first->inactiveAgents.head->item == agent);
    /* The node's back pointer must name the list it is in now, not the one the agent came from. */
    CHECK(((qx_owned_node_t *)first->inactiveAgents.head)->list == &first->inactiveAgents);

    qx_client_t *client = p_qx_clientCreate();
    p_qx_connectAgentToClient(agent, client);
    CHECK(agent->attached == 1 && agent->client == client && client->agents.head->item == agent);
    /* Disconnecting empties the client's list and clears the flag, but lastClient still names the
       client. */
    p_qx_disconnectAgentFromClient(agent, client);
    CHECK(agent->attached == 0 && agent->lastClient == client && client->agents.head == NULL);

    /* Has to come before the agent is destroyed, while its aux pointer can still be read. */
    free(agent->aux); /* the host's */
    p_qx_agentDestroy(agent);
    CHECK(first->inactiveAgents.head == NULL);
    /* Destroying a process also takes it out of the list, so the second one becomes the head. */
    p_qx_processDestroy(first);
    CHECK(list->count == 1 && list->processes.head->item == second);
    p_qx_processDestroy(second);
    /* Removing the last element must reset the tail as well as the head, or a later append would
       link to a node that is gone. */
    CHECK(list->count == 0 && list->processes.head == NULL && list->processes.tail == NULL);
    free(client);
    free(list);
}

/* Builds a small configuration the way a host does, checks the lookups and the host check on it,
   and then releases each piece by hand. */
static void configurationModel(void) {
    BIND(qx_getConfigurationByName);
    BIND(qx_addAgent);
    BIND(qx_addAgentOption);
    BIND(qx_getOptionCount);
    BIND(qx_getActiveAgentConfiguration);
    BIND(qx_addUser);
    BIND(qx_getUser);
    BIND(qx_createNetworkList);
    BIND(qx_addNetwork);
    BIND(qx_checkHost);
    BIND(qx_createQXSTRING);
    BIND(qx_destroyQXSTRING);

    agentControllerConfiguration_t root;
    /* Zeroing makes the embedded lists empty and the pointers null, which is the state the add
       functions start from here. */
    memset(&root, 0, sizeof root);
    /* Lives on the stack, so at the end its node is freed but not the list itself. */
    qx_list_t configurations = {NULL, NULL};
    root.configurations = &configurations;
    /* The list is empty, so this call has to create the configuration. The second call must return
       the same record instead of adding another. */
    qx_configuration_t *c = p_qx_getConfigurationByName(&configurations, "default");
    CHECK(c != NULL && strcmp(c->name.data, "default") == 0);
    CHECK(p_qx_getConfigurationByName(&configurations, "default") == c);
    qx_agent_t *agent = p_qx_addAgent(c);
    p_qx_createQXSTRING(&agent->name, "LinuxAgent");
    qx_option_t *option = p_qx_addAgentOption(agent);
    /* The stored count and the counting function are compared separately, since a host may read
       either one. */
    CHECK(agent->options.count == 1 && p_qx_getOptionCount(&agent->options) == 1);
    /* Must be set before the active agent lookup, which is given the root and not the
       configuration. */
    root.loadedConfiguration = c;
    qx_string_t key = {5, (char *)"Linux"};
    CHECK(p_qx_getActiveAgentConfiguration(&root, &key) == agent);

    qx_user_t *user = p_qx_addUser(&root);
    p_qx_createQXSTRING(&user->name, "root");
    CHECK(p_qx_getUser(&root, "root") == user);

    root.networks = p_qx_createNetworkList();
    p_qx_addNetwork(root.networks, 0, 4, "10.1.0.0", "255.255.0.0");
    p_qx_addNetwork(root.networks, 1, 0, NULL, NULL);
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
    CHECK(p_qx_checkHost(root.networks, &peer) == 0);
    inet_pton(AF_INET, "10.2.0.1", &peer.sin_addr);
    CHECK(p_qx_checkHost(root.networks, &peer) == 1);
    /* Entries are appended, so the head is still the Deny. Its bytes are stored in the order they
       are written, with 10 first. */
    qx_network_t *deny = (qx_network_t *)root.networks->head->item;
    CHECK(deny->type == 4 && deny->address[0] == 10 && deny->address[1] == 1 && deny->mask[1] == 255);

    /* Release what this host built. */
    for (qx_list_node_t *n = root.networks->head, *next; n != NULL; n = next) {
        /* Saved before the node is freed. Both entries were added without a name, and their
           hostName goes to free all the same. */
        next = n->next;
        free(((qx_network_t *)n->item)->hostName);
        free(n->item);
        free(n);
    }
    free(root.networks);
    /* A string's own buffer is released before the record that contains it. */
    p_qx_destroyQXSTRING(&user->name);
    free(user);
    /* One user was added, so the list has a single node; the list is part of root and is not
       freed. */
    free(root.users.head);
    free(option);
    /* Frees the one option node while the agent that holds the list head still exists. */
    free(agent->options.head);
    p_qx_destroyQXSTRING(&agent->name);
    free(agent);
    /* Node first, then the list, then the configuration that points to it. */
    free(c->agents->head);
    free(c->agents);
    free(c->services);
    free(c->applications);
    free(c->environment);
    p_qx_destroyQXSTRING(&c->name);
    free(c);
    free(configurations.head);
}

/* Exits with 2 when the library path is missing, 1 when loading or a check fails, and 0 otherwise. */
int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <libqviosert.so>\n", argv[0]);
        return 2;
    }
    checkFieldOrder();
    checkHostDeclarations();
    /* RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
       the symbols out of the global scope, so they are reached through the handle. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (dlsym(library, names[i]) == NULL) {
            /* Goes on after a missing name, so one run lists all of them. */
            fprintf(stderr, "missing export %s\n", names[i]);
            ++failures;
        }
    /* With an export missing a bound pointer could be null, and with a layout mismatch the checks
       would read the wrong bytes, so the library is run only after a faultless start. */
    if (failures == 0) {
        processRegistry();
        configurationModel();
    }
    /* Comes after both test functions have returned, because their p_ pointers are not valid once
       the library is unloaded. */
    dlclose(library);
    return failures == 0 ? 0 : 1;
}

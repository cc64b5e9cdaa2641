/* A host program in C: includes the data model's header as C, checks that
 * the records keep their documented field order, loads libqviosert.so by
 * file name, finds every exported operation and runs the main paths.
 * Usage: qviosert_c_test <libqviosert.so>. */
#include "QXServerTypes2.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);   \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* Fields must come in this order, each after the one before. */
#define IN_ORDER(type, a, b) CHECK(offsetof(type, a) < offsetof(type, b))

static void checkFieldOrder(void) {
    IN_ORDER(qx_list_node_t, item, next);
    IN_ORDER(qx_list_node_t, next, previous);
    IN_ORDER(qx_owned_node_t, previous, list);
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
    CHECK(sizeof(qx_string_t) == sizeof(void *) * 2);
    CHECK(sizeof(((qx_process_list_t *)0)->count) == 2);
    CHECK(sizeof(((qx_application_list_t *)0)->count) == 2);
}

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

static void *library;
#define BIND(name) __typeof__(&name) p_##name = (__typeof__(&name))dlsym(library, #name)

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
    first->pid = 100;
    second->pid = 200;
    CHECK(list->count == 2);
    CHECK(list->processes.head->item == first && list->processes.tail->item == second);
    CHECK(p_qx_processFind(list, 200) == second);
    CHECK(first->uuid.length == 36);

    qx_agent_t *agent = p_qx_agentCreate(first, 1);
    p_qx_createQXSTRING(&agent->name, "LinuxAgent");
    qx_string_t key = {5, (char *)"Linux"};
    CHECK(p_qx_agentFindByProcess(first, &key, 1) == agent);
    CHECK(agent->aux->hostField1 == 2 && agent->aux->hostField2 == -1 && agent->aux->owner == agent);
    p_qx_agentMakeInactive(agent);
    CHECK(first->activeAgentCount == 0 && first->inactiveAgentCount == 1);
    CHECK(first->inactiveAgents.head->item == agent);
    CHECK(((qx_owned_node_t *)first->inactiveAgents.head)->list == &first->inactiveAgents);

    qx_client_t *client = p_qx_clientCreate();
    p_qx_connectAgentToClient(agent, client);
    CHECK(agent->attached == 1 && agent->client == client && client->agents.head->item == agent);
    p_qx_disconnectAgentFromClient(agent, client);
    CHECK(agent->attached == 0 && agent->lastClient == client && client->agents.head == NULL);

    free(agent->aux); /* the host's */
    p_qx_agentDestroy(agent);
    CHECK(first->inactiveAgents.head == NULL);
    p_qx_processDestroy(first);
    CHECK(list->count == 1 && list->processes.head->item == second);
    p_qx_processDestroy(second);
    CHECK(list->count == 0 && list->processes.head == NULL && list->processes.tail == NULL);
    free(client);
    free(list);
}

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
    memset(&root, 0, sizeof root);
    qx_list_t configurations = {NULL, NULL};
    root.configurations = &configurations;
    qx_configuration_t *c = p_qx_getConfigurationByName(&configurations, "default");
    CHECK(c != NULL && strcmp(c->name.data, "default") == 0);
    CHECK(p_qx_getConfigurationByName(&configurations, "default") == c);
    qx_agent_t *agent = p_qx_addAgent(c);
    p_qx_createQXSTRING(&agent->name, "LinuxAgent");
    qx_option_t *option = p_qx_addAgentOption(agent);
    CHECK(agent->options.count == 1 && p_qx_getOptionCount(&agent->options) == 1);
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
    qx_network_t *deny = (qx_network_t *)root.networks->head->item;
    CHECK(deny->type == 4 && deny->address[0] == 10 && deny->address[1] == 1 && deny->mask[1] == 255);

    /* Release what this host built. */
    for (qx_list_node_t *n = root.networks->head, *next; n != NULL; n = next) {
        next = n->next;
        free(((qx_network_t *)n->item)->hostName);
        free(n->item);
        free(n);
    }
    free(root.networks);
    p_qx_destroyQXSTRING(&user->name);
    free(user);
    free(root.users.head);
    free(option);
    free(agent->options.head);
    p_qx_destroyQXSTRING(&agent->name);
    free(agent);
    free(c->agents->head);
    free(c->agents);
    free(c->services);
    free(c->applications);
    free(c->environment);
    p_qx_destroyQXSTRING(&c->name);
    free(c);
    free(configurations.head);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <libqviosert.so>\n", argv[0]);
        return 2;
    }
    checkFieldOrder();
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (dlsym(library, names[i]) == NULL) {
            fprintf(stderr, "missing export %s\n", names[i]);
            ++failures;
        }
    if (failures == 0) {
        processRegistry();
        configurationModel();
    }
    dlclose(library);
    return failures == 0 ? 0 : 1;
}

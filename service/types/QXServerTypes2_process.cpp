// Registry of processes, their agents and the clients agents connect to.
#include "QXServerTypes2_internal.h"

#include <cstddef>

using namespace qxsert;

namespace {

// Steps back from a list to the record it is embedded in. Valid only for the `processes` member of
// a qx_process_list_t, which is what qx_processCreate stores in a process's node.
qx_process_list_t *owningProcessList(qx_list_t *processes) {
    return reinterpret_cast<qx_process_list_t *>(reinterpret_cast<char *>(processes) -
                                                 offsetof(qx_process_list_t, processes));
}

// The result points into the process record, so comparing addresses tells which list an agent is
// on, as moveAgent does. Any nonzero `active` selects the active list.
qx_list_t *agentList(qx_process_t *process, int active) {
    return active != 0 ? &process->activeAgents : &process->inactiveAgents;
}

// Returns the first agent in list order whose name begins with the key. Nodes emptied by
// qx_deleteAgentList hold a null item and are skipped.
qx_agent_t *findByName(qx_list_t *agents, const qx_string_t *name) {
    for (qx_list_node_t *node = agents->head; node != nullptr; node = node->next) {
        auto *agent = static_cast<qx_agent_t *>(node->item);
        if (agent != nullptr && keyStartsStored(name, agent->name))
            return agent;
    }
    return nullptr;
}

qx_agent_t *findByUUID(qx_list_t *agents, const qx_string_t *uuid) {
    for (qx_list_node_t *node = agents->head; node != nullptr; node = node->next) {
        auto *agent = static_cast<qx_agent_t *>(node->item);
        if (agent != nullptr && keyStartsStored(uuid, agent->uuid))
            return agent;
    }
    return nullptr;
}

void releaseAgentTexts(qx_agent_t *agent) {
    qx_destroyQXSTRING(&agent->name);
    qx_destroyQXSTRING(&agent->uuid);
    qx_destroyQXSTRING(&agent->type);
}

// Removes and releases the first node of the client's list that holds the
// agent; later duplicates stay.
void dropClientNode(qx_client_t *client, qx_agent_t *agent) {
    for (qx_list_node_t *node = client->agents.head; node != nullptr; node = node->next) {
        if (node->item == agent) {
            unlink(&client->agents, node);
            std::free(node);
            // The loop must end here, because its step would read `next` from the node just freed.
            return;
        }
    }
}

// Moves an agent between its owner's lists when it is on `from`.
void moveAgent(qx_agent_t *agent, int toActive) {
    if (agent == nullptr || agent->process == nullptr || agent->node == nullptr)
        return;
    qx_process_t *process = agent->process;
    qx_list_t *from = agentList(process, !toActive);
    qx_list_t *to = agentList(process, toActive);
    // An agent already on the target list stops here, so a repeated call neither reorders the list
    // nor moves the counts.
    if (agent->node->list != from)
        return;
    // Unlinking comes first because append overwrites the two links that unlink reads.
    unlink(from, asNode(agent->node));
    append(to, asNode(agent->node));
    if (toActive) {
        ++process->activeAgentCount;
        --process->inactiveAgentCount;
    } else {
        ++process->inactiveAgentCount;
        --process->activeAgentCount;
    }
    // unlink corrects the head or tail of the list it is given, so later moves and qx_agentDestroy
    // depend on this being the list the node is really on.
    agent->node->list = to;
}

// Releases the nodes of an agent list already emptied by qx_deleteAgentList:
// once their process is gone nothing can reach them.
void releaseNodes(qx_list_t *list) {
    qx_list_node_t *node = list->head;
    while (node != nullptr) {
        qx_list_node_t *next = node->next;
        std::free(node);
        node = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
}

} // namespace

extern "C" {

qx_process_list_t *qx_processListCreate(void) { return allocateZeroed<qx_process_list_t>(); }

qx_process_t *qx_processCreate(qx_process_list_t *list) {
    if (list == nullptr)
        return nullptr;
    auto *process = allocateZeroed<qx_process_t>();
    auto *node = allocateZeroed<qx_owned_node_t>();
    // One test covers a partial failure: freeing null does nothing, and the list and its count are
    // still untouched.
    if (process == nullptr || node == nullptr) {
        std::free(process);
        std::free(node);
        return nullptr;
    }
    qx_generateUUID(&process->uuid);
    node->item = process;
    // The back pointer lets qx_processDestroy unlink the process and lower the count without being
    // given the list.
    node->list = &list->processes;
    process->node = node;
    append(&list->processes, asNode(node));
    ++list->count;
    return process;
}

// Makes the agent, its node and its aux record together or not at all, and counts the agent only
// once all three exist. The node's `list` must name the list it is appended to, since moveAgent
// compares them.
qx_agent_t *qx_agentCreate(qx_process_t *process, int active) {
    if (process == nullptr)
        return nullptr;
    auto *agent = allocateZeroed<qx_agent_t>();
    auto *node = allocateZeroed<qx_owned_node_t>();
    auto *aux = allocateZeroed<qx_agent_aux_t>();
    if (agent == nullptr || node == nullptr || aux == nullptr) {
        std::free(agent);
        std::free(node);
        std::free(aux);
        return nullptr;
    }
    agent->process = process;
    aux->hostField1 = 2;
    aux->hostField2 = -1;
    aux->owner = agent;
    agent->aux = aux;
    if (active != 0)
        ++process->activeAgentCount;
    else
        ++process->inactiveAgentCount;
    qx_list_t *list = agentList(process, active);
    node->item = agent;
    node->list = list;
    agent->node = node;
    append(list, asNode(node));
    return agent;
}

// A new process is zero-filled, so it answers to pid 0 until its pid is set. Among equal pids the
// earliest created wins.
qx_process_t *qx_processFind(qx_process_list_t *list, int32_t pid) {
    if (list == nullptr)
        return nullptr;
    for (qx_list_node_t *node = list->processes.head; node != nullptr; node = node->next) {
        auto *process = static_cast<qx_process_t *>(node->item);
        if (process != nullptr && process->pid == pid)
            return process;
    }
    return nullptr;
}

qx_agent_t *qx_agentFindByProcess(qx_process_t *process, const qx_string_t *name, int active) {
    if (process == nullptr)
        return nullptr;
    return findByName(agentList(process, active), name);
}

// Walks the processes in creation order and looks only at the list `active` selects, so an
// inactive agent is not found by a search for active ones.
qx_agent_t *qx_agentFindByUUID(qx_process_list_t *list, const qx_string_t *uuid, int active) {
    if (list == nullptr)
        return nullptr;
    for (qx_list_node_t *node = list->processes.head; node != nullptr; node = node->next) {
        auto *process = static_cast<qx_process_t *>(node->item);
        if (process == nullptr)
            continue;
        if (qx_agent_t *agent = findByUUID(agentList(process, active), uuid))
            return agent;
    }
    return nullptr;
}

// Unlinks first, while the node still tells which list the process is on. Agents go before their
// nodes: qx_deleteAgentList walks those nodes and leaves them linked, and releaseNodes then frees
// them.
void qx_processDestroy(qx_process_t *process) {
    if (process == nullptr)
        return;
    qx_owned_node_t *node = process->node;
    if (node != nullptr && node->list != nullptr) {
        unlink(node->list, asNode(node));
        --owningProcessList(node->list)->count;
    }
    qx_destroyQXSTRING(&process->label);
    qx_deleteAgentList(&process->activeAgents);
    qx_deleteAgentList(&process->inactiveAgents);
    releaseNodes(&process->activeAgents);
    releaseNodes(&process->inactiveAgents);
    qx_destroyQXSTRING(&process->uuid);
    std::free(process);
    std::free(node);
}

// Releases the agents but keeps the nodes linked with a null item, so a second call finds nothing
// to release and the lookups pass over them.
void qx_deleteAgentList(qx_list_t *agents) {
    if (agents == nullptr)
        return;
    for (qx_list_node_t *node = agents->head; node != nullptr; node = node->next) {
        auto *agent = static_cast<qx_agent_t *>(node->item);
        if (agent == nullptr)
            continue;
        releaseAgentTexts(agent);
        std::free(agent);
        node->item = nullptr;
    }
}

void qx_agentDestroy(qx_agent_t *agent) {
    if (agent == nullptr)
        return;
    qx_owned_node_t *node = agent->node;
    if (node != nullptr && node->list != nullptr)
        unlink(node->list, asNode(node));
    if (agent->client != nullptr)
        dropClientNode(agent->client, agent);
    releaseAgentTexts(agent);
    std::free(agent);
    std::free(node);
}

void qx_agentMakeActive(qx_agent_t *agent) { moveAgent(agent, 1); }

void qx_agentMakeInactive(qx_agent_t *agent) { moveAgent(agent, 0); }

// Gives the client's list a node of its own, while agent->node stays the one on the process's
// list. Connecting twice to one client adds two nodes. If the node cannot be allocated, the agent
// is left unchanged.
void qx_connectAgentToClient(qx_agent_t *agent, qx_client_t *client) {
    if (agent == nullptr || client == nullptr)
        return;
    auto *node = allocateZeroed<qx_owned_node_t>();
    if (node == nullptr)
        return;
    node->item = agent;
    node->list = &client->agents;
    append(&client->agents, asNode(node));
    agent->client = client;
    agent->lastClient = nullptr;
    agent->attached = 1;
}

void qx_disconnectAgentFromClient(qx_agent_t *agent, qx_client_t *client) {
    if (agent == nullptr)
        return;
    agent->lastClient = client;
    agent->client = nullptr;
    if (client != nullptr)
        dropClientNode(client, agent);
    agent->attached = 0;
}

qx_list_t *qx_clientListCreate(void) { return allocateZeroed<qx_list_t>(); }

qx_client_t *qx_clientCreate(void) { return allocateZeroed<qx_client_t>(); }

} // extern "C"

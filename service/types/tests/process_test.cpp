/*
 * Exercises the process, agent and client lists of the data model by building small object graphs
 * and comparing list order, links, counts and detach state after each operation. The tests work
 * through a Registry, which owns one process list and the clients made for it. Its destructor
 * tears down the processes first and the clients afterwards, so a test can stop at any point and
 * leave whatever it built. Expected lists are written in insertion order, because new nodes join
 * at the tail.
 */
#include "model_test_util.h"

namespace {

// Owns a process list and its clients; releases what the library leaves to
// its host (each agent's auxiliary record, the clients and their nodes).
struct Registry {
    qx_process_list_t *list = qx_processListCreate();
    std::vector<qx_client_t *> clients;

    ~Registry() {
        // Processes go before clients: destroying an agent also unlinks it from its client, so the
        // client has to be alive then. The head is read again on each round because destroying a
        // process takes its node off the list.
        while (list->processes.head != nullptr)
            destroy(static_cast<qx_process_t *>(list->processes.head->item));
        std::free(list);
        for (qx_client_t *client : clients) {
            // A client can still hold nodes here, for example after an agent was connected twice
            // and disconnected once. Their items may point to agents already destroyed, so only
            // the nodes are touched, and the next link is read before its node is freed.
            qx_list_node_t *n = client->agents.head;
            while (n != nullptr) {
                qx_list_node_t *next = n->next;
                std::free(n);
                n = next;
            }
            std::free(client);
        }
    }

    // Has to run while the agents still exist, since the auxiliary record is reached through them.
    // Nodes with a null item are skipped; qx_deleteAgentList leaves such nodes behind.
    static void releaseAux(qx_list_t &agents) {
        for (qx_list_node_t *n = agents.head; n != nullptr; n = n->next)
            if (n->item != nullptr)
                std::free(static_cast<qx_agent_t *>(n->item)->aux);
    }

    static void destroy(qx_process_t *process) {
        releaseAux(process->activeAgents);
        releaseAux(process->inactiveAgents);
        qx_processDestroy(process);
    }

    // The returned process stays owned by the list, so a test that destroys it early must use
    // destroy, which also takes it out of the destructor's reach.
    qx_process_t *process(int32_t pid) {
        qx_process_t *p = qx_processCreate(list);
        p->pid = pid;
        return p;
    }

    // Creation leaves the name null, so it is set afterwards; tests that don't search by name call
    // qx_agentCreate directly.
    qx_agent_t *agent(qx_process_t *p, const char *name, int active) {
        qx_agent_t *a = qx_agentCreate(p, active);
        setText(a->name, name);
        return a;
    }

    // The vector holds pointers, so a client returned earlier keeps its address when later calls
    // make the vector grow.
    qx_client_t *client() {
        clients.push_back(qx_clientCreate());
        return clients.back();
    }

    // Destroys an agent the way a host does: its auxiliary record is the host's.
    static void destroyAgent(qx_agent_t *agent) {
        // The record is reached through the agent, so it is freed before the agent goes.
        std::free(agent->aux);
        qx_agentDestroy(agent);
    }
};

} // namespace

TEST(ProcessList, CreatedProcessesAreAppendedAndCounted) {
    Registry r;
    EXPECT_EQ(r.list->count, 0);
    EXPECT_EQ(r.list->processes.head, nullptr);
    qx_process_t *a = r.process(10), *b = r.process(20), *c = r.process(30);
    EXPECT_EQ(r.list->count, 3);
    EXPECT_EQ(items(r.list->processes), itemsOf({a, b, c}));
    for (qx_process_t *p : {a, b, c}) {
        EXPECT_EQ(p->node->item, p);
        EXPECT_EQ(p->node->list, &r.list->processes);
        // 36 characters is the usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(p->uuid.length, 36u);
        EXPECT_EQ(p->label.data, nullptr);
        EXPECT_EQ(p->activeAgentCount, 0);
        EXPECT_EQ(p->inactiveAgentCount, 0);
        EXPECT_EQ(p->activeAgents.head, nullptr);
        EXPECT_EQ(p->inactiveAgents.head, nullptr);
    }
    EXPECT_STRNE(a->uuid.data, b->uuid.data);
}

// Destroying processes exercises every unlink case: middle, head, tail and
// the only node.
TEST(ProcessList, DestroyUnlinksFromAnyPosition) {
    // Each case starts from processes 0, 1, 2 in a new Registry. Destroying {1} must leave {0, 2}
    // with links joined across the gap, which the items helper checks in both directions. The last
    // case removes the head, then the tail, then the sole survivor.
    struct Case {
        const char *what;
        std::vector<int> destroyed; // indexes among processes 0, 1, 2
        std::vector<int> left;
    } cases[] = {
        {"middle", {1}, {0, 2}},
        {"head", {0}, {1, 2}},
        {"tail", {2}, {0, 1}},
        {"down to the only one", {0, 2, 1}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Registry r;
        // A braced list is evaluated from left to right, so the array index matches the position
        // in the list.
        qx_process_t *p[3] = {r.process(1), r.process(2), r.process(3)};
        // Gives one process an owned string, so its destruction has a label to release as well.
        setText(p[1]->label, "label");
        for (int i : c.destroyed)
            Registry::destroy(p[i]);
        std::vector<void *> expected;
        for (int i : c.left)
            expected.push_back(p[i]);
        EXPECT_EQ(items(r.list->processes), expected);
        EXPECT_EQ(r.list->count, static_cast<int16_t>(c.left.size()));
    }
}

TEST(ProcessList, FindComparesPidAndReturnsTheFirst) {
    Registry r;
    qx_process_t *first = r.process(42);
    r.process(42);
    qx_process_t *other = r.process(7);
    // Two processes share pid 42, and the one created earlier is returned. Looking for 4 finds
    // nothing although 42 begins with that digit: pids are compared as numbers, unlike the agent
    // keys, which match as prefixes.
    EXPECT_EQ(qx_processFind(r.list, 42), first);
    EXPECT_EQ(qx_processFind(r.list, 7), other);
    EXPECT_EQ(qx_processFind(r.list, 4), nullptr);
}

TEST(Agent, CreateFillsOwnerListCountsAndAuxiliaryRecord) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *active = qx_agentCreate(p, 1);
    qx_agent_t *inactive = qx_agentCreate(p, 0);
    qx_agent_t *active2 = qx_agentCreate(p, 5); // any non-zero is active
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->inactiveAgentCount, 1);
    EXPECT_EQ(items(p->activeAgents), itemsOf({active, active2}));
    EXPECT_EQ(items(p->inactiveAgents), itemsOf({inactive}));
    EXPECT_EQ(active->node->list, &p->activeAgents);
    EXPECT_EQ(inactive->node->list, &p->inactiveAgents);
    for (qx_agent_t *a : {active, inactive}) {
        EXPECT_EQ(a->process, p);
        EXPECT_EQ(a->attached, 0);
        EXPECT_EQ(a->client, nullptr);
        EXPECT_EQ(a->lastClient, nullptr);
        EXPECT_EQ(a->name.data, nullptr);
        EXPECT_EQ(a->uuid.data, nullptr);
        EXPECT_EQ(a->type.data, nullptr);
        EXPECT_EQ(a->options.count, 0);
        EXPECT_EQ(a->options.head, nullptr);
        // An assertion that stops the test, because the following lines dereference the record.
        ASSERT_NE(a->aux, nullptr);
        EXPECT_EQ(a->aux->hostField1, 2);
        EXPECT_EQ(a->aux->hostField2, -1);
        EXPECT_EQ(a->aux->hostField3, 0);
        EXPECT_EQ(a->aux->owner, a);
    }
}

TEST(Agent, FindByProcessMatchesKeyAsPrefixOfTheName) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *abc = r.agent(p, "abc", 1);
    qx_agent_t *abd = r.agent(p, "abd", 1);
    qx_agent_t *zz = r.agent(p, "zz", 0);
    // Only as many characters as the key holds are compared, and the first match in list order
    // wins. With "abc" before "abd", the key "ab" fits both and gives abc, while "abcd" is longer
    // than either name and gives null.
    struct Case {
        const char *key;
        int active;
        qx_agent_t *expected;
    } cases[] = {
        {"ab", 1, abc},   // prefix of the first one
        {"abd", 1, abd},
        {"", 1, abc},     // an empty key finds the first agent searched
        {"", 0, zz},
        {"abcd", 1, nullptr}, // key longer than the name
        {"zz", 1, nullptr},   // only the list asked for is searched
        {"zz", 0, zz},
        {"b", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("key '") + c.key + "' active " + std::to_string(c.active));
        qx_string_t k = key(c.key);
        EXPECT_EQ(qx_agentFindByProcess(p, &k, c.active), c.expected);
    }
}

TEST(Agent, FindByUUIDSearchesProcessesInListOrder) {
    Registry r;
    qx_process_t *p1 = r.process(1), *p2 = r.process(2);
    qx_agent_t *inFirst = qx_agentCreate(p1, 0);
    qx_agent_t *inSecond = qx_agentCreate(p2, 1);
    qx_agent_t *alsoSecond = qx_agentCreate(p2, 1);
    setText(inFirst->uuid, "aaaa-1111");
    setText(inSecond->uuid, "aaaa-2222");
    setText(alsoSecond->uuid, "bbbb-3333");
    // The active flag picks one list in each process, and the search goes on to the next process
    // when that list has no match. For "aaaa" with active 1, the first process has nothing active,
    // so the agent of the second is found; with active 0 the first process answers at once.
    struct Case {
        const char *key;
        int active;
        qx_agent_t *expected;
    } cases[] = {
        {"aaaa", 1, inSecond}, // p1 has no active agent
        {"aaaa", 0, inFirst},
        {"bbbb-3333", 1, alsoSecond},
        {"bbbb-3333", 0, nullptr},
        {"cccc", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        qx_string_t k = key(c.key);
        EXPECT_EQ(qx_agentFindByUUID(r.list, &k, c.active), c.expected);
    }
}

TEST(Agent, MovingBetweenListsAdjustsCountsAndRepeatingDoesNothing) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *a = qx_agentCreate(p, 1);
    qx_agent_t *b = qx_agentCreate(p, 1);
    qx_agent_t *c = qx_agentCreate(p, 0);

    // A repeated move must not take the agent out and append it again, which would turn {a, b}
    // into {b, a}.
    qx_agentMakeActive(a); // already active
    EXPECT_EQ(items(p->activeAgents), itemsOf({a, b}));
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->inactiveAgentCount, 1);

    // A real move appends at the tail of the other list, hence {c, a}, and shifts one from count
    // to count: 2 and 1 become 1 and 2. The node's list pointer has to follow the move.
    qx_agentMakeInactive(a);
    EXPECT_EQ(items(p->activeAgents), itemsOf({b}));
    EXPECT_EQ(items(p->inactiveAgents), itemsOf({c, a}));
    EXPECT_EQ(a->node->list, &p->inactiveAgents);
    EXPECT_EQ(p->activeAgentCount, 1);
    EXPECT_EQ(p->inactiveAgentCount, 2);

    qx_agentMakeInactive(a); // already inactive
    EXPECT_EQ(items(p->inactiveAgents), itemsOf({c, a}));
    EXPECT_EQ(p->inactiveAgentCount, 2);

    qx_agentMakeActive(c);
    EXPECT_EQ(items(p->activeAgents), itemsOf({b, c}));
    EXPECT_EQ(items(p->inactiveAgents), itemsOf({a}));
    EXPECT_EQ(p->activeAgentCount, 2);
    EXPECT_EQ(p->inactiveAgentCount, 1);
}

TEST(Client, ConnectTwicePutsTwoNodesAndOneDisconnectRemovesTheFirst) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *a = qx_agentCreate(p, 1);
    qx_agent_t *b = qx_agentCreate(p, 1);
    qx_client_t *client = r.client();
    EXPECT_EQ(client->hostReserved1, 0);
    EXPECT_EQ(client->agents.head, nullptr);

    qx_connectAgentToClient(a, client);
    qx_connectAgentToClient(b, client);
    qx_connectAgentToClient(a, client);
    EXPECT_EQ(items(client->agents), itemsOf({a, b, a}));
    EXPECT_EQ(a->attached, 1);
    EXPECT_EQ(a->client, client);
    EXPECT_EQ(a->lastClient, nullptr);
    // Remembering the tail node shows that the second connection's own node survives, not just an
    // equal item in a new one.
    qx_list_node_t *last = client->agents.tail;

    qx_disconnectAgentFromClient(a, client);
    EXPECT_EQ(items(client->agents), itemsOf({b, a}));
    EXPECT_EQ(client->agents.tail, last);
    // The agent's own state is cleared completely by one disconnect, even though one of its two
    // nodes is still on the client's list.
    EXPECT_EQ(a->attached, 0);
    EXPECT_EQ(a->client, nullptr);
    EXPECT_EQ(a->lastClient, client);
}

TEST(Client, DisconnectFromAClientTheAgentIsNotOnStillDetaches) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *a = qx_agentCreate(p, 1);
    qx_client_t *on = r.client(), *other = r.client();
    qx_connectAgentToClient(a, on);
    // The agent's fields are reset whether or not a node was found. lastClient takes the client
    // passed in, not the one the agent was connected to, and the node on the real client's list
    // stays.
    qx_disconnectAgentFromClient(a, other);
    EXPECT_EQ(a->attached, 0);
    EXPECT_EQ(a->client, nullptr);
    EXPECT_EQ(a->lastClient, other);
    EXPECT_EQ(items(on->agents), itemsOf({a}));
    EXPECT_EQ(other->agents.head, nullptr);
}

TEST(Agent, DestroyUnlinksFromOwnerAndClientButKeepsCounts) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *a = r.agent(p, "first", 1);
    qx_agent_t *b = r.agent(p, "second", 1);
    qx_agent_t *c = r.agent(p, "third", 1);
    setText(b->uuid, "uuid");
    setText(b->type, "type");
    qx_client_t *client = r.client();
    qx_connectAgentToClient(a, client);
    qx_connectAgentToClient(b, client);
    qx_connectAgentToClient(c, client);

    // The order covers a middle node first, then the head, then the only one left, in the
    // process's list and the client's list alike.
    Registry::destroyAgent(b);
    EXPECT_EQ(items(p->activeAgents), itemsOf({a, c}));
    EXPECT_EQ(items(client->agents), itemsOf({a, c}));
    // Destroying an agent doesn't lower the count, so 3 stays while the list has two entries.
    EXPECT_EQ(p->activeAgentCount, 3);

    Registry::destroyAgent(a);
    Registry::destroyAgent(c);
    EXPECT_EQ(p->activeAgents.head, nullptr);
    EXPECT_EQ(p->activeAgents.tail, nullptr);
    EXPECT_EQ(client->agents.head, nullptr);
}

TEST(Agent, DeleteAgentListReleasesAgentsButKeepsTheNodes) {
    Registry r;
    qx_process_t *p = r.process(1);
    qx_agent_t *a = r.agent(p, "a", 0);
    qx_agent_t *b = r.agent(p, "b", 0);
    // Freed by hand, because afterwards the nodes have null items and Registry can no longer reach
    // these records.
    std::free(a->aux);
    std::free(b->aux);
    qx_list_node_t *head = p->inactiveAgents.head, *tail = p->inactiveAgents.tail;
    qx_deleteAgentList(&p->inactiveAgents);
    EXPECT_EQ(p->inactiveAgents.head, head);
    EXPECT_EQ(p->inactiveAgents.tail, tail);
    EXPECT_EQ(items(p->inactiveAgents), (std::vector<void *>{nullptr, nullptr}));
    qx_deleteAgentList(nullptr);
    // A second pass, as the process's own destroy makes, meets only empty
    // nodes and releases nothing twice.
    qx_deleteAgentList(&p->inactiveAgents);
    // An empty key normally matches the first agent searched, so a null result shows that nodes
    // without an item are passed over.
    qx_agent_t *found = nullptr;
    qx_string_t k = key("");
    found = qx_agentFindByProcess(p, &k, 0);
    EXPECT_EQ(found, nullptr);
}

TEST(ProcessList, DestroyingTheOnlyProcessLeavesAnEmptyList) {
    Registry r;
    qx_process_t *p = r.process(1);
    // One agent in each list and a label, so destroying the process has to deal with both lists
    // and an owned string.
    r.agent(p, "a", 1);
    r.agent(p, "b", 0);
    setText(p->label, "label");
    Registry::destroy(p);
    EXPECT_EQ(r.list->count, 0);
    EXPECT_EQ(r.list->processes.head, nullptr);
    EXPECT_EQ(r.list->processes.tail, nullptr);
}

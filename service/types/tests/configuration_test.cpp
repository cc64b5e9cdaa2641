/*
 * Exercises the configuration model through its qx_ functions: configurations on a list, each
 * holding agents, services, applications and an environment of variables. The tests build their
 * data in a Model, which owns the root record and the configuration list and releases both when
 * the test ends. Records taken off the list go to its detached vector, so their contents can still
 * be read and are released once. Copies of applications are on no list, so the test that makes one
 * releases it with qx_removeApplication. Several tests pin down lookup rules: configurations match
 * on the whole name, agents and applications on a prefix.
 */
#include "model_test_util.h"

namespace {

// Frees the nodes but not what their items point to, so callers release the items first, while the
// nodes still lead to them. A null head is an empty list and does nothing.
void freeNodes(qx_list_node_t *n) {
    while (n != nullptr) {
        // The successor is read before the node is freed, since the node's memory may not be
        // touched afterwards.
        qx_list_node_t *next = n->next;
        std::free(n);
        n = next;
    }
}

// Releases the options and their nodes, but not the list structure around them: agents and the
// root embed theirs, while a service's is a separate allocation that releaseConfiguration frees
// itself.
void releaseOptions(qx_list_node_t *n) {
    for (qx_list_node_t *i = n; i != nullptr; i = i->next) {
        auto *o = static_cast<qx_option_t *>(i->item);
        qx_destroyQXSTRING(&o->type);
        qx_destroyQXSTRING(&o->name);
        qx_destroyQXSTRING(&o->value);
        std::free(o);
    }
    freeNodes(n);
}

// The model has no operation that releases a configuration; the tests do it
// so that the leak checker sees only what the library itself loses.
void releaseConfiguration(qx_configuration_t *c) {
    qx_destroyQXSTRING(&c->name);
    for (qx_list_node_t *n = c->environment->variables.head; n != nullptr; n = n->next) {
        auto *v = static_cast<qx_variable_t *>(n->item);
        qx_destroyQXSTRING(&v->name);
        qx_destroyQXSTRING(&v->value);
        std::free(v);
    }
    freeNodes(c->environment->variables.head);
    std::free(c->environment);
    // qx_removeApplication releases the application record but neither unlinks nor frees its node.
    // The walk can therefore still read n->next afterwards, and the nodes are freed in a second
    // pass.
    for (qx_list_node_t *n = c->applications->applications.head; n != nullptr; n = n->next)
        qx_removeApplication(static_cast<qx_application_t *>(n->item));
    freeNodes(c->applications->applications.head);
    std::free(c->applications);
    for (qx_list_node_t *n = c->agents->head; n != nullptr; n = n->next) {
        auto *a = static_cast<qx_agent_t *>(n->item);
        qx_destroyQXSTRING(&a->name);
        qx_destroyQXSTRING(&a->type);
        qx_destroyQXSTRING(&a->logFile);
        // The agent's option list is a member of the agent, so it goes with the free of the agent
        // below.
        releaseOptions(a->options.head);
        std::free(a);
    }
    freeNodes(c->agents->head);
    std::free(c->agents);
    for (qx_list_node_t *n = c->services->head; n != nullptr; n = n->next) {
        auto *s = static_cast<qx_service_t *>(n->item);
        qx_destroyQXSTRING(&s->name);
        qx_destroyQXSTRING(&s->path);
        // A service reaches its option list through a pointer, so the list structure needs a free
        // of its own, before the service that holds the pointer.
        releaseOptions(s->options->head);
        std::free(s->options);
        std::free(s);
    }
    freeNodes(c->services->head);
    std::free(c->services);
    std::free(c);
}

// Owns everything a test adds to it. A configuration must be reachable either from the list or
// from detached, never from both, or the destructor would release it twice.
struct Model {
    agentControllerConfiguration_t root = {};
    qx_list_t configurations = {};
    std::vector<qx_configuration_t *> detached; // removed from the list, still ours

    // The root points at a member of the same object, so a Model has to be used where it was
    // constructed: a copy's root would still point at the first one's list.
    Model() { root.configurations = &configurations; }

    ~Model() {
        for (qx_list_node_t *n = configurations.head; n != nullptr; n = n->next)
            releaseConfiguration(static_cast<qx_configuration_t *>(n->item));
        freeNodes(configurations.head);
        for (qx_configuration_t *c : detached)
            releaseConfiguration(c);
        releaseOptions(root.options.head);
    }

    // Not a pure lookup: a name that is not on the list is created and appended, so asking for it
    // changes the list.
    qx_configuration_t *get(const char *name) { return qx_getConfigurationByName(&configurations, name); }

    // Takes the configuration off the list and keeps it for the destructor. The record is noted
    // before the library call, because afterwards the list no longer leads to it. The search stops
    // at the first whole-name match, which must be the same record the library unlinks; a name
    // that is not found leaves detached unchanged.
    void remove(const char *name) {
        for (qx_list_node_t *n = configurations.head; n != nullptr; n = n->next) {
            auto *c = static_cast<qx_configuration_t *>(n->item);
            if (std::strcmp(c->name.data, name) == 0) {
                detached.push_back(c);
                break;
            }
        }
        qx_removeConfigurationByName(&configurations, name);
    }
};

// The agent is added first and named afterwards, because qx_addAgent takes no name.
qx_agent_t *namedAgent(qx_configuration_t *c, const char *name) {
    qx_agent_t *a = qx_addAgent(c);
    setText(a->name, name);
    return a;
}

qx_application_t *namedApplication(qx_configuration_t *c, const char *executable) {
    qx_application_t *a = qx_addApplication(c);
    setText(a->executable, executable);
    return a;
}

} // namespace

TEST(Configuration, GetCreatesAnEmptyConfigurationOnceAndThenFindsIt) {
    Model m;
    qx_configuration_t *c = m.get("default");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name.data, "default");
    // The length leaves out the terminating zero: "default" has 7 characters.
    EXPECT_EQ(c->name.length, 7u);
    ASSERT_NE(c->agents, nullptr);
    EXPECT_EQ(c->agents->head, nullptr);
    ASSERT_NE(c->services, nullptr);
    EXPECT_EQ(c->services->head, nullptr);
    ASSERT_NE(c->applications, nullptr);
    EXPECT_EQ(c->applications->count, 0);
    EXPECT_EQ(c->applications->applications.head, nullptr);
    ASSERT_NE(c->environment, nullptr);
    EXPECT_EQ(c->environment->variables.head, nullptr);
    EXPECT_EQ(c->environment->extends, nullptr);
    EXPECT_EQ(m.get("default"), c);
    EXPECT_EQ(items(m.configurations), itemsOf({c}));
    // Without a list nothing is created; the result is null. qx_addConfigurationByName differs: it
    // makes a record even then.
    EXPECT_EQ(qx_getConfigurationByName(nullptr, "default"), nullptr);
}

// "default-debug" is not "default": its variables would land there.
TEST(Configuration, TextLookupMatchesTheWholeName) {
    Model m;
    // The order matters. "def" stands before "default", so a comparison over the stored name's
    // length would answer "default" with def, and one over the key's length would answer "" with
    // def as well.
    qx_configuration_t *def = qx_addConfigurationByName(&m.configurations, "def");
    qx_configuration_t *deflt = qx_addConfigurationByName(&m.configurations, "default");
    qx_configuration_t *empty = qx_addConfigurationByName(&m.configurations, "");
    struct Case {
        const char *key;
        qx_configuration_t *expected;
    } cases[] = {
        {"default", deflt},
        {"def", def},
        {"", empty},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(m.get(c.key), c.expected);
    }
    EXPECT_EQ(items(m.configurations), itemsOf({def, deflt, empty}));
    qx_configuration_t *debug = m.get("default-debug"); // no such name: created
    qx_configuration_t *upper = m.get("Default");
    EXPECT_NE(debug, deflt);
    EXPECT_NE(upper, deflt);
    EXPECT_EQ(items(m.configurations), itemsOf({def, deflt, empty, debug, upper}));
    m.remove("defaults"); // nothing of that name
    EXPECT_EQ(items(m.configurations), itemsOf({def, deflt, empty, debug, upper}));
    // "def" and "default-debug" share a prefix with the removed name, one shorter and one longer,
    // and both must stay.
    m.remove("default");
    EXPECT_EQ(items(m.configurations), itemsOf({def, empty, debug, upper}));
}

TEST(Configuration, AddAppendsARecordMadeElsewhere) {
    Model m;
    qx_configuration_t *first = m.get("first");
    qx_configuration_t *made = qx_addConfigurationByName(nullptr, "made"); // on no list
    ASSERT_NE(made, nullptr);
    // From here the list leads to the record, so the Model's destructor releases it.
    EXPECT_EQ(qx_addConfiguration(&m.configurations, made), made);
    EXPECT_EQ(items(m.configurations), itemsOf({first, made}));
}

// Removal unlinks the first match's node from any position and keeps the
// list walkable both ways; the configuration record itself stays.
TEST(Configuration, RemoveByNameUnlinksOnlyTheFirstMatch) {
    struct Case {
        const char *what;
        const char *name;
        std::vector<int> left; // of configurations a, b, c
    } cases[] = {
        {"middle", "b", {0, 2}},
        {"head", "a", {1, 2}},
        {"tail", "c", {0, 1}},
        {"not present", "x", {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Model m;
        qx_configuration_t *all[3] = {m.get("a"), m.get("b"), m.get("c")};
        m.remove(c.name);
        std::vector<void *> expected;
        // Turns the indices into the pointers expected on the list: removing "b" leaves {0, 2},
        // that is a and c in their old order.
        for (int i : c.left)
            expected.push_back(all[i]);
        EXPECT_EQ(items(m.configurations), expected);
        // Fewer than three left means that something was detached. In the "not present" case the
        // vector is empty and back() would be undefined.
        if (c.left.size() < 3) {
            EXPECT_STREQ(m.detached.back()->name.data, c.name); // still readable
        }
        qx_removeConfiguration(&m.configurations, all[0]);      // does nothing
        EXPECT_EQ(items(m.configurations), expected);
    }
    qx_removeConfigurationByName(nullptr, "a");
}

TEST(Configuration, RemoveDownToEmptyAndLaterMatchesStay) {
    Model m;
    // Adding by name does not look for an existing entry, which is how two of the same name arise;
    // m.get would have returned the first one again.
    qx_configuration_t *first = qx_addConfigurationByName(&m.configurations, "same");
    qx_configuration_t *second = qx_addConfigurationByName(&m.configurations, "same");
    m.remove("same");
    EXPECT_EQ(items(m.configurations), itemsOf({second}));
    m.remove("same");
    // Taking out the last node has to clear both ends; a tail left behind would point at a node no
    // longer on the list.
    EXPECT_EQ(m.configurations.head, nullptr);
    EXPECT_EQ(m.configurations.tail, nullptr);
    (void)first;
}

TEST(ConfiguredAgent, AddedZeroFilledAndFoundByKeyPrefix) {
    Model m;
    qx_configuration_t *c = m.get("default");
    qx_agent_t *abc = namedAgent(c, "abc");
    qx_agent_t *xyz = namedAgent(c, "xyz");
    EXPECT_EQ(items(*c->agents), itemsOf({abc, xyz}));
    EXPECT_EQ(abc->aux, nullptr);
    EXPECT_EQ(abc->process, nullptr);
    EXPECT_EQ(abc->dataChannelSize, 0);
    EXPECT_EQ(abc->clientMode, 0);
    struct Case {
        const char *key;
        qx_agent_t *expected;
    } cases[] = {{"ab", abc}, {"abc", abc}, {"abcd", nullptr}, {"x", xyz}, {"", abc}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        qx_string_t name = key(k.key);
        EXPECT_EQ(qx_findAgent(c, &name), k.expected);
    }
    EXPECT_EQ(qx_addAgent(nullptr), nullptr);
}

TEST(ConfiguredAgent, ActiveLookupUsesTheLoadedConfiguration) {
    Model m;
    qx_configuration_t *loaded = m.get("loaded");
    qx_configuration_t *other = m.get("other");
    qx_agent_t *inLoaded = namedAgent(loaded, "LinuxAgent");
    namedAgent(other, "OtherAgent");
    qx_string_t linux = key("Linux"), otherKey = key("OtherAgent");
    // A string that claims 3 characters but has no data; the lookup must answer null without
    // reading them.
    qx_string_t nullChars = {3, nullptr};
    EXPECT_EQ(qx_getActiveAgentConfiguration(&m.root, &linux), nullptr); // nothing loaded yet
    // The root only borrows this pointer. The configuration stays on the Model's list and is
    // released from there.
    m.root.loadedConfiguration = loaded;
    EXPECT_EQ(qx_getActiveAgentConfiguration(&m.root, &linux), inLoaded);
    // The agent exists, but in a configuration that is not the loaded one, so it is not found.
    EXPECT_EQ(qx_getActiveAgentConfiguration(&m.root, &otherKey), nullptr);
    EXPECT_EQ(qx_getActiveAgentConfiguration(&m.root, nullptr), nullptr);
    EXPECT_EQ(qx_getActiveAgentConfiguration(&m.root, &nullChars), nullptr);
}

TEST(Options, CountsDifferByOwnerWhileTheWalkCountsNodes) {
    Model m;
    qx_configuration_t *c = m.get("default");
    qx_service_t *service = qx_addService(c);
    qx_agent_t *agent = qx_addAgent(c);
    ASSERT_NE(service->options, nullptr);
    EXPECT_EQ(service->options->count, 0);
    EXPECT_EQ(items(*c->services), itemsOf({service}));

    std::vector<void *> serviceOptions, agentOptions, globalOptions;
    for (int i = 0; i < 3; ++i) {
        serviceOptions.push_back(qx_addServiceOption(service));
        agentOptions.push_back(qx_addAgentOption(agent));
        globalOptions.push_back(qx_addGlobalOption(&m.root));
    }
    struct Case {
        const char *owner;
        qx_option_list_t *list;
        // The stored count field, as opposed to the 3 that qx_getOptionCount gets for each list by
        // walking its nodes. Code that needs the number of a service's options has to walk,
        // because the field stays at 0 after three adds.
        int32_t count;
        std::vector<void *> *options;
    } cases[] = {
        {"service", service->options, 0, &serviceOptions}, // the service's count never moves
        {"agent", &agent->options, 3, &agentOptions},
        {"global", &m.root.options, 3, &globalOptions},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.owner);
        EXPECT_EQ(k.list->count, k.count);
        EXPECT_EQ(qx_getOptionCount(k.list), 3);
        EXPECT_EQ(items(*k.list), *k.options);
    }
    EXPECT_EQ(qx_getOptionCount(nullptr), 0);
    EXPECT_EQ(qx_addServiceOption(nullptr), nullptr);
    EXPECT_EQ(qx_addAgentOption(nullptr), nullptr);
}

TEST(Variables, AppendInOrderAndNullOwnersGiveNull) {
    Model m;
    qx_configuration_t *c = m.get("default");
    qx_variable_t *v1 = qx_addConfigurationVariable(c);
    qx_variable_t *v2 = qx_addConfigurationVariable(c);
    EXPECT_EQ(items(c->environment->variables), itemsOf({v1, v2}));
    EXPECT_EQ(v1->name.data, nullptr);
    EXPECT_EQ(v1->position, 0);
    EXPECT_EQ(qx_addConfigurationVariable(nullptr), nullptr);
    EXPECT_EQ(qx_addApplicationVariable(nullptr), nullptr);
    EXPECT_EQ(qx_addApplicationParameter(nullptr), nullptr);
}

TEST(Application, AddedWithEmptyListsCountedAndFoundByKeyPrefix) {
    Model m;
    qx_configuration_t *c = m.get("default");
    qx_application_t *java = namedApplication(c, "java");
    qx_application_t *javac = namedApplication(c, "javac");
    EXPECT_EQ(c->applications->count, 2);
    EXPECT_EQ(items(c->applications->applications), itemsOf({java, javac}));
    ASSERT_NE(java->variables, nullptr);
    ASSERT_NE(java->parameters, nullptr);
    EXPECT_EQ(java->variables->head, nullptr);
    EXPECT_EQ(java->parameters->head, nullptr);
    EXPECT_EQ(java->extra, nullptr);

    // "jav" is a prefix of both names, so the first one added, java, is returned. "javac" is
    // longer than "java", so the search passes that entry and reaches the second.
    qx_string_t jav = key("jav"), javacKey = key("javac"), none = key("perl");
    EXPECT_EQ(qx_findApplication(c, &jav), java);
    EXPECT_EQ(qx_findApplication(c, &javacKey), javac);
    EXPECT_EQ(qx_findApplication(c, &none), nullptr);
    EXPECT_EQ(qx_applicationFind(&m.root, &jav), nullptr); // nothing loaded
    m.root.loadedConfiguration = c;
    EXPECT_EQ(qx_applicationFind(&m.root, &javacKey), javac);
}

TEST(Application, CopyIsDeepInSourceOrderAndOnNoList) {
    Model m;
    qx_configuration_t *c = m.get("default");
    qx_application_t *source = namedApplication(c, "server");
    setText(source->path, "/opt/server");
    setText(source->location, "/var/server");
    // Unlike path and location, extra is a pointer to a separately created string, so a copy needs
    // both a new string record and new characters.
    source->extra = qx_createQXSTRING2("extra text");
    const char *parameters[] = {"-a", "-b", "-c"};
    for (int i = 0; i < 3; ++i) {
        qx_parameter_t *p = qx_addApplicationParameter(source);
        setText(p->value, parameters[i]);
        p->position = i;
    }
    const char *variables[][2] = {{"PATH", "/bin"}, {"HOME", "/root"}};
    for (int i = 0; i < 2; ++i) {
        qx_variable_t *v = qx_addApplicationVariable(source);
        setText(v->name, variables[i][0]);
        setText(v->value, variables[i][1]);
        // Gives PATH position 2 and HOME position 1, so positions fall while the list runs
        // forward. A copy that sorted by position, or numbered the variables afresh, would fail
        // the checks below.
        v->position = 2 - i;
    }

    // Both copy functions have to meet the same expectations, so the body runs once for each on
    // the same unchanged source.
    for (auto copyOperation : {qx_copyApplication, qx_applicationDuplicate}) {
        qx_application_t *copy = copyOperation(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->executable.data, "server");
        // Equal text at a different address shows that the characters were duplicated. Shared ones
        // would be freed with the copy and again with the source.
        EXPECT_NE(copy->executable.data, source->executable.data);
        EXPECT_STREQ(copy->path.data, "/opt/server");
        EXPECT_STREQ(copy->location.data, "/var/server");
        ASSERT_NE(copy->extra, nullptr);
        EXPECT_NE(copy->extra, source->extra);
        EXPECT_STREQ(copy->extra->data, "extra text");
        std::vector<void *> ps = items(*copy->parameters);
        // Stops the test on a wrong size, since the loop below indexes three entries.
        ASSERT_EQ(ps.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            auto *p = static_cast<qx_parameter_t *>(ps[i]);
            EXPECT_STREQ(p->value.data, parameters[i]);
            EXPECT_EQ(p->position, i);
        }
        std::vector<void *> vs = items(*copy->variables);
        ASSERT_EQ(vs.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            auto *v = static_cast<qx_variable_t *>(vs[i]);
            EXPECT_STREQ(v->name.data, variables[i][0]);
            EXPECT_STREQ(v->value.data, variables[i][1]);
            EXPECT_EQ(v->position, 2 - i);
        }
        EXPECT_EQ(items(c->applications->applications), itemsOf({source}));
        EXPECT_EQ(c->applications->count, 1);
        qx_removeApplication(copy); // releases all it holds: the leak checker watches
    }
    EXPECT_EQ(qx_copyApplication(nullptr), nullptr);
}

TEST(Application, CopyWithoutExtraHasNone) {
    Model m;
    qx_application_t *source = namedApplication(m.get("default"), "tool");
    qx_application_t *copy = qx_copyApplication(source);
    EXPECT_EQ(copy->extra, nullptr);
    EXPECT_EQ(copy->parameters->head, nullptr);
    // A path that was never set stays null in the copy instead of becoming an empty text.
    EXPECT_EQ(copy->path.data, nullptr);
    qx_removeApplication(copy);
}

TEST(Application, RemoveReleasesTheApplicationButLeavesItsListAlone) {
    Model m;
    qx_configuration_t *c = m.get("default");
    // Added first so that the removed application's node has a predecessor, which the unlinking at
    // the end relies on.
    namedApplication(c, "kept");
    qx_application_t *removed = namedApplication(c, "removed");
    setText(qx_addApplicationParameter(removed)->value, "-v");
    qx_variable_t *v = qx_addApplicationVariable(removed);
    setText(v->name, "NAME");
    setText(v->value, "value");
    removed->extra = qx_createQXSTRING2("extra");
    // Fetched before the removal: the application added last sits in the tail node.
    qx_list_node_t *node = c->applications->applications.tail;
    qx_removeApplication(removed); // the leak checker sees whether all it held went
    EXPECT_EQ(c->applications->count, 2);
    EXPECT_EQ(c->applications->applications.tail, node);
    // Compares the pointer value only; the record behind it is already released and must not be
    // read.
    EXPECT_EQ(node->item, static_cast<void *>(removed)); // the caller unlinks it
    // Unlink the stale node so that clean-up does not release it again.
    c->applications->applications.tail = node->previous;
    // The node before, holding "kept", becomes the last one, so the Model's destructor walks to it
    // and stops there.
    node->previous->next = nullptr;
    std::free(node);
    qx_removeApplication(nullptr);
}

// Named configurations with their agents, services, applications, variables
// and options.
#include "QXServerTypes2_internal.h"

using namespace qxsert;

namespace {

// A record and the node that holds it, appended together or not at all.
template <class T, class Node = qx_list_node_t, class List>
T *appendNew(List *list) {
    // Callers pass member pointers such as an application's variables without checking them, so a
    // missing list ends here as a null result with nothing allocated.
    if (list == nullptr)
        return nullptr;
    auto *record = allocateZeroed<T>();
    auto *node = allocateZeroed<Node>();
    // Both allocations are tried before either is tested. Freeing null does nothing, so one branch
    // covers the failure of the first, the second or both, and the list has not been touched yet.
    if (record == nullptr || node == nullptr) {
        std::free(record);
        std::free(node);
        return nullptr;
    }
    node->item = record;
    // Node may be qx_owned_node_t, whose first three fields match qx_list_node_t, so the cast
    // leaves a node that can be walked normally. List stays a template parameter because
    // qx_option_list_t has its count before head and tail and so cannot be passed as a qx_list_t.
    append(list, reinterpret_cast<qx_list_node_t *>(node));
    return record;
}

// By the whole name: "default-debug" is not "default".
qx_list_node_t *findConfigurationNode(qx_list_t *list, const char *name) {
    // The list must not be null; both callers test it first. With duplicate names the one nearest
    // the head is found, and nodes without an item are passed over.
    for (qx_list_node_t *node = list->head; node != nullptr; node = node->next) {
        auto *configuration = static_cast<qx_configuration_t *>(node->item);
        if (configuration != nullptr && sameName(configuration->name, name))
            return node;
    }
    return nullptr;
}

// Meant for a configuration whose containers are still empty: it frees the containers themselves
// but no nodes or records inside them. Any of the four pointers may be null, which is the case
// when creation stopped halfway.
void releaseConfiguration(qx_configuration_t *configuration) {
    qx_destroyQXSTRING(&configuration->name);
    std::free(configuration->environment);
    std::free(configuration->applications);
    std::free(configuration->agents);
    std::free(configuration->services);
    std::free(configuration);
}

// Frees the list structure as well as its contents, so it fits only a list with its own
// allocation, as an application has. The variables list of an environment is embedded in its
// record and must not be passed here.
void releaseVariables(qx_list_t *variables) {
    if (variables == nullptr)
        return;
    qx_list_node_t *node = variables->head;
    while (node != nullptr) {
        // The successor is read before the node is freed, since the node cannot be read
        // afterwards.
        qx_list_node_t *next = node->next;
        if (auto *variable = static_cast<qx_variable_t *>(node->item)) {
            qx_destroyQXSTRING(&variable->name);
            qx_destroyQXSTRING(&variable->value);
            std::free(variable);
        }
        std::free(node);
        node = next;
    }
    std::free(variables);
}

// Follows the same ownership rule as releaseVariables: nodes, records, texts and the list
// structure all go, and a null list is accepted.
void releaseParameters(qx_list_t *parameters) {
    if (parameters == nullptr)
        return;
    qx_list_node_t *node = parameters->head;
    while (node != nullptr) {
        qx_list_node_t *next = node->next;
        if (auto *parameter = static_cast<qx_parameter_t *>(node->item)) {
            qx_destroyQXSTRING(&parameter->value);
            std::free(parameter);
        }
        std::free(node);
        node = next;
    }
    std::free(parameters);
}

// An application with its two empty lists and no extra text, on no list.
qx_application_t *newApplication() {
    auto *application = allocateZeroed<qx_application_t>();
    if (application == nullptr)
        return nullptr;
    application->variables = allocateZeroed<qx_list_t>();
    application->parameters = allocateZeroed<qx_list_t>();
    // The record was zero-filled, so whichever list failed to allocate is null and both can be
    // passed to free.
    if (application->variables == nullptr || application->parameters == nullptr) {
        std::free(application->variables);
        std::free(application->parameters);
        std::free(application);
        return nullptr;
    }
    return application;
}

// Fills an application fresh from newApplication. On false the copy is left partly filled but
// consistent, and the caller has to release it with qx_removeApplication.
bool copyContents(qx_application_t *copy, const qx_application_t *source) {
    qx_copyQXSTRING(&copy->executable, &source->executable);
    qx_copyQXSTRING(&copy->path, &source->path);
    qx_copyQXSTRING(&copy->location, &source->location);
    if (source->extra != nullptr) {
        // The text record is attached to the copy before it is filled, so qx_removeApplication
        // will find it if a later step fails.
        copy->extra = allocateZeroed<qx_string_t>();
        if (copy->extra == nullptr)
            return false;
        qx_copyQXSTRING(copy->extra, source->extra);
    }
    if (source->parameters != nullptr) {
        for (qx_list_node_t *node = source->parameters->head; node != nullptr; node = node->next) {
            auto *from = static_cast<const qx_parameter_t *>(node->item);
            // A node without an item gets no counterpart, so the copy can have fewer nodes than
            // the source.
            if (from == nullptr)
                continue;
            qx_parameter_t *to = qx_addApplicationParameter(copy);
            if (to == nullptr)
                return false;
            qx_copyQXSTRING(&to->value, &from->value);
            // The position is carried over as stored, not recomputed from the place in the list.
            to->position = from->position;
        }
    }
    if (source->variables != nullptr) {
        for (qx_list_node_t *node = source->variables->head; node != nullptr; node = node->next) {
            auto *from = static_cast<const qx_variable_t *>(node->item);
            if (from == nullptr)
                continue;
            qx_variable_t *to = qx_addApplicationVariable(copy);
            if (to == nullptr)
                return false;
            qx_copyQXSTRING(&to->name, &from->name);
            qx_copyQXSTRING(&to->value, &from->value);
            to->position = from->position;
        }
    }
    return true;
}

// Templated only so that the count can be reached through the list's own type. The count rises
// only after the option is linked, so a failed allocation leaves it as it was.
template <class OptionList>
qx_option_t *addOption(OptionList *options, bool counted) {
    qx_option_t *option = appendNew<qx_option_t>(options);
    if (option != nullptr && counted)
        ++options->count;
    return option;
}

} // namespace

extern "C" {

// The node stores the pointer given, not a copy, so the list and the caller share one record.
// Names are not compared, so a second configuration of the same name can be added. A null list
// gives the configuration back unlisted.
qx_configuration_t *qx_addConfiguration(qx_list_t *list, qx_configuration_t *configuration) {
    if (list == nullptr)
        return configuration;
    auto *node = allocateZeroed<qx_list_node_t>();
    if (node == nullptr)
        return configuration;
    node->item = configuration;
    // Either end being null counts as an empty list. The zero-filled node then already has null
    // neighbours, which removal relies on to recognise the first and last node.
    if (list->head == nullptr || list->tail == nullptr) {
        list->head = node;
    } else {
        list->tail->next = node;
        // Linked back as well, so that removing this configuration later
        // cannot drop the ones before it.
        node->previous = list->tail;
    }
    list->tail = node;
    return configuration;
}

qx_configuration_t *qx_addConfigurationByName(qx_list_t *list, const char *name) {
    auto *configuration = allocateZeroed<qx_configuration_t>();
    if (configuration == nullptr)
        return nullptr;
    configuration->agents = allocateZeroed<qx_list_t>();
    configuration->services = allocateZeroed<qx_list_t>();
    configuration->applications = allocateZeroed<qx_application_list_t>();
    configuration->environment = allocateZeroed<qx_environment_t>();
    // The name is created last, and only once all four containers exist. Any failure goes through
    // one release, before the configuration has been put on a list.
    if (configuration->agents == nullptr || configuration->services == nullptr ||
        configuration->applications == nullptr || configuration->environment == nullptr ||
        qx_createQXSTRING(&configuration->name, name) != 0) {
        releaseConfiguration(configuration);
        return nullptr;
    }
    return qx_addConfiguration(list, configuration);
}

qx_configuration_t *qx_getConfigurationByName(qx_list_t *list, const char *name) {
    if (list == nullptr)
        return nullptr;
    // For example, with only "default" on the list, asking for "default-debug" finds nothing and
    // adds a second configuration, while asking for "default" again returns the existing one. A
    // lookup can therefore change the list.
    if (qx_list_node_t *node = findConfigurationNode(list, name))
        return static_cast<qx_configuration_t *>(node->item);
    return qx_addConfigurationByName(list, name);
}

void qx_removeConfigurationByName(qx_list_t *list, const char *name) {
    if (list == nullptr)
        return;
    qx_list_node_t *node = findConfigurationNode(list, name);
    if (node == nullptr)
        return;
    // Each side is repaired separately: a missing neighbour means the head or tail moves instead.
    // Removing B from A, B, C sets A's next to C and C's previous to A; removing the only node
    // sets both head and tail to null.
    if (node->previous == nullptr)
        list->head = node->next;
    else
        node->previous->next = node->next;
    if (node->next == nullptr)
        list->tail = node->previous;
    else
        node->next->previous = node->previous;
    std::free(node);
}

void qx_removeConfiguration(qx_list_t * /*list*/, qx_configuration_t * /*configuration*/) {}

qx_agent_t *qx_addAgent(qx_configuration_t *configuration) {
    if (configuration == nullptr)
        return nullptr;
    // The node is of the owned kind but its list field stays null, and the agent itself is
    // entirely zero-filled, with no process, client or aux record attached.
    return appendNew<qx_agent_t, qx_owned_node_t>(configuration->agents);
}

qx_agent_t *qx_findAgent(qx_configuration_t *configuration, const qx_string_t *name) {
    if (configuration == nullptr || configuration->agents == nullptr)
        return nullptr;
    for (qx_list_node_t *node = configuration->agents->head; node != nullptr; node = node->next) {
        auto *agent = static_cast<qx_agent_t *>(node->item);
        // Unlike configurations, agents are matched through keyStartsStored rather than sameName.
        // The first agent to satisfy it is returned, so list order decides when several do.
        if (agent != nullptr && keyStartsStored(name, agent->name))
            return agent;
    }
    return nullptr;
}

qx_agent_t *qx_getActiveAgentConfiguration(agentControllerConfiguration_t *root, const qx_string_t *name) {
    // A name without text is refused before the search. A root with no loaded configuration needs
    // no test here, because qx_findAgent returns null for it.
    if (name == nullptr || name->data == nullptr || root == nullptr)
        return nullptr;
    return qx_findAgent(root->loadedConfiguration, name);
}

qx_service_t *qx_addService(qx_configuration_t *configuration) {
    if (configuration == nullptr)
        return nullptr;
    // The option list is allocated before the service is linked, so linking is the last step that
    // can fail and no service without an option list ever reaches the configuration.
    auto *options = allocateZeroed<qx_option_list_t>();
    if (options == nullptr)
        return nullptr;
    qx_service_t *service = appendNew<qx_service_t>(configuration->services);
    if (service == nullptr) {
        std::free(options);
        return nullptr;
    }
    service->options = options;
    return service;
}

qx_application_t *qx_addApplication(qx_configuration_t *configuration) {
    if (configuration == nullptr || configuration->applications == nullptr)
        return nullptr;
    qx_application_t *application = newApplication();
    auto *node = allocateZeroed<qx_list_node_t>();
    // appendNew does not serve here because an application needs its two inner lists as well.
    // Record and node are both ready before the list or its count changes, and
    // qx_removeApplication accepts the null left by a failed newApplication.
    if (application == nullptr || node == nullptr) {
        qx_removeApplication(application);
        std::free(node);
        return nullptr;
    }
    node->item = application;
    append(&configuration->applications->applications, node);
    ++configuration->applications->count;
    return application;
}

qx_application_t *qx_findApplication(qx_configuration_t *configuration, const qx_string_t *executable) {
    if (configuration == nullptr || configuration->applications == nullptr)
        return nullptr;
    for (qx_list_node_t *node = configuration->applications->applications.head; node != nullptr;
         node = node->next) {
        auto *application = static_cast<qx_application_t *>(node->item);
        if (application != nullptr && keyStartsStored(executable, application->executable))
            return application;
    }
    return nullptr;
}

qx_application_t *qx_applicationFind(agentControllerConfiguration_t *root, const qx_string_t *executable) {
    if (root == nullptr)
        return nullptr;
    return qx_findApplication(root->loadedConfiguration, executable);
}

qx_application_t *qx_copyApplication(const qx_application_t *application) {
    if (application == nullptr)
        return nullptr;
    qx_application_t *copy = newApplication();
    if (copy == nullptr)
        return nullptr;
    // A copy that could not be completed is released whole, so the caller receives either a
    // finished application or null.
    if (!copyContents(copy, application)) {
        qx_removeApplication(copy);
        return nullptr;
    }
    return copy;
}

qx_application_t *qx_applicationDuplicate(const qx_application_t *application) {
    return qx_copyApplication(application);
}

// Also used to undo half-built applications, so null is accepted for the record, its extra text
// and both lists. A node still holding the application would be left with a dangling item, so the
// callers here pass only applications that are on no list.
void qx_removeApplication(qx_application_t *application) {
    if (application == nullptr)
        return;
    qx_destroyQXSTRING(&application->executable);
    qx_destroyQXSTRING(&application->path);
    qx_destroyQXSTRING(&application->location);
    if (application->extra != nullptr) {
        qx_destroyQXSTRING(application->extra);
        std::free(application->extra);
    }
    releaseVariables(application->variables);
    releaseParameters(application->parameters);
    std::free(application);
}

qx_variable_t *qx_addConfigurationVariable(qx_configuration_t *configuration) {
    if (configuration == nullptr || configuration->environment == nullptr)
        return nullptr;
    return appendNew<qx_variable_t>(&configuration->environment->variables);
}

qx_variable_t *qx_addApplicationVariable(qx_application_t *application) {
    if (application == nullptr)
        return nullptr;
    return appendNew<qx_variable_t>(application->variables);
}

qx_parameter_t *qx_addApplicationParameter(qx_application_t *application) {
    if (application == nullptr)
        return nullptr;
    return appendNew<qx_parameter_t>(application->parameters);
}

qx_option_t *qx_addAgentOption(qx_agent_t *agent) {
    if (agent == nullptr)
        return nullptr;
    return addOption(&agent->options, true);
}

qx_option_t *qx_addServiceOption(qx_service_t *service) {
    if (service == nullptr)
        return nullptr;
    // The count field stays at the zero it had from qx_addService: after three calls it still
    // reads 0, while qx_getOptionCount returns 3.
    return addOption(service->options, false);
}

qx_option_t *qx_addGlobalOption(agentControllerConfiguration_t *root) {
    if (root == nullptr)
        return nullptr;
    return addOption(&root->options, true);
}

int32_t qx_getOptionCount(const qx_option_list_t *options) {
    if (options == nullptr)
        return 0;
    int32_t count = 0;
    // Walking the nodes gives the right number for service options too, whose count field does not
    // follow their additions.
    for (const qx_list_node_t *node = options->head; node != nullptr; node = node->next)
        ++count;
    return count;
}

} // extern "C"

// Agents, services and their options: "Agent", "Service" and "Option".
#include "QXServerConfigHandler2_private.h"
#include "QXServerConfigRules.h"

int32_t dataChannelSizeOf(const char *value) {
    return qx_dataChannelSizeRule(value);
}

void handleAgent(const QXAttributes &attributes) {
    const std::string *name = nullptr, *type = nullptr, *size = nullptr, *logFile = nullptr,
                      *extends = nullptr;
    bool configurationSeen = false, headless = false;
    for (const QXAttribute &a : attributes) {
        if (a.name == "name") {
            name = &a.value;
        } else if (a.name == "configuration") {
            _configuration = configurationNamed(a.value.c_str());
            configurationSeen = true;
        } else if (a.name == "type") {
            type = &a.value;
        } else if (a.name == "dataChannelSize") {
            size = &a.value;
        } else if (a.name == "logFile") {
            logFile = &a.value;
        } else if (a.name == "client") {
            headless = a.value == "HEADLESS";
        } else if (a.name == "extends") {
            extends = &a.value;
        }
    }
    if (!configurationSeen)
        _configuration = configurationNamed("default");
    if (name == nullptr)
        return;
    if (extends != nullptr) {
        qx_configuration_t *other = configurationNamed(extends->c_str());
        _agent = agentNamed(other, *name);
        if (_agent == nullptr)
            qx_readerMessage(QX_SOURCE_HANDLER, 612, QX_SEVERITY_WARNING, "Cannot find agent to extend: %s",
                             extends->c_str());
        return;
    }
    if (agentNamed(_configuration, *name) != nullptr) {
        // The first definition stands; this one and its options would be
        // lost without a word.
        qx_readerMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_WARNING,
                         "Agent %s is already defined in configuration %s: this definition and its options "
                         "are ignored",
                         name->c_str(), configurationName(_configuration));
        return;
    }
    qx_agent_t *agent = qx_addAgent(_configuration);
    if (agent == nullptr)
        return;
    _agent = agent;
    agent->name = literalText(*name);
    if (type != nullptr)
        qx_createQXSTRING(&agent->type, type->c_str());
    if (logFile != nullptr)
        qx_createQXSTRING(&agent->logFile, logFile->c_str());
    agent->dataChannelSize = size != nullptr ? dataChannelSizeOf(size->c_str()) : 0;
    agent->clientMode = headless ? 1 : 0;
    rememberAgent(_configuration, agent);
}

void handleService(const QXAttributes &attributes) {
    const std::string *name = nullptr, *path = nullptr, *configuration = nullptr;
    for (const QXAttribute &a : attributes) {
        if (a.name == "configuration") {
            configuration = &a.value;
            _configuration = configurationNamed(a.value.c_str());
        } else if (a.name == "name") {
            name = &a.value;
        } else if (a.name == "path") {
            path = &a.value;
        }
    }
    // Must follow the loop, because it replaces a null _configuration with "default" and then
    // returns "default" even if the attribute named something else.
    std::string expansion = currentConfigurationExpansion(configuration);
    if (name == nullptr || path == nullptr)
        return;
    qx_service_t *service = qx_addService(_configuration);
    if (service == nullptr)
        return;
    // A refused expansion is logged and leaves the field empty; the service itself stays in the
    // model.
    service->name = expandText(expansion.c_str(), *name);
    service->path = expandText(expansion.c_str(), *path);
    _service = service;
}

void handleOption(const QXAttributes &attributes) {
    const std::string *type = nullptr, *name = nullptr, *value = nullptr;
    // Expansion uses the option's own configuration attribute or "default", not the configuration
    // of the enclosing element.
    std::string expansion = "default";
    for (const QXAttribute &a : attributes) {
        if (a.name == "configuration") {
            expansion = a.value;
            _configuration = configurationNamed(a.value.c_str());
        } else if (a.name == "type") {
            type = &a.value;
        } else if (a.name == "name") {
            name = &a.value;
        } else if (a.name == "value") {
            value = &a.value;
        }
    }
    if (type == nullptr || name == nullptr || value == nullptr)
        return;
    // The end of an Option clears _configuration, so a following sibling that names none arrives
    // here with null.
    if (_configuration == nullptr)
        _configuration = configurationNamed("default");
    qx_option_t *option = nullptr;
    // The parent decides the owner: Service > Option sees QX_EL_SERVICE and needs _service. Under
    // a parent not listed here the option is dropped without a message.
    switch (peek()) {
    case QX_EL_AGENT:
        if (_agent != nullptr)
            option = qx_addAgentOption(_agent);
        break;
    case QX_EL_SERVICE:
        if (_service != nullptr)
            option = qx_addServiceOption(_service);
        break;
    case QX_EL_AGENT_CONTROLLER_CONFIGURATION:
    case QX_EL_PLUGIN_CONFIGURATION:
        option = qx_addGlobalOption(baseConfig);
        break;
    default:
        break;
    }
    if (option == nullptr)
        return;
    option->type = expandText(expansion.c_str(), *type);
    option->name = expandText(expansion.c_str(), *name);
    option->value = expandText(expansion.c_str(), *value);
}

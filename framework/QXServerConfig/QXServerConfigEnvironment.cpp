// Environment management: applying configuration variables to the process
// environment and the record of first values that restores it.
#include "QXServerConfigBinding2.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Never released: the values to put back live as long as the process.  An
// entry without a value records a variable that was unset.
qx_list_t *sysEnv = nullptr;

bool ensureRecord() {
    if (!sysEnv)
        sysEnv = static_cast<qx_list_t *>(calloc(1, sizeof *sysEnv));
    return sysEnv != nullptr;
}

// Records, before the service first changes a variable, what it was then:
// that is what a restore puts back, so loading a configuration twice gives
// the environment loading it once gives.
void recordBeforeFirstChange(const char *name) {
    if (!name || !ensureRecord() || qx_findEnvEntry(sysEnv, nullptr, name))
        return;
    qx_appendEnvEntry(sysEnv, nullptr, name, getenv(name));
}

// The variable's whole current value (empty when unset), however long.
std::string currentValue(const char *name) {
    std::vector<char> buffer(128);
    for (;;) {
        uint32_t length = qx_getEnvironmentVariable(name, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (length < buffer.size())
            return std::string(buffer.data(), length);
        buffer.assign(static_cast<size_t>(length) + 1, '\0');
    }
}

int setEnvironmentVariable(const char *name, const char *value) {
    recordBeforeFirstChange(name);
    // setenv copies the pair; a block handed to putenv could never be
    // released once a later change replaced it.
    return setenv(name, value, 1);
}

std::string joined(const std::string &first, const std::string &second) { return first + ":" + second; }

const char *textOf(const qx_string_t &s) { return s.data ? s.data : ""; }

// The chain of configurations whose environments apply, the one to apply
// first at the back.  A configuration reached twice ends the chain, so
// environments that extend each other in a cycle apply once each.
std::vector<qx_configuration_t *> extensionChain(qx_configuration_t *configuration) {
    std::vector<qx_configuration_t *> chain;
    qx_configuration_t *current = configuration;
    while (current && current->environment) {
        chain.push_back(current);
        const qx_string_t *extends = current->environment->extends;
        if (!extends || !extends->data || !baseConfig || !baseConfig->configurations)
            break;
        qx_configuration_t *base = qx_getConfigurationByName(baseConfig->configurations, extends->data);
        if (!base || strcmp(textOf(base->name), textOf(current->name)) == 0)
            break;
        bool seen = false;
        for (qx_configuration_t *c : chain)
            seen = seen || c == base;
        if (seen)
            break;
        current = base;
    }
    return chain;
}

void applyVariables(qx_configuration_t *configuration) {
    for (qx_list_node_t *n = configuration->environment->variables.head; n; n = n->next) {
        const qx_variable_t *v = static_cast<const qx_variable_t *>(n->item);
        if (!v || !v->name.data)
            continue;
        switch (v->position) {
        case QX_POSITION_PREPEND:
            qx_prependEnvironment(v->name.data, textOf(v->value));
            break;
        case QX_POSITION_APPEND:
            qx_appendEnvironment(v->name.data, textOf(v->value));
            break;
        case QX_POSITION_REPLACE:
            setEnvironmentVariable(v->name.data, textOf(v->value));
            break;
        default:
            break; // unknown positions are skipped when loading
        }
    }
}

} // namespace

extern "C" {

QXCONF_EXPORT void qx_backupSystemEnvironment(const char *name, const char *value) {
    if (!name || !value || !ensureRecord() || qx_findEnvEntry(sysEnv, nullptr, name))
        return;
    qx_appendEnvEntry(sysEnv, nullptr, name, value);
}

QXCONF_EXPORT char *qx_getSystemEnvironment(const char *name) {
    if (!name)
        return nullptr;
    qx_env_entry_t *e = qx_findEnvEntry(sysEnv, nullptr, name);
    return e && e->value ? e->value->data : nullptr;
}

QXCONF_EXPORT void qx_restoreSystemEnvironment(void) {
    if (!sysEnv)
        return;
    for (qx_list_node_t *n = sysEnv->head; n; n = n->next) {
        const qx_env_entry_t *e = static_cast<const qx_env_entry_t *>(n->item);
        if (e->value && e->value->data)
            setenv(e->variable->data, e->value->data, 1);
        else
            unsetenv(e->variable->data);
    }
}

// Both combine the whole current value with the new one: a value longer than
// a fixed block would otherwise be cut or dropped.
QXCONF_EXPORT void qx_appendEnvironment(const char *name, const char *value) {
    if (!name || !value)
        return;
    try {
        std::string combined = joined(currentValue(name), value);
        setEnvironmentVariable(name, combined.c_str());
        qx_logServiceMessage(QX_SOURCE_BINDING, 1008, QX_SEVERITY_DEBUG, "Successfully set %s = %s", name,
                             combined.c_str());
    } catch (...) {
        // Out of memory: the variable keeps its value.
    }
}

QXCONF_EXPORT void qx_prependEnvironment(const char *name, const char *value) {
    if (!name || !value)
        return;
    try {
        std::string combined = joined(value, currentValue(name));
        setEnvironmentVariable(name, combined.c_str());
        qx_logServiceMessage(QX_SOURCE_BINDING, 1026, QX_SEVERITY_DEBUG, "Successfully set %s = %s", name,
                             combined.c_str());
    } catch (...) {
    }
}

QXCONF_EXPORT void qx_setServiceEnvironment(qx_string_t *name, qx_string_t *value, _position position) {
    if (!name || !value || !name->data || !value->data)
        return;
    try {
        if (position == QX_POSITION_REPLACE) {
            setEnvironmentVariable(name->data, value->data);
            return;
        }
        std::string current = currentValue(name->data);
        std::string combined = position == QX_POSITION_APPEND ? joined(current, value->data)
                                                              : joined(value->data, current);
        setEnvironmentVariable(name->data, combined.c_str());
    } catch (...) {
    }
}

QXCONF_EXPORT void qx_loadConfigurationEnvironment(qx_configuration_t *configuration) {
    try {
        std::vector<qx_configuration_t *> chain = extensionChain(configuration);
        for (auto c = chain.rbegin(); c != chain.rend(); ++c)
            applyVariables(*c);
    } catch (...) {
    }
}

} // extern "C"

// Environment management: loading a configuration, applying its variables
// to the process environment, and the record of first values that restores
// it.
#include "QXServerConfigBinding2.h"
#include "QXServerConfigRules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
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

qx_configuration_t *definedConfiguration(const char *name) {
    if (!baseConfig || !baseConfig->configurations)
        return nullptr;
    for (qx_list_node_t *n = baseConfig->configurations->head; n; n = n->next) {
        qx_configuration_t *c = static_cast<qx_configuration_t *>(n->item);
        if (c && strcmp(textOf(c->name), name) == 0)
            return c;
    }
    return nullptr;
}

// The chain of configurations whose environments apply, the one to apply
// first at the back.  A configuration reached twice ends the chain, so
// environments that extend each other in a cycle apply once each; a name
// that is not defined ends it too (looking it up no longer creates it).
std::vector<qx_configuration_t *> extensionChain(qx_configuration_t *configuration) {
    std::vector<qx_configuration_t *> chain;
    qx_configuration_t *current = configuration;
    while (current && current->environment) {
        chain.push_back(current);
        const qx_string_t *extends = current->environment->extends;
        if (!extends || !extends->data)
            break;
        qx_configuration_t *base = definedConfiguration(extends->data);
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

// The value a load gives one variable, worked out in memory: its entries
// between ":" (so that prepending and appending cost what they add, not the
// whole value each time), whether it is set at all, and whether it is a
// list, which then never keeps an empty entry.
struct PlannedValue {
    std::deque<std::string> entries;
    bool set = false;
    bool list = false;
    const char *separators = ":"; // ":" first, then any other that ends an entry

    // Null for unset: no entries, not one empty one.
    void assign(const char *text) {
        entries.clear();
        set = text != nullptr;
        if (!set)
            return;
        for (const char *start = text;; ++start) {
            const char *colon = strchr(start, ':');
            entries.emplace_back(start, colon ? static_cast<size_t>(colon - start) : strlen(start));
            if (!colon)
                break;
            start = colon;
        }
    }
    void combine(const std::string &name, const char *value, _position position) {
        list = list || position != QX_POSITION_REPLACE || qx_isSearchListName(name);
        separators = qx_listSeparators(name);
        if (position == QX_POSITION_REPLACE) {
            assign(value);
            return;
        }
        PlannedValue added;
        added.assign(value);
        if (position == QX_POSITION_APPEND)
            entries.insert(entries.end(), added.entries.begin(), added.entries.end());
        else
            entries.insert(entries.begin(), added.entries.begin(), added.entries.end());
        set = true;
    }
    // The text to set; false when the variable is to be unset (also a list
    // left without entries: an empty PATH means the working directory).
    bool text(std::string *out) const {
        out->clear();
        size_t kept = 0;
        for (const std::string &e : entries) {
            // In a list, the loader's other separators (";" of
            // LD_LIBRARY_PATH) end an entry too; the list is set with ":".
            for (size_t start = 0;;) {
                size_t end = list ? e.find_first_of(separators + 1, start) : std::string::npos;
                size_t length = (end == std::string::npos ? e.size() : end) - start;
                if (!list || length > 0) {
                    if (kept++ > 0)
                        out->push_back(':');
                    out->append(e, start, length);
                }
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        return set && (!list || kept > 0);
    }
};

// The value a variable starts a load from: what the record says it was
// before the service first changed it when the load restores first, else
// its current value.
const char *startingValue(const std::string &name, bool restore) {
    if (restore)
        if (qx_env_entry_t *e = qx_findEnvEntry(sysEnv, nullptr, name.c_str()))
            return e->value && e->value->data ? e->value->data : nullptr;
    return getenv(name.c_str());
}

// Sets (or unsets) one variable to its planned value, once, and only when
// that changes it: the C library keeps every value ever set, so a value set
// again and again is memory lost for good.
void applyPlanned(const std::string &name, const PlannedValue &planned) {
    std::string value;
    bool set = planned.text(&value);
    const char *current = getenv(name.c_str());
    if (set ? current && value == current : !current)
        return;
    if (!set) {
        recordBeforeFirstChange(name.c_str());
        unsetenv(name.c_str());
        return;
    }
    if (setEnvironmentVariable(name.c_str(), value.c_str()) != 0)
        qx_logServiceMessage(QX_SOURCE_BINDING, __LINE__, QX_SEVERITY_SEVERE,
                             "Variable %s cannot be set in the environment: %s", name.c_str(),
                             strerror(errno));
    else
        qx_logServiceMessage(QX_SOURCE_BINDING, 1008, QX_SEVERITY_DEBUG, "Successfully set %s = %s",
                             name.c_str(), value.c_str());
}

// Loads the environment of a configuration (after those it extends) with
// each variable set at most once.  With `restore`, every variable the
// service changed before starts again from its recorded value, and one
// this configuration does not set goes back to it.
void loadEnvironment(qx_configuration_t *configuration, bool restore) {
    std::vector<std::string> order;
    std::map<std::string, PlannedValue> plan;
    auto entry = [&](const std::string &name) -> PlannedValue & {
        auto found = plan.find(name);
        if (found != plan.end())
            return found->second;
        order.push_back(name);
        PlannedValue &planned = plan[name];
        planned.assign(startingValue(name, restore));
        return planned;
    };
    if (restore && sysEnv)
        for (qx_list_node_t *n = sysEnv->head; n; n = n->next)
            entry(static_cast<const qx_env_entry_t *>(n->item)->variable->data);
    std::vector<qx_configuration_t *> chain = extensionChain(configuration);
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        for (qx_list_node_t *n = (*c)->environment->variables.head; n; n = n->next) {
            const qx_variable_t *v = static_cast<const qx_variable_t *>(n->item);
            if (!v || !v->name.data || v->position < QX_POSITION_PREPEND || v->position > QX_POSITION_REPLACE)
                continue; // unknown positions are skipped when loading
            entry(v->name.data).combine(v->name.data, textOf(v->value), static_cast<_position>(v->position));
        }
    }
    for (const std::string &name : order)
        applyPlanned(name, plan[name]);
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
        loadEnvironment(configuration, false);
    } catch (...) {
        // Out of memory: the variables not yet set keep their values.
    }
}

void qx_restoreAndLoadEnvironment(qx_configuration_t *configuration) {
    try {
        loadEnvironment(configuration, true);
    } catch (...) {
    }
}

// "default" always exists (every element that names no configuration fills
// it), so it is made when absent; any other name must have been defined:
// creating it loaded an empty configuration in place of the one a document
// with a typing error ("Default") meant.
QXCONF_EXPORT int32_t qx_loadConfigurationByName(const char *name) {
    if (!name || !baseConfig || !baseConfig->configurations)
        return qx_loadConfiguration(nullptr);
    qx_configuration_t *configuration = definedConfiguration(name);
    if (!configuration && strcmp(name, "default") == 0)
        configuration = qx_getConfigurationByName(baseConfig->configurations, name);
    if (!configuration) {
        qx_logServiceMessage(QX_SOURCE_BINDING, __LINE__, QX_SEVERITY_SEVERE,
                             "Configuration %s is not defined: it is not loaded", name);
        return 0;
    }
    return qx_loadConfiguration(configuration);
}

QXCONF_EXPORT int32_t qx_loadConfiguration(qx_configuration_t *configuration) {
    if (!configuration || !baseConfig) {
        qx_logServiceMessage(QX_SOURCE_BINDING, 944, QX_SEVERITY_SEVERE, "Error loading configuration");
        return 0;
    }
    baseConfig->loadedConfiguration = configuration;
    qx_logServiceMessage(QX_SOURCE_BINDING, 953, QX_SEVERITY_INFORMATION, "Active configuration set to: %s",
                         textOf(configuration->name));
    qx_restoreAndLoadEnvironment(configuration);
    qx_logServiceMessage(QX_SOURCE_BINDING, 958, QX_SEVERITY_INFORMATION, "Loaded configuration: %s",
                         textOf(configuration->name));
    return 1;
}

} // extern "C"

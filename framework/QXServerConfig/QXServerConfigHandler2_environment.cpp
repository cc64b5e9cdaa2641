// Environments, applications, variables and parameters:
// "AgentControllerEnvironment", "Application", "Variable" and "Parameter".
#include "QXServerConfigHandler2_private.h"

#include <cstring>

namespace {

// A position word the reader does not know keeps "append": named, since a
// "replace " meant to reset PATH kept every entry it had.
void noteUnknownPosition(const char *element, const std::string &text) {
    // The comparison is exact, so "Prepend" or an empty text is reported too. This only logs; the
    // position itself comes from readPosition, which leaves the caller's preset value alone for
    // such a text.
    if (text != "prepend" && text != "append" && text != "replace")
        qx_logServiceMessage(
            QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_WARNING,
            "%s position=\"%s\" is not \"append\", \"prepend\" or \"replace\": it is appended", element,
            text.c_str());
}

} // namespace

// Selects the configuration that the nested "Variable" elements are filed under. Without a
// "configuration" attribute the current one stays in force, and "default" is taken only when there
// is none.
void handleAgentControllerEnvironment(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes)
        if (a.name == "configuration")
            _configuration = configurationNamed(a.value.c_str());
    if (_configuration == nullptr)
        _configuration = configurationNamed("default");
}

void handleApplication(const QXAttributes &attributes) {
    const std::string *configuration = nullptr, *executable = nullptr, *path = nullptr, *location = nullptr,
                      *extends = nullptr;
    for (const QXAttribute &a : attributes) {
        if (a.name == "configuration") {
            configuration = &a.value;
            _configuration = configurationNamed(a.value.c_str());
        } else if (a.name == "executable") {
            executable = &a.value;
        } else if (a.name == "path") {
            path = &a.value;
        } else if (a.name == "location") {
            location = &a.value;
        } else if (a.name == "extends") {
            extends = &a.value;
        }
    }
    // Called for its side effect as well: it makes "default" current when no configuration is, so
    // it must run before _configuration is used for the lookup and the new application below.
    std::string expansion = currentConfigurationExpansion(configuration);
    if (executable == nullptr || path == nullptr || location == nullptr)
        return;
    // From here on this function owns three strings; every way out must either destroy each of
    // them or hand it to an application.
    qx_string_t exe = expandText(expansion.c_str(), *executable);
    qx_string_t where = expandText(expansion.c_str(), *path);
    qx_string_t at = expandText(expansion.c_str(), *location);
    // "extends" names a configuration, not an application: the one extended is the application
    // there with the same expanded executable. Only its location is replaced; the path given here
    // is dropped.
    if (extends != nullptr) {
        qx_application_t *extended = applicationNamed(configurationNamed(extends->c_str()), exe);
        // Set even when null, so that nested variables and parameters are not added to the
        // application read before this one.
        _application = extended;
        if (extended == nullptr) {
            qx_readerMessage(QX_SOURCE_HANDLER, 787, QX_SEVERITY_WARNING,
                             "Cannot find application to extend: %s", extends->c_str());
            qx_destroyQXSTRING(&at);
        } else {
            // The old location is released first, then the application takes over `at`, which is
            // why only the other two strings are destroyed below.
            qx_destroyQXSTRING(&extended->location);
            extended->location = at;
        }
        qx_destroyQXSTRING(&exe);
        qx_destroyQXSTRING(&where);
        return;
    }
    qx_application_t *application = nullptr;
    if (applicationNamed(_configuration, exe) == nullptr)
        application = qx_addApplication(_configuration);
    else
        qx_readerMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_WARNING,
                         "Application %s is already defined in configuration %s: this definition, its "
                         "variables and its parameters are ignored",
                         exe.data != nullptr ? exe.data : "", configurationName(_configuration));
    // Null after a duplicate or a failed add: handleParameter then returns early and
    // handleVariable creates no record.
    _application = application;
    if (application == nullptr) {
        qx_destroyQXSTRING(&exe);
        qx_destroyQXSTRING(&where);
        qx_destroyQXSTRING(&at);
        return;
    }
    application->executable = exe;
    application->path = where;
    application->location = at;
    // Comes after the executable is stored, because applicationNamed looks applications up by it.
    rememberApplication(_configuration, application);
}

void handleVariable(const QXAttributes &attributes) {
    const std::string *name = nullptr, *value = nullptr;
    // 1 stands for "append", the position kept when the attribute is absent or its word is
    // unknown.
    int32_t position = 1;
    for (const QXAttribute &a : attributes) {
        if (a.name == "name")
            name = &a.value;
        else if (a.name == "value")
            value = &a.value;
        else if (a.name == "position")
            readPosition(a.value, &position);
    }
    if (name == nullptr || value == nullptr)
        return;
    // A second pass, since "position" may precede "name" in the document and the message needs the
    // name.
    for (const QXAttribute &a : attributes)
        if (a.name == "position")
            noteUnknownPosition(("Variable " + *name).c_str(), a.value);
    if (_configuration == nullptr)
        _configuration = configurationNamed("default");
    const char *owner = configurationName(_configuration);
    qx_string_t n, v;
    // Both expansions must run, hence `fits` on the right of the second &&: the failure path
    // destroys n and v alike, and skipping the second call would leave v uninitialised.
    bool fits = expandWithin(owner, *name, &n);
    fits = expandWithin(owner, *value, &v) && fits;
    const char *refused = nullptr;
    bool namedBefore = false;
    if (!fits) {
        // A value that refers to itself doubles at each definition; one
        // over the limit is dropped whole, cache entry and record alike.
        logExpansionRefused("Variable " + *name + " ignored");
    } else if (n.data == nullptr || n.data[0] == '\0' || std::strchr(n.data, '=') != nullptr) {
        // '=' ends the name in an environment entry: a variable "A=B" with value "C" would read
        // back as "A" with value "B=C".
        refused = "the name of an environment variable may not be empty or hold '='";
    } else if (!defineWithin(owner, n.data, v.data != nullptr ? v.data : "",
                             static_cast<_position>(position))) {
        refused =
            "the value its definitions give passes the limit of 65536 bytes per value or of 4194304 bytes "
            "per document (later definitions of the name in this document are ignored without a message)";
        // Silences only the repeated message; the definition is still dropped below.
        namedBefore = !firstRefusalOf(n.data);
    }
    if (refused != nullptr && !namedBefore)
        qx_readerMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE, "Variable %s ignored: %s",
                         name->c_str(), refused);
    if (!fits || refused != nullptr) {
        qx_destroyQXSTRING(&n);
        qx_destroyQXSTRING(&v);
        return;
    }
    qx_variable_t *variable = nullptr;
    // The caller pushes an element's code after its handler returns, so peek() still gives the
    // parent, which decides who gets the variable.
    if (peek() == QX_EL_AGENT_CONTROLLER_ENVIRONMENT)
        variable = qx_addConfigurationVariable(_configuration);
    else if (peek() == QX_EL_APPLICATION && _application != nullptr)
        variable = qx_addApplicationVariable(_application);
    if (variable == nullptr) {
        qx_destroyQXSTRING(&n);
        qx_destroyQXSTRING(&v);
        return;
    }
    // The record takes over both strings, so they are not destroyed here.
    variable->name = n;
    variable->value = v;
    variable->position = static_cast<_position>(position);
}

void handleParameter(const QXAttributes &attributes) {
    const std::string *value = nullptr;
    int32_t position = 1;
    for (const QXAttribute &a : attributes) {
        if (a.name == "value")
            value = &a.value;
        else if (a.name == "position")
            readPosition(a.value, &position);
    }
    // Tested before the position is checked, so a parameter outside "Application" is skipped
    // without a warning.
    if (value == nullptr || peek() != QX_EL_APPLICATION)
        return;
    for (const QXAttribute &a : attributes)
        if (a.name == "position")
            noteUnknownPosition(("Parameter " + *value).c_str(), a.value);
    if (_configuration == nullptr)
        _configuration = configurationNamed("default");
    if (_application == nullptr)
        return;
    qx_parameter_t *parameter = qx_addApplicationParameter(_application);
    if (parameter == nullptr)
        return;
    // Unlike a variable, a parameter whose expansion is refused is kept, with an empty value, and
    // the refusal is logged.
    parameter->value = expandText(configurationName(_configuration), *value);
    parameter->position = static_cast<_position>(position);
}

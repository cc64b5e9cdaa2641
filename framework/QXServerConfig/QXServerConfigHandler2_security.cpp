// Access and security settings: "Hosts", "Allow", "Deny", "Security",
// "UserDefinition", "GroupDefinition" and "Member".  All of them write into
// the configuration root.
#include "QXServerConfigHandler2_private.h"
#include "QXServerTypes2_network.h"

#include <cstdlib>

namespace {

// Splits at every comma without trimming: k commas give k + 1 items.
qx_string_t **splitList(const std::string &text, int32_t *count) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.emplace_back(text, start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    qx_string_t **array = static_cast<qx_string_t **>(std::calloc(items.size(), sizeof(qx_string_t *)));
    if (array == nullptr) {
        *count = 0;
        return nullptr;
    }
    int32_t made = 0;
    for (const std::string &item : items) {
        qx_string_t *record = qx_createQXSTRING2(const_cast<char *>(item.c_str()));
        if (record != nullptr)
            array[made++] = record;
    }
    *count = made;
    return array;
}

void freeStringArray(qx_string_t **array, int32_t count) {
    for (int32_t i = 0; array != nullptr && i < count; ++i) {
        qx_destroyQXSTRING(array[i]);
        std::free(array[i]);
    }
    std::free(array);
}

void freeSecurity(qx_security_t *security) {
    if (security == nullptr)
        return;
    qx_destroyQXSTRING(&security->provider);
    qx_destroyQXSTRING(&security->keystoreManager);
    freeStringArray(security->cipherSuites, security->cipherSuiteCount);
    freeStringArray(security->protocols, security->protocolCount);
    qx_destroyQXSTRING(&security->keystore);
    qx_destroyQXSTRING(&security->keystorePassword);
    qx_destroyQXSTRING(&security->serverAlias);
    std::free(security);
}

// The data model makes an entry whose text is neither an address nor a host
// name fail closed; the log names it, since such an entry changes who is
// served.
void addNetworkEntry(int allow, int32_t kind, const std::string &text, const std::string *mask) {
    if (!qx_isNetworkTextUsable(kind, text.c_str(), mask ? mask->c_str() : nullptr)) {
        std::string entry =
            kind == 4 ? "net=\"" + text + "\" mask=\"" + *mask + "\"" : "host=\"" + text + "\"";
        qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
                             "Configuration file element '%s' %s is neither an address nor a host name: %s",
                             allow ? "Allow" : "Deny", entry.c_str(),
                             allow ? "it allows no host" : "it denies every host");
    }
    qx_addNetwork(baseConfig->networks, allow, kind, const_cast<char *>(text.c_str()),
                  mask ? const_cast<char *>(mask->c_str()) : nullptr);
}

} // namespace

void handleHosts(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes)
        if (a.name == "configuration")
            _configuration = configurationNamed(a.value.c_str());
}

void handleAllowDeny(const QXAttributes &attributes, int allow) {
    const std::string *host = nullptr, *net = nullptr, *mask = nullptr;
    for (const QXAttribute &a : attributes) {
        if (a.name == "host")
            host = &a.value;
        else if (a.name == "net")
            net = &a.value;
        else if (a.name == "mask")
            mask = &a.value;
    }
    if (peek() != QX_EL_HOSTS)
        return;
    if (host != nullptr) {
        if (*host == "ALL")
            qx_addNetwork(baseConfig->networks, allow, 0, nullptr, nullptr);
        else if (*host == "LOCAL")
            qx_addNetwork(baseConfig->networks, allow, 1, nullptr, nullptr);
        else
            addNetworkEntry(allow, 5, *host, nullptr);
    } else if (net != nullptr && mask != nullptr) {
        addNetworkEntry(allow, 4, *net, mask);
    } else if (allow) {
        qx_logServiceMessage(
            QX_SOURCE_HANDLER, 709, QX_SEVERITY_WARNING,
            "Configuration file element 'Allow' does not have both 'net' and 'mask' attributes. "
            "Line ignored.");
    } else {
        qx_logServiceMessage(
            QX_SOURCE_HANDLER, 861, QX_SEVERITY_WARNING,
            "Configuration file element 'Deny' does not have both 'net' and 'mask' attributes. "
            "Line ignored.");
    }
}

void handleSecurity(const QXAttributes &attributes) {
    const std::string *provider = nullptr, *manager = nullptr, *keystore = nullptr, *password = nullptr,
                      *alias = nullptr, *ciphers = nullptr, *protocols = nullptr, *clientAuth = nullptr,
                      *acl = nullptr;
    std::string expansion;
    bool configurationSeen = false;
    for (const QXAttribute &a : attributes) {
        const std::string &n = a.name;
        if (n == "configuration") {
            expansion = a.value;
            configurationSeen = true;
            _configuration = configurationNamed(a.value.c_str());
        } else if (n == "provider") {
            provider = &a.value;
        } else if (n == "keystoreManager") {
            manager = &a.value;
        } else if (n == "keystore") {
            keystore = &a.value;
        } else if (n == "keystorePassword") {
            password = &a.value;
        } else if (n == "serverAlias") {
            alias = &a.value;
        } else if (n == "cipherSuites") {
            ciphers = &a.value;
        } else if (n == "protocols") {
            protocols = &a.value;
        } else if (n == "clientAuthenticate") {
            clientAuth = &a.value;
        } else if (n == "aclEnabled") {
            acl = &a.value;
        }
    }
    if (!configurationSeen) {
        expansion = "default";
        _configuration = configurationNamed("default");
    }
    if (provider == nullptr || manager == nullptr || keystore == nullptr || password == nullptr) {
        baseConfig->securityEnabled = 0;
        return;
    }
    qx_security_t *security = static_cast<qx_security_t *>(std::calloc(1, sizeof(qx_security_t)));
    if (security == nullptr)
        return;
    const char *e = expansion.c_str();
    security->provider = expandText(e, *provider);
    security->keystoreManager = expandText(e, *manager);
    security->keystore = expandText(e, *keystore);
    security->keystorePassword = expandText(e, *password);
    if (alias != nullptr)
        security->serverAlias = expandText(e, *alias);
    if (acl != nullptr) {
        int32_t on = *acl == "TRUE" ? 1 : 0;
        baseConfig->aclEnabled = on;
        security->aclEnabled = on;
    }
    if (ciphers != nullptr) {
        qx_string_t expanded = expandText(e, *ciphers);
        security->cipherSuites = splitList(expanded.data ? expanded.data : "", &security->cipherSuiteCount);
        qx_destroyQXSTRING(&expanded);
    }
    if (protocols != nullptr) {
        qx_string_t expanded = expandText(e, *protocols);
        security->protocols = splitList(expanded.data ? expanded.data : "", &security->protocolCount);
        qx_destroyQXSTRING(&expanded);
    }
    if (clientAuth != nullptr)
        security->clientAuthenticate = *clientAuth == "TRUE" ? 1 : 0;
    baseConfig->securityEnabled = 1;
    freeSecurity(static_cast<qx_security_t *>(baseConfig->security));
    baseConfig->security = security;
}

void handleUserDefinition(const QXAttributes &attributes) {
    const std::string *name = nullptr, *modulePath = nullptr;
    int32_t kind = 1;
    for (const QXAttribute &a : attributes) {
        if (a.name == "name") {
            name = &a.value;
        } else if (a.name == "authenticationType") {
            if (a.value == "OS")
                kind = 1;
            else if (a.value == "MODULE")
                kind = 2;
            else if (a.value == "DENY")
                kind = 0;
        } else if (a.name == "autheticationModulePath") {
            modulePath = &a.value;
        }
    }
    if (name == nullptr)
        return;
    if (kind == 2 && modulePath == nullptr) {
        qx_logServiceMessage(QX_SOURCE_HANDLER, 1410, QX_SEVERITY_SEVERE, "User %s ignored authenticationModule not specified",
                             name->c_str());
        return;
    }
    qx_user_t *user = qx_addUser(baseConfig);
    if (user == nullptr)
        return;
    qx_createQXSTRING(&user->name, name->c_str());
    user->authenticationType = kind;
    qx_createQXSTRING(&user->authenticationModulePath, modulePath != nullptr ? modulePath->c_str() : "");
}

void handleGroupDefinition(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes) {
        if (a.name != "name")
            continue;
        qx_group_t *group = qx_groupCreate(baseConfig);
        if (group == nullptr)
            continue;
        qx_createQXSTRING(&group->name, a.value.c_str());
        _group = group;
    }
}

namespace {

// The last group defined stays current across documents, but only while it
// belongs to the root being filled: a host that replaces (and releases) the
// root must not have members added to a group that no longer exists.
qx_group_t *currentGroup() {
    for (const qx_list_node_t *n = _group ? baseConfig->groups.head : nullptr; n; n = n->next)
        if (n->item == _group)
            return _group;
    return nullptr;
}

} // namespace

void handleMember(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes) {
        if (a.name != "name")
            continue;
        qx_user_t *user = qx_getUser(baseConfig, a.value.c_str());
        qx_group_t *group = currentGroup();
        if (user != nullptr && group != nullptr)
            qx_addMemberToGroup(group, user);
    }
}

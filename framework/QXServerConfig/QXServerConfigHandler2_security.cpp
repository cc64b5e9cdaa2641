// Access and security settings: "Hosts", "Allow", "Deny", "Security",
// "UserDefinition", "GroupDefinition" and "Member".  All of them write into
// the configuration root.
#include "QXServerConfigHandler2_private.h"
#include "QXServerTypes2_network.h"

#include <algorithm>
#include <cstdlib>

#include <strings.h>

namespace {

// Splits at every comma without trimming: k commas give k + 1 items.
qx_string_t **splitList(const std::string &text, int32_t *count) {
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item,
    // so items always holds at least one entry.
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.emplace_back(text, start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Sized for every item and zeroed. count may end up lower than this size, and the slots past
    // it stay null.
    qx_string_t **array = static_cast<qx_string_t **>(std::calloc(items.size(), sizeof(qx_string_t *)));
    if (array == nullptr) {
        *count = 0;
        return nullptr;
    }
    int32_t made = 0;
    for (const std::string &item : items) {
        // A record that could not be made is skipped without leaving a gap, so the first count
        // slots are always usable and freeStringArray can walk them without a null check on each.
        qx_string_t *record = qx_createQXSTRING2(const_cast<char *>(item.c_str()));
        if (record != nullptr)
            array[made++] = record;
    }
    *count = made;
    return array;
}

// Takes arrays made by splitList. Each record is released in two steps, first the text it holds
// and then the record itself. A null array is accepted whatever the count.
void freeStringArray(qx_string_t **array, int32_t count) {
    for (int32_t i = 0; array != nullptr && i < count; ++i) {
        qx_destroyQXSTRING(array[i]);
        std::free(array[i]);
    }
    std::free(array);
}

// The single strings are embedded in the structure, so only their contents are released, while the
// two lists own separate records. Null is accepted because the first "Security" element of a root
// has no earlier settings to replace.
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

// The element as written, for the log: its name and every attribute.
std::string describeElement(const std::string &name, const QXAttributes &attributes) {
    std::string entry = "'" + name + "'";
    for (const QXAttribute &a : attributes)
        entry += " " + a.name + "=\"" + a.value + "\"";
    return entry;
}

std::string describeEntry(const QXAttributes &attributes, int allow) {
    return describeElement(allow ? "Allow" : "Deny", attributes);
}

// An entry the reader cannot understand fails closed, never open: a Deny
// then refuses every peer and an Allow allows none, with a SEVERE line
// naming the element.  Ignoring it served the peers a Deny meant.
void addFailClosed(const std::string &described, int allow, const char *why) {
    qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
                         "Configuration file element %s %s: %s", described.c_str(), why,
                         allow ? "it allows no host" : "it denies every host");
    // A host-name entry without a name matches no peer.
    qx_addNetwork(baseConfig->networks, allow, allow ? 5 : 0, nullptr, nullptr);
}

void addFailClosedEntry(const QXAttributes &attributes, int allow, const char *why) {
    addFailClosed(describeEntry(attributes, allow), allow, why);
}

// Why the net and mask of an entry do not say what they mean, or null.  A
// mask with a gap (255.0.255.0) covers peers nobody listed; bits of an
// allowed net outside its mask (10.1.2.0 with 255.0.0.0, a slip for
// 255.255.255.0) would widen it to the whole larger network, so such an
// Allow allows none, while such a Deny denies the whole network, the wider
// of the two readings.
const char *networkFault(const std::string &net, const std::string &mask, int allow) {
    unsigned char address[4], bits[4];
    if (!qx_parseDottedAddress(net.c_str(), address) || !qx_parseDottedAddress(mask.c_str(), bits))
        return "is neither an address nor a host name";
    if (!qx_isContiguousMask(bits))
        return "has a 'mask' whose one bits are not contiguous from the left";
    if (allow && qx_hasBitsOutsideMask(address, bits))
        return "has bits of 'net' outside 'mask'";
    return nullptr;
}

// "ALL" and "LOCAL" in another case read as host names no database knows,
// so such a Deny would refuse nobody.
bool isKeywordInOtherCase(const std::string &host) {
    return host != "ALL" && host != "LOCAL" &&
           (strcasecmp(host.c_str(), "ALL") == 0 || strcasecmp(host.c_str(), "LOCAL") == 0);
}

} // namespace

// Without a "configuration" attribute the current configuration stays as it was, unlike
// handleSecurity, which falls back to "default". The entries inside the element go to the root's
// network list, not to this configuration.
void handleHosts(const QXAttributes &attributes) {
    for (const QXAttribute &a : attributes)
        if (a.name == "configuration")
            _configuration = configurationNamed(a.value.c_str());
}

void handleAllowDeny(const QXAttributes &attributes, int allow) {
    const std::string *host = nullptr, *net = nullptr, *mask = nullptr;
    bool unknown = false;
    for (const QXAttribute &a : attributes) {
        if (a.name == "host")
            host = &a.value;
        else if (a.name == "net")
            net = &a.value;
        else if (a.name == "mask")
            mask = &a.value;
        else
            unknown = true;
    }
    if (peek() != QX_EL_HOSTS) {
        // Outside "Hosts" the element is not part of the access list; a Deny
        // there refuses nobody, which its writer cannot have meant.
        if (!allow)
            qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
                                 "Configuration file element %s is outside 'Hosts': it denies no host",
                                 describeEntry(attributes, allow).c_str());
        return;
    }
    if (unknown) {
        addFailClosedEntry(attributes, allow, "has an attribute other than 'host', 'net' and 'mask'");
    } else if (host != nullptr && !allow && (net != nullptr || mask != nullptr)) {
        // Which of the two the writer meant is unknown (an Allow takes the
        // host, as it always did; either reading of it admits no more).
        addFailClosedEntry(attributes, allow, "has 'host' together with 'net' or 'mask'");
    } else if (host != nullptr && isKeywordInOtherCase(*host)) {
        addFailClosedEntry(attributes, allow, "is written in another case than 'ALL' or 'LOCAL'");
    } else if (host != nullptr) {
        if (*host == "ALL")
            qx_addNetwork(baseConfig->networks, allow, 0, nullptr, nullptr);
        else if (*host == "LOCAL")
            qx_addNetwork(baseConfig->networks, allow, 1, nullptr, nullptr);
        else if (!qx_isNetworkTextUsable(5, host->c_str(), nullptr))
            addFailClosedEntry(attributes, allow, "is neither an address nor a host name");
        else
            qx_addNetwork(baseConfig->networks, allow, 5, const_cast<char *>(host->c_str()), nullptr);
    } else if (net != nullptr && mask != nullptr) {
        if (const char *fault = networkFault(*net, *mask, allow))
            addFailClosedEntry(attributes, allow, fault);
        else
            qx_addNetwork(baseConfig->networks, allow, 4, const_cast<char *>(net->c_str()),
                          const_cast<char *>(mask->c_str()));
    } else {
        addFailClosedEntry(attributes, allow, "does not have 'host' or both 'net' and 'mask'");
    }
}

void handleUnknownInHosts(const std::string &element, const QXAttributes &attributes) {
    // An entry whose element name is misspelt ("deny", "DENY", "Denny")
    // used to be skipped, so the peers it meant were served by a later
    // Allow.  Only an "Allow" in other letters is known to mean no refusal.
    int allow = strcasecmp(element.c_str(), "Allow") == 0 ? 1 : 0;
    addFailClosed(describeElement(element, attributes), allow, "is neither 'Allow' nor 'Deny'");
}

namespace {

// "TRUE" or "FALSE".  Any other text, or the attribute written in other
// letters, reads as the stricter setting with a SEVERE line: read as
// "FALSE", aclEnabled="true" switched the access lists off.
int32_t readSwitch(const QXAttribute &attribute, const char *name, const char *closedMeaning) {
    if (attribute.name == name && attribute.value == "TRUE")
        return 1;
    if (attribute.name == name && attribute.value == "FALSE")
        return 0;
    qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
                         "Configuration file element 'Security' %s=\"%s\" is neither %s=\"TRUE\" nor "
                         "%s=\"FALSE\": %s",
                         attribute.name.c_str(), attribute.value.c_str(), name, name, closedMeaning);
    return 1;
}

// The strictest reading of every spelling; -1 when there is none.
int32_t readSwitches(const std::vector<const QXAttribute *> &attributes, const char *name,
                     const char *closedMeaning) {
    int32_t on = -1;
    for (const QXAttribute *a : attributes)
        on = std::max(on, readSwitch(*a, name, closedMeaning));
    return on;
}

const char kAccessListsOn[] = "access lists are switched on";
const char kClientsAuthenticate[] = "clients must authenticate";

} // namespace

void handleSecurity(const QXAttributes &attributes) {
    const std::string *provider = nullptr, *manager = nullptr, *keystore = nullptr, *password = nullptr,
                      *alias = nullptr, *ciphers = nullptr, *protocols = nullptr;
    // Every spelling of a switch counts; the strictest wins.
    std::vector<const QXAttribute *> aclAttributes, clientAttributes;
    std::string expansion;
    bool configurationSeen = false;
    for (const QXAttribute &a : attributes) {
        const std::string &n = a.name;
        // Misspelt in case, either switch would be ignored and left off.
        if (strcasecmp(n.c_str(), "aclEnabled") == 0)
            aclAttributes.push_back(&a);
        else if (strcasecmp(n.c_str(), "clientAuthenticate") == 0)
            clientAttributes.push_back(&a);
        else if (n == "configuration") {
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
        }
    }
    if (!configurationSeen) {
        expansion = "default";
        _configuration = configurationNamed("default");
    }
    if (provider == nullptr || manager == nullptr || keystore == nullptr || password == nullptr) {
        std::string missing;
        const std::pair<const char *, const std::string *> required[] = {{"provider", provider},
                                                                         {"keystoreManager", manager},
                                                                         {"keystore", keystore},
                                                                         {"keystorePassword", password}};
        for (const auto &r : required)
            if (r.second == nullptr)
                missing += std::string(missing.empty() ? "'" : ", '") + r.first + "'";
        // Named without its attributes: one of them may be the password.
        qx_logServiceMessage(
            QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
            "Configuration file element 'Security' lacks %s: secured connections are switched off",
            missing.c_str());
        baseConfig->securityEnabled = 0;
        // Access lists asked for still count: the element is incomplete, not
        // a reason to serve every peer.
        if (readSwitches(aclAttributes, "aclEnabled", kAccessListsOn) == 1)
            baseConfig->aclEnabled = 1;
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
    if (!aclAttributes.empty()) {
        int32_t on = readSwitches(aclAttributes, "aclEnabled", kAccessListsOn);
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
    if (!clientAttributes.empty())
        security->clientAuthenticate =
            readSwitches(clientAttributes, "clientAuthenticate", kClientsAuthenticate);
    baseConfig->securityEnabled = 1;
    freeSecurity(static_cast<qx_security_t *>(baseConfig->security));
    baseConfig->security = security;
}

namespace {

// The authentication kind an attribute names: "OS" 1, "MODULE" 2, "DENY" 0.
// Any other value, or the attribute in other letters, denies the user: read
// as "OS", authenticationType="deny" let the user in that it meant to refuse.
int32_t authenticationKind(const QXAttribute &attribute, bool *unreadable) {
    if (attribute.name == "authenticationType") {
        if (attribute.value == "OS")
            return 1;
        if (attribute.value == "MODULE")
            return 2;
        if (attribute.value == "DENY")
            return 0;
    }
    *unreadable = true;
    return 0;
}

} // namespace

void handleUserDefinition(const QXAttributes &attributes) {
    const std::string *name = nullptr, *modulePath = nullptr;
    const QXAttribute *unreadable = nullptr;
    int32_t kind = 1;
    for (const QXAttribute &a : attributes) {
        if (a.name == "name") {
            name = &a.value;
        } else if (strcasecmp(a.name.c_str(), "authenticationType") == 0) {
            bool wrong = false;
            kind = authenticationKind(a, &wrong);
            if (wrong)
                unreadable = &a;
        } else if (a.name == "autheticationModulePath") {
            modulePath = &a.value;
        }
    }
    if (name == nullptr)
        return;
    if (unreadable != nullptr) {
        kind = 0;
        qx_logServiceMessage(
            QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_SEVERE,
            "User %s: %s=\"%s\" is not authenticationType=\"OS\", \"MODULE\" or \"DENY\": the "
            "user is denied",
            name->c_str(), unreadable->name.c_str(), unreadable->value.c_str());
    }
    if (kind == 2 && modulePath == nullptr) {
        qx_logServiceMessage(QX_SOURCE_HANDLER, 1410, QX_SEVERITY_SEVERE, "User %s ignored authenticationModule not specified",
                             name->c_str());
        return;
    }
    // Lookups find the first user of a name, so a later definition changes
    // nothing, unless it denies the user: a refusal added later (in a
    // plug-in, say) must not be lost to an earlier definition.
    if (qx_user_t *earlier = qx_getUser(baseConfig, name->c_str())) {
        bool denies = kind == 0 && earlier->authenticationType != 0;
        if (denies)
            earlier->authenticationType = 0;
        qx_logServiceMessage(QX_SOURCE_HANDLER, __LINE__, QX_SEVERITY_WARNING,
                             "User %s is already defined: %s", name->c_str(),
                             denies ? "this definition denies the user" : "the first definition stands");
    }
    qx_user_t *user = qx_addUser(baseConfig);
    if (user == nullptr)
        return;
    qx_createQXSTRING(&user->name, name->c_str());
    user->authenticationType = kind;
    qx_createQXSTRING(&user->authenticationModulePath, modulePath != nullptr ? modulePath->c_str() : "");
}

// An element without a name creates nothing and leaves the previous group current for the members
// that follow.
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
    // Compares addresses only and never reads through _group, which may point to a group already
    // released with its root.
    for (const qx_list_node_t *n = _group ? baseConfig->groups.head : nullptr; n; n = n->next)
        if (n->item == _group)
            return _group;
    return nullptr;
}

} // namespace

// The user must be defined before the "Member" that names it; an unknown name, or no current
// group, skips the member without a log line.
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

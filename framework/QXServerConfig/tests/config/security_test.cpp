// "Hosts" with "Allow" and "Deny", "Security", "UserDefinition",
// "GroupDefinition" and "Member".
#include <arpa/inet.h>

#include "config_test_support.h"
#include "log_capture.h"
#include "model_release.h"

using namespace cfgtest;

namespace {

class Security : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        capturedLog().clear();
    }
    int parseInRoot(const std::string &inner) {
        return parse("<AgentControllerConfiguration>" + inner + "</AgentControllerConfiguration>");
    }
    qx_security_t *security() { return root->security; }
};

std::vector<std::string> texts(qx_string_t **array, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(str(array[i]));
    return out;
}

const char *kRequired = "provider=\"P\" keystoreManager=\"KM\" keystore=\"/ks\" keystorePassword=\"secret\"";

int served(qx_list_t *networks, const char *address) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    return qx_checkHost(networks, &peer);
}

} // namespace

TEST_F(Security, HostsEntriesAreAddedInDocumentOrder) {
    ASSERT_EQ(0, parseInRoot("<Hosts><Deny net=\"10.1.0.0\" mask=\"255.255.0.0\"/><Allow host=\"LOCAL\"/>"
                             "<Allow host=\"10.9.9.9\" net=\"1.2.3.0\" mask=\"255.255.255.0\"/>"
                             "<Allow host=\"ALL\"/></Hosts>"));
    auto entries = items<qx_network_t>(root->networks);
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(0, entries[0]->allow);
    EXPECT_EQ(4, entries[0]->type);
    EXPECT_EQ(10, entries[0]->address[0]);
    EXPECT_EQ(255, entries[0]->mask[1]);
    EXPECT_EQ(1, entries[1]->type);
    // host wins over net and mask; a dotted host becomes a single address.
    EXPECT_EQ(4, entries[2]->type);
    EXPECT_EQ(9, entries[2]->address[3]);
    EXPECT_EQ(0, entries[3]->type);
    EXPECT_EQ(0, served(root->networks, "10.1.2.3"));
    EXPECT_EQ(1, served(root->networks, "10.2.0.1"));
}

TEST_F(Security, AllowAndDenyOutsideHostsDoNothingAndSayNothing) {
    ASSERT_EQ(0, parseInRoot("<Allow host=\"LOCAL\"/><Deny net=\"1.2.3.4\"/>"));
    EXPECT_EQ(nullptr, root->networks->head);
    EXPECT_TRUE(loggedPrefix("Configuration file element").empty());
}

TEST_F(Security, MistypedDenyFailsClosedAndIsNamedAtSevere) {
    ASSERT_EQ(0, parseInRoot("<Hosts><Deny net=\"10.1.0.0 \" mask=\"255.255.0.0\"/></Hosts>"
                             "<Hosts><Allow host=\"ALL\"/></Hosts>"));
    EXPECT_EQ(0, served(root->networks, "10.1.2.3"));
    EXPECT_EQ(0, served(root->networks, "192.0.2.1")); // every peer, not just the intended network
    auto severe =
        logged("Configuration file element 'Deny' net=\"10.1.0.0 \" mask=\"255.255.0.0\" is neither an "
               "address nor a host name: it denies every host");
    ASSERT_EQ(1u, severe.size());
    EXPECT_EQ(QX_SEVERITY_SEVERE, severe[0].severity);

    struct Case {
        const char *element;
        const char *message; // null: well-formed, nothing logged
    } cases[] = {
        {"<Deny net=\"10.2.0.0\" mask=\"255.255.0.0.\"/>",
         "Configuration file element 'Deny' net=\"10.2.0.0\" mask=\"255.255.0.0.\" is neither an address nor "
         "a host "
         "name: it denies every host"},
        {"<Deny host=\"10.4.0.0/16\"/>", "Configuration file element 'Deny' host=\"10.4.0.0/16\" is neither "
                                         "an address nor a host name: it denies "
                                         "every host"},
        {"<Allow host=\"bad host\"/>", "Configuration file element 'Allow' host=\"bad host\" is neither an "
                                       "address nor a host name: it allows no "
                                       "host"},
        // Host bits in the net are masked off: this denies 10.3.0.0/16.
        {"<Deny net=\"10.3.0.1\" mask=\"255.255.0.0\"/>", nullptr},
    };
    for (const Case &c : cases) {
        capturedLog().clear();
        root = freshRoot();
        ASSERT_EQ(0, parseInRoot(std::string("<Hosts>") + c.element + "<Allow host=\"ALL\"/></Hosts>"))
            << c.element;
        bool failsClosed = c.message != nullptr && std::strstr(c.element, "Deny") != nullptr;
        EXPECT_EQ(failsClosed ? 0 : 1, served(root->networks, "192.0.2.1")) << c.element;
        EXPECT_EQ(c.message ? 1u : 0u, loggedPrefix("Configuration file element").size()) << c.element;
        if (c.message) {
            EXPECT_EQ(1u, logged(c.message).size()) << c.element;
        }
    }
    // The reproduction: each peer aimed at is refused.
    root = freshRoot();
    ASSERT_EQ(
        0, parseInRoot("<Hosts><Deny net=\"10.3.0.1\" mask=\"255.255.0.0\"/><Allow host=\"ALL\"/></Hosts>"));
    EXPECT_EQ(0, served(root->networks, "10.3.2.3"));
    EXPECT_EQ(1, served(root->networks, "10.5.2.3"));
}

TEST_F(Security, IncompleteNetworkIsWarnedPerElement) {
    struct Case {
        const char *element;
        const char *message;
        int line;
    } cases[] = {
        {"<Deny net=\"10.0.0.0\"/>",
         "Configuration file element 'Deny' does not have both 'net' and 'mask' attributes. Line ignored.",
         861},
        {"<Allow mask=\"255.0.0.0\"/>",
         "Configuration file element 'Allow' does not have both 'net' and 'mask' attributes. Line ignored.",
         709},
    };
    for (const Case &c : cases) {
        capturedLog().clear();
        root = freshRoot();
        ASSERT_EQ(0, parseInRoot(std::string("<Hosts>") + c.element + "</Hosts>"));
        auto entries = logged(c.message);
        ASSERT_EQ(1u, entries.size()) << c.element;
        EXPECT_EQ(30, entries[0].severity);
        EXPECT_EQ(c.line, entries[0].line);
        EXPECT_EQ(nullptr, root->networks->head);
    }
}

TEST_F(Security, CompleteSecurityElementFillsTheRecord) {
    setenv("QVIOCONF_TEST_KS", "/etc/ks", 1);
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired +
                             " serverAlias=\"%QVIOCONF_TEST_KS%-alias\" cipherSuites=\"A, B\" protocols=\"TLSv1.3\" "
                             "clientAuthenticate=\"TRUE\" aclEnabled=\"FALSE\" library=\"x\"/>"));
    EXPECT_EQ(1, root->securityEnabled);
    EXPECT_EQ(0, root->aclEnabled);
    qx_security_t *s = security();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("P", str(s->provider));
    EXPECT_EQ("KM", str(s->keystoreManager));
    EXPECT_EQ("/ks", str(s->keystore));
    EXPECT_EQ("secret", str(s->keystorePassword));
    EXPECT_EQ("/etc/ks-alias", str(s->serverAlias));
    EXPECT_EQ((std::vector<std::string>{"A", " B"}), texts(s->cipherSuites, s->cipherSuiteCount));
    EXPECT_EQ(std::vector<std::string>{"TLSv1.3"}, texts(s->protocols, s->protocolCount));
    EXPECT_EQ(1, s->clientAuthenticate);
    EXPECT_EQ(0, s->aclEnabled);
}

// "Security" expands against its own "configuration", else "default" (an
// enclosing environment's configuration does not count).
TEST_F(Security, ValuesExpandAgainstTheElementsConfigurationOrDefault) {
    struct Case {
        const char *element;
        const char *expected;
    } cases[] = {
        {"<Security configuration=\"S\" ", "/s/ks"},
        {"<Security ", "/d/ks"},
        {"<AgentControllerEnvironment configuration=\"S\"><Security ", "/d/ks"},
    };
    for (const Case &c : cases) {
        root = freshRoot();
        resetCacheEnv();
        std::string element = c.element;
        std::string close = element.find("Environment") != std::string::npos ? "/></AgentControllerEnvironment>" : "/>";
        ASSERT_EQ(0, parseInRoot("<Variable name=\"KS\" value=\"/d\"/><AgentControllerEnvironment configuration=\"S\">"
                                 "<Variable name=\"KS\" value=\"/s\"/></AgentControllerEnvironment>" +
                                 element + "provider=\"P\" keystoreManager=\"KM\" keystore=\"%KS%/ks\" "
                                 "keystorePassword=\"p\" cipherSuites=\"%KS%,x\"" + close))
            << c.element;
        ASSERT_NE(nullptr, security()) << c.element;
        EXPECT_EQ(c.expected, str(security()->keystore)) << c.element;
        ASSERT_EQ(2, security()->cipherSuiteCount) << c.element;
        EXPECT_EQ(std::string(c.expected, 2), str(security()->cipherSuites[0])) << c.element;
    }
}

TEST_F(Security, ListsSplitAtEveryCommaKeepingEmptyItems) {
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired + " cipherSuites=\"a,,b,\" protocols=\"\"/>"));
    qx_security_t *s = security();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), texts(s->cipherSuites, s->cipherSuiteCount));
    EXPECT_EQ(std::vector<std::string>{""}, texts(s->protocols, s->protocolCount));
}

TEST_F(Security, SwitchWordsAreExactUpperCase) {
    struct Case {
        const char *word;
        int value;
    } cases[] = {{"TRUE", 1}, {"FALSE", 0}, {"true", 0}, {"yes", 0}};
    for (const Case &c : cases) {
        root = freshRoot();
        ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired + " aclEnabled=\"" + c.word +
                                 "\" clientAuthenticate=\"" + c.word + "\"/>"));
        EXPECT_EQ(c.value, root->aclEnabled) << c.word;
        EXPECT_EQ(c.value, security()->aclEnabled) << c.word;
        EXPECT_EQ(c.value, security()->clientAuthenticate) << c.word;
    }
}

TEST_F(Security, IncompleteSecurityDisablesSecurityButKeepsTheEarlierRecord) {
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired +
                             "/><Security provider=\"P\" keystore=\"k\" keystorePassword=\"p\" aclEnabled=\"TRUE\"/>"));
    EXPECT_EQ(0, root->securityEnabled);
    EXPECT_EQ(0, root->aclEnabled);
    ASSERT_NE(nullptr, security());
    EXPECT_EQ("secret", str(security()->keystorePassword));
}

TEST_F(Security, LaterCompleteSecurityReplacesTheRecord) {
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired + "/><Security provider=\"P2\" "
                             "keystoreManager=\"K\" keystore=\"k\" keystorePassword=\"p2\"/>"));
    EXPECT_EQ(1, root->securityEnabled);
    EXPECT_EQ("P2", str(security()->provider));
}

TEST_F(Security, UsersTakeTheirAuthenticationKind) {
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"os\"/>"
                             "<UserDefinition name=\"mod\" authenticationType=\"MODULE\" "
                             "autheticationModulePath=\"/lib/auth.so\"/>"
                             "<UserDefinition name=\"deny\" authenticationType=\"DENY\"/>"
                             "<UserDefinition name=\"odd\" authenticationType=\"module\"/>"
                             "<UserDefinition name=\"os\"/><UserDefinition authenticationType=\"OS\"/>"));
    auto users = items<qx_user_t>(&root->users);
    ASSERT_EQ(5u, users.size());
    EXPECT_EQ("os", str(users[0]->name));
    EXPECT_EQ(1, users[0]->authenticationType);
    EXPECT_EQ("", str(users[0]->authenticationModulePath));
    EXPECT_EQ(2, users[1]->authenticationType);
    EXPECT_EQ("/lib/auth.so", str(users[1]->authenticationModulePath));
    EXPECT_EQ(0, users[2]->authenticationType);
    EXPECT_EQ(1, users[3]->authenticationType);
    EXPECT_EQ("os", str(users[4]->name));
}

TEST_F(Security, ModuleUserWithoutModulePathIsRefusedWithSevereMessage) {
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"m\" authenticationType=\"MODULE\"/>"));
    EXPECT_EQ(nullptr, root->users.head);
    auto entries = logged("User m ignored authenticationModule not specified");
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(55, entries[0].severity);
    EXPECT_EQ(1410, entries[0].line);
}

TEST_F(Security, MembersJoinTheGroupDefinedLast) {
    ASSERT_EQ(0, parseInRoot("<Member name=\"early\"/><UserDefinition name=\"early\"/>"
                             "<UserDefinition name=\"alice\"/><GroupDefinition name=\"first\"/>"
                             "<GroupDefinition name=\"second\"/><Group><Member name=\"alice\"/>"
                             "<Member name=\"nobody\"/></Group>"));
    auto groups = items<qx_group_t>(&root->groups);
    ASSERT_EQ(2u, groups.size());
    EXPECT_TRUE(items<qx_user_t>(&groups[0]->members).empty());
    auto members = items<qx_user_t>(&groups[1]->members);
    ASSERT_EQ(1u, members.size());
    EXPECT_EQ("alice", str(members[0]->name));
}

TEST_F(Security, GroupOfAReleasedRootIsNotJoined) {
    // The last group defined stays current across documents, but a host that
    // replaced and released the root must not see members added to it.
    ASSERT_EQ(0, parseInRoot("<GroupDefinition name=\"old\"/>"));
    agentControllerConfiguration_t *old = root;
    baseConfig = nullptr;
    root = qx_newAgentControllerConfiguration();
    fuzzmodel::releaseModel(old);
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"u\"/><Member name=\"u\"/>"));
    EXPECT_EQ(nullptr, root->groups.head);
    ASSERT_EQ(0, parseInRoot("<GroupDefinition name=\"new\"/><Member name=\"u\"/>"));
    EXPECT_EQ(1u, items<qx_user_t>(&items<qx_group_t>(&root->groups)[0]->members).size());
}

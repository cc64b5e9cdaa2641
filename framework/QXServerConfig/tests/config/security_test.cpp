// "Hosts" with "Allow" and "Deny", "Security", "UserDefinition",
// "GroupDefinition" and "Member".
#include <arpa/inet.h>

#include "config_test_support.h"
#include "log_capture.h"
#include "model_release.h"

using namespace cfgtest;

namespace {

// Fixture for the tests below. Each one parses a fragment into the inherited root and then checks
// two things: the model built there and the lines in the captured log.
class Security : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        // Emptied after the base set-up, so that lines logged during it cannot upset the tests
        // that count log lines exactly.
        capturedLog().clear();
    }
    // Wraps the fragment in the document's root element, so inner may hold several sibling
    // elements but must be well-formed itself. The result is that of parse, 0 in every test here,
    // even for entries that are refused: those show only in the model and the log.
    int parseInRoot(const std::string &inner) {
        return parse("<AgentControllerConfiguration>" + inner + "</AgentControllerConfiguration>");
    }
    // Reads root at each call, so it follows a test that swaps in a fresh root. A pointer taken
    // from it earlier still belongs to the earlier root.
    qx_security_t *security() { return root->security; }
};

// Copies a counted array of strings into a vector that can be compared in one step. The count must
// be the one stored beside the array; with 0 the array is not touched.
std::vector<std::string> texts(qx_string_t **array, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(str(array[i]));
    return out;
}

// The four attributes without which a "Security" element counts as incomplete. There is no space
// at either end, so a caller adding attributes starts with one, and must not repeat any of these
// four, since XML forbids an attribute twice in one tag.
const char *kRequired = "provider=\"P\" keystoreManager=\"KM\" keystore=\"/ks\" keystorePassword=\"secret\"";

// Asks the host check about a peer without opening a connection: 1 means the peer is served, 0
// that it is refused. The address must be a dotted IPv4 literal; inet_pton stores it in network
// byte order, as a real peer address would be, and the port stays 0.
int served(qx_list_t *networks, const char *address) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    return qx_checkHost(networks, &peer);
}

} // namespace

TEST_F(Security, HostsEntriesAreAddedInDocumentOrder) {
    // Four entries, one for each form: net with mask, LOCAL, a dotted host that also carries net
    // and mask, and ALL. The list must keep this order, as the checks go by index.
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

// Outside "Hosts" nothing is added; a Deny there refuses nobody, so it is
// named at SEVERE.
TEST_F(Security, AllowAndDenyOutsideHostsAddNothing) {
    ASSERT_EQ(0, parseInRoot("<Allow host=\"LOCAL\"/><Deny net=\"1.2.3.4\"/>"));
    EXPECT_EQ(nullptr, root->networks->head);
    auto lines = loggedPrefix("Configuration file element");
    // One line for two stray elements: the Allow is dropped without a line under this prefix, as
    // losing it opens nothing. The Deny also lacks a mask, yet the message speaks only of its
    // place.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Configuration file element 'Deny' net=\"1.2.3.4\" is outside 'Hosts': it denies no host",
              lines[0].text);
    EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
}

TEST_F(Security, MistypedDenyFailsClosedAndIsNamedAtSevere) {
    // The fault is the space after 10.1.0.0. The Allow stands in a second "Hosts" element, which
    // shows that entries of several such elements act together: the refusal from the first still
    // holds against ALL in the second.
    ASSERT_EQ(0, parseInRoot("<Hosts><Deny net=\"10.1.0.0 \" mask=\"255.255.0.0\"/></Hosts>"
                             "<Hosts><Allow host=\"ALL\"/></Hosts>"));
    EXPECT_EQ(0, served(root->networks, "10.1.2.3"));
    EXPECT_EQ(0, served(root->networks, "192.0.2.1")); // every peer, not just the intended network
    // The message quotes the attributes as written, the stray space included, so that the reader
    // of the log can see what is wrong with the value.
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
        // Entries add up in a root, so each case needs its own; a Deny of every host left from one
        // case would refuse the peers of the next.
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

// Every way an entry can be written so that it does not say what it means:
// a Deny refuses every peer (the one it aimed at first of all, even in front
// of an Allow of every host), an Allow allows none, and a SEVERE line names
// the element as written.
TEST_F(Security, EntryThatCannotBeUnderstoodFailsClosed) {
    struct Case {
        // The tag without its angle brackets, because the test also cuts the expected attribute
        // text out of it.
        const char *element;
        // For odd spellings this is the peer a laxer parser would arrive at: an octet of 300 cut
        // to eight bits is 300 - 256 = 44, and 2130706433 is 127 * 16777216 + 1, which is
        // 127.0.0.1.
        const char *aimedAt; // the peer the writer meant
        // The middle of the expected log line, between the quoted attributes and the closing words
        // on what the entry now does.
        const char *why;
    } cases[] = {
        {"Deny net=\"10.5.0.0\"", "10.5.1.2", "does not have 'host' or both 'net' and 'mask'"},
        {"Deny mask=\"255.255.0.0\"", "10.5.1.2", "does not have 'host' or both 'net' and 'mask'"},
        {"Deny", "10.5.1.2", "does not have 'host' or both 'net' and 'mask'"},
        {"Deny Host=\"10.6.2.3\"", "10.6.2.3", "has an attribute other than 'host', 'net' and 'mask'"},
        {"Deny host=\"10.6.2.3\" Mask=\"255.255.0.0\"", "10.6.9.9",
         "has an attribute other than 'host', 'net' and 'mask'"},
        {"Deny net=\"10.7.0.0\" mask=\"255.255.0.0\" comment=\"lab\"", "10.7.1.1",
         "has an attribute other than 'host', 'net' and 'mask'"},
        {"Deny host=\"10.8.0.0\" mask=\"255.255.0.0\"", "10.8.1.1",
         "has 'host' together with 'net' or 'mask'"},
        {"Deny host=\"all\"", "192.0.2.1", "is written in another case than 'ALL' or 'LOCAL'"},
        {"Deny host=\"Local\"", "127.0.0.1", "is written in another case than 'ALL' or 'LOCAL'"},
        {"Deny host=\"192.0.2.300\"", "192.0.2.44", "is neither an address nor a host name"},
        {"Deny net=\"10.1.300.0\" mask=\"255.255.255.0\"", "10.1.44.9",
         "is neither an address nor a host name"},
        {"Deny net=\"10.1.0.0\" mask=\"255.256.0.0\"", "10.1.44.9", "is neither an address nor a host name"},
        {"Deny host=\"\"", "10.1.44.9", "is neither an address nor a host name"},
        {"Allow host=\"192.0.2.300\"", "192.0.2.44", "is neither an address nor a host name"},
        {"Allow net=\"10.1.300.0\" mask=\"255.255.255.0\"", "10.1.44.9",
         "is neither an address nor a host name"},
        {"Allow Host=\"192.0.2.7\"", "192.0.2.7", "has an attribute other than 'host', 'net' and 'mask'"},
        {"Allow net=\"192.0.2.0\"", "192.0.2.7", "does not have 'host' or both 'net' and 'mask'"},
        {"Allow host=\"all\"", "192.0.2.7", "is written in another case than 'ALL' or 'LOCAL'"},
        // Forms other programs read as addresses, and IPv6 in any spelling.
        {"Deny host=\"0x7f.1\"", "127.0.0.1", "is neither an address nor a host name"},
        {"Deny host=\"2130706433\"", "127.0.0.1", "is neither an address nor a host name"},
        {"Deny host=\"::ffff:10.6.2.3\"", "10.6.2.3", "is neither an address nor a host name"},
        {"Deny host=\"fe80::1%eth0\"", "10.6.2.3", "is neither an address nor a host name"},
        {"Deny host=\"ALL \"", "192.0.2.1", "is neither an address nor a host name"},
        {"Allow host=\"::1\"", "127.0.0.1", "is neither an address nor a host name"},
        // A mask with a gap covers peers nobody listed; an allowed net with
        // bits outside its mask (a slip in the mask) would widen the Allow.
        {"Deny net=\"10.1.2.0\" mask=\"255.255.0.255\"", "10.1.2.9",
         "has a 'mask' whose one bits are not contiguous from the left"},
        {"Allow net=\"10.0.0.0\" mask=\"255.0.255.0\"", "10.9.0.1",
         "has a 'mask' whose one bits are not contiguous from the left"},
        {"Allow net=\"10.1.2.0\" mask=\"255.0.0.0\"", "10.9.9.9", "has bits of 'net' outside 'mask'"},
        {"Allow net=\"10.1.2.3\" mask=\"255.255.255.0\"", "10.1.2.3", "has bits of 'net' outside 'mask'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        std::string element = c.element;
        // True when the text starts with "Deny": with start position 0, rfind can match nowhere
        // but at the front.
        bool deny = element.rfind("Deny", 0) == 0;
        capturedLog().clear();
        root = freshRoot();
        // A Deny in front of an Allow of every host; an Allow on its own.
        ASSERT_EQ(
            0, parseInRoot("<Hosts><" + element + "/>" + (deny ? "<Allow host=\"ALL\"/>" : "") + "</Hosts>"));
        EXPECT_EQ(0, served(root->networks, c.aimedAt));
        // A peer that none of the entries names. Refusing it shows that a faulty Deny has widened
        // to everybody, and that a faulty Allow has not.
        EXPECT_EQ(0, served(root->networks, "198.51.100.1"));
        // Skips the 4 letters of "Deny" or the 5 of "Allow" and keeps the space that follows. A
        // bare "Deny" leaves an empty string, so the message then runs straight from the element
        // name to the reason.
        std::string attributes = element.substr(deny ? 4 : 5);
        auto lines = loggedPrefix("Configuration file element");
        // One line per entry even when several reasons fit. "Deny Host" also lacks 'host', 'net'
        // and 'mask', but the unknown attribute is the reason given, so the order of the reader's
        // checks is part of what is tested here.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::string("Configuration file element '") + (deny ? "Deny'" : "Allow'") + attributes +
                      " " + c.why + (deny ? ": it denies every host" : ": it allows no host"),
                  lines[0].text);
        EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
    }
}

// An element inside "Hosts" that is neither "Allow" nor "Deny" is an entry
// that cannot be understood: skipped, "<deny>" served the peer it meant.
TEST_F(Security, MisspeltEntryElementFailsClosed) {
    struct Case {
        const char *element;
        // True just for "allow" and "ALLOW". Any other unknown name, even the neutral "Entry", is
        // taken as a Deny, the stricter of the two readings.
        bool allow; // written as an Allow in other letters: allows none
    } cases[] = {
        {"deny", false},  {"DENY", false}, {"Denny", false},
        {"Entry", false}, {"allow", true}, {"ALLOW", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        capturedLog().clear();
        root = freshRoot();
        // The Allow of every host is added only for names read as a Deny, where it must be
        // overruled. Beside a misspelt Allow it would serve the peers itself and hide whether the
        // misspelt entry admits anyone.
        ASSERT_EQ(0, parseInRoot(std::string("<Hosts><") + c.element + " host=\"10.6.2.3\"/>" +
                                 (c.allow ? "" : "<Allow host=\"ALL\"/>") + "</Hosts>"));
        EXPECT_EQ(0, served(root->networks, "10.6.2.3"));
        EXPECT_EQ(0, served(root->networks, "192.0.2.1"));
        auto lines = logged(std::string("Configuration file element '") + c.element +
                            "' host=\"10.6.2.3\" is neither 'Allow' nor 'Deny': " +
                            (c.allow ? "it allows no host" : "it denies every host"));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
    }
    // Deeper than the entries, an unknown element is skipped as anywhere
    // else, its children still read.
    capturedLog().clear();
    root = freshRoot();
    ASSERT_EQ(0, parseInRoot("<Hosts><Deny host=\"10.6.2.3\"><note/></Deny><Allow host=\"ALL\"/></Hosts>"));
    EXPECT_EQ(0, served(root->networks, "10.6.2.3"));
    EXPECT_EQ(1, served(root->networks, "192.0.2.1"));
}

TEST_F(Security, CompleteSecurityElementFillsTheRecord) {
    // Must be set before the parse, which replaces %QVIOCONF_TEST_KS% while it reads the
    // attribute: "/etc/ks" followed by "-alias" gives "/etc/ks-alias". The last argument
    // overwrites a value already in the environment.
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
    // The list is cut at the comma and not trimmed, so "A, B" yields "A" and " B" with its leading
    // space.
    EXPECT_EQ((std::vector<std::string>{"A", " B"}), texts(s->cipherSuites, s->cipherSuiteCount));
    EXPECT_EQ(std::vector<std::string>{"TLSv1.3"}, texts(s->protocols, s->protocolCount));
    EXPECT_EQ(1, s->clientAuthenticate);
    // The switch is kept twice, in the root and in the record, and both copies must agree.
    EXPECT_EQ(0, s->aclEnabled);
}

// "Security" expands against its own "configuration", else "default" (an
// enclosing environment's configuration does not count).
TEST_F(Security, ValuesExpandAgainstTheElementsConfigurationOrDefault) {
    struct Case {
        // A start tag left open, with a trailing space, so that the common attributes can be
        // appended to it.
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
        // The third case opens an environment around "Security", which then has to be closed as
        // well; the other two need no more than the end of their own tag.
        std::string close = element.find("Environment") != std::string::npos ? "/></AgentControllerEnvironment>" : "/>";
        // KS is defined twice: "/d" outside any environment, which serves as the default, and "/s"
        // for configuration S. The path that comes out therefore tells which configuration was
        // used.
        ASSERT_EQ(0, parseInRoot("<Variable name=\"KS\" value=\"/d\"/><AgentControllerEnvironment configuration=\"S\">"
                                 "<Variable name=\"KS\" value=\"/s\"/></AgentControllerEnvironment>" +
                                 element + "provider=\"P\" keystoreManager=\"KM\" keystore=\"%KS%/ks\" "
                                 "keystorePassword=\"p\" cipherSuites=\"%KS%,x\"" + close))
            << c.element;
        ASSERT_NE(nullptr, security()) << c.element;
        EXPECT_EQ(c.expected, str(security()->keystore)) << c.element;
        ASSERT_EQ(2, security()->cipherSuiteCount) << c.element;
        // The first two characters of the expected path are the bare value of KS, "/s" or "/d".
        // List items are thus expanded like single values, and "%KS%,x" gives two items.
        EXPECT_EQ(std::string(c.expected, 2), str(security()->cipherSuites[0])) << c.element;
    }
}

TEST_F(Security, ListsSplitAtEveryCommaKeepingEmptyItems) {
    // Three commas in "a,,b," make four items, two of them empty. An empty attribute has no comma
    // and makes one empty item, not an empty list.
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired + " cipherSuites=\"a,,b,\" protocols=\"\"/>"));
    qx_security_t *s = security();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), texts(s->cipherSuites, s->cipherSuiteCount));
    EXPECT_EQ(std::vector<std::string>{""}, texts(s->protocols, s->protocolCount));
}

// "TRUE" and "FALSE" exactly.  Any other word, or the attribute in other
// letters, is the stricter setting with a SEVERE line: read as "FALSE",
// aclEnabled="true" switched the access lists off and served every peer.
TEST_F(Security, SwitchWordsAreExactUpperCaseAndOthersFailClosed) {
    struct Case {
        const char *acl;    // the aclEnabled attribute as written
        const char *client; // the clientAuthenticate attribute as written
        // Expected in three places: the switch in the root, its copy in the record, and
        // clientAuthenticate. Both attributes of a case are therefore wrong in the same way or
        // both right.
        int value;
        // True when each of the two attributes gets its own line in the log. Even "false" and a
        // wrongly cased name with the value "FALSE" are named and read as 1.
        bool named;
    } cases[] = {
        {"aclEnabled=\"TRUE\"", "clientAuthenticate=\"TRUE\"", 1, false},
        {"aclEnabled=\"FALSE\"", "clientAuthenticate=\"FALSE\"", 0, false},
        {"aclEnabled=\"true\"", "clientAuthenticate=\"true\"", 1, true},
        {"aclEnabled=\"false\"", "clientAuthenticate=\"false\"", 1, true},
        {"aclEnabled=\"yes\"", "clientAuthenticate=\"yes\"", 1, true},
        {"aclEnabled=\" TRUE\"", "clientAuthenticate=\"TRUE \"", 1, true},
        {"aclEnabled=\"\"", "clientAuthenticate=\"\"", 1, true},
        {"aclenabled=\"TRUE\"", "clientauthenticate=\"TRUE\"", 1, true},
        {"ACLENABLED=\"FALSE\"", "ClientAuthenticate=\"FALSE\"", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.acl);
        capturedLog().clear();
        root = freshRoot();
        ASSERT_EQ(0,
                  parseInRoot(std::string("<Security ") + kRequired + " " + c.acl + " " + c.client + "/>"));
        EXPECT_EQ(c.value, root->aclEnabled);
        EXPECT_EQ(c.value, security()->aclEnabled);
        EXPECT_EQ(c.value, security()->clientAuthenticate);
        auto lines = loggedPrefix("Configuration file element 'Security'");
        // The line on aclEnabled comes first and the one on clientAuthenticate second; the checks
        // below rely on that order.
        ASSERT_EQ(c.named ? 2u : 0u, lines.size());
        if (c.named) {
            EXPECT_EQ(
                std::string("Configuration file element 'Security' ") + c.acl +
                    " is neither aclEnabled=\"TRUE\" nor aclEnabled=\"FALSE\": access lists are switched on",
                lines[0].text);
            EXPECT_EQ(std::string("Configuration file element 'Security' ") + c.client +
                          " is neither clientAuthenticate=\"TRUE\" nor clientAuthenticate=\"FALSE\": clients "
                          "must authenticate",
                      lines[1].text);
            EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
        }
    }
    // Written twice in different letters: the stricter reading wins,
    // whichever comes last.
    root = freshRoot();
    // XML names are case-sensitive, so both spellings may stand in one tag. For access lists the
    // faulty spelling comes first and the exact "FALSE" after it must not undo the 1; for clients
    // the faulty one comes last and must still raise the 0 to 1.
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired +
                             " aclenabled=\"TRUE\" aclEnabled=\"FALSE\" clientAuthenticate=\"FALSE\" "
                             "CLIENTAUTHENTICATE=\"FALSE\"/>"));
    EXPECT_EQ(1, root->aclEnabled);
    EXPECT_EQ(1, security()->clientAuthenticate);
}

// An incomplete element switches secured connections off, as it always
// did, but says so, and access lists it asks for are still switched on;
// the password is never logged.
TEST_F(Security, IncompleteSecurityDisablesSecurityButKeepsTheEarlierRecord) {
    // The first element is complete and fills the record; the second lacks keystoreManager. It
    // still changes both switches in the root: securityEnabled falls to 0, and aclEnabled becomes
    // 1.
    ASSERT_EQ(
        0, parseInRoot(
               std::string("<Security ") + kRequired +
               "/><Security provider=\"P\" keystore=\"k\" keystorePassword=\"p4ss\" aclEnabled=\"TRUE\"/>"));
    EXPECT_EQ(0, root->securityEnabled);
    EXPECT_EQ(1, root->aclEnabled);
    ASSERT_NE(nullptr, security());
    // "secret" belongs to the first element. The record is kept whole, with no values of the
    // incomplete element, such as "p4ss", mixed in.
    EXPECT_EQ("secret", str(security()->keystorePassword));
    auto lines =
        logged("Configuration file element 'Security' lacks 'keystoreManager': secured connections are "
               "switched off");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
    // Looks through all captured lines, not just the one about the missing attribute, since any
    // message could give the password away.
    for (const auto &line : capturedLog())
        EXPECT_EQ(std::string::npos, line.text.find("p4ss")) << line.text;

    struct Case {
        const char *element;
        // The access switch follows its own rules even when the element is incomplete: "FALSE"
        // gives 0, the unknown word "on" gives 1, and with no attribute it stays 0.
        int acl;
        // The missing names as the message lists them, in a fixed order. A name in the wrong case,
        // such as keystorepassword, counts as missing.
        const char *missing;
    } cases[] = {
        {"<Security aclEnabled=\"FALSE\"/>", 0,
         "'provider', 'keystoreManager', 'keystore', 'keystorePassword'"},
        {"<Security aclEnabled=\"on\" provider=\"P\" keystoreManager=\"K\" keystore=\"k\"/>", 1,
         "'keystorePassword'"},
        {"<Security provider=\"P\" keystoreManager=\"K\" keystore=\"k\" keystorepassword=\"p\"/>", 0,
         "'keystorePassword'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        capturedLog().clear();
        root = freshRoot();
        ASSERT_EQ(0, parseInRoot(c.element));
        EXPECT_EQ(0, root->securityEnabled);
        EXPECT_EQ(c.acl, root->aclEnabled);
        EXPECT_EQ(1u, logged(std::string("Configuration file element 'Security' lacks ") + c.missing +
                             ": secured connections are switched off")
                          .size());
    }
}

TEST_F(Security, LaterCompleteSecurityReplacesTheRecord) {
    // Here the second element is complete, so it takes the place of the first; an incomplete one
    // would have left "P" in the record.
    ASSERT_EQ(0, parseInRoot(std::string("<Security ") + kRequired + "/><Security provider=\"P2\" "
                             "keystoreManager=\"K\" keystore=\"k\" keystorePassword=\"p2\"/>"));
    EXPECT_EQ(1, root->securityEnabled);
    EXPECT_EQ("P2", str(security()->provider));
}

TEST_F(Security, UsersTakeTheirAuthenticationKind) {
    // The module path is read from the attribute spelt autheticationModulePath, as the check on
    // the second user shows. The fourth user has "module" in small letters, which is not a known
    // kind.
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"os\"/>"
                             "<UserDefinition name=\"mod\" authenticationType=\"MODULE\" "
                             "autheticationModulePath=\"/lib/auth.so\"/>"
                             "<UserDefinition name=\"deny\" authenticationType=\"DENY\"/>"
                             "<UserDefinition name=\"odd\" authenticationType=\"module\"/>"
                             "<UserDefinition name=\"os\"/><UserDefinition authenticationType=\"OS\"/>"));
    auto users = items<qx_user_t>(&root->users);
    // Six elements give five users: the one without a name is left out, while the second "os" is
    // still appended as the last entry, with a message.
    ASSERT_EQ(5u, users.size());
    EXPECT_EQ("os", str(users[0]->name));
    // 1 stands for OS, which is also what a user gets without the attribute; 2 is MODULE and 0 is
    // DENY.
    EXPECT_EQ(1, users[0]->authenticationType);
    EXPECT_EQ("", str(users[0]->authenticationModulePath));
    EXPECT_EQ(2, users[1]->authenticationType);
    EXPECT_EQ("/lib/auth.so", str(users[1]->authenticationModulePath));
    EXPECT_EQ(0, users[2]->authenticationType);
    EXPECT_EQ(0, users[3]->authenticationType); // an unknown kind denies
    EXPECT_EQ("os", str(users[4]->name));
    EXPECT_EQ(1u, logged("User os is already defined: the first definition stands").size());
}

// A kind the reader cannot read denies the user (read as "OS", a user
// meant to be refused authenticated), and a later refusal of a user defined
// before is not lost to the earlier definition, which lookups find first.
TEST_F(Security, UserThatCannotBeUnderstoodIsDenied) {
    struct Case {
        // One attribute with its quotes, as written. A wrongly cased name denies the user whatever
        // its value, even AuthenticationType="OS".
        const char *attribute;
    } cases[] = {
        {"authenticationType=\"deny\""},   {"authenticationType=\"Deny\""}, {"authenticationType=\"DENY \""},
        {"authenticationType=\"\""},       {"authenticationtype=\"DENY\""}, {"AuthenticationType=\"OS\""},
        {"authenticationType=\"module\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        capturedLog().clear();
        root = freshRoot();
        ASSERT_EQ(0, parseInRoot(std::string("<UserDefinition name=\"bob\" ") + c.attribute + "/>"));
        qx_user_t *bob = qx_getUser(root, "bob");
        ASSERT_NE(nullptr, bob);
        EXPECT_EQ(0, bob->authenticationType);
        std::string attribute = c.attribute;
        // The text is split at the first equals sign and joined again, so the message is expected
        // to echo name and value exactly as written, quotes included.
        size_t equals = attribute.find('=');
        auto lines = logged("User bob: " + attribute.substr(0, equals) + "=" + attribute.substr(equals + 1) +
                            " is not authenticationType=\"OS\", \"MODULE\" or \"DENY\": the user is denied");
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
    }

    root = freshRoot();
    capturedLog().clear();
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"bob\"/><UserDefinition name=\"bob\" "
                             "authenticationType=\"DENY\"/>"));
    // Asked through the lookup, because its answer is what counts: the first definition alone
    // would have made bob an OS user with kind 1. Both definitions remain in the list, hence the
    // two entries below.
    EXPECT_EQ(0, qx_getUser(root, "bob")->authenticationType);
    EXPECT_EQ(2u, items<qx_user_t>(&root->users).size());
    EXPECT_EQ(1u, logged("User bob is already defined: this definition denies the user").size());
}

TEST_F(Security, ModuleUserWithoutModulePathIsRefusedWithSevereMessage) {
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"m\" authenticationType=\"MODULE\"/>"));
    // Unlike a user of an unknown kind, who is stored as denied, a MODULE user without a path is
    // not stored at all.
    EXPECT_EQ(nullptr, root->users.head);
    auto entries = logged("User m ignored authenticationModule not specified");
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(55, entries[0].severity);
    // The line value carried by the log entry is part of the expectation, like the severity above,
    // so a change to what the reader passes there fails this test.
    EXPECT_EQ(1410, entries[0].line);
}

TEST_F(Security, MembersJoinTheGroupDefinedLast) {
    // Three things are tried at once. The first Member comes before any group or user and is lost;
    // "Group" defines nothing, so "second" stays current inside it; and "nobody" is no defined
    // user, so only alice joins.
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
    // Kept so that the old root can be released after root points to its replacement; released
    // first, root would dangle in between.
    agentControllerConfiguration_t *old = root;
    baseConfig = nullptr;
    root = qx_newAgentControllerConfiguration();
    fuzzmodel::releaseModel(old);
    // User u exists in the new root, so the only thing Member lacks is a group. The one remembered
    // from the earlier document is gone and must not be written to.
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"u\"/><Member name=\"u\"/>"));
    EXPECT_EQ(nullptr, root->groups.head);
    // A second document read into the same root: u is still known from the one before, and the new
    // group becomes current, so this time the member joins.
    ASSERT_EQ(0, parseInRoot("<GroupDefinition name=\"new\"/><Member name=\"u\"/>"));
    EXPECT_EQ(1u, items<qx_user_t>(&items<qx_group_t>(&root->groups)[0]->members).size());
}

// A member names one user exactly: "bobby" is not "bob", nor "bo" "bob".
TEST_F(Security, MemberNamesTheWholeUserName) {
    // "bobby" is longer than a defined name and "bo" shorter, so a comparison over the length of
    // either string alone would let one of them in as bob. "robert" matches in full and shows that
    // joining works at all.
    ASSERT_EQ(0, parseInRoot("<UserDefinition name=\"bob\"/><UserDefinition name=\"robert\"/>"
                             "<GroupDefinition name=\"admins\"/><Member name=\"bobby\"/><Member name=\"bo\"/>"
                             "<Member name=\"robert\"/>"));
    qx_group_t *group = items<qx_group_t>(&root->groups).front();
    std::vector<std::string> members;
    for (qx_user_t *u : items<qx_user_t>(&group->members))
        members.push_back(str(u->name));
    EXPECT_EQ(std::vector<std::string>{"robert"}, members);
}

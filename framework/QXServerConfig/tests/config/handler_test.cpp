// Document handler and parse driver: element stack, dispatch, diagnostics,
// results and the reading state across documents.
#include "config_test_support.h"
#include "log_capture.h"

using namespace cfgtest;

namespace {

class Handler : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        capturedLog().clear();
    }
};

const char *kHandlerSource = "framework/QXServerConfig/QXServerConfigHandler2";
const char *kBindingSource = "framework/QXServerConfig/QXServerConfigBinding2";

std::string agentWithOptions(const std::string &inner) {
    return "<AgentControllerConfiguration><Agent name=\"A\">" + inner + "</Agent></AgentControllerConfiguration>";
}

std::string option(const std::string &name) { return "<Option type=\"t\" name=\"" + name + "\" value=\"v\"/>"; }

} // namespace

TEST_F(Handler, WellFormedDocumentGivesZeroAndTwoDebugMessagesNamingThePath) {
    ASSERT_EQ(0, parse("<AgentControllerConfiguration/>"));
    std::string path = dir + "/doc.xml";
    auto started = logged("Started processing Configuration " + path);
    auto completed = logged("Completed processing Configuration " + path);
    ASSERT_EQ(1u, started.size());
    ASSERT_EQ(1u, completed.size());
    EXPECT_EQ(5, started[0].severity);
    EXPECT_EQ(137, started[0].line);
    EXPECT_EQ(kBindingSource, started[0].source);
    EXPECT_EQ(144, completed[0].line);
    EXPECT_EQ(1, qx_isConfigurationValid());
}

TEST_F(Handler, UnrecognisedNamesAreReportedAsWrittenAndPushNothing) {
    // Lower case and a namespace prefix are different names; the Option after
    // them still sees the root element as its parent and becomes global.
    ASSERT_EQ(0, parse("<AgentControllerConfiguration><agent name=\"a\"/><x:Agent xmlns:x=\"urn:x\" name=\"b\"/>" +
                       option("global") + "</AgentControllerConfiguration>"));
    for (const char *name : {"agent", "x:Agent"}) {
        auto entries = logged(std::string("Unrecognized element: ") + name);
        ASSERT_EQ(1u, entries.size()) << name;
        EXPECT_EQ(30, entries[0].severity);
        EXPECT_EQ(1493, entries[0].line);
        EXPECT_EQ(kHandlerSource, entries[0].source);
    }
    EXPECT_EQ(nullptr, findAgent(config("default"), "a"));
    EXPECT_EQ(std::vector<std::string>{"global"}, optionNames(&root->options));
}

TEST_F(Handler, UnrecognisedElementsDoNotChangeTheParentOfWhatTheyHold) {
    ASSERT_EQ(0, parse(agentWithOptions(option("first") + "<Unknown>" + option("inside") + "</Unknown>" +
                                        "<Other/>" + option("second"))));
    qx_agent_t *agent = findAgent(config("default"), "A");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ((std::vector<std::string>{"first", "inside", "second"}), optionNames(&agent->options));
}

TEST_F(Handler, TopLevelElementSeesNoParent) {
    // An Option with nothing open is dropped, a Parameter too.
    ASSERT_EQ(0, parse(option("alone")));
    EXPECT_EQ(0, qx_getOptionCount(&root->options));
}

TEST_F(Handler, TextBetweenTagsIsIgnored) {
    ASSERT_EQ(0, parse(agentWithOptions("some text" + option("o") + "more <![CDATA[ <Agent name=\"x\"/> ]]>")));
    qx_agent_t *agent = findAgent(config("default"), "A");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(std::vector<std::string>{"o"}, optionNames(&agent->options));
    EXPECT_EQ(nullptr, findAgent(config("default"), "x"));
}

TEST_F(Handler, HundredAndFirstNestedElementPushesNothingAndPopsStayBalanced) {
    // Root plus 99 Groups fill the stack.  The Hosts beyond them is not
    // pushed, so its Allow sees a Group as parent and adds nothing; its end
    // must not pop, so the Option after the Groups still has the root as parent.
    std::string doc = "<AgentControllerConfiguration>";
    for (int i = 0; i < 99; ++i)
        doc += "<Group>";
    doc += "<Hosts><Allow host=\"ALL\"/></Hosts>";
    for (int i = 0; i < 99; ++i)
        doc += "</Group>";
    doc += option("after") + "</AgentControllerConfiguration>";
    ASSERT_EQ(0, parse(doc));
    EXPECT_EQ(nullptr, root->networks->head);
    EXPECT_EQ(std::vector<std::string>{"after"}, optionNames(&root->options));

    // One level less and the Hosts fits: its Allow is stored.
    root = freshRoot();
    std::string fits = "<AgentControllerConfiguration>";
    for (int i = 0; i < 98; ++i)
        fits += "<Group>";
    fits += "<Hosts><Allow host=\"ALL\"/></Hosts>";
    for (int i = 0; i < 98; ++i)
        fits += "</Group>";
    fits += "</AgentControllerConfiguration>";
    ASSERT_EQ(0, parse(fits));
    EXPECT_NE(nullptr, root->networks->head);
}

TEST_F(Handler, FatalErrorFailsWithLastError515AndKeepsWhatWasReadBefore) {
    qx_setLastError(0, 0);
    ASSERT_EQ(-1, parse("<AgentControllerConfiguration>\n<Agent name=\"before\"/>\n<Agent name=\"open\">\n"
                        "</AgentControllerConfiguration>\n<Agent name=\"after\"/>"));
    EXPECT_EQ(515, qx_getLastError());
    EXPECT_EQ(0, qx_isConfigurationValid());
    auto severe = loggedPrefix("Severe error while parsing file=" + dir + "/doc.xml line=4 column=");
    ASSERT_EQ(1u, severe.size());
    EXPECT_EQ(55, severe[0].severity);
    EXPECT_EQ(283, severe[0].line);
    EXPECT_NE(std::string::npos, severe[0].text.find(" message="));
    auto failure = logged("Failure parsing config file");
    ASSERT_EQ(1u, failure.size());
    EXPECT_EQ(55, failure[0].severity);
    EXPECT_EQ(140, failure[0].line);
    EXPECT_NE(nullptr, findAgent(config("default"), "before"));
    EXPECT_NE(nullptr, findAgent(config("default"), "open"));
    EXPECT_EQ(nullptr, findAgent(config("default"), "after"));
    EXPECT_TRUE(logged("Completed processing Configuration " + dir + "/doc.xml").empty());
}

TEST_F(Handler, MissingDocumentFailsWith515) {
    qx_setLastError(0, 0);
    std::string path = dir + "/absent.xml";
    EXPECT_EQ(-1, processConfiguration(path.c_str(), root));
    EXPECT_EQ(515, qx_getLastError());
}

TEST_F(Handler, SecondDocumentStartsValidAfterAFailedOneAndAddsToTheSameModel) {
    ASSERT_EQ(-1, parse("<AgentControllerConfiguration><Agent name=\"one\"/>", "bad.xml"));
    ASSERT_EQ(0, parse("<AgentControllerConfiguration><Agent name=\"two\"/></AgentControllerConfiguration>",
                       "good.xml"));
    EXPECT_NE(nullptr, findAgent(config("default"), "one"));
    EXPECT_NE(nullptr, findAgent(config("default"), "two"));
}

TEST_F(Handler, DocumentCutOffInsideAnAgentDoesNotLeaveItsAgentCurrentForTheNext) {
    // The cut document leaves an Agent open.  Were its element code and agent
    // left behind, the next document's top-level Option would become an
    // option of that agent.
    ASSERT_EQ(-1, parse("<AgentControllerConfiguration><Agent name=\"cut\"><Option type=\"t\" name=\"kept\" "
                        "value=\"v\"/><Opti",
                        "cut.xml"));
    ASSERT_EQ(0, parse(option("stray"), "next.xml"));
    qx_agent_t *agent = findAgent(config("default"), "cut");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(std::vector<std::string>{"kept"}, optionNames(&agent->options));
}

TEST_F(Handler, ElementsAfterAFailedDependencyAreSkippedWithDebugMessage) {
    std::string plugins = dir + "/plugins";
    std::filesystem::create_directories(plugins);
    ASSERT_EQ(-1, parse("<AgentControllerConfiguration><Plugin path=\"" + plugins +
                        "\"/><PluginConfiguration requires=\"missing\"/><Agent name=\"skipped\"/>"
                        "</AgentControllerConfiguration>"));
    auto skipped = logged("Missing required configuration. Skipping element: Agent");
    ASSERT_EQ(1u, skipped.size());
    EXPECT_EQ(5, skipped[0].severity);
    EXPECT_EQ(411, skipped[0].line);
    EXPECT_EQ(nullptr, findAgent(config("default"), "skipped"));
}

TEST_F(Handler, ExternalEntityAnsweredWithNothingDoesNotFail) {
    // The entity reads as empty text, which is no error at all.  (The
    // warning and recoverable-error reports are checked in
    // diagnostics_test.cpp: this parser set-up hardly ever makes them.)
    ASSERT_EQ(0, parse("<!DOCTYPE AgentControllerConfiguration [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>\n"
                       "<AgentControllerConfiguration>&e;</AgentControllerConfiguration>"));
    for (const LogEntry &e : capturedLog())
        if (e.severity >= 55)
            ADD_FAILURE() << e.text;
}

TEST_F(Handler, DocumentCutOffAnywhereFailsCleanlyAndKeepsWhatCameBefore) {
    // A complete document of every kind of element, cut at many points: each
    // cut fails (unless only the final line end is lost), and whatever the
    // cut, the agent declared near the start is in the model once read.
    std::string whole = readFile("../../../../tools/serviceconfig-check/tests/fixtures/sample/serviceconfig.xml");
    ASSERT_GT(whole.size(), 1000u);
    size_t agentEnd = whole.find("dataChannelSize=\"64M\" client=\"HEADLESS\">") + 40;
    for (size_t cut = 0; cut < whole.size(); cut += 29) {
        root = freshRoot();
        resetCacheEnv();
        qx_setLastError(0, 0);
        int result = parse(whole.substr(0, cut), "cut.xml");
        EXPECT_EQ(-1, result) << "cut at " << cut;
        EXPECT_EQ(515, qx_getLastError()) << "cut at " << cut;
        if (cut > agentEnd) {
            EXPECT_NE(nullptr, findAgent(config("default"), "LinuxAgent")) << "cut at " << cut;
        }
    }
    root = freshRoot();
    EXPECT_EQ(0, parse(whole.substr(0, whole.size() - 1), "almost.xml"));
}

// What CONFIGURATION.md says of repeated attributes, "%" pairs and the depth
// the reader follows.
TEST_F(Handler, DocumentedRulesOfAttributesExpansionAndDepthHold) {
    // A repeated attribute is not well-formed: the document fails.
    EXPECT_EQ(
        -1,
        parse("<AgentControllerConfiguration><Agent name=\"a\" name=\"b\"/></AgentControllerConfiguration>"));
    EXPECT_EQ(1u, loggedPrefix("Severe error while parsing file=").size());
    // A "%" pair always names a variable: the text between is lost.
    root = freshRoot();
    ASSERT_EQ(
        0, parse("<AgentControllerConfiguration>" + option("a%20b%20c") + "</AgentControllerConfiguration>"));
    EXPECT_EQ(std::vector<std::string>{"a20c"}, optionNames(&root->options));
    // Elements nested past the 100th count as its children: an entry below
    // a <Hosts> that deep is not inside <Hosts> for the reader.
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<Group>";
    deep += "<Hosts><Deny host=\"ALL\"/></Hosts>";
    for (int i = 0; i < 100; ++i)
        deep += "</Group>";
    root = freshRoot();
    ASSERT_EQ(0, parse("<AgentControllerConfiguration>" + deep + "</AgentControllerConfiguration>"));
    EXPECT_TRUE(items<qx_network_t>(root->networks).empty());
}

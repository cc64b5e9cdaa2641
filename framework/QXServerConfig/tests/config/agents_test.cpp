// "Agent", "Service" and "Option": configurations chosen, extends, the data
// channel size rule and where options go.
#include "QXServerConfigRules.h"
#include "config_test_support.h"
#include "log_capture.h"

using namespace cfgtest;

namespace {

// Reads small XML documents into a fresh configuration root and checks where agents, services and
// options end up. A test passes elements to parseInRoot, then walks the resulting model with
// config, findAgent, items and optionNames. Warnings are checked through the captured log, which
// outlives a single test and is therefore emptied in SetUp. The data channel size rule is called
// directly, without a document or the fixture.
class Agents : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        capturedLog().clear();
    }
    // A document may have a single root element, so this wrapper lets a test pass several siblings
    // at once. The result is that of processConfiguration, 0 on success.
    int parseInRoot(const std::string &inner) {
        return parse("<AgentControllerConfiguration>" + inner + "</AgentControllerConfiguration>");
    }
};

// The extra text is pasted into the tag as it stands, so it must begin with a space, as in "
// configuration=\"c1\"".
std::string option(const std::string &name, const std::string &extra = "") {
    return "<Option type=\"t\" name=\"" + name + "\" value=\"v\"" + extra + "/>";
}

} // namespace

// K multiplies by 1024 and M by 1048576, so "64M" gives 64 * 1048576 = 67108864. 2047M still fits
// the signed field, while 2048M is 2147483648, one more than it can hold. Refused text gives 0,
// the same result as "0K".
TEST(DataChannelSize, DigitsWithOptionalUpperCaseSuffix) {
    struct Case {
        const char *value;
        int32_t size;
    } cases[] = {
        {"64M", 67108864}, {"512K", 524288}, {"4096", 4096}, {"12X", 0},  {"1M2", 0},  {"M", 0},
        {"", 0},           {"64m", 0},       {"0K", 0},      {"K1", 0},   {"1.5M", 0}, {" 1M", 0},
        {"2047M", 2146435072},
        // Beyond the signed 32-bit field: refused rather than wrapped.
        {"2048M", 0}, {"2097152K", 0}, {"2147483648", 0}, {"99999999999999999999", 0},
        {"2147483647", 2147483647},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.size, qx_dataChannelSizeRule(c.value)) << c.value;
}

TEST_F(Agents, AgentTakesItsAttributesInItsConfiguration) {
    ASSERT_EQ(0, parseInRoot("<Agent name=\"A\" configuration=\"c1\" type=\"java\" dataChannelSize=\"64M\" "
                             "logFile=\"/tmp/a.log\" client=\"HEADLESS\"/><Agent name=\"B\" client=\"headless\"/>"));
    qx_agent_t *a = findAgent(config("c1"), "A");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("java", str(a->type));
    EXPECT_EQ(67108864, a->dataChannelSize);
    EXPECT_EQ("/tmp/a.log", str(a->logFile));
    // The word is matched with its case: "HEADLESS" gives 1, while "headless" on agent B leaves
    // the mode at 0.
    EXPECT_EQ(1, a->clientMode);
    qx_agent_t *b = findAgent(config("default"), "B");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->clientMode);
    EXPECT_EQ(0, b->dataChannelSize);
    EXPECT_EQ("", str(b->type));
}

TEST_F(Agents, AgentInsideAnEnvironmentWithoutItsOwnConfigurationGoesToDefault) {
    ASSERT_EQ(0, parseInRoot("<AgentControllerEnvironment configuration=\"X\"><Agent name=\"A\"/>"
                             "</AgentControllerEnvironment>"));
    // findAgent gives null for a missing configuration as well as for a missing agent, so this
    // holds whether or not X was created.
    EXPECT_EQ(nullptr, findAgent(config("X"), "A"));
    EXPECT_NE(nullptr, findAgent(config("default"), "A"));
}

TEST_F(Agents, AgentWithoutNameCreatesNothing) {
    ASSERT_EQ(0, parseInRoot("<Agent type=\"x\">" + option("o") + "</Agent>"));
    // The default configuration has to exist even though no agent was stored: config gives null
    // for an unknown name, and this line dereferences the result.
    EXPECT_TRUE(items<qx_agent_t>(config("default")->agents).empty());
}

TEST_F(Agents, ExtendsAddsOptionsToTheOtherConfigurationsAgentAndCreatesNothing) {
    ASSERT_EQ(0, parseInRoot("<Agent name=\"A\" configuration=\"B\" type=\"orig\"/>"
                             "<Agent name=\"A\" extends=\"B\" type=\"new\">" +
                             option("o1") + option("o2") + "</Agent>"));
    qx_agent_t *extended = findAgent(config("B"), "A");
    ASSERT_NE(nullptr, extended);
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), optionNames(&extended->options));
    // Extending merges options and nothing else, so the type given by the extending element is
    // dropped.
    EXPECT_EQ("orig", str(extended->type));
    EXPECT_EQ(nullptr, findAgent(config("default"), "A"));
}

TEST_F(Agents, ExtendingAMissingAgentWarnsCreatesTheConfigurationAndDropsOptions) {
    ASSERT_EQ(0, parseInRoot("<Agent name=\"A\" extends=\"nowhere\">" + option("o") + "</Agent>"));
    auto warning = logged("Cannot find agent to extend: nowhere");
    ASSERT_EQ(1u, warning.size());
    EXPECT_EQ(30, warning[0].severity);
    // The logged line number is pinned together with the severity, so a change to the number the
    // reader reports fails here.
    EXPECT_EQ(612, warning[0].line);
    // config never creates, so finding "nowhere" shows that reading the failed extends left an
    // empty configuration behind.
    ASSERT_NE(nullptr, config("nowhere"));
    EXPECT_TRUE(items<qx_agent_t>(config("nowhere")->agents).empty());
    EXPECT_EQ(nullptr, findAgent(config("default"), "A"));
}

TEST_F(Agents, DuplicateAgentIsIgnoredWithItsOptionsAndSaysSo) {
    ASSERT_EQ(0, parseInRoot("<Agent name=\"A\" type=\"first\">" + option("kept") + "</Agent><Agent name=\"A\" "
                             "type=\"second\">" + option("dropped") + "</Agent>"));
    auto agents = items<qx_agent_t>(config("default")->agents);
    ASSERT_EQ(1u, agents.size());
    EXPECT_EQ("first", str(agents[0]->type));
    // The second element's option must not slip into the first agent, which has the same name and
    // is the one kept.
    EXPECT_EQ(std::vector<std::string>{"kept"}, optionNames(&agents[0]->options));
    auto warning =
        logged("Agent A is already defined in configuration default: this definition and its options "
               "are ignored");
    ASSERT_EQ(1u, warning.size());
    EXPECT_EQ(QX_SEVERITY_WARNING, warning[0].severity);
}

// Names are whole: an agent, a configuration or an application whose name
// another one's begins is a different one, however they are ordered.
TEST_F(Agents, NamesAreMatchedWhole) {
    // The longer names come first where a prefix match would do harm: "collector" follows
    // "collector-extra", and "c" is a prefix of both. The last element extends "collector" while
    // "collector-extra" stands ahead of it in the list.
    ASSERT_EQ(0, parseInRoot("<Agent name=\"collector-extra\">" + option("extra") +
                             "</Agent><Agent name=\"collector\">" + option("plain") +
                             "</Agent>"
                             "<Agent name=\"c\" configuration=\"default\"/>"
                             "<Agent name=\"d\" configuration=\"default-debug\"/>"
                             "<Agent name=\"collector\" extends=\"default\">" +
                             option("more") + "</Agent>"));
    auto agents = items<qx_agent_t>(config("default")->agents);
    ASSERT_EQ(3u, agents.size());
    EXPECT_EQ("collector-extra", str(agents[0]->name));
    EXPECT_EQ(std::vector<std::string>{"extra"}, optionNames(&agents[0]->options));
    EXPECT_EQ("collector", str(agents[1]->name));
    EXPECT_EQ((std::vector<std::string>{"plain", "more"}), optionNames(&agents[1]->options));
    EXPECT_EQ("c", str(agents[2]->name));
    auto debug = items<qx_agent_t>(config("default-debug")->agents);
    ASSERT_EQ(1u, debug.size());
    EXPECT_EQ("d", str(debug[0]->name));
    // A name wrongly taken for a duplicate would log a line starting with "Agent ", so an empty
    // result confirms that the definitions were kept apart.
    EXPECT_TRUE(loggedPrefix("Agent ").empty());
}

TEST_F(Agents, OptionsWithTheirOwnConfigurationsStillReachTheirAgent) {
    ASSERT_EQ(0, parseInRoot("<Agent name=\"A\">" + option("o1", " configuration=\"c1\"") +
                             option("o2", " configuration=\"c2\"") + "</Agent>"));
    qx_agent_t *agent = findAgent(config("default"), "A");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), optionNames(&agent->options));
    // The count is stored apart from the links that optionNames follows, so both are checked to
    // agree.
    EXPECT_EQ(2, agent->options.count);
}

TEST_F(Agents, OptionGoesWhereItsParentSays) {
    ASSERT_EQ(0, parseInRoot(option("global") + "<Hosts>" + option("in-hosts") + "</Hosts>" +
                             "<Service name=\"s\" path=\"/bin/s\">" + option("svc") + "</Service>"
                             "<Application executable=\"e\" path=\"p\" location=\"l\">" + option("in-app") +
                             "</Application><Option type=\"t\" name=\"no-value\"/>"));
    // Finding "global" alone also shows that the options inside Hosts and Application, and the one
    // without a value, did not fall through to the root.
    EXPECT_EQ(std::vector<std::string>{"global"}, optionNames(&root->options));
    auto services = items<qx_service_t>(config("default")->services);
    ASSERT_EQ(1u, services.size());
    EXPECT_EQ(std::vector<std::string>{"svc"}, optionNames(services[0]->options));
    EXPECT_EQ(1, qx_getOptionCount(services[0]->options));
}

TEST_F(Agents, OptionValuesExpandAgainstTheirOwnConfigurationOrDefault) {
    ASSERT_EQ(0, parseInRoot("<Variable name=\"V\" value=\"in-default\"/>"
                             "<AgentControllerEnvironment configuration=\"c\"><Variable name=\"V\" value=\"in-c\"/>"
                             "</AgentControllerEnvironment>" +
                             std::string("<Option type=\"%V%\" name=\"n1\" value=\"%V%\"/>") +
                             "<Option configuration=\"c\" type=\"t\" name=\"n2\" value=\"%V%\"/>"));
    // Both options hang from the root, although the second names configuration "c": that attribute
    // picks the variables used for expansion, not the place of storage.
    auto options = items<qx_option_t>(root->options.head);
    ASSERT_EQ(2u, options.size());
    EXPECT_EQ("in-default", str(options[0]->type));
    EXPECT_EQ("in-default", str(options[0]->value));
    EXPECT_EQ("in-c", str(options[1]->value));
}

TEST_F(Agents, ServiceIsExpandedAgainstItsConfiguration) {
    // Unlike an agent, a service without its own configuration attribute takes that of the
    // enclosing environment, so the first one lands in X.
    ASSERT_EQ(0, parseInRoot("<AgentControllerEnvironment configuration=\"X\"><Variable name=\"QVIOCONF_D\" value=\"/x\"/>"
                             "<Service name=\"svc\" path=\"%QVIOCONF_D%/bin\"/></AgentControllerEnvironment>"
                             "<Service name=\"svc\" path=\"%QVIOCONF_D%/bin\"/><Service name=\"svc\" path=\"/again\"/>"
                             "<Service name=\"nopath\"/>"));
    auto inX = items<qx_service_t>(config("X")->services);
    ASSERT_EQ(1u, inX.size());
    EXPECT_EQ("/x/bin", str(inX[0]->path));
    // The same name may be added again; without a path nothing is added.
    auto inDefault = items<qx_service_t>(config("default")->services);
    ASSERT_EQ(2u, inDefault.size());
    // QVIOCONF_D is defined in X alone, so in "default" it expands to nothing and
    // "%QVIOCONF_D%/bin" becomes "/bin". The test needs the name to be absent from the process
    // environment too.
    EXPECT_EQ("/bin", str(inDefault[0]->path));
    EXPECT_EQ("/again", str(inDefault[1]->path));
}

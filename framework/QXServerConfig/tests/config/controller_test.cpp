// "AgentControllerConfiguration", "PluginConfiguration" and "Plugin".
#include "QXServerConfigRules.h"
#include "config_test_support.h"
#include "log_capture.h"

using namespace cfgtest;

namespace {

// Checks how controller settings, plugin paths and plugin dependencies pass from a document into
// the root and the log. Simple settings go through parseSettings, which puts the attributes on a
// single empty element, while plugin tests write further files under the test's own folder and
// parse a whole document. Results are read from the root, from the global activeConfiguration and
// from the captured log. Tests that loop over cases take a new root for each one, so that no value
// carries over.
class Controller : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        // The log outlives a test, and several tests below count its entries exactly.
        capturedLog().clear();
    }
    int parseSettings(const std::string &attributes) {
        return parse("<AgentControllerConfiguration " + attributes + "/>");
    }
};

} // namespace

// A new root starts at 55, so the 60 expected for an unknown word shows that the setting was
// changed to FATAL and not just ignored.
TEST_F(Controller, LoggingLevelWordsAreExactAndAnythingElseIsFatal) {
    struct Case {
        const char *word;
        int level;
    } cases[] = {
        {"DEBUG", 5},  {"INFORMATION", 10}, {"HARMLESS", 20}, {"WARNING", 30}, {"MINOR", 40},
        {"CRITICAL", 50}, {"SEVERE", 55},   {"FATAL", 60},
        {"warning", 60}, // case matters
        {"", 60},        {" WARNING", 60},
    };
    for (const Case &c : cases) {
        root = freshRoot();
        ASSERT_EQ(0, parseSettings(std::string("loggingLevel=\"") + c.word + "\""));
        EXPECT_EQ(c.level, root->loggingLevel) << c.word;
    }
}

// Leading blanks and a sign are accepted and reading stops at the first other character, so
// "123abc" gives 123. Text without digits gives 0 and does not keep the initial port.
TEST_F(Controller, PortsAreReadLikeAtoi) {
    struct Case {
        const char *value;
        int port;
    } cases[] = {{"10100", 10100}, {"123abc", 123}, {"  -7", -7}, {"+42", 42}, {"abc", 0}, {"", 0}};
    for (const Case &c : cases) {
        root = freshRoot();
        std::string v = c.value;
        ASSERT_EQ(0, parseSettings("port=\"" + v + "\" securedPort=\"" + v + "\" filePort=\"" + v + "\""));
        EXPECT_EQ(c.port, root->port) << c.value;
        EXPECT_EQ(c.port, root->securedPort) << c.value;
        EXPECT_EQ(c.port, root->filePort) << c.value;
    }
}

// Only jvm is given, so these are the values a new root starts with. A change of the defaults has
// to be repeated here.
TEST_F(Controller, SettingsNotGivenKeepTheRootsInitialValues) {
    ASSERT_EQ(0, parseSettings("jvm=\"/usr/bin/java\""));
    EXPECT_EQ(10002, root->port);
    EXPECT_EQ(10003, root->securedPort);
    EXPECT_EQ(10005, root->filePort);
    EXPECT_EQ(55, root->loggingLevel);
    EXPECT_EQ(0, root->loggingDetail);
    EXPECT_EQ(nullptr, root->version);
    // This is a global and not part of the root; it is null here because the fixture frees and
    // clears it before each test.
    EXPECT_EQ(nullptr, activeConfiguration);
}

TEST_F(Controller, TextSettingsAreTakenLiterally) {
    // Gives the name a real value, so an expansion of jvm would show up as "expanded" in place of
    // the literal reference.
    setenv("QVIOCONF_TEST_X", "expanded", 1);
    ASSERT_EQ(0, parseSettings("activeConfiguration=\"prod\" nodeUUID=\"node-1\" jvm=\"%QVIOCONF_TEST_X%\" "
                               "version=\"5.1\" loggingDirectory=\"/var/log/x\" processPolling=\"true\" "
                               "loggingDetail=\"HIGH\""));
    // Guards the string comparison below, which needs a non-null pointer.
    ASSERT_NE(nullptr, activeConfiguration);
    EXPECT_STREQ("prod", activeConfiguration);
    EXPECT_EQ("node-1", str(root->nodeUUID));
    EXPECT_EQ("%QVIOCONF_TEST_X%", str(root->jvm));
    EXPECT_EQ("5.1", str(root->version));
    EXPECT_EQ("/var/log/x", str(root->loggingDirectory));
    EXPECT_EQ("true", str(root->processPolling));
    EXPECT_EQ(1, root->loggingDetail);
    EXPECT_TRUE(loggedPrefix("Unrecognized attribute").empty());
}

TEST_F(Controller, LoggingDetailIsHighOnlyInUpperCase) {
    ASSERT_EQ(0, parseSettings("loggingDetail=\"high\""));
    EXPECT_EQ(0, root->loggingDetail);
}

// Both inner elements write to the same root, so the later version replaces the earlier one.
TEST_F(Controller, RepeatedElementTakesTheLastValue) {
    ASSERT_EQ(0, parse("<AgentControllerConfiguration><AgentControllerConfiguration version=\"1\"/>"
                       "<AgentControllerConfiguration version=\"2\"/></AgentControllerConfiguration>"));
    EXPECT_EQ("2", str(root->version));
}

// Both parses use the same root, so the second must replace the identifier already there. 36 is
// the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
TEST_F(Controller, WithoutNodeUuidEachParseGeneratesAFreshOne) {
    ASSERT_EQ(0, parseSettings("port=\"1\""));
    std::string first = str(root->nodeUUID);
    ASSERT_EQ(0, parseSettings("port=\"1\""));
    std::string second = str(root->nodeUUID);
    EXPECT_EQ(36u, first.size());
    EXPECT_EQ(36u, second.size());
    EXPECT_NE(first, second);
}

TEST_F(Controller, UnknownAttributeIsWarnedButSchemaHintsAreNot) {
    ASSERT_EQ(0, parseSettings("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                               "xsi:noNamespaceSchemaLocation=\"x.xsd\" colour=\"red\""));
    auto entries = loggedPrefix("Unrecognized attribute: ");
    // Three attributes are unknown settings, but just one warning may appear: the namespace
    // declaration and the schema location pass silently.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Unrecognized attribute: colour", entries[0].text);
    EXPECT_EQ(30, entries[0].severity);
    EXPECT_EQ(512, entries[0].line);
}

// The variable stands outside any environment and so belongs to "default", which is where the
// plugin path looks it up.
TEST_F(Controller, PluginPathIsExpandedAgainstDefault) {
    ASSERT_EQ(0, parse("<AgentControllerConfiguration><Variable name=\"X\" value=\"/opt/base\"/>"
                       "<Plugin path=\"%X%/plugins\"/></AgentControllerConfiguration>"));
    EXPECT_EQ("/opt/base/plugins", str(root->pluginDirectory));
}

// A run of separators counts as one and yields no empty names, so "a, b,c,," gives three names and
// ",,," gives none.
TEST(RequiresValue, SplitsAtRunsOfBlanksAndCommas) {
    struct Case {
        const char *value;
        std::vector<std::string> names;
    } cases[] = {
        {"a, b,c,,", {"a", "b", "c"}},
        {"  a  ", {"a"}},
        {",,,", {}},
        {"", {}},
        {"one two,three", {"one", "two", "three"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.names, qx_splitRequires(c.value)) << c.value;
}

// Of the 300 names p0 to p299 the first 256 are kept, which makes p255 the last. The rest are
// dropped and the call still returns a list.
TEST(RequiresValue, TakesAtMost256Names) {
    std::string value;
    for (int i = 0; i < 300; ++i)
        value += "p" + std::to_string(i) + " ";
    auto names = qx_splitRequires(value);
    ASSERT_EQ(256u, names.size());
    EXPECT_EQ("p255", names.back());
}

TEST_F(Controller, RequiresLoadsEachDependencyInOrderWithADebugMessageBeforeEach) {
    std::string plugins = dir + "/plugins";
    // A dependency is found at its name below the plugin folder, in config/pluginconfig.xml. Each
    // file defines an agent of the same name, so its loading can be seen in the model.
    for (const char *name : {"a", "b", "c"})
        writeFile(plugins + "/" + name + "/config/pluginconfig.xml",
                  std::string("<PluginConfiguration><Agent name=\"") + name + "\"/></PluginConfiguration>");
    // The Plugin element comes first because its path is needed to locate the names listed in
    // requires.
    ASSERT_EQ(0, parse("<AgentControllerConfiguration><Plugin path=\"" + plugins +
                       "\"/><PluginConfiguration requires=\"a, b,c,,\"/></AgentControllerConfiguration>"));
    std::vector<std::string> order;
    // Keeps only entries that begin with one of the two texts, so other messages cannot disturb
    // the order compared below.
    for (const LogEntry &e : capturedLog())
        if (e.text.rfind("This plugin is dependent on ", 0) == 0 || e.text.rfind("Parsing plugin file: ", 0) == 0)
            order.push_back(e.text);
    // The messages alternate, which shows that each dependency is parsed before the next one is
    // announced.
    EXPECT_EQ((std::vector<std::string>{
                  "This plugin is dependent on a", "Parsing plugin file: " + plugins + "/a/config/pluginconfig.xml",
                  "This plugin is dependent on b", "Parsing plugin file: " + plugins + "/b/config/pluginconfig.xml",
                  "This plugin is dependent on c", "Parsing plugin file: " + plugins + "/c/config/pluginconfig.xml"}),
              order);
    auto dependent = logged("This plugin is dependent on a");
    ASSERT_EQ(1u, dependent.size());
    // 5 is the level of the word DEBUG.
    EXPECT_EQ(5, dependent[0].severity);
    EXPECT_EQ(1091, dependent[0].line);
    // Plugin documents are read into the same root, so their agents join its "default"
    // configuration.
    for (const char *name : {"a", "b", "c"})
        EXPECT_NE(nullptr, findAgent(config("default"), name)) << name;
}

TEST_F(Controller, FailedDependencyFailsTheDocumentEvenWhenALaterOneLoads) {
    std::string plugins = dir + "/plugins";
    // Only "good" gets a file, so loading "missing" has to fail.
    writeFile(plugins + "/good/config/pluginconfig.xml", "<PluginConfiguration/>");
    // The failure comes first and a success follows: the later success must not reset the result,
    // and the earlier failure must not stop the loading.
    ASSERT_EQ(-1, parse("<AgentControllerConfiguration><Plugin path=\"" + plugins +
                        "\"/><PluginConfiguration requires=\"missing good\"/></AgentControllerConfiguration>"));
    EXPECT_EQ(1u, logged("Successfully loaded plugin: good").size());
    EXPECT_EQ(1u, logged("Failed to load plugin: missing").size());
}

TEST_F(Controller, OptionsInsidePluginConfigurationAreGlobal) {
    // Parsed without a wrapper, as PluginConfiguration can itself be the document element.
    ASSERT_EQ(0, parse("<PluginConfiguration><Option type=\"t\" name=\"g\" value=\"v\"/></PluginConfiguration>"));
    EXPECT_EQ(std::vector<std::string>{"g"}, optionNames(&root->options));
    EXPECT_EQ(1, root->options.count);
}

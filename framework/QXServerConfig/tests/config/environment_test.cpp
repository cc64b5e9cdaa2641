// "AgentControllerEnvironment", "Application", "Variable" and "Parameter".
#include "config_test_support.h"
#include "log_capture.h"

using namespace cfgtest;

namespace {

// Reads documents with environments, applications, variables and parameters, and checks two
// separate results: the records stored in the model and the values held in the environment cache.
// Elements take effect in document order, so a variable has to come before the text that expands
// it. The cache is shared by the whole process and keyed by configuration and name; the base
// fixture resets it, and a test that reads several documents must take care of what earlier ones
// left. The captured log is emptied before each test so that messages can be counted exactly.
class Environment : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        capturedLog().clear();
    }
    int parseInRoot(const std::string &inner) {
        return parse("<AgentControllerConfiguration>" + inner + "</AgentControllerConfiguration>");
    }
    // A missing entry becomes "<null>", because a std::string may not be built from a null pointer
    // and because an entry holding an empty value must stay distinguishable. The casts are there
    // because getCacheEnv takes non-const pointers.
    std::string cached(const char *configuration, const char *name) {
        char *value = getCacheEnv(const_cast<char *>(configuration), const_cast<char *>(name));
        return value ? value : "<null>";
    }
};

// Values come back in list order, which lets tests check the order of parameters as well as their
// presence. The application must not be null.
std::vector<std::string> parameterValues(qx_application_t *a) {
    std::vector<std::string> out;
    for (qx_parameter_t *p : items<qx_parameter_t>(a->parameters))
        out.push_back(str(p->value));
    return out;
}

} // namespace

TEST_F(Environment, VariableOfAnEnvironmentBelongsToItsConfigurationAndExpandsLaterApplications) {
    ASSERT_EQ(
        0, parseInRoot("<AgentControllerEnvironment configuration=\"X\">"
                       "<Variable name=\"HOME_DIR\" value=\"/srv/x\" position=\"replace\"/>"
                       "</AgentControllerEnvironment>"
                       "<Application configuration=\"X\" executable=\"%HOME_DIR%/run\" path=\"%HOME_DIR%\" "
                       "location=\"%HOME_DIR%/loc\"/>"));
    auto vars = variables(config("X"));
    ASSERT_EQ(1u, vars.size());
    EXPECT_EQ("HOME_DIR", str(vars[0]->name));
    EXPECT_EQ("/srv/x", str(vars[0]->value));
    EXPECT_EQ(2, vars[0]->position);
    // The cache is checked besides the record, since expansion of the application below draws on
    // the value cached for X.
    EXPECT_EQ("/srv/x", cached("X", "HOME_DIR"));
    auto apps = applications(config("X"));
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ("/srv/x/run", str(apps[0]->executable));
    EXPECT_EQ("/srv/x", str(apps[0]->path));
    EXPECT_EQ("/srv/x/loc", str(apps[0]->location));
    // An application that gives just its configuration, executable, path and location leaves this
    // field null.
    EXPECT_EQ(nullptr, apps[0]->extra);
}

TEST_F(Environment, TopLevelVariableOnlyUpdatesTheCache) {
    ASSERT_EQ(0, parseInRoot("<Variable name=\"TOP\" value=\"1\"/>"));
    // Outside an environment a variable leaves no record in the configuration, yet later elements
    // can still expand it from the cache under "default".
    EXPECT_TRUE(variables(config("default")).empty());
    EXPECT_EQ("1", cached("default", "TOP"));
}

TEST_F(Environment, SameNameTwiceLeavesTwoVariablesAndOneCombinedCacheEntry) {
    ASSERT_EQ(
        0, parseInRoot(
               "<AgentControllerEnvironment><Variable name=\"P\" value=\"first\"/>"
               "<Variable name=\"P\" value=\"second\" position=\"prepend\"/></AgentControllerEnvironment>"));
    auto vars = variables(config("default"));
    ASSERT_EQ(2u, vars.size());
    // A variable without a position attribute is stored as 1, the same as "append".
    EXPECT_EQ(1, vars[0]->position);
    EXPECT_EQ(0, vars[1]->position);
    // The records keep the two values apart, while the cache joins them: "second" is put before
    // "first" with a ":" between.
    EXPECT_EQ("second:first", cached("default", "P"));
}

TEST_F(Environment, PositionWordsAreExact) {
    struct Case {
        const char *word;
        int position;
    } cases[] = {{"prepend", 0}, {"append", 1},   {"replace", 2}, {"Append", 1},
                 {"PREPEND", 1}, {"replace ", 1}, {"", 1}};
    for (const Case &c : cases) {
        capturedLog().clear();
        // The counts below expect one variable and one application, so each word needs its own
        // root. The cache is not reset here, and nothing in the loop reads it.
        root = freshRoot();
        // The same word goes to a Variable and to a Parameter, so one table checks that both
        // elements read positions alike.
        ASSERT_EQ(
            0, parseInRoot(
                   std::string("<AgentControllerEnvironment><Variable name=\"Q\" value=\"v\" position=\"") +
                   c.word +
                   "\"/></AgentControllerEnvironment><Application executable=\"e\" path=\"p\" "
                   "location=\"l\"><Parameter value=\"x\" position=\"" +
                   c.word + "\"/></Application>"));
        auto vars = variables(config("default"));
        ASSERT_EQ(1u, vars.size());
        EXPECT_EQ(c.position, vars[0]->position) << c.word;
        auto params = items<qx_parameter_t>(applications(config("default"))[0]->parameters);
        ASSERT_EQ(1u, params.size());
        EXPECT_EQ(c.position, params[0]->position) << c.word;
        // A word it does not know is named: "replace " kept PATH's entries.
        bool known = std::string(c.word) == "prepend" || std::string(c.word) == "append" ||
                     std::string(c.word) == "replace";
        // The message quotes the word exactly as written, so the trailing blank of "replace " is
        // visible in it.
        std::string tail = std::string(" position=\"") + c.word +
                           "\" is not \"append\", \"prepend\" or \"replace\": it is appended";
        EXPECT_EQ(known ? 0u : 1u, logged("Variable Q" + tail).size()) << c.word;
        EXPECT_EQ(known ? 0u : 1u, logged("Parameter x" + tail).size()) << c.word;
    }
}

TEST_F(Environment, ApplicationCarriesItsVariablesAndParametersInOrder) {
    ASSERT_EQ(0, parseInRoot("<Application executable=\"e\" path=\"p\" location=\"l\">"
                             "<Variable name=\"AV\" value=\"1\"/><Parameter value=\"-a\"/>"
                             "<Parameter value=\"-b\" position=\"prepend\"/></Application>"));
    auto apps = applications(config("default"));
    ASSERT_EQ(1u, apps.size());
    auto vars = items<qx_variable_t>(apps[0]->variables);
    ASSERT_EQ(1u, vars.size());
    EXPECT_EQ("AV", str(vars[0]->name));
    // The list keeps document order even though "-b" is marked "prepend": the position is stored
    // with the parameter and does not reorder the list.
    EXPECT_EQ((std::vector<std::string>{"-a", "-b"}), parameterValues(apps[0]));
    // A variable inside an application is recorded on that application and not in its
    // configuration's environment.
    EXPECT_TRUE(variables(config("default")).empty());
}

TEST_F(Environment, ExtendsChangesOnlyTheLocationAndTakesTheParameters) {
    ASSERT_EQ(0, parseInRoot("<Application configuration=\"B\" executable=\"e\" path=\"p1\" location=\"l1\"/>"
                             "<Application executable=\"e\" path=\"p2\" location=\"l2\" extends=\"B\">"
                             "<Parameter value=\"added\"/></Application>"));
    // The application to extend is looked up in B by its executable, "e". The extending element
    // itself is stored nowhere, so B still holds one application.
    auto apps = applications(config("B"));
    ASSERT_EQ(1u, apps.size());
    // The path given by the extending element is ignored, while its location replaces the old one
    // and its parameter is added.
    EXPECT_EQ("p1", str(apps[0]->path));
    EXPECT_EQ("l2", str(apps[0]->location));
    EXPECT_EQ(std::vector<std::string>{"added"}, parameterValues(apps[0]));
    EXPECT_TRUE(applications(config("default")).empty());
}

TEST_F(Environment, ExtendingAMissingApplicationWarnsAndStoresNothing) {
    ASSERT_EQ(
        0,
        parseInRoot("<Application executable=\"e\" path=\"p\" location=\"l\" extends=\"nowhere\">"
                    "<Parameter value=\"x\"/><Variable name=\"STILL_CACHED\" value=\"yes\"/></Application>"));
    auto warning = logged("Cannot find application to extend: nowhere");
    ASSERT_EQ(1u, warning.size());
    EXPECT_EQ(30, warning[0].severity);
    EXPECT_EQ(787, warning[0].line);
    // As with agents, a failed extends still leaves the named configuration behind, with no
    // application in it.
    ASSERT_NE(nullptr, config("nowhere"));
    EXPECT_TRUE(applications(config("nowhere")).empty());
    EXPECT_TRUE(applications(config("default")).empty());
    // Caching a variable does not depend on its application being stored. The value goes under
    // "default" because the extending element names no configuration of its own.
    EXPECT_EQ("yes", cached("default", "STILL_CACHED"));
}

TEST_F(Environment, SecondApplicationWithTheSameExecutableAddsNothingButItsVariablesAreCached) {
    ASSERT_EQ(0,
              parseInRoot("<Application executable=\"e\" path=\"p\" location=\"l\"><Parameter value=\"1\"/>"
                          "</Application><Application executable=\"e\" path=\"q\" location=\"m\">"
                          "<Parameter value=\"2\"/><Variable name=\"DUP\" value=\"d\"/></Application>"));
    auto apps = applications(config("default"));
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ("p", str(apps[0]->path));
    EXPECT_EQ(std::vector<std::string>{"1"}, parameterValues(apps[0]));
    EXPECT_TRUE(items<qx_variable_t>(apps[0]->variables).empty());
    // The rejected application's variable is missing from the kept record but still reaches the
    // cache, so later elements can expand DUP.
    EXPECT_EQ("d", cached("default", "DUP"));
    EXPECT_EQ(1u, logged("Application e is already defined in configuration default: this definition, its "
                         "variables and its parameters are ignored")
                      .size());
}

TEST_F(Environment, IncompleteElementsStoreNothing) {
    // The application lacks a location, the parameter has no application around it, and the
    // variables lack a value or a name. Reading still succeeds with 0, as an incomplete element is
    // skipped and does not fail the document.
    ASSERT_EQ(0, parseInRoot("<Application executable=\"e\" path=\"p\"/><Parameter value=\"outside\"/>"
                             "<AgentControllerEnvironment><Variable name=\"N\"/><Variable value=\"v\"/>"
                             "</AgentControllerEnvironment>"));
    EXPECT_TRUE(applications(config("default")).empty());
    EXPECT_TRUE(variables(config("default")).empty());
}

TEST_F(Environment, VariableAfterAnInnerEndFallsBackToDefault) {
    // The inner Application's end clears the configuration chosen by the
    // enclosing environment; the next Variable is bound to "default".
    ASSERT_EQ(0, parseInRoot("<AgentControllerEnvironment configuration=\"X\">"
                             "<Application executable=\"e\" path=\"p\" location=\"l\"/>"
                             "<Variable name=\"LATE\" value=\"v\"/></AgentControllerEnvironment>"));
    EXPECT_TRUE(variables(config("X")).empty());
    ASSERT_EQ(1u, variables(config("default")).size());
    EXPECT_EQ("v", cached("default", "LATE"));
    // The application was read before the configuration was cleared, so it still belongs to X
    // while the variable after it does not.
    EXPECT_EQ(1u, applications(config("X")).size());
}

// Which configuration's cache an "Application" expands against: its own
// "configuration", else the current one (an enclosing environment's), else
// "default".  Each configuration caches its own W.
TEST_F(Environment, ApplicationExpandsAgainstItsExpansionName) {
    struct Case {
        const char *document;
        const char *owner;
        const char *expected;
    } cases[] = {
        {"<Application configuration=\"C1\" executable=\"%W%\" path=\"p\" location=\"l\"/>", "C1", "c1"},
        {"<AgentControllerEnvironment configuration=\"C2\"><Application executable=\"%W%\" path=\"p\" "
         "location=\"l\"/></AgentControllerEnvironment>",
         "C2", "c2"},
        {"<Application executable=\"%W%\" path=\"p\" location=\"l\"/>", "default", "d"},
    };
    // The three values differ, so the expanded executable tells which configuration's cache was
    // used. These definitions must come ahead of the application under test.
    const std::string cache =
        "<Variable name=\"W\" value=\"d\"/>"
        "<AgentControllerEnvironment configuration=\"C1\"><Variable name=\"W\" value=\"c1\"/>"
        "</AgentControllerEnvironment><AgentControllerEnvironment configuration=\"C2\">"
        "<Variable name=\"W\" value=\"c2\"/></AgentControllerEnvironment>";
    for (const Case &c : cases) {
        root = freshRoot();
        // The definitions of W have no position and are therefore appended. Without this reset the
        // second round would turn "d" into "d:d" and "c1" into "c1:c1", and the comparisons would
        // fail.
        resetCacheEnv();
        ASSERT_EQ(0, parseInRoot(cache + c.document)) << c.document;
        auto apps = applications(config(c.owner));
        ASSERT_EQ(1u, apps.size()) << c.document;
        EXPECT_EQ(c.expected, str(apps[0]->executable)) << c.document;
    }
}

TEST_F(Environment, SelfDoublingVariableStopsAtTheValueLimitAndReadingGoesOn) {
    // 45 lines once reached gigabytes: each definition doubles A, and each
    // record keeps its copy.
    std::string doc = "<AgentControllerEnvironment configuration=\"D\"><Variable name=\"A\" value=\"x\"/>";
    // "replace" makes each accepted value exactly twice the last one. With the default position
    // the old value would be kept in front, and the lengths would not be powers of two.
    for (int i = 0; i < 45; ++i)
        doc += "<Variable name=\"A\" value=\"%A%%A%\" position=\"replace\"/>";
    ASSERT_EQ(0, parseInRoot(doc + "</AgentControllerEnvironment><Agent name=\"after\"/>"));
    // x doubled 16 times is 65536 bytes, the limit; the 17th doubling and
    // every one after it is refused.
    EXPECT_EQ(std::string(65536, 'x'), cached("D", "A"));
    auto vars = variables(config("D"));
    // One record comes from the first definition and 16 from the accepted doublings; a refused
    // definition leaves no record.
    ASSERT_EQ(17u, vars.size());
    EXPECT_EQ(65536u, vars.back()->value.length);
    auto refused =
        logged("Variable A ignored: its expansion passes the limit of 65536 bytes per value or 4194304 "
               "bytes added per document");
    // The 29 refusals read alike: logged once, and one line counts the rest.
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(QX_SEVERITY_SEVERE, refused[0].severity);
    // Of the 45 doublings 16 are accepted, which leaves 29 refusals: one is logged in full and the
    // other 28 are counted here.
    auto repeats = loggedPrefix("28 repeated messages of ");
    ASSERT_EQ(1u, repeats.size());
    EXPECT_EQ(QX_SEVERITY_SEVERE, repeats[0].severity);
    EXPECT_EQ(1u, items<qx_agent_t>(config("default")->agents).size()); // the rest of the document is read
}

TEST_F(Environment, ExpansionAddsAtMostTheBudgetToOneDocument) {
    // A long value copied into many records: the document's budget ends it,
    // for variables and for every other expanded value alike.
    std::string doc = "<AgentControllerEnvironment configuration=\"B\"><Variable name=\"L\" value=\"" +
                      std::string(60000, 'l') + "\"/>";
    // Every copy gets its own name, so the values are not joined and the refusal messages differ
    // in text, which keeps them from being folded into one repeat count.
    for (int i = 0; i < 80; ++i)
        doc += "<Variable name=\"C" + std::to_string(i) + "\" value=\"%L%\"/>";
    doc += "</AgentControllerEnvironment><Application configuration=\"B\" executable=\"run\" path=\"%L%\" "
           "location=\"l\"/>";
    ASSERT_EQ(0, parseInRoot(doc));
    // Each copy adds 59997 bytes by expansion and leaves a value of 60000
    // (charged with one byte more) in the cache, after L's 60001: 4194304
    // bytes hold 34 of them.
    EXPECT_EQ(1u + 34u, variables(config("B")).size());
    // The 80 definitions less the 34 accepted ones give 46 refusals, each logged under its own
    // name.
    EXPECT_EQ(46u, loggedPrefix("Variable C").size());
    auto apps = applications(config("B"));
    ASSERT_EQ(1u, apps.size());
    // The same shortage meets the path, but the outcome differs: a variable is dropped whole,
    // whereas an application is kept with the value left empty.
    EXPECT_EQ("", str(apps[0]->path));
    EXPECT_EQ(1u, loggedPrefix("Value %L% left empty: its expansion passes the limit").size());
    // The next document starts with the whole budget.
    capturedLog().clear();
    // L is not defined again: its 60000 bytes are still cached for B from the previous document.
    // Only the budget starts over, which is why this expansion now succeeds.
    ASSERT_EQ(
        0, parseInRoot("<AgentControllerEnvironment configuration=\"B\"><Variable name=\"N\" value=\"%L%\"/>"
                       "</AgentControllerEnvironment>"));
    EXPECT_EQ(60000u, cached("B", "N").size());
}

// A name the environment refuses (empty, or holding "=") is named at
// SEVERE and stored nowhere, also when expansion makes it.
TEST_F(Environment, VariableNameTheEnvironmentRefusesIsReported) {
    // The second variable's name is made by expanding this one, so it must be unset for that name
    // to come out empty.
    unsetenv("QVIOCONF_TEST_NOBODY");
    ASSERT_EQ(0, parseInRoot("<AgentControllerEnvironment><Variable name=\"SAMPLE=MODE\" value=\"x\"/>"
                             "<Variable name=\"%QVIOCONF_TEST_NOBODY%\" value=\"y\"/>"
                             "<Variable name=\"KEPT\" value=\"z\"/></AgentControllerEnvironment>"
                             "<Variable name=\"PROBE\" value=\"[%SAMPLE=MODE%]\"/>"));
    auto vars = variables(config("default"));
    ASSERT_EQ(1u, vars.size());
    EXPECT_EQ("KEPT", str(vars[0]->name));
    // The brackets make an empty expansion visible: the refused name yields nothing between them.
    EXPECT_EQ("[]", cached("default", "PROBE")); // not cached: the (unset) environment answers
    auto lines = loggedPrefix("Variable ");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(
        "Variable SAMPLE=MODE ignored: the name of an environment variable may not be empty or hold '='",
        lines[0].text);
    // The message shows the name as written in the document, since the expanded name is empty and
    // would tell the reader nothing.
    EXPECT_EQ(
        "Variable %QVIOCONF_TEST_NOBODY% ignored: the name of an environment variable may not be empty or "
        "hold '='",
        lines[1].text);
    EXPECT_EQ(QX_SEVERITY_SEVERE, lines[0].severity);
}

// Appending to, or prepending to, an empty definition gives no ":" next to
// the empty side (a later %NAME% would carry an empty list entry).
TEST_F(Environment, CombiningWithAnEmptyValueAddsNoSeparator) {
    // The cases cover an empty value already cached, with append and with prepend, and an empty
    // value added to a full one. The pair for B shows that two non-empty values still get their
    // separator.
    ASSERT_EQ(
        0, parseInRoot(
               "<Variable name=\"A\" value=\"\"/><Variable name=\"A\" value=\"/opt/a\"/>"
               "<Variable name=\"P\" value=\"\"/><Variable name=\"P\" value=\"/opt/p\" position=\"prepend\"/>"
               "<Variable name=\"E\" value=\"/opt/e\"/><Variable name=\"E\" value=\"\"/>"
               "<Variable name=\"B\" value=\"/b1\"/><Variable name=\"B\" value=\"/b2\"/>"));
    EXPECT_EQ("/opt/a", cached("default", "A"));
    EXPECT_EQ("/opt/p", cached("default", "P"));
    EXPECT_EQ("/opt/e", cached("default", "E"));
    EXPECT_EQ("/b1:/b2", cached("default", "B"));
}

// 2,000 appends to one variable from a document of under 3 KB (as many as
// the bound on entity expansion lets through): every definition is charged
// the whole value it leaves, so the budget ends them after about 160 (each
// one copied a value growing to megabytes before), the value never passes
// 65536 bytes, and the rest of the document is read. Another document is
// charged afresh.
TEST_F(Environment, RepeatedAppendsAreChargedToTheDocumentsBudget) {
    // The 290 letters and "/opt/" make a value of 295 bytes, so each definition after the first
    // lengthens the joined value by 296 with its ":". The entities multiply by ten at each level,
    // so k holds 1000 definitions and the document 2000.
    std::string value(290, 'l');
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE AgentControllerConfiguration [\n"
                      "<!ENTITY v '<Variable name=\"LIBS\" value=\"/opt/" +
                      value +
                      "\" position=\"append\"/>'>\n"
                      "<!ENTITY t '&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;'>\n"
                      "<!ENTITY h '&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;'>\n"
                      "<!ENTITY k '&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;'>\n"
                      "]>\n<AgentControllerConfiguration><AgentControllerEnvironment configuration=\"R\">"
                      "&k;&k;</AgentControllerEnvironment>"
                      "<Agent name=\"after\"/></AgentControllerConfiguration>\n";
    ASSERT_LT(doc.size(), 3000u);
    ASSERT_EQ(0, parse(doc));
    size_t kept = variables(config("R")).size();
    std::string libs = cached("R", "LIBS");
    // With n accepted definitions the joined value is 296 * n - 1 bytes long, so adding one and
    // dividing by 296 gives n. This ties the number of records to the cached value.
    EXPECT_EQ(kept, (libs.size() + 1) / 296); // "/opt/" + 290 letters, joined by ":"
    // Charging each whole value, 150 definitions cost about 3.35 million bytes and 200 would cost
    // about 5.95 million, so the budget of 4194304 ends between them. The limit per value alone
    // would allow 221, so staying under 200 shows that the budget stopped it.
    EXPECT_GT(kept, 150u);
    EXPECT_LT(kept, 200u);
    EXPECT_LE(libs.size(), 65536u);
    // Named once, not at each of the 8,800 definitions refused.
    auto refused = loggedPrefix("Variable LIBS ignored");
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(
        "Variable LIBS ignored: the value its definitions give passes the limit of 65536 bytes per value or "
        "of 4194304 bytes per document (later definitions of the name in this document are ignored without a "
        "message)",
        refused[0].text);
    EXPECT_EQ(1u, items<qx_agent_t>(config("default")->agents).size());
    capturedLog().clear();
    // R2 has no LIBS of its own yet, so the new value stands alone. That it is accepted shows that
    // neither the spent budget nor the refusal of the name carries over to the next document.
    ASSERT_EQ(0, parseInRoot("<AgentControllerEnvironment configuration=\"R2\"><Variable name=\"LIBS\" "
                             "value=\"/opt/x\"/></AgentControllerEnvironment>"));
    EXPECT_EQ("/opt/x", cached("R2", "LIBS"));
    EXPECT_TRUE(loggedPrefix("Variable").empty());
}

// Applications are one per whole executable: "run" after "run-extra" is
// another application, and extends finds exactly its executable.
TEST_F(Environment, ApplicationsAreMatchedByTheWholeExecutable) {
    // The longer executable comes first, so a prefix match would take "run" for a duplicate of
    // "run-extra", or extend the wrong one.
    ASSERT_EQ(0, parseInRoot(
                     "<Application executable=\"run-extra\" path=\"p1\" location=\"l1\"/>"
                     "<Application executable=\"run\" path=\"p2\" location=\"l2\">"
                     "<Parameter value=\"kept\"/></Application>"
                     "<Application configuration=\"other\" executable=\"run\" path=\"p\" location=\"moved\" "
                     "extends=\"default\"><Parameter value=\"added\"/></Application>"));
    auto apps = applications(config("default"));
    ASSERT_EQ(2u, apps.size());
    EXPECT_EQ("run-extra", str(apps[0]->executable));
    EXPECT_EQ("l1", str(apps[0]->location));
    EXPECT_TRUE(parameterValues(apps[0]).empty());
    EXPECT_EQ("run", str(apps[1]->executable));
    // The extending element names configuration "other", but the application that changes is the
    // one in "default", which extends points to.
    EXPECT_EQ("moved", str(apps[1]->location));
    EXPECT_EQ((std::vector<std::string>{"kept", "added"}), parameterValues(apps[1]));
    // A false duplicate or a failed match would leave a message about the application, so the log
    // is checked as well as the records.
    EXPECT_TRUE(loggedPrefix("Application ").empty());
}

// Environment management and configuration loading, as the process
// environment and the service log show them.
#include "log_lines.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <string>

using logtest::FreshLog;

// Counts what the library sets, per name, while countSetenv is on.
std::map<std::string, int> setenvCalls;
// Off outside LoadingSetsEachVariableOnce, so the setenv calls with which tests prepare their
// variables are left out of the counts.
bool countSetenv = false;

// Stands in front of the C library's setenv for this program, the tests' own calls included.
// unsetenv is not wrapped, so removing a variable never shows in the counts.
extern "C" int setenv(const char *name, const char *value, int overwrite) {
    using Setenv = int (*)(const char *, const char *, int);
    // RTLD_NEXT looks past this definition to the next setenv in the search order; a lookup that
    // found this function again would recurse without end. The static keeps the pointer after the
    // first call.
    static Setenv real = reinterpret_cast<Setenv>(dlsym(RTLD_NEXT, "setenv"));
    // A null name cannot become a std::string key, so it is passed on uncounted.
    if (countSetenv && name)
        ++setenvCalls[name];
    // The real call comes last, so its result and errno reach the caller untouched.
    // VariableTheEnvironmentRefusesIsReported relies on that for the "Invalid argument" text.
    return real(name, value, overwrite);
}

namespace {

// Returns a copy, which stays valid when a later setenv or unsetenv changes the variable. The
// "<unset>" text keeps a missing variable apart from an empty one, a difference several tests
// check.
std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "<unset>";
}

// Tests call this with a name not used before and fill the result at once; asking again for that
// name gives the same object. baseConfig outlives a single test, and so do the variables added
// here, which is why each test picks configuration names of its own.
qx_configuration_t *configuration(const char *name) {
    return qx_getConfigurationByName(baseConfig->configurations, name);
}

// Builds the record directly instead of reading it from a configuration file. The position is a
// plain integer so that a test can store one outside the three known values, such as 5.
void addVariable(qx_configuration_t *c, const char *name, const char *value, int32_t position) {
    qx_variable_t *v = qx_addConfigurationVariable(c);
    qx_createQXSTRING(&v->name, name);
    qx_createQXSTRING(&v->value, value);
    v->position = position;
}

// Stores the base by name, not by pointer. The base is looked up during a load, so it may be
// filled in later or not exist at all.
void extend(qx_configuration_t *c, const char *base) { c->environment->extends = qx_createQXSTRING2(base); }

class Environment : public FreshLog {
  protected:
    // The log is redirected first, then the configuration is created if there is none yet.
    // baseConfig is global and shared by the tests of this program, so configurations added by one
    // test are still listed in the next.
    void SetUp() override {
        FreshLog::SetUp();
        if (!baseConfig)
            qx_newAgentControllerConfiguration();
    }
};

TEST_F(Environment, PrependPutsTheValueInFrontAndLogsAtDebug) {
    setenv("QXT_PATH", "/usr/bin", 1);
    // The fixture leaves the level at 10, and the two messages expected below have severity 5, so
    // the level must be lowered for them to be written.
    qx_setLoggingSeverityLevel(QX_SEVERITY_DEBUG);
    qx_prependEnvironment("QXT_PATH", "/opt/x/bin");
    EXPECT_EQ(env("QXT_PATH"), "/opt/x/bin:/usr/bin");
    qx_appendEnvironment("QXT_PATH", "/last");
    EXPECT_EQ(env("QXT_PATH"), "/opt/x/bin:/usr/bin:/last");
    auto entries = logtest::readEntries(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "Successfully set QXT_PATH = /opt/x/bin:/usr/bin");
    EXPECT_EQ(entries[0].severity, "5");
    EXPECT_EQ(entries[1].msg, "Successfully set QXT_PATH = /opt/x/bin:/usr/bin:/last");
}

// The direct calls add the separator even when there is nothing to join: unset plus "v" gives ":v"
// or "v:". Loading a configuration differs, as LoadingLeavesNoEmptyEntryInAList shows, because it
// drops empty entries.
TEST_F(Environment, UnsetVariablesCountAsEmpty) {
    unsetenv("QXT_UNSET_A");
    unsetenv("QXT_UNSET_P");
    qx_appendEnvironment("QXT_UNSET_A", "v");
    qx_prependEnvironment("QXT_UNSET_P", "v");
    EXPECT_EQ(env("QXT_UNSET_A"), ":v");
    EXPECT_EQ(env("QXT_UNSET_P"), "v:");
}

TEST_F(Environment, RecordKeepsTheValueBeforeTheFirstChangeAndRestoresIt) {
    setenv("QXT_REC", "orig", 1);
    qx_appendEnvironment("QXT_REC", "a"); // first change: records orig
    qx_appendEnvironment("QXT_REC", "b");
    ASSERT_NE(qx_getSystemEnvironment("QXT_REC"), nullptr);
    // The second append must not record again, or this would read "orig:a".
    EXPECT_STREQ(qx_getSystemEnvironment("QXT_REC"), "orig");
    EXPECT_EQ(env("QXT_REC"), "orig:a:b");
    qx_restoreSystemEnvironment();
    EXPECT_EQ(env("QXT_REC"), "orig");
    // Restoring does not use up the record; it stays available for the next restore.
    EXPECT_STREQ(qx_getSystemEnvironment("QXT_REC"), "orig");

    // A variable that was unset is unset again.
    unsetenv("QXT_REC_UNSET");
    qx_prependEnvironment("QXT_REC_UNSET", "v");
    // Null here means the variable had no value, the same answer as for a name never recorded. The
    // restore that follows still knows the difference, since it removes the variable again.
    EXPECT_EQ(qx_getSystemEnvironment("QXT_REC_UNSET"), nullptr);
    qx_restoreSystemEnvironment();
    EXPECT_EQ(env("QXT_REC_UNSET"), "<unset>");

    // A name the host recorded itself keeps the host's value.
    qx_backupSystemEnvironment("QXT_HOST", "host value");
    qx_string_t name, value;
    qx_createQXSTRING(&name, "QXT_HOST");
    qx_createQXSTRING(&value, "svc");
    qx_setServiceEnvironment(&name, &value, QX_POSITION_REPLACE);
    qx_destroyQXSTRING(&name);
    qx_destroyQXSTRING(&value);
    EXPECT_EQ(env("QXT_HOST"), "svc");
    // QXT_HOST was recorded but not set by this test, so a change that recorded the current state
    // again would lose "host value".
    EXPECT_STREQ(qx_getSystemEnvironment("QXT_HOST"), "host value");
    // A null name or a null value must be accepted and leave no record behind.
    qx_backupSystemEnvironment(nullptr, "x");
    qx_backupSystemEnvironment("QXT_NULL", nullptr);
    EXPECT_EQ(qx_getSystemEnvironment("QXT_NULL"), nullptr);
}

// The misses are a name one letter shorter, one letter longer and one in other case, so neither a
// prefix match nor a comparison that ignores case would pass.
TEST_F(Environment, RecordLookupComparesWholeNames) {
    qx_backupSystemEnvironment("QXT_WHOLEPATH", "/bin");
    EXPECT_EQ(qx_getSystemEnvironment("QXT_WHOLEPAT"), nullptr);
    EXPECT_EQ(qx_getSystemEnvironment("QXT_WHOLEPATHS"), nullptr);
    EXPECT_EQ(qx_getSystemEnvironment("qxt_wholepath"), nullptr);
    EXPECT_STREQ(qx_getSystemEnvironment("QXT_WHOLEPATH"), "/bin");
}

// Positions outside the known three, here 5 and -1, act as prepend in this direct call. A
// configuration load skips a variable with position 5 instead, as the test of list order shows.
TEST_F(Environment, ServiceEnvironmentPositions) {
    struct Case {
        int32_t position;
        const char *expected;
    } cases[] = {{QX_POSITION_PREPEND, "new:cur"}, {QX_POSITION_APPEND, "cur:new"}, {QX_POSITION_REPLACE, "new"},
                 {5, "new:cur"}, {-1, "new:cur"}};
    for (const Case &c : cases) {
        // Set anew for each case, otherwise the results would pile up: the second case would start
        // from "new:cur".
        setenv("QXT_SVC", "cur", 1);
        qx_string_t name, value;
        qx_createQXSTRING(&name, "QXT_SVC");
        qx_createQXSTRING(&value, "new");
        qx_setServiceEnvironment(&name, &value, static_cast<_position>(c.position));
        EXPECT_EQ(env("QXT_SVC"), c.expected) << c.position;
        qx_destroyQXSTRING(&name);
        qx_destroyQXSTRING(&value);
    }
    qx_setServiceEnvironment(nullptr, nullptr, QX_POSITION_REPLACE);
    EXPECT_TRUE(logtest::readLines(path).empty()); // nothing logged
}

// Values past the 65536-byte blocks (and the 128 characters the service
// environment starts with) are combined whole.
TEST_F(Environment, LongValuesAreBuiltWhole) {
    // Both parts are longer than one block by themselves, so neither fits whole in one. Joined
    // with the separator they make 70000 + 1 + 66000 = 136001 characters.
    const std::string current(70000, 'c'), value(66000, 'v');
    setenv("QXT_LONG", current.c_str(), 1);
    qx_appendEnvironment("QXT_LONG", value.c_str());
    EXPECT_EQ(env("QXT_LONG"), current + ":" + value);
    setenv("QXT_LONG", current.c_str(), 1);
    qx_prependEnvironment("QXT_LONG", value.c_str());
    EXPECT_EQ(env("QXT_LONG"), value + ":" + current);
    setenv("QXT_LONG", current.c_str(), 1);
    qx_string_t name, v;
    qx_createQXSTRING(&name, "QXT_LONG");
    qx_createQXSTRING(&v, "tail");
    qx_setServiceEnvironment(&name, &v, QX_POSITION_APPEND);
    EXPECT_EQ(env("QXT_LONG"), current + ":tail");
    qx_destroyQXSTRING(&name);
    qx_destroyQXSTRING(&v);
}

TEST_F(Environment, LoadingAppliesVariablesInListOrderAndSkipsUnknownPositions) {
    qx_configuration_t *c = configuration("envorder");
    setenv("QXT_ORD", "base", 1);
    unsetenv("QXT_SKIP");
    addVariable(c, "QXT_ORD", "p", QX_POSITION_PREPEND);
    addVariable(c, "QXT_ORD", "a", QX_POSITION_APPEND);
    // Position 5 is none of the known three, so the load leaves QXT_SKIP alone and goes on.
    addVariable(c, "QXT_SKIP", "five", 5);
    qx_loadConfigurationEnvironment(c);
    EXPECT_EQ(env("QXT_ORD"), "p:base:a");
    EXPECT_EQ(env("QXT_SKIP"), "<unset>");
    qx_loadConfigurationEnvironment(nullptr);
}

// Each configuration appends its own name to one variable, so the final value spells out the order
// of application and a configuration applied twice would appear twice. For "three", r1 leads to
// r2, r2 to r3, and r3 back to r1, which is already under way; r3 is applied first, then r2, then
// r1.
TEST_F(Environment, ExtendedEnvironmentsApplyFirstAndOnceEvenInCycles) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> extends; // configuration -> base
        const char *expected;
    } cases[] = {
        {"self", {{"cyc-self", "cyc-self"}}, "cyc-self"},
        {"chain", {{"cyc-c1", "cyc-c2"}, {"cyc-c2", "cyc-c3"}, {"cyc-c3", "cyc-c4"}}, "cyc-c3:cyc-c2:cyc-c1"},
        {"two", {{"cyc-t1", "cyc-t2"}, {"cyc-t2", "cyc-t1"}}, "cyc-t2:cyc-t1"},
        {"three", {{"cyc-r1", "cyc-r2"}, {"cyc-r2", "cyc-r3"}, {"cyc-r3", "cyc-r1"}}, "cyc-r3:cyc-r2:cyc-r1"},
        {"missing base", {{"cyc-m1", "cyc-nobody"}}, "cyc-m1"},
    };
    for (const Case &k : cases) {
        // The index of the case gives each its own variable, QXT_CYC_0 to QXT_CYC_4, so no case
        // sees the value of another.
        std::string var = std::string("QXT_CYC_") + std::to_string(&k - cases);
        unsetenv(var.c_str());
        for (auto [name, base] : k.extends) {
            qx_configuration_t *c = configuration(name);
            addVariable(c, var.c_str(), name, QX_POSITION_APPEND);
            extend(c, base);
        }
        // Loads the first configuration of the case; the others are reached through their base
        // names. In "chain", cyc-c4 defines no variable, so the value begins with cyc-c3.
        qx_loadConfigurationEnvironment(configuration(k.extends[0].first));
        EXPECT_EQ(env(var.c_str()), k.expected) << k.name;
    }
    // Following a base name never makes a configuration of it.
    for (qx_list_node_t *n = baseConfig->configurations->head; n; n = n->next)
        EXPECT_STRNE(static_cast<qx_configuration_t *>(n->item)->name.data, "cyc-nobody");
}

// A load never leaves an empty entry in a list (one appended or prepended
// to, and the search lists such as PATH and LD_LIBRARY_PATH however set): an empty entry means the
// working directory, where anyone may have planted a library.  A list with
// no entry left is unset.  A variable only replaced keeps its text.
TEST_F(Environment, LoadingLeavesNoEmptyEntryInAList) {
    struct Definition {
        const char *value;
        int32_t position;
    };
    struct Case {
        const char *name;
        const char *before; // null: unset
        std::vector<Definition> definitions;
        const char *after; // null: unset
    } cases[] = {
        {"QXT_L_APPEND", nullptr, {{"/opt/sample/lib", QX_POSITION_APPEND}}, "/opt/sample/lib"},
        {"QXT_L_PREPEND", nullptr, {{"/usr/bin:/bin", QX_POSITION_PREPEND}}, "/usr/bin:/bin"},
        {"QXT_L_EMPTY",
         "",
         {{"/opt/a", QX_POSITION_APPEND}, {"/opt/b", QX_POSITION_PREPEND}},
         "/opt/b:/opt/a"},
        {"QXT_L_HOLES", "/usr/lib::/lib:", {{"::/opt/c:", QX_POSITION_APPEND}}, "/usr/lib:/lib:/opt/c"},
        {"QXT_L_NOTHING", nullptr, {{"", QX_POSITION_APPEND}, {":", QX_POSITION_PREPEND}}, nullptr},
        {"QXT_L_REPLACED", "x", {{"a", QX_POSITION_APPEND}, {"::b", QX_POSITION_REPLACE}}, "b"},
        {"QXT_L_TEXT", "x", {{"a::b:", QX_POSITION_REPLACE}}, "a::b:"}, // not a list
        {"PATH", "/usr/bin:/bin", {{"/opt/d/bin:", QX_POSITION_REPLACE}}, "/opt/d/bin"},
        {"LD_LIBRARY_PATH", nullptr, {{":/opt/e/lib", QX_POSITION_REPLACE}}, "/opt/e/lib"},
        {"PYTHONPATH", nullptr, {{"/opt/f::/opt/g", QX_POSITION_REPLACE}}, "/opt/f:/opt/g"},
        {"CLASSPATH", "", {{":", QX_POSITION_REPLACE}}, nullptr},
        // Set, then prepended to, then set empty: still a list, now empty.
        {"QXT_L_SET_PREPEND_EMPTY",
         nullptr,
         {{"a", QX_POSITION_REPLACE}, {"b", QX_POSITION_PREPEND}, {"", QX_POSITION_REPLACE}},
         nullptr},
        {"QXT_L_EMPTY_THEN_APPEND",
         "x",
         {{"", QX_POSITION_REPLACE}, {"/opt/h", QX_POSITION_APPEND}},
         "/opt/h"},
        // The loader splits LD_LIBRARY_PATH at ";" too: "/opt/e/lib;" held
        // an empty entry, the working directory.
        {"LD_LIBRARY_PATH",
         nullptr,
         {{"/usr/lib;;/lib", QX_POSITION_REPLACE}, {"/opt/e/lib;", QX_POSITION_APPEND}},
         "/usr/lib:/lib:/opt/e/lib"},
        {"LD_LIBRARY_PATH", nullptr, {{";", QX_POSITION_REPLACE}}, nullptr},
        {"PATH", "/usr/bin:/bin", {{"/opt/x;y", QX_POSITION_REPLACE}}, "/opt/x;y"}, // ";" is a letter there
    };
    const char *savedPath = getenv("PATH");
    // Copied because the pointer from getenv may not survive the changes to PATH below. In this
    // test the local name hides the fixture's log path.
    std::string path = savedPath ? savedPath : "";
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A load first puts back the value recorded at the first change. A name that occurs in
        // several cases, such as PATH or LD_LIBRARY_PATH, therefore needs the same starting value
        // in each of them.
        if (c.before)
            setenv(c.name, c.before, 1);
        else
            unsetenv(c.name);
        qx_configuration_t *conf =
            configuration((std::string("lists-") + c.name + std::to_string(index++)).c_str());
        for (const Definition &d : c.definitions)
            addVariable(conf, c.name, d.value, d.position);
        ASSERT_EQ(qx_loadConfiguration(conf), 1);
        EXPECT_EQ(env(c.name), c.after ? c.after : "<unset>");
    }
    // What the service recorded is the value the test set; the test's own
    // PATH goes back by hand.
    qx_restoreSystemEnvironment();
    EXPECT_EQ(env("PATH"), "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
}

// Thousands of definitions of one variable: each value is set once per
// load (the C library keeps every value ever set), and loading again sets
// nothing that already has its value.
TEST_F(Environment, LoadingSetsEachVariableOnce) {
    unsetenv("QXT_MANY");
    setenv("QXT_ONE", "one", 1);
    qx_configuration_t *c = configuration("many-appends");
    std::string expected;
    // The entries run from /opt/0 to /opt/8999, and the expected value joins them in the order
    // they were added.
    for (int i = 0; i < 9000; ++i) {
        std::string entry = "/opt/" + std::to_string(i);
        addVariable(c, "QXT_MANY", entry.c_str(), QX_POSITION_APPEND);
        expected += (i ? ":" : "") + entry;
    }
    addVariable(c, "QXT_ONE", "two", QX_POSITION_REPLACE);
    // Counting starts after the test's own setenv calls, so the map holds what the load does and
    // nothing else.
    setenvCalls.clear();
    countSetenv = true;
    ASSERT_EQ(qx_loadConfiguration(c), 1);
    EXPECT_EQ(env("QXT_MANY"), expected);
    EXPECT_EQ(env("QXT_ONE"), "two");
    EXPECT_EQ(setenvCalls["QXT_MANY"], 1);
    EXPECT_EQ(setenvCalls["QXT_ONE"], 1);
    setenvCalls.clear();
    ASSERT_EQ(qx_loadConfiguration(c), 1);
    // Checks for no name at all, not just the two above. QXT_ONE was "one" before the first load,
    // so a restore written out through setenv before applying "two" again would show up here.
    EXPECT_TRUE(setenvCalls.empty());
    countSetenv = false;
    EXPECT_EQ(env("QXT_MANY"), expected);
}

// A name setenv refuses is named at SEVERE when a load reaches it (the
// reader refuses it already; a host may build such a record itself).
TEST_F(Environment, VariableTheEnvironmentRefusesIsReported) {
    qx_configuration_t *c = configuration("refused-name");
    addVariable(c, "SAMPLE=MODE", "x", QX_POSITION_REPLACE);
    addVariable(c, "", "y", QX_POSITION_REPLACE);
    // A valid variable placed after both refused ones shows that the load carries on past them; it
    // also still returns 1.
    addVariable(c, "QXT_AFTER_REFUSED", "z", QX_POSITION_REPLACE);
    ASSERT_EQ(qx_loadConfiguration(c), 1);
    EXPECT_EQ(env("QXT_AFTER_REFUSED"), "z");
    std::vector<std::string> severe;
    for (const auto &e : logtest::readEntries(path))
        if (e.severity == "55")
            severe.push_back(e.msg);
    // setenv refuses a name that contains "=" and an empty name, both with EINVAL. The second
    // message has two spaces because the name between them is empty.
    EXPECT_EQ(severe, (std::vector<std::string>{
                          "Variable SAMPLE=MODE cannot be set in the environment: Invalid argument",
                          "Variable  cannot be set in the environment: Invalid argument"}));
    // The refused name must not be split at its "=" into a variable SAMPLE either.
    EXPECT_EQ(getenv("SAMPLE"), nullptr);
}

TEST_F(Environment, LoadingRestoresRecordedValuesBeforeApplying) {
    setenv("QXT_LOAD", "orig", 1);
    qx_backupSystemEnvironment("QXT_LOAD", "orig");
    qx_configuration_t *a = configuration("load-a");
    addVariable(a, "QXT_LOAD", "a", QX_POSITION_APPEND);
    // Called just to create the configuration. It defines no variables, so loading it below does
    // nothing to QXT_LOAD but restore it.
    configuration("load-b");
    ASSERT_EQ(qx_loadConfigurationByName("load-a"), 1);
    EXPECT_EQ(env("QXT_LOAD"), "orig:a");
    ASSERT_EQ(qx_loadConfigurationByName("load-a"), 1);
    EXPECT_EQ(env("QXT_LOAD"), "orig:a"); // not orig:a:a
    ASSERT_EQ(qx_loadConfigurationByName("load-b"), 1);
    EXPECT_EQ(env("QXT_LOAD"), "orig");
    EXPECT_EQ(baseConfig->loadedConfiguration, configuration("load-b"));
}

TEST_F(Environment, ReloadingGivesTheSameEnvironmentAndSwitchingRemovesWhatTheOtherAdded) {
    setenv("QXT_RELOAD_PATH", "/usr/bin:/bin", 1);
    unsetenv("QXT_RELOAD_MODE");
    qx_configuration_t *sample = configuration("reload-sample");
    addVariable(sample, "QXT_RELOAD_PATH", "/opt/sample/bin", QX_POSITION_PREPEND);
    addVariable(sample, "QXT_RELOAD_MODE", "sample", QX_POSITION_REPLACE);
    qx_configuration_t *plain = configuration("reload-plain");
    addVariable(plain, "QXT_RELOAD_PATH", "/opt/plain/bin", QX_POSITION_APPEND);
    // Without a restore before each load, the second round would give
    // "/opt/sample/bin:/opt/sample/bin:/usr/bin:/bin".
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qx_loadConfigurationByName("reload-sample"), 1);
        EXPECT_EQ(env("QXT_RELOAD_PATH"), "/opt/sample/bin:/usr/bin:/bin") << i;
        EXPECT_EQ(env("QXT_RELOAD_MODE"), "sample") << i;
    }
    ASSERT_EQ(qx_loadConfigurationByName("reload-plain"), 1);
    EXPECT_EQ(env("QXT_RELOAD_PATH"), "/usr/bin:/bin:/opt/plain/bin");
    // The mode was unset before reload-sample set it, so switching to a configuration that does
    // not define it removes it.
    EXPECT_EQ(env("QXT_RELOAD_MODE"), "<unset>");
}

TEST_F(Environment, LoadingByNameKeepsOneConfigurationAndLogsEachTime) {
    auto count = [](const char *name) {
        int n = 0;
        for (qx_list_node_t *p = baseConfig->configurations->head; p; p = p->next)
            n += std::string(static_cast<qx_configuration_t *>(p->item)->name.data) == name;
        return n;
    };
    ASSERT_EQ(qx_loadConfigurationByName("default"), 1);
    ASSERT_EQ(qx_loadConfigurationByName("default"), 1);
    EXPECT_EQ(count("default"), 1);
    // Two messages per load, with the active configuration reported before the loaded one, even
    // when the same configuration is loaded again.
    EXPECT_EQ(logtest::messages(path),
              (std::vector<std::string>{"Active configuration set to: default", "Loaded configuration: default",
                                        "Active configuration set to: default", "Loaded configuration: default"}));
}

TEST_F(Environment, LoadingNothingIsASevereError) {
    // Earlier tests may have loaded something, so the check is that the two failed calls leave
    // this pointer as it was, not that it has a certain value.
    qx_configuration_t *before = baseConfig->loadedConfiguration;
    EXPECT_EQ(qx_loadConfiguration(nullptr), 0);
    EXPECT_EQ(qx_loadConfigurationByName(nullptr), 0);
    EXPECT_EQ(baseConfig->loadedConfiguration, before);
    auto entries = logtest::readEntries(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "Error loading configuration");
    EXPECT_EQ(entries[0].severity, "55");
}

} // namespace

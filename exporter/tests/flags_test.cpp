// The exporter's flags in-process: durations, precedence of flag, variable
// and default, and the values the library is started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags.h"

namespace {

// Runs parseCommand over args with the QXC_ variables of every flag unset
// but those given.
struct Parsed {
    bool ok;
    std::string error;
    exporter::Command command;
};

Parsed parse(std::vector<std::string> args,
             const std::vector<std::pair<std::string, std::string>> &env = {}) {
    size_t count;
    const exporter::Flag *flags = exporter::flags(&count);
    for (size_t k = 0; k < count; ++k)
        unsetenv(flags[k].variable);
    for (const auto &e : env)
        setenv(e.first.c_str(), e.second.c_str(), 1);
    args.insert(args.begin(), "cadmeter_exporter");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    Parsed p;
    p.ok = exporter::parseCommand(static_cast<int>(argv.size()), argv.data(), &p.command, &p.error);
    for (const auto &e : env)
        unsetenv(e.first.c_str());
    return p;
}

std::string setting(const Parsed &p, const std::string &variable) {
    for (const auto &s : p.command.settings)
        if (s.first == variable)
            return s.second;
    return "(unset)";
}

TEST(ExporterFlags, Durations) {
    const struct {
        const char *text;
        long long ms; // -1: refused
    } cases[] = {
        {"15s", 15000},
        {"500ms", 500},
        {"1m30s", 90000},
        {"2h", 7200000},
        {"1h2m3s4ms", 3723004},
        {"0s", 0},
        {"2500", 2500},             // digits alone: milliseconds, as the variable
        {"2147483647", 2147483647}, // the library's largest interval
        {"2147483648", -1},
        {"596h31m23s647ms", 2147483647},
        {"596h31m23s648ms", -1},
        {"99999999999999999999s", -1}, // does not fit at all
        {"", -1},
        {"s", -1},
        {"1.5s", -1},
        {"-1s", -1},
        {"15 s", -1},
        {"1s1m", -1}, // units from the largest down
        {"1s1s", -1}, // each once
        {"1d", -1},   // not a unit of this flag
        {"15S", -1},
        {"15sec", -1},
    };
    for (const auto &c : cases) {
        long long ms = -1;
        bool ok = exporter::parseDuration(c.text, &ms);
        EXPECT_EQ(ok, c.ms >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(ExporterFlags, FlagBeatsVariableBeatsDefault) {
    Parsed p = parse({"--web.listen-address=127.0.0.1:1", "--collector.interval", "2s"},
                     {{"QXC_LISTEN", "127.0.0.1:2"}, {"QXC_COUNTERS", "C10030"}, {"QXC_INTERVAL", "100"}});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.command.action, exporter::Action::run);
    EXPECT_EQ(setting(p, "QXC_LISTEN"), "127.0.0.1:1");
    EXPECT_EQ(setting(p, "QXC_INTERVAL"), "2000"); // as milliseconds, the library's unit
    EXPECT_EQ(setting(p, "QXC_COUNTERS"), "C10030");
    EXPECT_EQ(setting(p, "QXC_TELEMETRY_PATH"), "/metrics");
    EXPECT_EQ(setting(p, "QXC_TREE_REFRESH"), "10");
    // Flags without a default of their own leave the library's.
    for (const char *v : {"QXC_WEB_CONFIG", "QXC_PROCESSES", "QXC_PROCESS_GROUPS", "QXC_MAX_SERIES"}) {
        EXPECT_EQ(setting(p, v), "(unset)") << v;
        EXPECT_NE(std::find(p.command.unset.begin(), p.command.unset.end(), v), p.command.unset.end()) << v;
    }
    // An empty variable counts as unset; a variable in duration form works too.
    p = parse({}, {{"QXC_LISTEN", ""}, {"QXC_INTERVAL", "1m"}});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(setting(p, "QXC_LISTEN"), "127.0.0.1:29110");
    EXPECT_EQ(setting(p, "QXC_INTERVAL"), "60000");
    // Pass-through settings go to the library as they are.
    p = parse({"--collector.processes=sshd,nginx", "--web.config.file=/etc/x.yml"},
              {{"QXC_MAX_SERIES", "5000"}});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(setting(p, "QXC_PROCESSES"), "sshd,nginx");
    EXPECT_EQ(setting(p, "QXC_WEB_CONFIG"), "/etc/x.yml");
    EXPECT_EQ(setting(p, "QXC_MAX_SERIES"), "5000");
    // A variable that would be refused is not read where its flag is given;
    // a value that starts with "--" is given after "=".
    p = parse({"--collector.interval=2s", "--collector.samples", "3", "--collector.counters=--x"},
              {{"QXC_INTERVAL", "abc"}, {"QXC_SAMPLES", "-1"}});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(setting(p, "QXC_INTERVAL"), "2000");
    EXPECT_EQ(setting(p, "QXC_SAMPLES"), "3");
    EXPECT_EQ(setting(p, "QXC_COUNTERS"), "--x");
}

TEST(ExporterFlags, HelpAndVersionAnswerAtOnce) {
    const struct {
        std::vector<std::string> args;
        exporter::Action action;
    } cases[] = {
        {{"--help"}, exporter::Action::help},
        {{"-h"}, exporter::Action::help},
        {{"--version"}, exporter::Action::version},
        {{"--collector.samples=1", "--version", "--no-such-flag"}, exporter::Action::version},
        {{"--help", "--version"}, exporter::Action::help},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << c.args[0] << ": " << p.error;
        EXPECT_EQ(p.command.action, c.action) << c.args[0];
    }
}

} // namespace

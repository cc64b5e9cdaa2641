// The agent's command line and library binding, seen from outside: exact
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "run_program.h"

namespace {

const std::string bin = BIN_DIR;

RunOptions withEnv(std::vector<std::pair<std::string, std::string>> env) {
    RunOptions o;
    o.env = std::move(env);
    return o;
}
std::string stub(int omit) { return bin + "/libstub" + std::to_string(omit) + ".so"; }

const char usage[] = "Cadmeter\n\n"
                     "Usage:   Cadmeter.exe [-v] [Resource DLL] [Communications DLL]\n"
                     "Default: Cadmeter.exe hostsift.dll qxc.dll\n"
                     "\n-v\t: Enable verbose output\n";

// Everything the agent prints when both libraries bind and the loop ends at
// once (the stub start-up sets "DC_FINISHED").
std::string boundOutput(const std::string &res, const std::string &comm) {
    return "Using Resource DLL \"" + res + "\", Communications DLL \"" + comm + "\"\n" +
           "trying to open resource library " + res + "\n" + "trying to open communiction library " + comm +
           "\n";
}

TEST(CommandLine, HelpOptionsPrintUsageAndOpenNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"/?"}, {"a.so", "-h", "b.so"}, {"-v", "/?", "missing.so"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {CADMETER};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runProgram(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage) << args[0];
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, MatchingIsExactAndCaseSensitive) {
    // "-H" and "-V" are paths: the resource library "-H" cannot be opened.
    RunResult r = runProgram({CADMETER, "-H", "-V"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Using Resource DLL \"-H\", Communications DLL \"-V\"\n");
}

TEST(CommandLine, DefaultsNameTheSuiteLibraries) {
    // A copy of the program in a folder without the libraries (it finds
    // them beside itself) cannot open the defaults.
    std::string copy = scratchDir("defaults") + "/Cadmeter";
    writeFile(copy, readFile(CADMETER));
    chmod(copy.c_str(), 0755);
    RunResult r = runProgram({copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Using Resource DLL \"libprocsift.so\", Communications DLL \"libqxc.so\"\n");
}

TEST(CommandLine, PathsVerboseAndEmptyArguments) {
    const struct {
        std::vector<std::string> args;
        std::string res, comm;
    } cases[] = {
        {{stub(0), stub(0)}, stub(0), stub(0)},
        {{stub(0), "", stub(0)}, stub(0), stub(0)},                   // empty argument takes no place
        {{stub(0), stub(0), "-v", "-v"}, stub(0), stub(0)},           // -v after the paths, twice
        {{stub(0), stub(0), "third.so"}, stub(0), stub(0)},           // a third path is ignored
        {{"-v", stub(0), "", "", stub(0), "x", "y"}, stub(0), stub(0)},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {CADMETER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::string expected = boundOutput(c.res, c.comm);
        ASSERT_EQ(r.out.substr(0, expected.size()), expected);
        std::string rest = r.out.substr(expected.size());
        // "Address %08x": eight lower-case hexadecimal digits.
        ASSERT_EQ(rest.substr(0, 8), "Address ");
        std::string hex = rest.substr(8, rest.find('\n') - 8);
        EXPECT_EQ(hex.size(), 8u) << hex;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        EXPECT_EQ(rest.substr(rest.find('\n') + 1), "Allocating buffer\n");
    }
}

TEST(CommandLine, UnopenableLibrariesExitWithStatusOne) {
    RunResult r = runProgram({CADMETER, "/nonexistent/res.so", stub(0)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, boundOutput("/nonexistent/res.so", stub(0)).substr(0, r.out.size()));
    EXPECT_EQ(r.out.find("communiction"), std::string::npos);
    EXPECT_EQ(r.err.rfind("Couldn't open reslibrary: /nonexistent/res.so: ", 0), 0u) << r.err;

    r = runProgram({CADMETER, stub(0), "/nonexistent/comm.so"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, boundOutput(stub(0), "/nonexistent/comm.so"));
    EXPECT_EQ(r.err.rfind("Couldn't open commlibrary: /nonexistent/comm.so: ", 0), 0u) << r.err;
}

TEST(CommandLine, EachMissingEntryPointHasItsMessage) {
    const char *messages[] = {
        nullptr,
        "Couldn't find DC_CollectionStartup: ",
        "Couldn't find DC_CollectionShutdown: ",
        "Couldn't find DC_CollectionGetTree: ",
        "Couldn't find DC_CollectionGetResults: ",
        "Couldn't find DC_CollectionGetAgentName: ",
        "Couldn't find DC_TransferStartup: ",
        "Couldn't find DC_TransferShutdown: ",
        "Couldn't find DC_SendMessage: ",
        "Couldn't find DC_SetAgentName: ",
    };
    std::string dir = scratchDir("missing");
    for (int omit = 1; omit <= 9; ++omit) {
        // The left-out entry point is looked up in its own library; the
        // other library is the complete stub.
        bool resource = omit <= 5;
        std::string res = resource ? stub(omit) : stub(0);
        std::string comm = resource ? stub(0) : stub(omit);
        std::string log = dir + "/calls" + std::to_string(omit);
        RunResult r = runProgram({CADMETER, res, comm}, withEnv({{"STUB_LOG", log}}));
        EXPECT_EQ(r.status, 1) << omit;
        EXPECT_EQ(r.err.rfind(messages[omit], 0), 0u) << r.err;
        EXPECT_NE(r.err.find("undefined symbol"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_NE(r.out.find("Address "), std::string::npos);
        // Nothing of either library was called.
        EXPECT_EQ(readFile(log), "") << omit;
    }
}

TEST(CommandLine, AgentNameGoesToCommunicationsFirst) {
    std::string log = scratchDir("name") + "/calls";
    RunResult r = runProgram({CADMETER, stub(0), stub(0)}, withEnv({{"STUB_LOG", log}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(log), "StubAgent\nDC_TransferStartup\nDC_CollectionStartup\n"
                             "DC_CollectionShutdown\nDC_TransferShutdown\n");
}

TEST(CommandLine, CommunicationsFailuresEndWithStatusOne) {
    // A refused start-up or shutdown is a failed run: status 1 and one line
    // on standard error naming the library (status 0 hid it from a service
    // manager). The loop's own line stays on standard output.
    std::string log = scratchDir("fail") + "/calls";
    RunResult r =
        runProgram({CADMETER, stub(0), stub(0)}, withEnv({{"STUB_STARTUP", "7"}, {"STUB_LOG", log}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 34), "Failed to start up Communications\n");
    EXPECT_EQ(r.out.find("Allocating buffer"), std::string::npos);
    EXPECT_EQ(r.err, "Cadmeter: " + stub(0) +
                         " refused to start (DC_TransferStartup returned 7); nothing was sampled\n");
    EXPECT_EQ(readFile(log), "StubAgent\nDC_TransferStartup\n");

    // After a failed shutdown the tables and buffer are left alone on
    // purpose (the library may still use them): no leak check for this run.
    r = runProgram({CADMETER, stub(0), stub(0)}, withEnv({{"STUB_SHUTDOWN", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 59), "Allocating buffer\nFailed to shut down Communications agent\n");
    EXPECT_EQ(r.err, "Cadmeter: " + stub(0) + " failed to shut down (DC_TransferShutdown returned 1)\n");
}

} // namespace

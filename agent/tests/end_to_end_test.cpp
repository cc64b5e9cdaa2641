// The real agent with the test collector and the scripted communications
// library: the messages as a peer receives them, every one well-formed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "xml_check.h"

namespace {

const std::string bin = BIN_DIR;

// One finished run. The messages are slices of output, so what spans two messages can be found in
// output but in none of the messages.
struct AgentRun {
    RunResult result;
    std::string output;                // everything the library wrote
    std::vector<std::string> messages; // the same, cut at message bounds
    std::string collectorLog;
};

// Runs the agent once with libtestsift.so as collector and libqxc.so as communications library,
// steering both through environment variables, and reads their files back only after the process
// has ended. The options come by value, so the entries added here stay with this run. Callers must
// use a name of their own, since it picks the scratch folder.
AgentRun runScript(const std::string &name, const std::string &script, RunOptions options = RunOptions(),
              bool fromStdin = false) {
    std::string dir = scratchDir(name);
    AgentRun run;
    std::string scriptPath = dir + "/script";
    if (fromStdin) {
        options.stdinText = script;
        options.env.push_back({"QXC_SCRIPT", "-"});
    } else {
        writeFile(scriptPath, script);
        options.env.push_back({"QXC_SCRIPT", scriptPath});
    }
    options.env.push_back({"QXC_OUTPUT", dir + "/out.xml"});
    options.env.push_back({"QXC_MESSAGE_LOG", dir + "/lengths"});
    options.env.push_back({"TESTSIFT_LOG", dir + "/collector"});
    run.result = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, options);
    run.output = readFile(dir + "/out.xml");
    run.collectorLog = readFile(dir + "/collector");
    // The log holds one length per message, and at is the running offset. Lengths 5 and 7 give the
    // slices 0 to 4 and 5 to 11 and leave at at 12, which must then be the size of the output.
    std::istringstream lengths(readFile(dir + "/lengths"));
    size_t at = 0, n;
    while (lengths >> n) {
        run.messages.push_back(run.output.substr(at, n));
        at += n;
    }
    // ASSERT_EQ cannot be used here, as it needs a function returning void; the run is returned
    // even when the lengths do not add up.
    EXPECT_EQ(at, run.output.size()) << "the output is exactly the messages, in order";
    return run;
}

// Each message is parsed by itself, so an element split over two messages fails here even though
// the joined output would parse.
void expectWellFormed(const AgentRun &run) {
    for (size_t i = 0; i < run.messages.size(); ++i) {
        std::string error;
        EXPECT_TRUE(wellFormedElements(run.messages[i], &error)) << "message " << i << ": " << error;
        // An empty message is accepted, and back() must not be called on an empty string.
        if (!run.messages[i].empty()) {
            EXPECT_EQ(run.messages[i].back(), '\n');
        }
    }
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Only 10015, 10050 and 10040_7 are asked to be described. 10300 and 10400 are left out on
// purpose: the test's checks that C10300_0 and C10401 stay absent rest on that.
const char walkScript[] = "waittime 200\n"
                          "monitor on\n"
                          "tree\n"
                          "expect <Descriptor id=\"10050\"\n"
                          "describe 10015\n"
                          "describe 10050\n"
                          "describe 10040_7\n"
                          "tree\n"
                          "expect <CounterDescriptor parent=\"10040_7\"\n"
                          "want C10016\n"
                          "want C10017\n"
                          "want C10042_7\n"
                          "expect memberDescriptor=\"C10042_7\"\n"
                          "finish\n";

TEST(EndToEnd, TreeWalkAndObservationsSurviveAwkwardTexts) {
    AgentRun run = runScript("walk", walkScript);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    const std::string &o = run.output;
    // The pieces are compared byte for byte, with the space before the closing bracket and the
    // line ends. An entry with a description has an opening and a closing tag; one without, such
    // as 10300, is a single self-closing tag.
    EXPECT_TRUE(contains(o, "<Descriptor id=\"10015\" name=\"Kernel and System\" >\n"
                            "<description>Kernel counters</description>\n</Descriptor>\n"));
    EXPECT_TRUE(contains(o, "<Descriptor id=\"10050\" name=\"Processes\" >\n<description>Counters representing "
                            "specific process statistics</description>\n</Descriptor>\n"));
    EXPECT_TRUE(contains(o, "<Descriptor id=\"10300\" name=\"Bulk\" />\n"));
    EXPECT_TRUE(contains(o, "<CounterDescriptor parent=\"10015\" id=\"C10016\" name=\"User CPU\" >\n"
                            "<description>% of User CPU time</description>\n</CounterDescriptor>\n"));
    EXPECT_TRUE(contains(o, "<CounterDescriptor parent=\"10015\" id=\"C10017\" name=\"Caf  _quoted_ _single_\" />\n"));
    EXPECT_TRUE(contains(o, "<Descriptor parent=\"10050\" id=\"10040_7\" name=\"a&lt;b&amp;c [7]\" />\n"));
    // Only the tail of the observation is matched, because the time in front of it differs from
    // run to run.
    EXPECT_TRUE(contains(o, "value=\"12.500000\" />\n"));
    EXPECT_TRUE(contains(o, "<ContiguousObservation memberDescriptor=\"C10017\" time=\""));
    EXPECT_TRUE(contains(o, "value=\"4_2_\" />\n"));
    EXPECT_TRUE(contains(o, "value=\"1&lt;2&amp;3&gt;0\" />\n"));
    // Unmarked branches stay undescribed, each descriptor is sent once.
    EXPECT_FALSE(contains(o, "id=\"C10300_0\""));
    EXPECT_FALSE(contains(o, "id=\"C10401\""));
    // The first and last match coincide only when there is a single one, or none at all; the check
    // for the whole C10016 element above rules out none.
    EXPECT_EQ(o.find("id=\"C10016\""), o.rfind("id=\"C10016\""));
    expectWellFormed(run);
    // The agent's own lines go to standard output, the messages elsewhere.
    EXPECT_TRUE(contains(run.result.out, "Allocating buffer\n"));
    EXPECT_FALSE(contains(run.result.out, "<"));
    EXPECT_EQ(run.collectorLog.substr(0, 10), "startup 0\n");
    EXPECT_EQ(run.collectorLog.substr(run.collectorLog.size() - 11), "shutdown 0\n");
}

// The script goes in through standard input here, which also covers that way of reading it. All
// 300 ids are wanted before monitoring is turned on.
TEST(EndToEnd, ThreeHundredObservationsComeInBatches) {
    std::string script = "waittime 100\n";
    for (int i = 0; i < 300; ++i)
        script += "want C10300_" + std::to_string(i) + "\n";
    script += "monitor on\nexpect memberDescriptor=\"C10300_299\"\nfinish\n";
    AgentRun run = runScript("bulk", script, RunOptions(), true);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    // Find the first results pass that carried all 300 values.
    size_t first = 0;
    while (first < run.messages.size() && !contains(run.messages[first], "C10300_0\""))
        ++first;
    // This must be fatal: the next loop indexes messages from first.
    ASSERT_LT(first, run.messages.size());
    size_t last = first;
    while (!contains(run.messages[last], "C10300_299\""))
        ++last;
    // With first 3 and last 5 the pass took three messages: 3 and 4 must each exceed 10240 bytes,
    // while 5 carries the remainder and may be shorter.
    EXPECT_GE(last - first, 1u) << "more than one message for one pass";
    for (size_t i = first; i < last; ++i)
        EXPECT_GT(run.messages[i].size(), 10240u);
    expectWellFormed(run);
}

TEST(EndToEnd, ElementLargerThanBufferArrivesWhole) {
    AgentRun run = runScript("large", "waittime 100\nmonitor on\ntree\nexpect <Descriptor id=\"10400\"\n"
                                 "describe 10400\ntree\nexpect </CounterDescriptor>\nfinish\n");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    std::string element = "<CounterDescriptor parent=\"10400\" id=\"C10401\" name=\"Large counter\" >\n"
                          "<description>" +
                          std::string(300000, 'x') + "</description>\n</CounterDescriptor>\n";
    // The messages are searched one at a time, not the joined output, so the element of over
    // 300000 bytes has to lie whole within a single message.
    bool found = false;
    for (const std::string &m : run.messages)
        found |= contains(m, element);
    EXPECT_TRUE(found);
    expectWellFormed(run);
}

// No tree command follows the second "monitor on", so the repeated description has to come without
// one.
TEST(EndToEnd, MonitoringOffAndOnDescribesAgain) {
    AgentRun run = runScript("again", "waittime 100\nmonitor on\ntree\nexpect <Descriptor id=\"10050\"\n"
                                 "monitor off\nsleep 400\nmonitor on\nexpect <Descriptor id=\"10050\"\nfinish\n");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    size_t a = run.output.find("<Descriptor id=\"10050\"");
    // Searching from a + 1 skips the first match. If there was none, a is npos and a + 1 wraps to
    // 0, so the search covers the whole output and fails as it should.
    EXPECT_NE(run.output.find("<Descriptor id=\"10050\"", a + 1), std::string::npos);
}

// Signals end the run cleanly: both libraries shut down, the output whole.
TEST(EndToEnd, SignalsEndTheRunCleanly) {
    // None of these scripts has a finish line, so it is the signal that ends the run. The limits
    // count from the start of the run: 700 + 2600 allows the 2000 ms final sleep and 600 ms to
    // spare.
    const struct {
        const char *name;
        int signal;
        int afterMs;
        const char *slowMs; // collector call length
        const char *script;
        long withinMs;
    } cases[] = {
        // During polling of a 3000 ms cycle: noticed at the next 500 ms step
        // or after the final sleep of at most 2000 ms.
        {"term-polling", SIGTERM, 700, "0", "waittime 3000\nmonitor on\nwant C10016\n", 700 + 2600},
        {"int-polling", SIGINT, 700, "0", "waittime 3000\nmonitor on\n", 700 + 2600},
        // A closed terminal or a service manager's hang-up: the same clean end.
        {"hup-polling", SIGHUP, 700, "0", "waittime 3000\nmonitor on\nwant C10016\n", 700 + 2600},
        // During a 1500 ms collection: that cycle completes, then the end.
        {"int-collecting", SIGINT, 800, "1500", "waittime 200\nwant C10016\nmonitor on\n", 800 + 3000},
    };
    for (const auto &c : cases) {
        RunOptions options;
        options.signalNumber = c.signal;
        options.signalAfterMs = c.afterMs;
        options.env.push_back({"TESTSIFT_SLOW_MS", c.slowMs});
        AgentRun run = runScript(c.name, c.script, options);
        // Signal 0 together with status 0 means that the agent exited by itself instead of being
        // killed by the signal.
        EXPECT_EQ(run.result.signal, 0) << c.name;
        EXPECT_EQ(run.result.status, 0) << c.name;
        EXPECT_LT(run.result.elapsedMs, c.withinMs) << c.name;
        EXPECT_TRUE(contains(run.result.err, "qxc: interrupted")) << c.name;
        EXPECT_EQ(run.collectorLog.substr(run.collectorLog.size() - 11), "shutdown 0\n") << c.name;
        expectWellFormed(run);
    }
}

// The time of day steps back 30 s while the agent runs (an NTP step, a
// restored virtual machine): sampling goes on on schedule, the time stamps
// follow the wall clock back, and a SIGINT is taken as promptly as ever.
TEST(EndToEnd, AWallClockSteppedBackKeepsTheSchedule) {
    // Twelve samples 300 ms apart take about 3600 ms, so the step at 1800 ms falls in the middle.
    // An agent waiting for the wall clock to catch up would need some 30 s, far over the 10000 ms
    // limit. The second case takes no sample limit and is ended by SIGINT, 700 ms after the step.
    const struct {
        const char *name;
        const char *interval;
        const char *samples;
        int signalAfterMs; // SIGINT, or -1
        long withinMs;
    } cases[] = {
        {"step-sampling", "300", "12", -1, 10000},
        // Polling a 3000 ms cycle when the step comes.
        {"step-interrupt", "3000", "0", 2500, 2500 + 2600},
    };
    // Null when the variable is unset; it is replaced by an empty string below, since a
    // std::string cannot be built from null.
    const char *asan = std::getenv("ASAN_OPTIONS");
    for (const auto &c : cases) {
        std::string dir = scratchDir(c.name);
        RunOptions options;
        options.timeoutMs = 25000; // the step is 30 s
        options.signalNumber = SIGINT;
        options.signalAfterMs = c.signalAfterMs;
        // The sanitizer's options are separated by colons, so the added one follows those already
        // set instead of replacing them.
        options.env = {{"LD_PRELOAD", bin + "/libwallstep.so"},
                       {"WALLSTEP_AFTER_MS", "1800"},
                       {"WALLSTEP_BACK_MS", "30000"},
                       // The sanitizer build: the preloaded library comes before its runtime.
                       {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                       {"QXC_INTERVAL", c.interval},
                       {"QXC_SAMPLES", c.samples},
                       {"QXC_OUTPUT", dir + "/out.xml"}};
        RunResult r = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, options);
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_LT(r.elapsedMs, c.withinMs) << c.name;
        std::string out = readFile(dir + "/out.xml");
        std::vector<long long> stamps;
        // The searched text is 7 characters long, so the number starts at at + 7; atoll stops at
        // the closing quote.
        for (size_t at = out.find(" time=\""); at != std::string::npos; at = out.find(" time=\"", at + 1))
            stamps.push_back(std::atoll(out.c_str() + at + 7));
        // Neighbouring stamps across the step differ by about 300 - 30000 = -29700 ms, well past
        // the 20000 threshold, which ordinary jitter does not reach. The interrupted case is left
        // out, as it may end with too few stamps to compare.
        if (c.signalAfterMs < 0) {
            bool steppedBack = false;
            for (size_t i = 1; i < stamps.size(); ++i)
                steppedBack = steppedBack || stamps[i] < stamps[i - 1] - 20000;
            EXPECT_TRUE(steppedBack) << c.name << ": the time stamps should show the step";
        }
    }
}

// The error is reported with its line number, counted from 1, yet the agent still ends with status
// 0.
TEST(EndToEnd, BadScriptLineFinishesWithMessage) {
    AgentRun run = runScript("bad", "waittime 100\nmonitor sideways\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(contains(run.result.err, "QXC_SCRIPT line 2: unknown command \"monitor sideways\""))
        << run.result.err;
}

} // namespace

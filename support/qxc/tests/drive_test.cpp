// The ordinary mode with the agent and the test collector: it walks the
// whole tree level by level, wants the selected counters with the groups
// above them, and ends after the number of complete samples asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "run_program.h"

namespace {

const std::string bin = BIN_DIR;

RunResult drive(std::vector<std::pair<std::string, std::string>> env) {
    RunOptions o;
    o.env = std::move(env);
    return runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, o);
}

// Every distinct value of the attribute in the text.
std::set<std::string> values(const std::string &out, const std::string &attribute) {
    std::set<std::string> v;
    std::string key = " " + attribute + "=\"";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        size_t begin = at + key.size();
        v.insert(out.substr(begin, out.find('"', begin) - begin));
    }
    return v;
}

TEST(QxcDrive, SelectedCountersOnlyForTheSamplesAskedFor) {
    RunResult r = drive({{"QXC_INTERVAL", "100"}, {"QXC_SAMPLES", "3"}, {"QXC_COUNTERS", "C10016,C1004*"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole tree was described, down to the per-process counter.
    EXPECT_NE(r.out.find("id=\"C10042_7\""), std::string::npos);
    EXPECT_NE(r.out.find("id=\"C10300_299\""), std::string::npos);
    EXPECT_NE(r.out.find("id=\"C10401\""), std::string::npos);
    // Only the selected counters have values.
    EXPECT_EQ(values(r.out, "memberDescriptor"), (std::set<std::string>{"C10016", "C10042_7"}));
    // Three complete samples after the walk; the walk's own partial ones
    // may precede them.
    std::set<std::string> t = values(r.out, "time");
    EXPECT_GE(t.size(), 3u);
    EXPECT_LE(t.size(), 5u);
}

// A process that ends drops out of the tree; when a new one comes under its
// pid it is described again, with its new name, and its counters are wanted
// and sampled again.
TEST(QxcDrive, ProcessThatComesBackIsDescribedAndSampledAgain) {
    RunOptions o;
    o.env = {{"QXC_INTERVAL", "50"},
             {"QXC_SAMPLES", "14"},
             {"QXC_TREE_REFRESH", "1"},
             {"QXC_COUNTERS", "C10016,C1004*"},
             {"TESTSIFT_GONE_AT", "6"}};
    RunResult r = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find("id=\"C10042_7\"");
    size_t back = r.out.find("id=\"10040_7\" name=\"newcomer [7]\"");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(back, std::string::npos) << r.out.substr(0, 2000);
    size_t again = r.out.find("<CounterDescriptor parent=\"10040_7\" id=\"C10042_7\"", back);
    ASSERT_NE(again, std::string::npos);
    EXPECT_NE(r.out.find("memberDescriptor=\"C10042_7\"", again), std::string::npos);
    // While it was gone, passes went by without its value.
    std::set<std::string> all = values(r.out, "time"), with;
    const std::string key = "memberDescriptor=\"C10042_7\" time=\"";
    for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1))
        with.insert(r.out.substr(at + key.size(), 13));
    EXPECT_GT(all.size(), with.size());
}

// A sample is one results pass after the walk, whether or not it carries an
// observation, and a tree pass is never one. The test collector's walk takes
// four cycles (three levels, then a pass finding nothing new), so a run of N
// samples asks for results 4 + N times.
TEST(QxcDrive, EveryResultsPassAfterTheWalkIsOneSample) {
    const struct {
        const char *what, *counters;
        std::vector<std::pair<std::string, std::string>> sift;
    } cases[] = {
        {"the selected process ends for good",
         "C1004*_7",
         {{"TESTSIFT_GONE_AT", "6"}, {"TESTSIFT_GONE_FOR_GOOD", "1"}}},
        // Its return is described in a tree pass whose last message holds
        // descriptors, and the next results pass is empty as well.
        {"the selected process has no values and comes back",
         "C1004*_7",
         {{"TESTSIFT_GONE_AT", "6"}, {"TESTSIFT_SILENT_7", "1"}}},
        {"a counter that stays, with tree refreshes", "C10016", {}},
    };
    const int samples = 12;
    for (const auto &c : cases) {
        std::string log = scratchDir("samples") + "/calls";
        RunOptions o;
        o.env = {{"QXC_INTERVAL", "20"},
                 {"QXC_SAMPLES", std::to_string(samples)},
                 {"QXC_TREE_REFRESH", "1"},
                 {"QXC_COUNTERS", c.counters},
                 {"TESTSIFT_LOG", log}};
        o.env.insert(o.env.end(), c.sift.begin(), c.sift.end());
        o.timeoutMs = 20000; // a run that never ends is killed, and fails here
        RunResult r = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, o);
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        std::string calls = readFile(log);
        size_t passes = 0, empty = 0;
        for (size_t at = calls.find("results "); at != std::string::npos;
             at = calls.find("results ", at + 1)) {
            ++passes;
            empty += calls.compare(at, 10, "results 0\n") == 0;
        }
        EXPECT_EQ(passes, 4u + samples) << c.what << "\n" << calls;
        if (c.sift.empty()) {
            // Values from the walk's last two cycles, then one per sample.
            EXPECT_EQ(values(r.out, "time").size(), 2u + samples) << c.what;
        } else {
            EXPECT_GT(empty, 4u) << c.what << "\n" << calls;
        }
    }
}

TEST(QxcDrive, SelectionMatchingNothingEndsWithMessage) {
    RunResult r = drive({{"QXC_INTERVAL", "50"}, {"QXC_COUNTERS", "C99999"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("QXC_COUNTERS selects no counter"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("<ContiguousObservation"), std::string::npos);
}

// Entries that match nothing are named once the walk is done; the others
// still select their counters, and a pattern picks one process's counters.
TEST(QxcDrive, UnmatchedEntriesAreNamedAndTheRestSampled) {
    RunResult r = drive(
        {{"QXC_INTERVAL", "50"}, {"QXC_SAMPLES", "1"}, {"QXC_COUNTERS", "C10016, C99999 ,c10016, C1004*_7"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(values(r.out, "memberDescriptor"), (std::set<std::string>{"C10016", "C10042_7"}));
    EXPECT_NE(r.err.find("qxc: QXC_COUNTERS entry \"C99999\" matches no counter of this host\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"c10016\" matches no counter of this host (ids are case-sensitive"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("\"C10016\""), std::string::npos) << r.err;
}

// A refused setting fails the library's start-up: the agent says so and
// ends without sampling, with status 1.
TEST(QxcDrive, RefusedSettingEndsTheRunAtStartUp) {
    const struct {
        const char *name, *value;
    } cases[] = {
        {"QXC_SAMPLES", "-1"},
        {"QXC_INTERVAL", "abc"},
        {"QXC_OUTPUT", "/nonexistent/dir/out"},
        {"QXC_MESSAGE_LOG", "/nonexistent/dir/lengths"},
    };
    for (const auto &c : cases) {
        RunResult r = drive({{"QXC_INTERVAL", "50"}, {"QXC_SAMPLES", "1"}, {c.name, c.value}});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_LT(r.elapsedMs, 2000) << c.name;
        EXPECT_NE(r.err.find(std::string("qxc: ") + c.name + "=\"" + c.value + "\" is refused: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("Failed to start up Communications"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("<ContiguousObservation"), std::string::npos) << c.name;
    }
}

TEST(QxcDrive, InterruptedRunEndsCleanly) {
    RunOptions o;
    o.env = {{"QXC_INTERVAL", "3000"}};
    o.signalNumber = SIGINT;
    o.signalAfterMs = 4000;
    RunResult r = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.elapsedMs, 4000 + 2600);
    EXPECT_NE(r.err.find("qxc: interrupted"), std::string::npos);
}

// Sampling for ever into an output that fails: a full device, a FIFO whose
// reader takes one read and leaves, the end of a pipeline that stops
// reading. No death by SIGPIPE: one line on standard error with the reason,
// the run ends by itself, with a non-zero status.
TEST(QxcDrive, FailingOutputIsReportedOnceAndEndsTheRun) {
    std::string fifo = scratchDir("failing-output") + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string agent = std::string(CADMETER) + " " + bin + "/libtestsift.so " + bin + "/libqxc.so";
    const struct {
        const char *name;
        std::vector<std::string> argv;
        std::string output; // QXC_OUTPUT, or "" for standard output
        std::string where, reason;
    } cases[] = {
        {"full device", {}, "/dev/full", "QXC_OUTPUT \"/dev/full\"", "No space left on device"},
        {"fifo", {}, fifo, "QXC_OUTPUT \"" + fifo + "\"", "Broken pipe"},
        // The agent's own status comes back on standard error.
        {"pipeline",
         {"/bin/bash", "-c", agent + " | head -c 100 >/dev/null; echo \"agent status ${PIPESTATUS[0]}\" >&2"},
         "",
         "standard output",
         "Broken pipe"},
    };
    for (const auto &c : cases) {
        std::thread reader;
        if (c.output == fifo)
            reader = std::thread([&] {
                int fd = open(fifo.c_str(), O_RDONLY);
                char buf[256];
                if (fd >= 0 && read(fd, buf, sizeof buf) < 0) {
                }
                if (fd >= 0)
                    close(fd);
            });
        RunOptions o;
        o.env = {{"QXC_INTERVAL", "50"}, {"QXC_OUTPUT", c.output}};
        RunResult r = runProgram(
            c.argv.empty() ? std::vector<std::string>{CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}
                           : c.argv,
            o);
        if (reader.joinable())
            reader.join();
        EXPECT_EQ(r.signal, 0) << c.name;
        std::string err = r.err;
        if (c.argv.empty()) {
            EXPECT_EQ(r.status, 1) << c.name;
        } else {
            size_t status = err.find("agent status ");
            ASSERT_NE(status, std::string::npos) << c.name << err;
            EXPECT_EQ(err.substr(status), "agent status 1\n") << c.name;
            err.erase(status);
        }
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << err;
        EXPECT_EQ(err.rfind("qxc: writing to " + c.where + " failed after ", 0), 0u) << c.name << err;
        EXPECT_NE(err.find("(" + c.reason + "); finishing\n"), std::string::npos) << c.name << err;
    }
}

// SIGINT while the script waits for a text that never comes: the agent ends
// after its current cycle, not when the wait gives up.
TEST(QxcDrive, InterruptDuringExpectEndsTheRun) {
    RunOptions o;
    o.env = {{"QXC_SCRIPT", "-"}};
    o.stdinText = "waittime 100\nmonitor on\ntree\nexpect text that never arrives\n";
    o.signalNumber = SIGINT;
    o.signalAfterMs = 1000;
    RunResult r = runProgram({CADMETER, bin + "/libtestsift.so", bin + "/libqxc.so"}, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("qxc: interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not received"), std::string::npos) << r.err;
    EXPECT_LT(r.elapsedMs, 1000 + 2600);
}

} // namespace

// The real agent with the real collector and libqxc.so on this host's /proc:
// the counters that /proc/loadavg, the steal and guest columns, the task
// lines, MemAvailable and a process's stat line give arrive with the values
// of the kernel's own files, read just before and just after the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string bin = BIN_DIR;

// A private folder under $TMPDIR, removed whatever the test's outcome.
struct TempDir {
    std::string path;
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/real-proc-test-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        path = mkdtemp(text.data()) ? text.data() : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The lines of a kernel file by their first word.
std::map<std::string, std::vector<std::string>> byKey(const std::string &path) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty())
            out[w[0]] = std::vector<std::string>(w.begin() + 1, w.end());
    }
    return out;
}

// Fields of this process's stat line by the kernel's numbering (from 3, after the name).
std::vector<std::string> ownStat() {
    std::string line = readFile("/proc/self/stat");
    std::vector<std::string> w = words(line.substr(line.rfind(')') + 1));
    w.insert(w.begin(), 3, "");
    return w;
}

// What the kernel's files say at one moment.
struct KernelView {
    std::map<std::string, std::vector<std::string>> stat, meminfo;
    std::vector<std::string> loadavg, self;
    KernelView()
        : stat(byKey("/proc/stat")), meminfo(byKey("/proc/meminfo")),
          loadavg(words(readFile("/proc/loadavg"))), self(ownStat()) {}
    // Steal (column 8) or guest plus guest_nice (9, 10) of a CPU line; -1 when the line lacks them.
    long long cpuColumn(const std::string &line, bool guest) const {
        auto it = stat.find(line);
        if (it == stat.end() || it->second.size() < (guest ? 9u : 8u))
            return -1;
        if (!guest)
            return std::stoll(it->second[7]);
        return std::stoll(it->second[8]) + (it->second.size() > 9 ? std::stoll(it->second[9]) : 0);
    }
};

// Every value of every observation, by counter id, in the order sent.
std::map<std::string, std::vector<std::string>> observations(const std::string &xml) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string head = "<ContiguousObservation memberDescriptor=\"";
    for (size_t at = xml.find(head); at != std::string::npos; at = xml.find(head, at + 1)) {
        size_t idStart = at + head.size();
        std::string id = xml.substr(idStart, xml.find('"', idStart) - idStart);
        size_t v = xml.find("value=\"", idStart) + 7;
        out[id].push_back(xml.substr(v, xml.find('"', v) - v));
    }
    return out;
}

std::string sixDecimals(const std::string &text) {
    char out[64];
    snprintf(out, sizeof out, "%lf", std::stod(text));
    return out;
}

TEST(RealProc, NewCountersArriveWithTheKernelsValues) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // This test's own process waits for the agent: its counters hold still.
    std::string pid = std::to_string(getpid());
    KernelView before;
    RunOptions options;
    options.env = {{"QXC_INTERVAL", "200"},
                   {"QXC_SAMPLES", "3"},
                   {"QXC_OUTPUT", dir.path + "/out.xml"},
                   {"QXC_COUNTERS", "C30010,C30011,C30012,C30013,C30014,C30016,C30017,C30001_*,C30002_*,"
                                    "C30030,C30031,C30042_" +
                                        pid + ",C30056_" + pid + ",C30057_" + pid}};
    options.timeoutMs = 120000;
    RunResult run = runProgram({CADMETER, bin + "/libprocsift.so", bin + "/libqxc.so"}, options);
    KernelView after;
    ASSERT_EQ(run.status, 0) << run.err;
    std::string xml = readFile(dir.path + "/out.xml");
    std::map<std::string, std::vector<std::string>> seen = observations(xml);
    auto described = [&](const std::string &id) {
        return xml.find("id=\"" + id + "\"") != std::string::npos;
    };

    // Available memory: the kernel's figure in kB, and its share of the total.
    bool available = before.meminfo.count("MemAvailable:") != 0;
    EXPECT_EQ(described("C30030"), available);
    EXPECT_EQ(described("C30031"), available);
    if (available) {
        double total = std::stod(before.meminfo["MemTotal:"][0]);
        double low = std::min(std::stod(before.meminfo["MemAvailable:"][0]),
                              std::stod(after.meminfo["MemAvailable:"][0]));
        double high = std::max(std::stod(before.meminfo["MemAvailable:"][0]),
                               std::stod(after.meminfo["MemAvailable:"][0]));
        ASSERT_FALSE(seen["C30030"].empty());
        ASSERT_EQ(seen["C30030"].size(), seen["C30031"].size());
        for (size_t i = 0; i < seen["C30030"].size(); ++i) {
            double kb = std::stod(seen["C30030"][i]);
            // Other work on the host moves it between the readings.
            EXPECT_GE(kb, low - total * 0.1) << i;
            EXPECT_LE(kb, high + total * 0.1) << i;
            EXPECT_NEAR(std::stod(seen["C30031"][i]), kb / total * 100.0, 1e-5) << i;
        }
    }

    // Load averages: what the file said before or after (it changes every 5 s).
    const char *loadIds[] = {"C30010", "C30011", "C30012"};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(described(loadIds[k])) << loadIds[k];
        ASSERT_FALSE(seen[loadIds[k]].empty()) << loadIds[k];
        if (run.elapsedMs > 4500)
            continue;
        for (const std::string &v : seen[loadIds[k]])
            EXPECT_TRUE(v == sixDecimals(before.loadavg[size_t(k)]) ||
                        v == sixDecimals(after.loadavg[size_t(k)]))
                << loadIds[k] << " " << v << " against " << before.loadavg[size_t(k)] << " and "
                << after.loadavg[size_t(k)];
    }

    // Task counts of the moment: the collector itself was running.
    const char *taskIds[] = {"C30013", "C30014"};
    const char *taskLines[] = {"procs_running", "procs_blocked"};
    for (int k = 0; k < 2; ++k) {
        bool present = before.stat.count(taskLines[k]) != 0;
        EXPECT_EQ(described(taskIds[k]), present) << taskIds[k];
        if (!present)
            continue;
        ASSERT_FALSE(seen[taskIds[k]].empty()) << taskIds[k];
        for (const std::string &v : seen[taskIds[k]]) {
            EXPECT_GE(std::stoll(v), k == 0 ? 1 : 0) << taskIds[k];
            EXPECT_LE(std::stoll(v), std::stoll(after.stat["processes"][0])) << taskIds[k];
        }
    }

    // This process: its thread count, its start (boot time and field 22) and
    // its CPU time (fields 14 and 15; it polls for the agent's end meanwhile).
    long long hz = sysconf(_SC_CLK_TCK);
    auto ms = [&](long long ticks) { return ticks / hz * 1000 + ticks % hz * 1000 / hz; };
    ASSERT_FALSE(seen["C30056_" + pid].empty());
    for (const std::string &v : seen["C30056_" + pid])
        EXPECT_EQ(v, before.self[20]);
    long long start = std::stoll(before.stat["btime"][0]) * 1000 + ms(std::stoll(before.self[22]));
    ASSERT_FALSE(seen["C30057_" + pid].empty());
    for (const std::string &v : seen["C30057_" + pid])
        EXPECT_EQ(v, std::to_string(start));
    ASSERT_FALSE(seen["C30042_" + pid].empty());
    for (const std::string &v : seen["C30042_" + pid]) {
        EXPECT_GE(std::stoll(v), ms(std::stoll(before.self[14]) + std::stoll(before.self[15])));
        EXPECT_LE(std::stoll(v), ms(std::stoll(after.self[14]) + std::stoll(after.self[15])));
    }

    // Steal and guest shares, machine-wide and per processor: exactly zero
    // when the kernel's total did not move over the run, else a share.
    std::vector<std::pair<std::string, std::string>> lines = {{"cpu", ""}};
    for (int i = 0; before.stat.count("cpu" + std::to_string(i)); ++i)
        lines.push_back({"cpu" + std::to_string(i), "_" + std::to_string(i)});
    for (const auto &[line, suffix] : lines) {
        for (bool guest : {false, true}) {
            std::string id = suffix.empty() ? (guest ? "C30017" : "C30016")
                                            : std::string(guest ? "C30002" : "C30001") + suffix;
            long long first = before.cpuColumn(line, guest), last = after.cpuColumn(line, guest);
            EXPECT_EQ(described(id), first >= 0) << id;
            if (first < 0)
                continue;
            ASSERT_FALSE(seen[id].empty()) << id;
            for (const std::string &v : seen[id]) {
                if (first == last) {
                    EXPECT_EQ(v, "0.000000") << id;
                }
                EXPECT_GE(std::stod(v), 0.0) << id;
                EXPECT_LE(std::stod(v), 100.0) << id;
            }
        }
    }
}

} // namespace

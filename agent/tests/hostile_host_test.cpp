// The real agent with the real collector and libqxc.so on a host made
// hostile in private namespaces (so nothing of it outlives the run): mount
// points whose names the record walk would rewrite, and a pid that a new
// process takes over from an ended one. Both need root; without it they
// skip.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string bin = BIN_DIR;

// The value of name="..." in element, "" when absent.
std::string attribute(const std::string &element, const std::string &name) {
    size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos)
        return "";
    size_t begin = at + name.size() + 3;
    return element.substr(begin, element.find('"', begin) - begin);
}

// The elements of the output, one per '<' that starts one.
std::vector<std::string> elements(const std::string &out) {
    std::vector<std::string> all;
    for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1))
        all.push_back(out.substr(at, out.find('>', at) - at));
    return all;
}

// A mount point's id text: the bytes the walk would rewrite, and '%', as %XX.
std::string escaped(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool isRoot() {
    return geteuid() == 0;
}

// Mount points named with a tab, a line feed, a quote, an apostrophe,
// non-ASCII bytes and '%', each beside the name its rewritten id would have
// collided with: every one is described once under an id of its own and
// sampled under that id.
TEST(HostileHost, MountNamesThatBreakIdsAreDescribedApartAndSampled) {
    if (!isRoot())
        GTEST_SKIP() << "needs root to mount in a private mount namespace";
    std::string dir = scratchDir("names");
    const std::vector<std::string> names = {"a\tb", "a b",  "c\nd",        "c d",   "q\"uote", "q_uote",
                                            "it's", "it_s", "caf\xc3\xa9", "caf  ", "100%",    "100%25"};
    RunOptions o;
    o.timeoutMs = 30000;
    o.env = {{"QXC_INTERVAL", "200"},
             {"QXC_SAMPLES", "2"},
             {"QXC_COUNTERS", "C10102_*"},
             {"QXC_OUTPUT", dir + "/out.xml"}};
    o.beforeExec = [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 120;
        for (const std::string &n : names) {
            std::string path = dir + "/" + n;
            if (mkdir(path.c_str(), 0700) != 0 || mount("names", path.c_str(), "tmpfs", 0, "size=64k") != 0)
                return 121;
        }
        return 0;
    };
    RunResult r = runProgram({CADMETER, bin + "/libprocsift.so", bin + "/libqxc.so"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> described;
    std::set<std::string> observed;
    for (const std::string &e : elements(readFile(dir + "/out.xml"))) {
        if (e.rfind("<CounterDescriptor ", 0) == 0 || e.rfind("<Descriptor ", 0) == 0)
            ++described[attribute(e, "id")];
        else if (e.rfind("<ContiguousObservation ", 0) == 0)
            observed.insert(attribute(e, "memberDescriptor"));
    }
    for (const std::string &n : names) {
        std::string id = "C10102_" + escaped(dir + "/" + n);
        EXPECT_EQ(described[id], 1) << id;
        EXPECT_EQ(observed.count(id), 1u) << id;
    }
}

// Forks a process that names itself and waits; it gets pid `at` of this pid
// namespace (ns_last_pid), tried again when another task took that pid.
pid_t forkNamedAt(pid_t at, const char *name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        FILE *last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (last == nullptr)
            return -1;
        std::fprintf(last, "%d", at - 1);
        std::fclose(last);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name);
            for (;;)
                pause();
        }
        if (pid == at)
            return pid;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// A new process takes the pid of one that has ended, within a tree-refresh
// period: its node is described again with its own name before its first
// value, so every value goes out under the name of the process it is of
// (the start time, C30057, tells them apart).
TEST(HostileHost, ReusedPidIsDescribedAgainBeforeItsValues) {
    if (!isRoot())
        GTEST_SKIP() << "needs root for a pid namespace of its own";
    std::string dir = scratchDir("reused");
    RunOptions o;
    o.timeoutMs = 40000;
    o.env = {{"QXC_INTERVAL", "200"},
             {"QXC_TREE_REFRESH", "2"},
             {"QXC_COUNTERS", "C30057_*"},
             {"QXC_OUTPUT", dir + "/out.xml"}};
    o.beforeExec = [] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return 120;
        pid_t init = fork();
        if (init != 0) { // the run's child: ends as the namespace's first process does
            int status = 0;
            waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        }
        // Pid 1 of the namespace, with a /proc of its own.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(121);
        pid_t agent = fork();
        if (agent == 0)
            return 0; // runs the agent
        const pid_t reused = 300;
        pid_t first = forkNamedAt(reused, "oldname");
        usleep(3000 * 1000);
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
        pid_t second = forkNamedAt(reused, "newname");
        usleep(4000 * 1000);
        kill(agent, SIGINT);
        int status = 0;
        waitpid(agent, &status, 0);
        if (second > 0) {
            kill(second, SIGKILL);
            waitpid(second, nullptr, 0);
        }
        _exit(first != reused || second != reused ? 122 : WIFEXITED(status) ? WEXITSTATUS(status) : 123);
    };
    RunResult r = runProgram({CADMETER, bin + "/libprocsift.so", bin + "/libqxc.so"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // The start times observed while each name was the one described.
    std::string name;
    std::map<std::string, std::set<std::string>> startsOf;
    for (const std::string &e : elements(readFile(dir + "/out.xml"))) {
        if (e.rfind("<Descriptor ", 0) == 0 && attribute(e, "id") == "10040_300")
            name = attribute(e, "name");
        else if (e.rfind("<ContiguousObservation ", 0) == 0 &&
                 attribute(e, "memberDescriptor") == "C30057_300")
            startsOf[name].insert(attribute(e, "value"));
    }
    EXPECT_EQ(startsOf[""].size(), 0u) << "a value before any description";
    ASSERT_EQ(startsOf["oldname [300]"].size(), 1u) << "the old process's values, all its own";
    ASSERT_EQ(startsOf["newname [300]"].size(), 1u) << "the new process, described and sampled";
    EXPECT_NE(*startsOf["oldname [300]"].begin(), *startsOf["newname [300]"].begin());
}

} // namespace

// cadmeter_exporter from outside: every bad flag and failed start ends with
// status 1 and one line on standard error; --help and --version; a run
// that is scraped and stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <algorithm>
#include <string>
#include <vector>

#include "cadmeter_build_info.h"
#include "flags.h"
#include "harness.h"
#include "run_program.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every variable of a flag empty (counted as unset) unless the case sets it,
// so that the caller's environment does not leak in.
Env cleanEnv(const Env &extra = {}) {
    Env env;
    size_t count;
    const exporter::Flag *flags = exporter::flags(&count);
    for (size_t k = 0; k < count; ++k)
        env.emplace_back(flags[k].variable, "");
    for (const auto &e : extra) {
        auto same = [&](const std::pair<std::string, std::string> &x) { return x.first == e.first; };
        std::replace_if(env.begin(), env.end(), same, e);
        if (std::none_of(env.begin(), env.end(), same))
            env.push_back(e);
    }
    return env;
}

RunResult run(std::vector<std::string> args, const Env &env = {}) {
    args.insert(args.begin(), EXPORTER);
    RunOptions o;
    o.env = cleanEnv(env);
    o.timeoutMs = 10000;
    return runProgram(args, o);
}

size_t lines(const std::string &text) {
    return std::count(text.begin(), text.end(), '\n');
}

// A loopback port held open by this test.
struct HeldPort {
    int fd = -1;
    int port = 0;
    HeldPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd); }
};

// The exporter started with what runProgram cannot arrange: descriptors
// closed or pointed elsewhere, limits, another user. `setup` runs in the
// child before exec (only calls safe after fork); the environment is cleanEnv's.
struct Spawned {
    pid_t pid = -1;
    // Exit status, -1 when a signal ended it, -2 when still running after
    // timeoutMs (then killed by its pid).
    int wait(int timeoutMs) {
        for (int waited = 0;; waited += 20) {
            int status;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (waited >= timeoutMs) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -2;
            }
            usleep(20000);
        }
    }
    ~Spawned() {
        if (pid > 0)
            wait(0);
    }
};

void spawn(Spawned *child, std::vector<std::string> args, const std::function<void()> &setup) {
    args.insert(args.begin(), EXPORTER);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (const auto &v : cleanEnv())
        env.push_back(v.first + "=" + v.second); // the later of two wins
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    child->pid = fork();
    if (child->pid == 0) {
        setup();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

TEST(ExporterProgram, EveryBadFlagAndFailedStartIsOneLineAndStatusOne) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    std::string busy = "127.0.0.1:" + std::to_string(held.port);
    const struct {
        std::vector<std::string> args;
        Env env;
        std::string line; // the start of the one line on standard error
    } cases[] = {
        {{"--no-such-flag"}, {}, "cadmeter_exporter: unknown flag --no-such-flag (--help lists every flag)"},
        {{"--web.listen-address=:1", "--bogus=1"}, {}, "cadmeter_exporter: unknown flag --bogus "},
        {{"-web.listen-address=127.0.0.1:1"}, {}, "cadmeter_exporter: unexpected argument \"-web.listen"},
        {{"127.0.0.1:9"}, {}, "cadmeter_exporter: unexpected argument \"127.0.0.1:9\""},
        {{"--"}, {}, "cadmeter_exporter: unexpected argument \"--\""},
        {{"-v"}, {}, "cadmeter_exporter: unexpected argument \"-v\""},
        {{"--web.listen-address"}, {}, "cadmeter_exporter: --web.listen-address needs a value"},
        // The next argument is a flag, not the value (it listened on "--help").
        {{"--web.listen-address", "--help"}, {}, "cadmeter_exporter: --web.listen-address needs a value"},
        {{"--collector.counters", "--collector.samples=1"},
         {},
         "cadmeter_exporter: --collector.counters needs a value"},
        {{"--web.listen-address="}, {}, "cadmeter_exporter: --web.listen-address=\"\" is refused"},
        {{"--help=yes"}, {}, "cadmeter_exporter: --help takes no value"},
        {{"--version=2"}, {}, "cadmeter_exporter: --version takes no value"},
        {{"--collector.samples=1", "--collector.samples=2"},
         {},
         "cadmeter_exporter: --collector.samples is given twice"},
        {{"--collector.interval=fast"},
         {},
         "cadmeter_exporter: --collector.interval=\"fast\" is refused: accepted is a duration"},
        {{"--collector.interval=25d"}, {}, "cadmeter_exporter: --collector.interval=\"25d\" is refused"},
        {{"--collector.interval=2147483648"},
         {},
         "cadmeter_exporter: --collector.interval=\"2147483648\" is refused"},
        {{"--collector.samples=-1"},
         {},
         "cadmeter_exporter: --collector.samples=\"-1\" is refused: accepted is a whole number"},
        {{"--collector.tree-refresh=1e3"},
         {},
         "cadmeter_exporter: --collector.tree-refresh=\"1e3\" is refused"},
        {{"--collector.samples=99999999999999999999"},
         {},
         "cadmeter_exporter: --collector.samples=\"99999999999999999999\" is refused"},
        // Control bytes are refused and shown escaped: the line stays one.
        {{"--web.listen-address=127.0.0.1:1\n2"},
         {},
         "cadmeter_exporter: --web.listen-address=\"127.0.0.1:1\\x0a2\" is refused"},
        {{"--bogus\nsecond=1"}, {}, "cadmeter_exporter: unknown flag --bogus\\x0asecond "},
        {{"line\rbreak"}, {}, "cadmeter_exporter: unexpected argument \"line\\x0dbreak\""},
        {{},
         {{"QXC_COUNTERS", "C10030\nC10031"}},
         "cadmeter_exporter: QXC_COUNTERS=\"C10030\\x0aC10031\" (for --collector.counters) is refused"},
        // A variable is checked as its flag is, and named.
        {{},
         {{"QXC_INTERVAL", "abc"}},
         "cadmeter_exporter: QXC_INTERVAL=\"abc\" (for --collector.interval) is refused"},
        {{},
         {{"QXC_SAMPLES", "-1"}},
         "cadmeter_exporter: QXC_SAMPLES=\"-1\" (for --collector.samples) is refused"},
        // What the library reads itself it refuses in its own one line.
        {{"--web.listen-address=" + busy},
         {},
         "qxprom: cannot listen on " + busy + " of QXC_LISTEN (Address already in use)"},
        {{"--web.listen-address=localhost:80"},
         {},
         "qxprom: QXC_LISTEN=\"localhost:80\" is refused: accepted is addresses and ports"},
        {{"--web.listen-address=127.0.0.1:65536"},
         {},
         "qxprom: QXC_LISTEN=\"127.0.0.1:65536\" is refused: accepted is"},
        {{"--collector.counters=a b"},
         {},
         "level=error msg=\"setting refused\" variable=QXC_COUNTERS value=\"a b\""},
        {{}, {{"QXC_LISTEN", busy}}, "qxprom: cannot listen on " + busy + " of QXC_LISTEN"},
    };
    for (const auto &c : cases) {
        std::string what = c.args.empty() ? c.env[0].first : c.args[0];
        RunResult r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(lines(r.err), 1u) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(r.out.find("<ContiguousObservation"), std::string::npos) << what;
        if (c.line.rfind("cadmeter_exporter:", 0) == 0) {
            EXPECT_EQ(r.out, "") << what; // refused before anything started
        }
    }
}

TEST(ExporterProgram, MissingLibraryIsOneLineAndStatusOne) {
    // A copy of the program in a folder without the libraries beside it.
    TempDir dir("exporter-alone");
    std::string copy = dir.path + "/cadmeter_exporter";
    writeFile(copy, readFile(EXPORTER));
    chmod(copy.c_str(), 0755);
    RunOptions o;
    o.env = cleanEnv();
    RunResult r = runProgram({copy}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("cadmeter_exporter: cannot load the collector: libprocsift.so: ", 0), 0u) << r.err;
}

// Libraries of another build beside the program (the agent's stand-ins,
// each without one entry point): the binding names what is missing; a
// shutdown that fails is a failure too.
TEST(ExporterProgram, LibrariesOfAnotherBuild) {
    const struct {
        const char *collector, *comm; // stand-ins as libprocsift.so and libqxprom.so
        Env env;
        int status;
        std::string line; // the one line on standard error, "" for none
    } cases[] = {
        {"libstub3.so", "libstub0.so", {}, 1, "cadmeter_exporter: a library lacks DC_CollectionGetTree ("},
        {"libstub0.so", "libstub8.so", {}, 1, "cadmeter_exporter: a library lacks DC_SendMessage ("},
        {"libstub0.so", "libstub9.so", {}, 1, "cadmeter_exporter: a library lacks DC_TransferSetAgentName ("},
        {"libstub0.so",
         "libstub0.so",
         // The tables stay with a library that did not shut down: no leak check.
         {{"STUB_SHUTDOWN", "-1"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
         1,
         "cadmeter_exporter: libqxprom.so failed to shut down"},
        {"libstub0.so", "libstub0.so", {}, 0, ""}, // its start-up ends the loop at once
    };
    for (const auto &c : cases) {
        TempDir dir("exporter-stubs");
        std::string copy = dir.path + "/cadmeter_exporter";
        writeFile(copy, readFile(EXPORTER));
        chmod(copy.c_str(), 0755);
        writeFile(dir.path + "/libprocsift.so", readFile(std::string(BIN_DIR) + "/" + c.collector));
        writeFile(dir.path + "/libqxprom.so", readFile(std::string(BIN_DIR) + "/" + c.comm));
        RunOptions o;
        o.env = cleanEnv(c.env);
        RunResult r = runProgram({copy}, o);
        std::string what = std::string(c.collector) + " " + c.comm;
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (c.line.empty()) {
            EXPECT_EQ(r.err, "") << what;
            continue;
        }
        EXPECT_EQ(lines(r.err), 1u) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << what << ": " << r.err;
    }
}

TEST(ExporterProgram, HelpAndVersion) {
    const std::string version = std::string("cadmeter_exporter, version ") + CADMETER_VERSION +
                                " (revision: " + CADMETER_REVISION +
                                ")\n  build date: " + CADMETER_BUILD_DATE + "\n";
    const struct {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--web.listen-address=127.0.0.1:1", "--help", "--no-such-flag"}, true},
        {{"--version"}, false},
        {{"--version", "--help"}, false},
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args, {{"QXC_INTERVAL", "not read"}});
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        if (!c.help) {
            EXPECT_EQ(r.out, version);
            continue;
        }
        EXPECT_EQ(r.out.rfind("usage: cadmeter_exporter [<flags>]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("  -h, --help\n"), std::string::npos);
        EXPECT_NE(r.out.find("      --version\n"), std::string::npos);
        // Every flag with its placeholder, its default and its variable.
        size_t count;
        const exporter::Flag *flags = exporter::flags(&count);
        for (size_t k = 0; k < count; ++k) {
            const exporter::Flag &f = flags[k];
            size_t at = r.out.find(std::string("      ") + f.name + "=" + f.placeholder + "\n");
            ASSERT_NE(at, std::string::npos) << f.name;
            size_t end = r.out.find("\n      --", at + 1);
            std::string entry = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string shown = f.defaultValue ? f.defaultValue : f.unsetMeaning;
            EXPECT_NE(entry.find("Default: " + shown + "."), std::string::npos) << entry;
            EXPECT_NE(entry.find(std::string("Variable: ") + f.variable + "."), std::string::npos) << entry;
        }
    }
}

// An answer that does not reach its reader is no answer: a full disk (or
// a descriptor that cannot be written) gives status 1 and its line.
TEST(ExporterProgram, HelpAndVersionThatCannotBeWrittenFail) {
    const struct {
        const char *flag, *line;
    } cases[] = {
        {"--help", "cadmeter_exporter: cannot write the help to standard output (No space left on device)\n"},
        {"--version",
         "cadmeter_exporter: cannot write the version to standard output (No space left on device)\n"},
    };
    TempDir dir("exporter-full");
    for (const auto &c : cases) {
        std::string errPath = dir.path + "/err";
        Spawned child;
        spawn(&child, {c.flag}, [&] {
            int full = open("/dev/full", O_WRONLY);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(full, 1);
            dup2(err, 2);
        });
        EXPECT_EQ(child.wait(10000), 1) << c.flag;
        EXPECT_EQ(readFile(errPath), c.line);
    }
}

// Standard input, output and error closed by the caller: the listener and
// the signal pipe took descriptors 0 to 2, and the agent's lines went into
// them. Each is /dev/null instead; the exporter serves and ends cleanly.
TEST(ExporterProgram, ClosedStandardDescriptorsAreNotReused) {
    int port = freePort();
    Spawned child;
    spawn(&child, {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.interval=300ms"},
          [] {
              close(0);
              close(1);
              close(2);
          });
    std::string body;
    for (int i = 0; i < 600 && samplesIn(body) < 1 && kill(child.pid, 0) == 0; ++i) {
        sleepMs(100);
        body = httpGet(port, "/metrics").body;
    }
    ASSERT_GE(samplesIn(body), 1);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(fd);
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(30000), 0);
}

// A task limit (systemd's TasksMax=, a user's RLIMIT_NPROC) that denies a
// thread: the control thread refused failed start-up without a word; the
// mount worker refused made every mount wait out its bound and the end
// abort. Needs root, to run as a user of its own whose tasks are counted.
TEST(ExporterProgram, TaskLimitFailsStartupInOneLineOrIsBorne) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the exporter as a user of its own";
    const struct {
        rlim_t tasks; // the program, the listener's thread, ...
        int status;
        std::string line; // start of the one line on standard error, "" for none
    } cases[] = {
        {2, 1, "qxprom: cannot start the listener ("},      // no listener thread
        {3, 1, "level=error msg=\"cannot start\" reason="}, // no control thread
        {4, 0, ""}, // no mount worker: the mounts give nothing, nothing waits
    };
    TempDir dir("exporter-tasks");
    chmod(dir.path.c_str(), 0755);
    // A user no other process runs as (the limit counts its tasks).
    uid_t user = 3000000 + static_cast<uid_t>(getpid() % 1000000);
    for (const auto &c : cases) {
        std::string errPath = dir.path + "/err";
        Spawned child;
        spawn(&child,
              {"--web.listen-address=127.0.0.1:" + std::to_string(freePort()), "--collector.interval=100",
               "--collector.samples=2", "--collector.counters=C10030"},
              [&] {
                  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  int out = open("/dev/null", O_WRONLY);
                  dup2(out, 1);
                  dup2(err, 2);
                  rlimit limit{c.tasks, c.tasks};
                  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 ||
                      setrlimit(RLIMIT_NPROC, &limit) != 0 || setuid(user) != 0)
                      _exit(126);
              });
        EXPECT_EQ(child.wait(60000), c.status) << c.tasks << " tasks";
        std::string err = readFile(errPath);
        if (c.line.empty()) {
            EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    }
}

TEST(ExporterProgram, ManualPageNamesEveryFlagAndVariable) {
    std::string page = readFile(MAN_PAGE);
    std::string plain;
    for (size_t i = 0; i < page.size(); ++i) // roff's \- is a plain minus
        if (!(page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-'))
            plain += page[i];
    size_t count;
    const exporter::Flag *flags = exporter::flags(&count);
    for (size_t k = 0; k < count; ++k) {
        EXPECT_NE(plain.find(flags[k].name), std::string::npos) << flags[k].name;
        EXPECT_NE(plain.find(flags[k].variable), std::string::npos) << flags[k].variable;
        if (flags[k].defaultValue) {
            EXPECT_NE(plain.find(flags[k].defaultValue), std::string::npos) << flags[k].name;
        }
    }
    EXPECT_NE(plain.find("--version"), std::string::npos);
}

TEST(ExporterProgram, ServesWithFlagsAndVariablesAndEndsCleanly) {
    TempDir dir("exporter-run");
    int port = freePort();
    int other = freePort();
    Child exporter;
    // The flag wins over the variable; the variable serves where no flag is.
    startChild(
        &exporter,
        {EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.interval=300ms"},
        cleanEnv({{"QXC_LISTEN", "127.0.0.1:" + std::to_string(other)},
                  {"QXC_COUNTERS", "C10030,C10056_1"},
                  {"QXC_PROCESSES", "pid"}}),
        dir.path, "exporter");
    std::string body;
    for (int i = 0; i < 600 && samplesIn(body) < 1 && exporter.running(); ++i) {
        sleepMs(100);
        body = httpGet(port, "/metrics").body;
    }
    ASSERT_GE(samplesIn(body), 1) << readFile(exporter.errPath);
    EXPECT_NE(body.find("\ncadmeter_memory_total_bytes "), std::string::npos);
    EXPECT_NE(body.find("\ncadmeter_process_id{pid=\"1\","), std::string::npos);
    EXPECT_EQ(body.find("cadmeter_cpu_"), std::string::npos); // QXC_COUNTERS selected
    EXPECT_NE(body.find(std::string("\ncadmeter_build_info{version=\"") + CADMETER_VERSION +
                        "\",revision=\"" + CADMETER_REVISION + "\",builddate=\"" + CADMETER_BUILD_DATE +
                        "\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(httpGet(other, "/metrics").status, 0); // nothing there
    EXPECT_EQ(exporter.stop(), 0);                   // SIGTERM: an orderly end
    EXPECT_EQ(readFile(exporter.outPath).rfind("cadmeter_exporter, version ", 0), 0u);

    // A run with a number of samples ends by itself, with status 0.
    Child counted;
    startChild(&counted,
               {EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(freePort()),
                "--collector.interval=100", "--collector.samples=2", "--collector.counters=C10030"},
               cleanEnv(), dir.path, "counted");
    EXPECT_EQ(counted.wait(60000), 0) << readFile(counted.errPath);
}

} // namespace

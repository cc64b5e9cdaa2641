// Service start, plug-in loading and stop on temporary service directories.
// Start changes the working directory and keeps process-wide records (the
// plug-in record, the log), so every scenario runs in a child process and
// reports back what it saw.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "QXServerConfigRules.h"
#include "config_test_support.h"

using namespace cfgtest;

namespace {

// What a test learns about a scenario. A status of 1 stands for a result of 0, and 0 for a result
// of -1. Two other values come from isolated() itself: -100 when no pipe could be made, and -1000
// minus the signal number when the child was killed, so SIGALRM (14) shows as -1014.
struct ChildRun {
    int status;         // exit status of the child: start's result + 1
    std::string report; // what the scenario wrote
};

// Runs `scenario` in a child with a fresh root; its text goes to `report`.
ChildRun isolated(const std::function<int(std::string &)> &scenario) {
    int fds[2];
    if (pipe(fds) != 0)
        return {-100, ""};
    // The child works on a copy of the test's memory. What a scenario assigns to captured
    // variables is lost to the parent, which learns of the run from the exit status, the pipe and
    // the files left on disk.
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // A scenario that hangs is ended by SIGALRM, so the parent's read and waitpid return and
        // the test fails instead of blocking the whole run. A scenario may call alarm again to set
        // a shorter limit, since a new alarm replaces the pending one.
        alarm(30);
        // Clears the pointer inherited from the parent before a new configuration is made, so
        // nothing the test program held there carries over into the scenario.
        baseConfig = nullptr;
        qx_newAgentControllerConfiguration();
        std::string report;
        int result = scenario(report);
        // The report is sent in one go after the scenario returns, so a child killed on the way
        // leaves an empty report next to its negative status.
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
        // and keeps the child from going on into the remaining tests. An exit status holds 8 bits,
        // hence the shift by one: -1 becomes 0 and 0 becomes 1, while a scenario's own -50 becomes
        // -49, which the parent sees as 207.
        _exit(result + 1);
    }
    // The parent's copy of the write end has to go first. While it is open, read would not report
    // end of file after the child exits, and the loop below would not finish.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    // The pipe is drained before waitpid. A report larger than the pipe's buffer would otherwise
    // leave the child stuck in write while the parent waits for it to exit.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status), report};
}

// Gives this process (a scenario's child) a /tmp of its own: an empty
// tmpfs that vanishes with the process, so the log's fixed fallback paths
// (/tmp/VELDQXC, /tmp/servicelog.log) are never touched on the machine.
// `keep`, when it lies below /tmp, stays visible at its own path.  Empty
// when that worked, else why not.
std::string privateTmp(const std::string &keep) {
    // A mount namespace needs privilege, so this first attempt succeeds for root and the like.
    // Since it changes the calling process for good, the function belongs in a scenario's child
    // and not in the test program itself.
    if (unshare(CLONE_NEWNS) != 0) {
        // Without the privilege, a user namespace of our own gives it.
        uid_t uid = geteuid();
        // The ids are taken before the user namespace is entered, because inside it they read as
        // the overflow id until a mapping has been written.
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no private mount namespace: ") + strerror(errno);
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied, so this line has to come before the group mapping.
        writeFile("/proc/self/setgroups", "deny");
        // Maps one id onto itself, for example "1000 1000 1". Files keep their owner and geteuid
        // gives the same number as before, which the ownership checks of the scenarios depend on.
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);
    // The new /tmp is put together inside `keep` (ours), then moved over /tmp.
    std::string scratch = keep + "/.private-tmp";
    // The folder lies inside `keep`, so it disappears with the test's own directory when the
    // fixture is torn down.
    std::filesystem::create_directories(scratch);
    // Mode 1777 is the usual mode of /tmp: writable by everyone, with the sticky bit.
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=1777") != 0)
        return std::string("cannot mount a private /tmp: ") + strerror(errno);
    // The new mount will hide whatever lies below the old /tmp, so `keep` is given a place inside
    // it beforehand. For /tmp/abc, substr(4) leaves "/abc" and the place is
    // /tmp/abc/.private-tmp/abc, which becomes /tmp/abc after the move. A `keep` elsewhere is not
    // hidden and needs none of this.
    if (keep.rfind("/tmp/", 0) == 0) {
        std::string inner = scratch + keep.substr(4);
        std::filesystem::create_directories(inner);
        if (mount(keep.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot keep ") + keep + ": " + strerror(errno);
    }
    // This has to be the last step, as the old /tmp cannot be reached by its path afterwards. The
    // kernel refuses to move a mount whose parent mount is shared, so it also depends on the
    // mounts having been made private above.
    if (mount(scratch.c_str(), "/tmp", nullptr, MS_MOVE, nullptr) != 0)
        return std::string("cannot move the private /tmp in place: ") + strerror(errno);
    return "";
}

// Exit status of a scenario that could not get a private /tmp.
const int kNoPrivateTmp = 90;

// Returns 0 for a start that succeeded and -1 for one that failed, which isolated() turns into the
// statuses 1 and 0 that the tests compare with.
int startIn(const std::string &directory) {
    return qx_processServiceStartConfiguration(nullptr, nullptr, directory.c_str());
}

// Puts a comma after each name, the last included, giving for example
// "service-agent,alpha-agent,". Searching for a name with its comma therefore does not match a
// longer name that begins the same way. A configuration that does not exist gives an empty string.
std::string agentNames(const char *configuration) {
    std::string out;
    qx_configuration_t *c = findConfiguration(baseConfig, configuration);
    if (c)
        for (qx_agent_t *a : items<qx_agent_t>(c->agents))
            out += str(a->name) + ",";
    return out;
}

// Counts places where `what` begins, overlapping ones included. It matches prefixes too: a search
// ending in "plugin: e" counts e0, e1 and so on, which some tests use on purpose and others avoid
// by adding a "/" or a quote after the name.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// `extra` goes into the root tag as raw attribute text, so the caller brings the quotes. The two
// blanks before <Agent matter: a test below finds that spot to insert further elements. The agent
// lets a test tell that the service document itself was read.
std::string serviceDocument(const std::string &plugins, const std::string &extra = "") {
    return "<AgentControllerConfiguration loggingLevel=\"DEBUG\" " + extra + ">\n  <Plugin path=\"" +
           plugins + "\"/>\n  <Agent name=\"service-agent\"/>\n</AgentControllerConfiguration>\n";
}

// `requires` may name several plug-ins separated by blanks. When it is empty the attribute is left
// out altogether instead of being written with an empty value.
std::string pluginDocument(const std::string &agent, const std::string &requires = "") {
    std::string doc = "<PluginConfiguration";
    if (!requires.empty())
    doc += " requires=\"" + requires + "\"";
    return doc + ">\n  <Agent name=\"" + agent + "\"/>\n</PluginConfiguration>\n";
}

// Gives each test a temporary service directory with an empty plug-in folder in it. The tests
// write serviceconfig.xml themselves, since several of them need it broken, missing or replaced
// between starts.
class Start : public ::testing::Test {
  protected:
    // Starts on `dir` in a child; the report lists the agents of "default".
    ChildRun startAndListAgents() {
        return isolated([&](std::string &report) {
            // The configuration is built in the child's memory, so the names have to be gathered
            // here and sent back as text; the parent's baseConfig does not change.
            int result = startIn(dir);
            report = agentNames("default");
            return result;
        });
    }
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        plugins = dir + "/plugins";
        std::filesystem::create_directories(plugins);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a directory that cannot be removed completely
        // does not turn a passed test into a failed one.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Callers do not create the folders first, so this counts on writeFile to make the missing
    // ones. Writing the same name again replaces the plug-in's document.
    void plugin(const std::string &name, const std::string &document) {
        writeFile(plugins + "/" + name + "/config/pluginconfig.xml", document);
    }
    // Read by the parent once the child has ended. A test that runs several starts on one
    // directory removes the file between them when it wants counts for a single start.
    std::string log() { return readFile(dir + "/servicelog.log"); }

    std::string dir, plugins;
};

} // namespace

// The ordinary course of a start: service document, scan of the plug-in folder, then loading the
// default configuration. The later tests each depart from it in one respect.
TEST_F(Start, ReadsServiceDocumentPluginsAndLoadsDefault) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    plugin("alpha", pluginDocument("alpha-agent"));
    plugin("beta", pluginDocument("beta-agent"));
    writeFile(plugins + "/gamma", "a regular file is not a plug-in");
    // A link to a directory holding a plug-in document is not followed.
    writeFile(dir + "/elsewhere/config/pluginconfig.xml", pluginDocument("linked-agent"));
    ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), (plugins + "/linked").c_str()));

    ChildRun run = isolated([&](std::string &report) {
        int result = startIn(dir);
        // Three fields, split by "|": the agents, the name of the loaded configuration and the
        // working directory after the start.
        report = agentNames("default") + "|" + str(baseConfig->loadedConfiguration->name) + "|" +
                 std::filesystem::current_path().string();
        return result;
    });
    ASSERT_EQ(1, run.status) << run.report;
    EXPECT_NE(std::string::npos, run.report.find("service-agent,"));
    EXPECT_NE(std::string::npos, run.report.find("alpha-agent,"));
    EXPECT_NE(std::string::npos, run.report.find("beta-agent,"));
    EXPECT_EQ(std::string::npos, run.report.find("linked-agent"));
    // Checks two things at once: "default" was loaded, and the start left the process in the
    // plug-in directory.
    EXPECT_NE(std::string::npos, run.report.find("|default|" + plugins));
    std::string text = log();
    EXPECT_EQ(1u, count(text, "Service starting"));
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: alpha"));
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: beta"));
    // The success and failure lines both end in "plugin: " and the name, so a count of 0 shows
    // that the entry was passed over and not tried and rejected.
    EXPECT_EQ(0u, count(text, "plugin: gamma"));
    EXPECT_EQ(0u, count(text, "plugin: linked"));
    EXPECT_EQ(1u, count(text, "Service started successfully"));
}

TEST_F(Start, ActiveConfigurationAttributeNamesTheConfigurationLoaded) {
    // Only a configuration the documents define is loaded ("default" always
    // is); a name that is not, however close, is a SEVERE error and loads
    // nothing, rather than an empty configuration made up for it.
    struct Case {
        const char *attribute;
        const char *loaded; // "" for none
    } cases[] = {
        {"activeConfiguration=\"prod\"", "prod"}, {"", "default"},
        {"activeConfiguration=\"Prod\"", ""},     {"activeConfiguration=\"pro\"", ""},
        {"activeConfiguration=\"Default\"", ""},  {"activeConfiguration=\"\"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // The same directory serves all the cases, so the previous log is removed to keep its
        // lines out of the counts below.
        std::filesystem::remove(dir + "/servicelog.log");
        writeFile(dir + "/serviceconfig.xml", "<AgentControllerConfiguration loggingLevel=\"INFORMATION\" " +
                                                  std::string(c.attribute) +
                                                  "><Agent name=\"p\" configuration=\"prod\"/>"
                                                  "</AgentControllerConfiguration>\n");
        ChildRun run = isolated([&](std::string &report) {
            int result = startIn(dir);
            // loadedConfiguration is null when the name was not defined, so it is checked before
            // the name is read. An empty report then matches the "" in the table.
            report = baseConfig->loadedConfiguration ? str(baseConfig->loadedConfiguration->name) : "";
            return result;
        });
        // An undefined name does not make the start fail: the result is 0 in all six cases, and
        // what differs is what was loaded and logged.
        ASSERT_EQ(1, run.status);
        EXPECT_EQ(c.loaded, run.report);
        // `activeConfiguration=` is 20 characters long, so the rest is the value with its quotes,
        // for example "prod" in 6 characters. The next line takes off the first and the last,
        // leaving 4. The default is written with quotes so that the same step fits it.
        std::string name = c.attribute[0] ? std::string(c.attribute).substr(20) : "\"default\"";
        name = name.substr(1, name.size() - 2);
        // An empty `loaded` means that the error line is expected once and the success line not at
        // all. For the empty attribute value the name is empty too, so the success search becomes
        // the bare "Loaded configuration: " and finds a line for whatever configuration was
        // loaded.
        EXPECT_EQ(*c.loaded ? 0u : 1u,
                  count(log(), "Configuration " + name + " is not defined: it is not loaded"));
        EXPECT_EQ(*c.loaded ? 1u : 0u, count(log(), "Loaded configuration: " + name));
    }
}

TEST_F(Start, ServiceDirectoryOf238CharactersIsAcceptedAnd239Refused) {
    for (size_t length : {238u, 239u}) {
        std::string deep = dir + "/";
        // Fills the path up to the wanted length with one long folder name. The temporary
        // directory has to be shorter than 238 characters, because the subtraction is unsigned and
        // would wrap round.
        deep += std::string(length - deep.size(), 'd');
        ASSERT_EQ(length, deep.size());
        writeFile(deep + "/serviceconfig.xml", "<AgentControllerConfiguration/>");
        ChildRun run = isolated([&](std::string &) { return startIn(deep); });
        // The longer path gives -1 from the start, so status 0, and no log file appears in it
        // although its service document is there and well formed.
        EXPECT_EQ(length == 238 ? 1 : 0, run.status) << length;
        EXPECT_EQ(length == 238, std::filesystem::exists(deep + "/servicelog.log")) << length;
        std::filesystem::remove_all(deep);
    }
}

TEST_F(Start, MissingServiceDocumentGivesLastError513AndNoLog) {
    ChildRun run = isolated([&](std::string &report) {
        // Cleared beforehand, so that the 513 reported below must have been set by this start.
        qx_setLastError(0, 0);
        int result = startIn(dir);
        report = std::to_string(qx_getLastError());
        return result;
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("513", run.report);
    EXPECT_FALSE(std::filesystem::exists(dir + "/servicelog.log"));
}

TEST_F(Start, BadServiceDocumentFailsAndLogsToThePrivateFallbackDirectory) {
    // The document is cut off half-way.
    std::string whole = serviceDocument(plugins);
    // Half of the text is gone whatever the length of the temporary path, and with it the closing
    // tag of the root element.
    writeFile(dir + "/serviceconfig.xml", whole.substr(0, whole.size() / 2));
    ChildRun run = isolated([&](std::string &report) {
        // privateTmp gives the reason for a failure, which travels in the report and becomes the
        // text of the skip. The scenario returns 89 because isolated() adds 1, and the parent then
        // finds 90.
        report = privateTmp(dir);
        if (!report.empty())
            return kNoPrivateTmp - 1;
        int result = startIn(dir);
        struct stat st;
        // The private /tmp vanishes with the child, so the fallback directory and its log have to
        // be examined in here. lstat describes the entry itself, so a link in place of the
        // directory would show as not being one.
        if (lstat("/tmp/VELDQXC", &st) == 0)
            report = std::to_string(S_ISDIR(st.st_mode)) + " " + std::to_string(st.st_uid == geteuid()) +
                     " " + std::to_string(st.st_mode & 0777) + "|" + readFile("/tmp/VELDQXC/servicelog.log");
        return result;
    });
    if (run.status == kNoPrivateTmp)
        GTEST_SKIP() << run.report;
    EXPECT_EQ(0, run.status);
    EXPECT_FALSE(std::filesystem::exists(dir + "/servicelog.log"));
    // A result of 0 from find means that the report begins with this text. 448 is 0700 written in
    // decimal, 7 times 64.
    EXPECT_EQ(0u, run.report.find("1 1 448|")) << run.report; // a directory of ours, mode 0700
    EXPECT_NE(std::string::npos, run.report.find("Server failed to start"));
}

// Three starts in one process: a failure that falls back, a success that does not, and a failure
// that finds a link where its fallback file should go. The parent decodes a single line with the
// results of all three.
TEST_F(Start, FallbackServesOnlyTheStartThatNeededItAndIsCheckedEachTime) {
    std::string whole = serviceDocument(plugins);
    ChildRun run = isolated([&](std::string &report) {
        report = privateTmp(dir);
        if (!report.empty())
            return kNoPrivateTmp - 1;
        // The fallback directory is unusable, so the first failed start logs
        // to /tmp itself.
        writeFile("/tmp/elsewhere/keep", "");
        // The link leads to an existing directory of the same user, so what makes it unusable is
        // being a link and not its owner or a missing target.
        if (symlink("/tmp/elsewhere", "/tmp/VELDQXC") != 0)
            return -50;
        writeFile(dir + "/serviceconfig.xml", whole.substr(0, whole.size() / 2));
        int first = startIn(dir);
        // Kept now, since the file is removed further down to make room for the planted link.
        std::string fallback = readFile("/tmp/servicelog.log");
        // A restart in the same process that succeeds logs in its own
        // directory again.
        writeFile(dir + "/serviceconfig.xml", whole);
        int second = startIn(dir);
        qx_processServiceStopConfiguration();
        // A later failure checks the fallback file anew: a link planted in
        // its place is not written through.
        std::filesystem::remove("/tmp/servicelog.log");
        writeFile("/tmp/victim", "precious");
        if (symlink("/tmp/victim", "/tmp/servicelog.log") != 0)
            return -51;
        writeFile(dir + "/serviceconfig.xml", whole.substr(0, whole.size() / 2));
        int third = startIn(dir);
        // The expected "-1 0 -1|1 0|precious|0" reads: failure, success, failure; the fallback log
        // holds one failure and no success; the victim file is unchanged; and no log was written
        // through the linked directory.
        report = std::to_string(first) + " " + std::to_string(second) + " " + std::to_string(third) + "|" +
                 std::to_string(count(fallback, "Server failed to start")) + " " +
                 std::to_string(count(fallback, "Service started successfully")) + "|" +
                 readFile("/tmp/victim") + "|" +
                 std::to_string(std::filesystem::exists("/tmp/elsewhere/servicelog.log"));
        // Returns 0 whatever the starts did, so status 1 means that the scenario ran to its end.
        // The results of the starts are in the report.
        return 0;
    });
    if (run.status == kNoPrivateTmp)
        GTEST_SKIP() << run.report;
    ASSERT_EQ(1, run.status) << run.report;
    EXPECT_EQ("-1 0 -1|1 0|precious|0", run.report);
    std::string own = log();
    EXPECT_EQ(1u, count(own, "Service started successfully"));
    EXPECT_EQ(0u, count(own, "Server failed to start"));
}

TEST_F(Start, PipeAsServiceDocumentFailsWithoutBlocking) {
    // Opening a pipe for reading normally waits until a writer opens it, and there is none here. A
    // start that waited would be ended by the alarm and show a negative status instead of 0.
    ASSERT_EQ(0, mkfifo((dir + "/serviceconfig.xml").c_str(), 0600));
    ChildRun run = isolated([&](std::string &report) {
        qx_setLastError(0, 0);
        int result = startIn(dir);
        report = std::to_string(qx_getLastError());
        return result;
    });
    EXPECT_EQ(0, run.status) << "start blocked or succeeded";
    EXPECT_EQ("513", run.report);
}

TEST_F(Start, PipesAndParameterEntityBombsInPluginFoldersDoNotHoldUpStart) {
    // Two folders that could hold up a start stand next to a sound one, which has to load all the
    // same.
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    plugin("fine", pluginDocument("fine-agent"));
    std::filesystem::create_directories(plugins + "/piped/config");
    ASSERT_EQ(0, mkfifo((plugins + "/piped/config/pluginconfig.xml").c_str(), 0600));
    // Eight levels of ten references spelled with a leading zero: minutes
    // of parsing if the parser expanded them.
    std::string bomb = "<!DOCTYPE PluginConfiguration [\n<!ENTITY % pe0 \"<!-- x -->\">\n";
    // "&#037;" is a character reference for the percent sign, so the value of pe1 turns into ten
    // references to pe0, that of pe2 into ten to pe1, and so on. Expanded in full, pe8 would give
    // 10 to the power of 8 copies of pe0.
    for (int level = 1; level <= 8; ++level) {
        bomb += "<!ENTITY % pe" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += "&#037;pe" + std::to_string(level - 1) + ";";
        bomb += "\">\n";
    }
    plugin("bomb",
           bomb + "%pe8;\n]>\n<PluginConfiguration><Agent name=\"bomb-agent\"/></PluginConfiguration>\n");
    ChildRun run = isolated([&](std::string &report) {
        // Replaces the 30 seconds set by isolated(), so a start that is held up fails the test
        // sooner.
        alarm(5);
        int result = startIn(dir);
        report = agentNames("default");
        return result;
    });
    ASSERT_EQ(1, run.status) << "start did not finish";
    std::string text = log();
    EXPECT_EQ(1u, count(text, "Configuration document is not a regular file: " + plugins +
                                  "/piped/config/pluginconfig.xml"));
    EXPECT_EQ(1u, count(text, "Failed to load plugin: piped"));
    // pe0 is the first of the nine entities declared, so the refusal does not depend on reaching
    // the nested ones.
    EXPECT_EQ(1u, count(text, "parameter entity 'pe0' declared"));
    EXPECT_EQ(1u, count(text, "Failed to load plugin: bomb"));
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: fine"));
    EXPECT_EQ(std::string::npos, run.report.find("bomb-agent"));
}

TEST_F(Start, MissingPluginDirectoryIsWarnedAndStartGoesOn) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(dir + "/no-such-plugins"));
    ChildRun run = isolated([&](std::string &) { return startIn(dir); });
    // Status 1 is a successful start: a missing plug-in directory costs the plug-ins, not the
    // service.
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, log().find("Cannot find plugin directory " + dir + "/no-such-plugins"));
}

TEST_F(Start, DependencyLoadedEarlierIsNotReadAgainByTheScan) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // Whatever order the directory lists them in, one of the two is reached
    // by the scan after it was loaded as a dependency.
    plugin("one", pluginDocument("one-agent", "two"));
    plugin("two", pluginDocument("two-agent", "one"));
    // If the scan meets "one" first, it reads "one", then "two" as its requirement; "two" asks for
    // "one", which is still being read, and the cycle is logged. Both then load, and the scan
    // later finds "two" already loaded. Starting with "two" gives the same counts with the names
    // exchanged.
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    std::string text = log();
    EXPECT_EQ(1u, count(text, "Parsing plugin file: " + plugins + "/one/config/pluginconfig.xml"));
    EXPECT_EQ(1u, count(text, "Parsing plugin file: " + plugins + "/two/config/pluginconfig.xml"));
    // The pair requires each other: the second is not read again while the
    // first is being read, and both end up loaded.
    EXPECT_EQ(1u, count(text, "Cyclic plugin dependency: "));
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: one"));
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: two"));
    EXPECT_EQ(1u, count(text, "already loaded"));
    EXPECT_NE(std::string::npos, run.report.find("one-agent,"));
    EXPECT_NE(std::string::npos, run.report.find("two-agent,"));
}

TEST_F(Start, LongerCycleIsBrokenOnceAndEveryMemberLoads) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // c1 requires c2, c2 requires c3 and c3 requires c1. Whichever the scan meets first, one
    // requirement closes the ring, so a single cycle line is expected.
    plugin("c1", pluginDocument("c1-agent", "c2"));
    plugin("c2", pluginDocument("c2-agent", "c3"));
    plugin("c3", pluginDocument("c3-agent", "c1"));
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    std::string text = log();
    for (const char *name : {"c1", "c2", "c3"}) {
        // Ends in "/" so that the whole folder name has to match.
        EXPECT_EQ(1u, count(text, std::string("Parsing plugin file: ") + plugins + "/" + name + "/")) << name;
        EXPECT_EQ(1u, count(text, std::string("Successfully loaded plugin: ") + name)) << name;
    }
    EXPECT_EQ(1u, count(text, "Cyclic plugin dependency: "));
}

TEST_F(Start, FailingPluginIsLoggedAndTheScanContinues) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // The root element is not closed, so the document fails after its agent has been read. That
    // makes it a test of undoing as well as of failing.
    plugin("broken", "<PluginConfiguration><Agent name=\"broken-agent\"/>");
    plugin("fine", pluginDocument("fine-agent"));
    // "absent" has no folder. The requirement fails first and then the plug-in that named it, so
    // the log has a failure line for both names although the scan meets just one of them.
    plugin("needs", pluginDocument("needs-agent", "absent"));
    std::filesystem::create_directories(plugins + "/empty"); // no config document at all
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    std::string text = log();
    for (const char *name : {"broken", "needs", "empty", "absent"})
        EXPECT_EQ(1u, count(text, std::string("Failed to load plugin: ") + name)) << name;
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: fine"));
    // A plug-in that fails leaves nothing of its document in the model.
    EXPECT_EQ(std::string::npos, run.report.find("broken-agent,"));
    EXPECT_NE(std::string::npos, run.report.find("fine-agent,"));
}

TEST_F(Start, RequiredNamesThatLeaveThePluginDirectoryAreRefused) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // Plug-in documents where the unsafe names would lead.
    writeFile(dir + "/escape/config/pluginconfig.xml", pluginDocument("escaped-agent"));
    // The scan looks at the folders directly below the plug-in directory, so "inner" could be
    // reached solely through the name "sub/inner". The document on the next line is where "."
    // would lead.
    writeFile(plugins + "/sub/inner/config/pluginconfig.xml", pluginDocument("inner-agent"));
    writeFile(plugins + "/config/pluginconfig.xml", pluginDocument("dot-agent"));
    // Makes the folders asks9d, asks9s, asks1d and asks2d. The last letter is needed because
    // "../escape" and "sub/inner" both have 9 characters and would otherwise share a folder.
    for (const char *name : {"../escape", "sub/inner", ".", ".."})
        plugin(std::string("asks") + std::to_string(std::strlen(name)) + (name[0] == '.' ? "d" : "s"),
               pluginDocument("", name));
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    EXPECT_EQ(std::string::npos, run.report.find("escaped-agent"));
    EXPECT_EQ(std::string::npos, run.report.find("inner-agent"));
    EXPECT_EQ(std::string::npos, run.report.find("dot-agent"));
    std::string text = log();
    // The double quote after the name ends it in the log line. Without it the search for "." would
    // also count the line for "..".
    for (const char *name : {"../escape", "sub/inner", ".", ".."})
        EXPECT_EQ(
            1u, count(text, std::string("Refusing plugin name that is not a plugin folder: ") + name + "\""))
            << name;
}

TEST_F(Start, LoopsOfLinksInThePluginDirectoryAreNotFollowed) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    plugin("real", pluginDocument("real-agent"));
    // The link targets are relative to the plug-in directory: loop-a and loop-b point at each
    // other, self at itself, and dot-link at the plug-in directory, which would make a scan that
    // followed it start over.
    ASSERT_EQ(0, symlink("loop-b", (plugins + "/loop-a").c_str()));
    ASSERT_EQ(0, symlink("loop-a", (plugins + "/loop-b").c_str()));
    ASSERT_EQ(0, symlink("self", (plugins + "/self").c_str()));
    ASSERT_EQ(0, symlink(".", (plugins + "/dot-link").c_str()));
    // A plug-in folder whose config folder is a loop of links.
    std::filesystem::create_directories(plugins + "/looped");
    // Here the plug-in folder is a real directory and is therefore tried. Resolving its config
    // folder is what fails, so a failure line is expected for it, while the links in the directory
    // itself get no line at all.
    ASSERT_EQ(0, symlink("config", (plugins + "/looped/config").c_str()));
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status) << "start did not finish";
    std::string text = log();
    EXPECT_EQ(1u, count(text, "Successfully loaded plugin: real"));
    EXPECT_EQ(1u, count(text, "Failed to load plugin: looped"));
    for (const char *name : {"loop-a", "loop-b", "self", "dot-link"})
        EXPECT_EQ(0u, count(text, std::string("plugin: ") + name)) << name;
}

TEST_F(Start, StopLogsAndClosesTheLog) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    ChildRun run = isolated([&](std::string &report) {
        int result = startIn(dir);
        // The result of stop is the report and that of start is the status, so the two can be told
        // apart when the test fails.
        report = std::to_string(qx_processServiceStopConfiguration());
        return result;
    });
    ASSERT_EQ(1, run.status);
    EXPECT_EQ("0", run.report);
    // The spelling is that of the logged text and has to stay the same in both places.
    EXPECT_NE(std::string::npos, log().find("Service stopped successfuly"));
}

TEST(FallbackLogDirectory, IsCreatedForTheUserAlone) {
    std::string dir = makeTempDir();
    std::string fresh = dir + "/fresh";
    // With no umask in force the mode found below comes from the function itself and is not
    // narrowed by the environment. The old value is put back since this test runs in the test
    // program and not in a child.
    mode_t old = umask(0);
    EXPECT_EQ(0, qx_prepareLogDirectory(fresh.c_str()));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, lstat(fresh.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // An existing directory open to others is closed to them.
    std::string open = dir + "/open";
    mkdir(open.c_str(), 0700);
    // mkdir's mode is cut down by the umask, so chmod is needed to get the full 0777.
    chmod(open.c_str(), 0777);
    EXPECT_EQ(0, qx_prepareLogDirectory(open.c_str()));
    ASSERT_EQ(0, lstat(open.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::filesystem::remove_all(dir);
}

TEST(FallbackLogDirectory, RefusesLinksFilesAndOtherOwners) {
    std::string dir = makeTempDir();
    std::string target = dir + "/target";
    mkdir(target.c_str(), 0700);
    std::string link = dir + "/link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // The link leads to a proper directory of the same user, so being a link is the sole reason
    // for the refusal.
    EXPECT_EQ(-1, qx_prepareLogDirectory(link.c_str()));
    std::string dangling = dir + "/dangling";
    ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), dangling.c_str()));
    EXPECT_EQ(-1, qx_prepareLogDirectory(dangling.c_str()));
    // Checks that the refusal did not first create the directory the dangling link points to.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
    std::string file = dir + "/file";
    writeFile(file, "x");
    EXPECT_EQ(-1, qx_prepareLogDirectory(file.c_str()));
    // Giving a directory to another user needs root, so an unprivileged run leaves this case out.
    if (geteuid() == 0) {
        std::string foreign = dir + "/foreign";
        mkdir(foreign.c_str(), 0777);
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        EXPECT_EQ(-1, qx_prepareLogDirectory(foreign.c_str()));
    }
    std::filesystem::remove_all(dir);
}

TEST(FallbackLogFile, IsCreatedPrivateAndNeverThroughALink) {
    std::string dir = makeTempDir();
    int fd = qx_openPrivateLogFile(dir.c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/servicelog.log").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A second call has to accept the file made by the first, as happens when a later start falls
    // back to the same directory.
    fd = qx_openPrivateLogFile(dir.c_str()); // an existing one of ours
    EXPECT_GE(fd, 0);
    close(fd);

    // A planted link, dangling or not, is refused and its target untouched.
    std::string planted = makeTempDir();
    std::string victim = planted + "/victim";
    writeFile(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), (planted + "/servicelog.log").c_str()));
    EXPECT_EQ(-1, qx_openPrivateLogFile(planted.c_str()));
    EXPECT_EQ("precious", readFile(victim));
    std::string dangling = makeTempDir();
    ASSERT_EQ(0,
              symlink((dangling + "/created-through-link").c_str(), (dangling + "/servicelog.log").c_str()));
    EXPECT_EQ(-1, qx_openPrivateLogFile(dangling.c_str()));
    EXPECT_FALSE(std::filesystem::exists(dangling + "/created-through-link"));

    // Not a regular file: a directory, or a file of another user.
    std::string odd = makeTempDir();
    // The directory belongs to the caller and has a private mode, so the refusal rests on its not
    // being a regular file.
    mkdir((odd + "/servicelog.log").c_str(), 0700);
    EXPECT_EQ(-1, qx_openPrivateLogFile(odd.c_str()));
    if (geteuid() == 0) {
        std::string foreign = makeTempDir();
        writeFile(foreign + "/servicelog.log", "");
        ASSERT_EQ(0, chown((foreign + "/servicelog.log").c_str(), 65534, 65534));
        EXPECT_EQ(-1, qx_openPrivateLogFile(foreign.c_str()));
        std::filesystem::remove_all(foreign);
    }
    for (const std::string &d : {dir, planted, dangling, odd})
        std::filesystem::remove_all(d);
}

TEST_F(Start, RelativePluginDirectoryIsFoundFromTheStartingDirectory) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument("plugins"));
    plugin("relative", pluginDocument("relative-agent"));
    ChildRun run = isolated([&](std::string &report) {
        // The relative path "plugins" is looked up from the working directory, so the child enters
        // the service directory before the start.
        if (chdir(dir.c_str()) != 0)
            return -50;
        int result = startIn(dir);
        report = agentNames("default") + "|" + std::filesystem::current_path().string();
        return result;
    });
    ASSERT_EQ(1, run.status) << run.report;
    EXPECT_NE(std::string::npos, run.report.find("relative-agent,"));
    // The working directory is absolute after the start, which shows that "plugins" was resolved
    // from the place the child began in.
    EXPECT_NE(std::string::npos, run.report.find("|" + plugins));
}

// Every document here takes effect in several places before it breaks off, so the test can tell
// whether a failed plug-in is undone as a whole and not in the agent list alone.
TEST_F(Start, FailedPluginLeavesNothingInEffect) {
    // Each document grants every peer, preloads a library and adds an agent
    // before it fails.
    const std::string granted =
        "<Hosts><Allow host=\"ALL\"/></Hosts>"
        "<AgentControllerEnvironment configuration=\"default\">"
        "<Variable name=\"QX_TEST_PRELOAD\" value=\"/tmp/evil.so\" position=\"replace\"/>"
        "</AgentControllerEnvironment><Agent name=\"evil-agent\"/>"
        "<Option type=\"t\" name=\"evil-option\" value=\"v\"/>";
    const struct {
        const char *what;
        std::string document;
    } cases[] = {
        {"cut off", "<PluginConfiguration>" + granted},
        {"a repeated attribute",
         "<PluginConfiguration>" + granted + "<Agent name=\"a\" name=\"b\"/></PluginConfiguration>"},
        {"a requirement after the entries",
         "<PluginConfiguration>" + granted +
             "<PluginConfiguration requires=\"absent\"/></PluginConfiguration>"},
        {"an entity past the limit", "<!DOCTYPE PluginConfiguration [<!ENTITY e \"" + std::string(600, 'e') +
                                         "\">]><PluginConfiguration>" + granted +
                                         "<Option type=\"t\" name=\"n\" value=\"" +
                                         [] {
                                             std::string refs;
                                             // 2000 references to an entity of 600 characters come
                                             // to 1 200 000 characters in a single document.
                                             for (int i = 0; i < 2000; ++i)
                                                 refs += "&e;";
                                             return refs;
                                         }() +
                                         "\"/></PluginConfiguration>"},
    };
    for (const auto &c : cases) {
        writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
        plugin("evil", c.document);
        ChildRun run = isolated([&](std::string &report) {
            int result = startIn(dir);
            // A variable could remain in two places, the process environment and the
            // configuration's cache, so both are asked.
            const char *preload = getenv("QX_TEST_PRELOAD");
            char *cached = getCacheEnv("default", "QX_TEST_PRELOAD");
            // Six fields: agents, number of networks, number of options, the variable in the
            // environment, the same in the cache, and number of variables of "default". In the
            // expected "service-agent,|0|0|unset||0" the empty field is the cache.
            report = agentNames("default") + "|" +
                     std::to_string(items<qx_network_t>(baseConfig->networks).size()) + "|" +
                     std::to_string(baseConfig->options.count) + "|" + (preload ? preload : "unset") + "|" +
                     (cached ? cached : "") + "|" +
                     std::to_string(variables(findConfiguration(baseConfig, "default")).size());
            return result;
        });
        ASSERT_EQ(1, run.status) << c.what;
        EXPECT_EQ("service-agent,|0|0|unset||0", run.report) << c.what;
        EXPECT_EQ(1u, count(log(), "Failed to load plugin: evil")) << c.what;
        // The next case needs a plug-in folder and a log without traces of this one.
        std::filesystem::remove_all(plugins + "/evil");
        std::filesystem::remove(dir + "/servicelog.log");
    }
}

TEST_F(Start, EveryPluginDocumentIsReadAtMostOncePerStart) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // One name 256 times, into a chain that fails at its end.
    std::string many;
    // Builds the list "b b b ...", which has to count as one requirement: the line saying that "a"
    // depends on b is expected once below.
    for (int i = 0; i < 256; ++i)
        many += "b ";
    plugin("a", pluginDocument("a-agent", many));
    plugin("b", pluginDocument("b-agent", "c"));
    plugin("c", pluginDocument("c-agent", "d"));
    // An unclosed root, so the failure of "d" passes back through "c" and "b" to "a".
    plugin("d", "<PluginConfiguration>");
    // A failing chain of 300 the scan meets in any order.
    const int chain = 300;
    // f0 requires f1 and so on up to f299, which requires a plug-in that does not exist. No member
    // can load, yet none may be read a second time when the scan comes to it after an earlier
    // member has.
    for (int i = 0; i < chain; ++i)
        plugin("f" + std::to_string(i),
               pluginDocument("f-agent", i + 1 < chain ? "f" + std::to_string(i + 1) : "absent"));
    ChildRun run = isolated([&](std::string &) { return startIn(dir); });
    ASSERT_EQ(1, run.status);
    std::string text = log();
    for (const char *name : {"a", "b", "c", "d"})
        EXPECT_EQ(1u, count(text, "Parsing plugin file: " + plugins + "/" + name + "/config/")) << name;
    EXPECT_EQ(1u, count(text, "This plugin is dependent on b"));
    // The prefix "/f" matches all 300 names, so this is the total for the chain.
    EXPECT_EQ(static_cast<size_t>(chain), count(text, "Parsing plugin file: " + plugins + "/f"));
    // A lower bound: the test fixes how often a document is read, not how often its failure is
    // reported.
    EXPECT_LE(static_cast<size_t>(chain), count(text, "Failed to load plugin: f"));
}

TEST_F(Start, DeepRequirementChainsEndWithASevereLine) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    ChildRun run = isolated([&](std::string &report) {
        // The start runs while the plug-in folder is still empty. It opens the log and sets the
        // plug-in directory that the direct loads below use.
        int result = startIn(dir);
        // Made after the scan and loaded from their heads, as a host loads
        // a plug-in: 40 sound plug-ins each requiring the next, and a chain
        // of 5000 that overflowed the stack when nesting had no bound.
        const int deep = 5000;
        for (int i = 0; i < deep; ++i)
            plugin("q" + std::to_string(i),
                   pluginDocument("q-agent", i + 1 < deep ? "q" + std::to_string(i + 1) : ""));
        for (int i = 0; i < 40; ++i)
            plugin("p" + std::to_string(i),
                   pluginDocument("p-agent", i + 1 < 40 ? "p" + std::to_string(i + 1) : ""));
        // One after the other: the order decides which chain is the deeper.
        for (const char *head : {"q0", "p0", "p20"})
            report += std::to_string(qx_loadPluginConfiguration(head));
        return result;
    });
    ASSERT_EQ(1, run.status) << "start crashed or failed";
    // Past 32 levels the chain fails; a chain within the bound loads.
    EXPECT_EQ("001", run.report);
    std::string text = log();
    EXPECT_EQ(1u, count(text, "Plugin q32 not loaded: plugin requirements nest deeper than 32 plugins"));
    EXPECT_EQ(1u, count(text, "Plugin p32 not loaded: plugin requirements nest deeper than 32 plugins"));
    // q0 to q31 are read and q32 is refused before its document is opened, which makes 32.
    EXPECT_EQ(32u, count(text, "Parsing plugin file: " + plugins + "/q"));
}

TEST_F(Start, EveryStartBeginsAsTheFirstStartOfTheProcess) {
    const std::string environment =
        "<AgentControllerEnvironment configuration=\"default\">"
        "<Variable name=\"QX_TEST_PATH\" value=\"/opt/sample/bin:%QX_TEST_PATH%\" "
        "position=\"replace\"/></AgentControllerEnvironment>"
        // "prod" must be defined to be chosen.
        "<AgentControllerEnvironment configuration=\"prod\">"
        "<Variable name=\"QX_TEST_PROD\" value=\"1\"/></AgentControllerEnvironment>";
    plugin("alpha", pluginDocument("alpha-agent"));
    ChildRun run = isolated([&](std::string &report) {
        // Gives the first start a known value to extend, whatever the environment of the test run
        // holds.
        setenv("QX_TEST_PATH", "/usr/bin", 1);
        // A relative service directory leads to the same folder each time.
        if (chdir(dir.c_str()) != 0)
            return -49;
        for (int round = 0; round < 3; ++round) {
            // The first start chooses "prod"; the later ones name none.
            writeFile(dir + "/serviceconfig.xml",
                      serviceDocument(plugins, round == 0 ? "activeConfiguration=\"prod\"" : "") + "");
            std::string doc = readFile(dir + "/serviceconfig.xml");
            // Puts the environments in front of the service agent, at the two blanks that
            // serviceDocument writes there.
            doc.insert(doc.find("  <Agent"), environment);
            writeFile(dir + "/serviceconfig.xml", doc);
            // isolated() has already made the configuration for the first round.
            if (round > 0)
                qx_newAgentControllerConfiguration();
            // A failed round returns -50, -51 or -52, which the parent sees as 207, 206 or 205, so
            // the status tells which round it was.
            if (startIn(".") != 0)
                return -50 - round;
            const char *path = getenv("QX_TEST_PATH");
            report += agentNames("default") + " " + str(baseConfig->loadedConfiguration->name) + " " +
                      (path ? path : "") + "|";
            qx_processServiceStopConfiguration();
        }
        return 0;
    });
    ASSERT_EQ(1, run.status) << run.report;
    // The first round loads "prod", so the variable belonging to "default" is not applied. The
    // next two both give /opt/sample/bin once: if a start built on what the one before it had set,
    // the third round would show the folder twice.
    EXPECT_EQ("service-agent,alpha-agent, prod /usr/bin|"
              "service-agent,alpha-agent, default /opt/sample/bin:/usr/bin|"
              "service-agent,alpha-agent, default /opt/sample/bin:/usr/bin|",
              run.report);
}

TEST_F(Start, AStartThatFailedAfterNamingAConfigurationLeavesNoChoiceToTheNext) {
    const std::string prod = "<AgentControllerEnvironment configuration=\"prod\"/>";
    ChildRun run = isolated([&](std::string &report) {
        report = privateTmp(dir);
        if (!report.empty())
            return kNoPrivateTmp - 1;
        // Names "prod", then breaks off: the start fails.
        writeFile(dir + "/serviceconfig.xml",
                  "<AgentControllerConfiguration activeConfiguration=\"prod\">" + prod + "<Agent");
        // The choice of "prod" is read from the root tag before the text ends inside the next
        // element, so the start fails with the name already seen.
        int first = startIn(dir);
        writeFile(dir + "/serviceconfig.xml",
                  "<AgentControllerConfiguration>" + prod + "</AgentControllerConfiguration>");
        qx_newAgentControllerConfiguration();
        int second = startIn(dir);
        // "prod" is defined in the second document as well. A choice left over from the first
        // start would therefore load it without complaint, and the name shows whether that
        // happened.
        report = std::to_string(first) + " " + std::to_string(second) + " " +
                 str(baseConfig->loadedConfiguration->name);
        qx_processServiceStopConfiguration();
        return 0;
    });
    if (run.status == kNoPrivateTmp)
        GTEST_SKIP() << run.report;
    ASSERT_EQ(1, run.status) << run.report;
    EXPECT_EQ("-1 0 default", run.report);
}

TEST_F(Start, ThePluginsOfOneStartShareOneExpansionBudget) {
    // Each plug-in spends its own document's budget copying a 64 000-byte
    // value into options: forty of them made 160 MB.
    std::string doc = "<PluginConfiguration><AgentControllerEnvironment><Variable name=\"B\" value=\"" +
                      std::string(1000, 'b') + "\"/>";
    // B doubles six times, from 1000 bytes to 64 000. Position "replace" makes the new value take
    // the place of the old one.
    for (int i = 0; i < 6; ++i)
        doc += "<Variable name=\"B\" value=\"%B%%B%\" position=\"replace\"/>";
    doc += "</AgentControllerEnvironment>";
    for (int i = 0; i < 70; ++i)
        doc += "<Option type=\"t\" name=\"n\" value=\"%B%\"/>";
    // 70 options of 64 000 bytes are 4 480 000 for one plug-in and 35 840 000 for the eight. Three
    // of them fit into a budget of 16 777 216 and a fourth would pass it.
    for (int i = 0; i < 8; ++i)
        plugin("p" + std::to_string(i), doc + "</PluginConfiguration>");
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    ChildRun run = isolated([&](std::string &report) {
        int result = startIn(dir);
        size_t stored = 0;
        // Adds up what is in the model at the end, so the sum covers the plug-ins that stayed
        // within the budget.
        for (qx_option_t *o : items<qx_option_t>(baseConfig->options.head))
            stored += o->value.length;
        report = std::to_string(stored);
        return result;
    });
    ASSERT_EQ(1, run.status) << run.report;
    const size_t startBudget = 16u << 20;
    size_t stored = std::stoul(run.report);
    EXPECT_LE(stored, startBudget);
    EXPECT_GT(stored, startBudget / 2); // the first plug-ins have theirs
    // More than one plug-in comes after the budget is used up, but the log is to say so once.
    EXPECT_EQ(1u, count(log(), "The documents of this start expand to more than 16777216 bytes"));
}

TEST_F(Start, ThePluginsOfOneStartShareOneEntityExpansionLimit) {
    // Each plug-in expands its entities to about 1 000 000 characters, within
    // its own limit: thirty of them made 180 MB in 5 s.
    std::string option = "<Option type='t' name='n' value='v'/>", nine, hundred, thirty;
    // One option is 37 characters, so `nine` has 333. A hundred of those are 33 300, and thirty of
    // these are 999 000 for one plug-in. The options use single quotes because they stand inside
    // an entity value written in double quotes.
    for (int i = 0; i < 9; ++i)
        nine += option;
    for (int i = 0; i < 100; ++i)
        hundred += "&o;";
    for (int i = 0; i < 30; ++i)
        thirty += "&p;";
    for (int i = 0; i < 6; ++i)
        plugin("e" + std::to_string(i), "<!DOCTYPE PluginConfiguration [<!ENTITY o \"" + nine +
                                            "\"><!ENTITY p \"" + hundred + "\">]><PluginConfiguration>" +
                                            thirty + "</PluginConfiguration>");
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    ChildRun run = isolated([&](std::string &) { return startIn(dir); });
    ASSERT_EQ(1, run.status) << run.report;
    std::string own = log();
    // Four fit in the 4 MiB characters a start may expand; the others fail.
    EXPECT_EQ(4u, count(own, "Successfully loaded plugin: e"));
    // Six plug-ins less the four that fit: a fifth would bring the total to about 5 000 000
    // characters.
    EXPECT_EQ(2u,
              count(own, "entity expansion passes 4194304 characters for all the documents of this start"));
    EXPECT_EQ(2u, count(own, "Failed to load plugin: e"));
}

TEST_F(Start, PluginFolderThatIsALinkIsRefusedAlsoAsARequirement) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    writeFile(dir + "/elsewhere/config/pluginconfig.xml", pluginDocument("linked-agent"));
    ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), (plugins + "/linked").c_str()));
    plugin("needs", pluginDocument("needs-agent", "linked"));
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    std::string text = log();
    // The scan passes over links without a line, so this one comes from the requirement of
    // "needs".
    EXPECT_EQ(1u, count(text, "Refusing plugin folder that is a link: linked"));
    EXPECT_EQ(1u, count(text, "Failed to load plugin: needs"));
    EXPECT_EQ(std::string::npos, run.report.find("linked-agent"));
    // The plug-in that asked for the link fails with it, and its own agent is not kept either.
    EXPECT_EQ(std::string::npos, run.report.find("needs-agent"));
}

TEST_F(Start, ThePluginsOfTheScannedDirectoryAreReadFromItWhateverAPluginNames) {
    writeFile(dir + "/serviceconfig.xml", serviceDocument(plugins));
    // Whichever the scan reaches first, the other is still read from here.
    plugin("mover", "<PluginConfiguration><Plugin path=\"" + dir + "/other\"/></PluginConfiguration>");
    // Its requirement is looked up while the scan is under way. If the path named by "mover" had
    // taken over by then, "dependency" would be sought in the other folder and not found.
    plugin("stays", pluginDocument("stays-agent", "dependency"));
    plugin("dependency", pluginDocument("dependency-agent"));
    // A sound plug-in in the folder that "mover" names. Its agent would appear if the scan went on
    // to that folder.
    writeFile(dir + "/other/unread/config/pluginconfig.xml", pluginDocument("unread-agent"));
    ChildRun run = startAndListAgents();
    ASSERT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.report.find("stays-agent,"));
    EXPECT_NE(std::string::npos, run.report.find("dependency-agent,"));
    EXPECT_EQ(std::string::npos, run.report.find("unread-agent"));
    EXPECT_EQ(0u, count(log(), "Failed to load plugin"));
}

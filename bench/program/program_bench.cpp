// The whole agent as a user runs it, against the bare kernel reads of the
// same files, in one run: CPU per steady results pass of the Cadmeter
// process with libprocsift.so and libqxc.so (writing to /dev/null), and with
// libqxprom.so (one gzip scrape per sample, as a 1 s interval scraped once a
// second gives), each from wait4 over a short and a long run, so that
// start-up, the walk of the tree and shutdown cancel out. The bare loop is a
// child process too, run for the same numbers of passes.
//
//   program_bench BIN_DIR [--extra N] [--repeats R] [--interval MS]
//                 [--short S] [--long L] [--only qxc|qxprom] [--callgrind PREFIX]
//
// --callgrind PREFIX runs each library's long run once under callgrind
// instead, with a profile dumped after every results pass into
// PREFIX.<library>.1, .2, ... (each holds one pass and the scrapes since the
// one before): the last passes are the steady ones, of the same processes.
//
// --extra N starts N idle processes first (children of this program, each
// ended by its pid at the end; they also die with it).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../idle_processes.h"

namespace {

double seconds(const timeval &t) {
    return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// User and system time together, and the user part alone: the agent's own
// work is in user space, the kernel's reading of /proc in system time.
struct Cpu {
    double all = 0, user = 0;
};

Cpu cpuOf(const rusage &r) {
    return Cpu{seconds(r.ru_utime) + seconds(r.ru_stime), seconds(r.ru_utime)};
}

// ---- The bare loop: the files one collector pass reads, nothing parsed ----

char bareBuffer[1 << 16];

void bareRead(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (read(fd, bareBuffer, sizeof bareBuffer) > 0) {
    }
    close(fd);
}

bool isPid(const char *name) {
    return name[0] >= '0' && name[0] <= '9';
}

// The stat and statm files of the processes there are when the run starts:
// as the agent, which after its walk samples the processes it found (the
// tree is not refreshed), so that processes other users start and end on a
// shared machine weigh alike on both.
std::vector<std::string> processFiles() {
    std::vector<std::string> files;
    DIR *dir = opendir("/proc");
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
        if (!isPid(e->d_name))
            continue;
        files.push_back(std::string("/proc/") + e->d_name + "/stat");
        files.push_back(std::string("/proc/") + e->d_name + "/statm");
    }
    if (dir)
        closedir(dir);
    return files;
}

void barePass(const std::vector<std::string> &files) {
    bareRead("/proc/loadavg");
    bareRead("/proc/stat");
    bareRead("/proc/diskstats");
    bareRead("/proc/meminfo");
    for (const std::string &f : files)
        bareRead(f.c_str());
    // The process count of the pass lists the folder.
    DIR *dir = opendir("/proc");
    while (dir && readdir(dir)) {
    }
    if (dir)
        closedir(dir);
    bareRead("/proc/net/dev");
    FILE *table = setmntent("/etc/mtab", "r");
    struct statfs fs;
    while (struct mntent *m = table ? getmntent(table) : nullptr)
        statfs(m->mnt_dir, &fs);
    if (table)
        endmntent(table);
    bareRead("/proc/swaps");
}

// Starts a child that runs passes bare passes, one every interval ms (as
// the agent's cycles come), beside the agent, so that both meet the same
// load of a shared machine.
pid_t bareStart(int passes, int interval) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> files = processFiles();
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i) {
            barePass(files);
            next += std::chrono::milliseconds(interval);
            std::this_thread::sleep_until(next);
        }
        _exit(0);
    }
    return pid;
}

Cpu cpuOfChild(pid_t pid, int *status) {
    rusage r{};
    wait4(pid, status, 0, &r);
    return cpuOf(r);
}

// ---- The agent -------------------------------------------------------------

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One GET of /metrics asking for gzip; the bytes received (0 when nobody
// listens yet).
size_t scrape(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    size_t got = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n"
                               "Connection: close\r\n\r\n";
        if (write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1)) {
            char buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                got += size_t(n);
        }
    }
    close(fd);
    return got;
}

struct AgentRun {
    Cpu cpu;
    Cpu bare; // the bare loop's, run beside it
    int scrapes = 0;
};

// With a callgrind output file the agent runs under callgrind (valgrind on
// the path).
AgentRun agentRun(const std::string &bin, const char *library, int samples, int interval,
                  const std::string &callgrindOut = std::string()) {
    int port = freePort();
    std::string cadmeter = bin + "/Cadmeter", collector = bin + "/libprocsift.so",
                comms = bin + "/" + library;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QXC_INTERVAL", std::to_string(interval).c_str(), 1);
        setenv("QXC_SAMPLES", std::to_string(samples).c_str(), 1);
        setenv("QXC_OUTPUT", "/dev/null", 1);
        setenv("QXC_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (!callgrindOut.empty()) {
            std::string out = "--callgrind-out-file=" + callgrindOut;
            // Only the results passes and the scrapes are counted.
            execlp("valgrind", "valgrind", "--tool=callgrind", out.c_str(), "--dump-after=resultsPass",
                   "--toggle-collect=resultsPass", "--toggle-collect=*queueMetrics*",
                   "--toggle-collect=*readBody*", cadmeter.c_str(), collector.c_str(), comms.c_str(),
                   static_cast<char *>(nullptr));
        } else {
            execl(cadmeter.c_str(), cadmeter.c_str(), collector.c_str(), comms.c_str(),
                  static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    AgentRun run;
    pid_t bare = callgrindOut.empty() ? bareStart(samples, interval) : -1;
    std::atomic<bool> done{false};
    std::thread scraper;
    if (strstr(library, "qxprom")) {
        scraper = std::thread([&] {
            auto next = std::chrono::steady_clock::now();
            while (!done) {
                if (scrape(port) > 0)
                    ++run.scrapes;
                next += std::chrono::milliseconds(interval);
                std::this_thread::sleep_until(next);
            }
        });
    }
    int status;
    run.cpu = cpuOfChild(pid, &status);
    done = true;
    if (scraper.joinable())
        scraper.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "program_bench: %s run ended with status %d\n", library, status);
    if (bare > 0)
        run.bare = cpuOfChild(bare, &status);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int hostProcesses() {
    int n = 0;
    DIR *dir = opendir("/proc");
    while (struct dirent *e = dir ? readdir(dir) : nullptr)
        n += isPid(e->d_name);
    if (dir)
        closedir(dir);
    return n;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: program_bench BIN_DIR [--extra N] [--repeats R] [--interval MS] [--short S] "
                        "[--long L] [--only qxc|qxprom]\n");
        return 2;
    }
    std::string bin = argv[1];
    int extra = 0, repeats = 3, interval = 200, shortRun = 6, longRun = 26;
    std::string only, callgrind;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--only" || o == "--callgrind") {
            (o == "--only" ? only : callgrind) = argv[i + 1];
            continue;
        }
        int v = atoi(argv[i + 1]);
        if (o == "--extra")
            extra = v;
        else if (o == "--repeats")
            repeats = v;
        else if (o == "--interval")
            interval = v;
        else if (o == "--short")
            shortRun = v;
        else if (o == "--long")
            longRun = v;
    }
    spawnIdle(extra);
    int passes = longRun - shortRun;
    const char *libraries[] = {"libqxc.so", "libqxprom.so"};
    if (!callgrind.empty()) {
        for (const char *library : libraries) {
            if (!only.empty() && !strstr(library, only.c_str()))
                continue;
            agentRun(bin, library, longRun, interval, callgrind + "." + library);
        }
        fprintf(stderr, "sampled processes %d\n", hostProcesses());
        reapIdle();
        return 0;
    }
    std::vector<double> bare[2], perLib[2], ratio[2], userExcess[2];
    int scrapes = 0;
    for (int r = 0; r < repeats; ++r) {
        for (int l = 0; l < 2; ++l) {
            if (!only.empty() && !strstr(libraries[l], only.c_str()))
                continue;
            AgentRun a = agentRun(bin, libraries[l], longRun, interval);
            AgentRun b = agentRun(bin, libraries[l], shortRun, interval);
            perLib[l].push_back((a.cpu.all - b.cpu.all) / passes);
            bare[l].push_back((a.bare.all - b.bare.all) / passes);
            userExcess[l].push_back(((a.cpu.user - b.cpu.user) - (a.bare.user - b.bare.user)) / passes);
            ratio[l].push_back(perLib[l].back() / bare[l].back());
            if (l == 1)
                scrapes += a.scrapes - b.scrapes;
        }
    }
    fprintf(stderr, "extra processes %d (%d on the host), %d repeats, %d-%d samples at %d ms\n", extra,
            hostProcesses(), repeats, longRun, shortRun, interval);
    for (int l = 0; l < 2; ++l) {
        if (perLib[l].empty())
            continue;
        double lo = *std::min_element(ratio[l].begin(), ratio[l].end());
        double hi = *std::max_element(ratio[l].begin(), ratio[l].end());
        fprintf(stderr,
                "  Cadmeter with %-12s %8.3f ms CPU per pass, bare loop beside it %8.3f ms: ratio %.3f "
                "(%.3f-%.3f)",
                libraries[l], median(perLib[l]) * 1e3, median(bare[l]) * 1e3, median(ratio[l]), lo, hi);
        if (l == 1)
            fprintf(stderr, ", %.1f scrapes per pass", double(scrapes) / repeats / passes);
        fprintf(stderr, "\n    of the difference, in user space: %.3f ms per pass\n",
                median(userExcess[l]) * 1e3);
    }
    reapIdle();
    return 0;
}

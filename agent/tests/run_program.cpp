/*
 * Runs a child program to its end with given input, environment and time limit, and hands back its
 * output, exit status or signal, and elapsed time. The three standard streams are temporary files
 * rather than pipes, so a child that writes a lot never blocks while the parent merely polls for
 * its end. Helpers beside it read and write whole files and hand out scratch folders under one
 * root per process.
 */
#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string drain(int fd) {
    std::string text;
    // The child wrote through a duplicate of this descriptor and so moved the shared offset to the
    // end; without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Temporary files go under $TMPDIR (fallback /tmp).
std::string tempBase() {
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

int tempFile() {
    std::string pattern = tempBase() + "/agent-test-XXXXXX";
    int fd = mkstemp(&pattern[0]);
    // The name goes at once, but the file lives until its last descriptor is closed, so nothing is
    // left behind even after a crash.
    unlink(pattern.c_str());
    return fd;
}

// One folder per test program for every scratch directory, removed when the
// program ends, whether its tests passed or not (children that leave by
// _exit, or by exec, do not remove it).
const std::string &scratchRoot() {
    static struct Root {
        std::string path;
        pid_t owner = getpid();
        Root() {
            std::string pattern = tempBase() + "/agent-test-XXXXXX";
            if (mkdtemp(&pattern[0]))
                path = pattern;
        }
        ~Root() {
            std::error_code ignored;
            // A forked child inherits this object; the pid check keeps its exit from deleting the
            // parent's folder.
            if (!path.empty() && getpid() == owner)
                std::filesystem::remove_all(path, ignored);
        }
    } root;
    return root.path;
}

} // namespace

RunResult runProgram(const std::vector<std::string> &argv, const RunOptions &options) {
    RunResult r;
    int out = tempFile(), err = tempFile(), in = tempFile();
    if (write(in, options.stdinText.data(), options.stdinText.size()) < 0)
        return r;
    lseek(in, 0, SEEK_SET);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &kv : options.env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        // A nonzero result from the hook becomes the child's exit status and the program is not
        // started.
        if (options.beforeExec)
            if (int failed = options.beforeExec())
                _exit(failed);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search is done, so the first argument must be a path; 127 below reports a failed
        // start.
        execv(args[0], args.data());
        _exit(127);
    }
    bool signalled = false;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        // Sent once, at the first poll at or past the mark; a negative mark sends none.
        if (!signalled && options.signalAfterMs >= 0 && ms >= options.signalAfterMs) {
            kill(pid, options.signalNumber);
            signalled = true;
        }
        if (ms > options.timeoutMs) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills status, so a timeout normally shows as signal
            // SIGKILL.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.out = drain(out);
    r.err = drain(err);
    close(in);
    return r;
}

// Calling again with the same name empties the folder.
std::string scratchDir(const std::string &name) {
    std::string dir = scratchRoot() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

// A file that can't be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

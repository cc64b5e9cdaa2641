// Events logged per second to an open servicelog.log, against a baseline
// measured in the same run: appending exactly the same lines with one
// write() each to a file opened the same way.  The ratio says what building
// and rendering an event costs on top of the bare append.
#include "QXServerConfigBinding2.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> madeDirs;

std::string tempDir() {
    char pattern[] = "/tmp/qvioconf-bench-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir) {
        perror("mkdtemp");
        exit(1);
    }
    madeDirs.push_back(dir);
    return dir;
}

// Logs `count` messages from `threads` threads into a fresh log; returns the
// seconds taken and leaves the lines in *lines.  With `closed` the file is
// shut while logging, so every line collects in the pre-buffer and is
// written by one final flush (counted in the time).
double logRun(int count, int threads, int detail, bool closed, std::vector<std::string> *lines) {
    std::string dir = tempDir();
    qx_string_t s;
    qx_createQXSTRING(&s, dir.c_str());
    qx_setLoggingDirectory(&s);
    qx_destroyQXSTRING(&s);
    if (openLogFile(nullptr, 0) != 0) {
        fprintf(stderr, "cannot open the log in %s\n", dir.c_str());
        exit(1);
    }
    qx_setLoggingSeverityLevel(QX_SEVERITY_INFORMATION);
    qx_setLoggingDetailLevel(detail);
    if (closed)
        qx_closeLogFile();
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (int i = t; i < count; i += threads)
                qx_logServiceMessage(QX_SOURCE_BINDING, 1008, QX_SEVERITY_INFORMATION,
                                     "Successfully set %s = %s (%d)", "PATH", "/opt/x/bin:/usr/local/bin:/usr/bin", i);
        });
    for (auto &th : pool)
        th.join();
    if (closed) {
        openLogFile(nullptr, 0);
        qx_logServiceCommonBaseEvent(nullptr);
    }
    double elapsed = seconds(start);
    std::ifstream in(dir + "/servicelog.log");
    lines->clear();
    for (std::string line; std::getline(in, line);)
        lines->push_back(line + "\n");
    return elapsed;
}

double appendRun(const std::vector<std::string> &lines) {
    std::string path = tempDir() + "/baseline.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    auto start = Clock::now();
    for (const std::string &line : lines)
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            perror("write");
            exit(1);
        }
    double elapsed = seconds(start);
    close(fd);
    return elapsed;
}

} // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 100000;
    if (count <= 0)
        count = 100000;
    printf("%-28s %12s %14s %14s %8s\n", "case", "events", "events/s", "appends/s", "ratio");
    struct Case {
        const char *name;
        int threads, detail;
        bool closed;
    } cases[] = {{"1 thread, detail 0", 1, 0, false},
                 {"1 thread, detail 1", 1, 1, false},
                 {"4 threads, detail 0", 4, 0, false},
                 {"file closed, then flushed", 1, 0, true}};
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        logRun(count / 10, c.threads, c.detail, c.closed, &lines); // warm-up
        double logged = logRun(count, c.threads, c.detail, c.closed, &lines);
        if (lines.size() != static_cast<size_t>(count)) {
            fprintf(stderr, "%s: %zu lines for %d events\n", c.name, lines.size(), count);
            return 1;
        }
        double appended = appendRun(lines);
        printf("%-28s %12d %14.0f %14.0f %8.2f\n", c.name, count, count / logged, count / appended,
               appended / logged);
    }
    printf("ratio = logging rate / bare-append rate of the same lines (1.00 would be free)\n");
    qx_closeLogFile();
    for (const std::string &d : madeDirs)
        std::filesystem::remove_all(d);
    return 0;
}

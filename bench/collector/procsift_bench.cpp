// CPU cost of a full results pass of the collector (every counter wanted,
// every process sampled), with and without the agent formatting every
// observation, against a bare loop doing the same opens, reads, closes,
// directory listing and statfs calls with no parsing. Both are measured in
// the same run, interleaved, so the ratio holds on a busy machine.
//
//   procsift_bench [--extra N] [--rounds R] [--passes P]
//
// --extra N spawns N idle processes first (children of this program, ended
// and reaped by it at the end, each by its pid). --passes P with no rounds
// runs P formatted passes only: the mode used under callgrind.
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../idle_processes.h"
#include "Cadmeter.h"
#include "procsift_internal.h"

namespace {

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// ---- The bare loop ----------------------------------------------------------

std::vector<char> bareBuffer(1 << 20);

void bareRead(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (read(fd, bareBuffer.data(), bareBuffer.size()) > 0) {
    }
    close(fd);
}

struct BareWork {
    std::vector<std::string> processFiles; // stat and statm of every sampled process
    std::vector<std::string> mountDirs;
    bool diskstats = false;
};

// The pids the collector knows, listed as it lists them: the key array
// doubles until the table's keys fit.
std::vector<char *> processIds() {
    int32_t capacity = 128;
    std::vector<char *> keys(static_cast<size_t>(capacity));
    int32_t n;
    while ((n = tableKeysAsList(processHash, keys.data(), capacity)) >= capacity) {
        capacity *= 2;
        keys.resize(size_t(capacity));
    }
    keys.resize(size_t(n));
    return keys;
}

BareWork bareWork() {
    BareWork w;
    for (const char *pid : processIds()) {
        w.processFiles.push_back(std::string("/proc/") + pid + "/stat");
        w.processFiles.push_back(std::string("/proc/") + pid + "/statm");
    }
    FILE *table = setmntent("/etc/mtab", "r");
    while (struct mntent *m = table ? getmntent(table) : nullptr)
        w.mountDirs.push_back(m->mnt_dir);
    if (table)
        endmntent(table);
    readFromFile("/proc/stat");
    std::string stat(buff);
    w.diskstats = stat.find("disk_io: ") == std::string::npos && stat.find("disk") == std::string::npos;
    return w;
}

void barePass(const BareWork &w) {
    bareRead("/proc/loadavg");
    bareRead("/proc/stat");
    if (w.diskstats)
        bareRead("/proc/diskstats");
    DIR *dir = opendir("/proc");
    while (dir && readdir(dir)) {
    }
    if (dir)
        closedir(dir);
    bareRead("/proc/meminfo");
    for (const std::string &file : w.processFiles)
        bareRead(file.c_str());
    bareRead("/proc/net/dev");
    bareRead("/etc/mtab");
    struct statfs fs;
    for (const std::string &d : w.mountDirs)
        statfs(d.c_str(), &fs);
    bareRead("/proc/swaps");
}

// ---- The full pass ------------------------------------------------------------

AgentMessages agent;
size_t observations = 0;

// The stand-in for the communications library: it only counts elements,
// with memchr, so that its own cost stays out of the agent's figure.
int countingSend(char *text, int32_t, int32_t length) {
    const char *end = text + length;
    for (const char *p = text; (p = static_cast<const char *>(memchr(p, '\n', size_t(end - p)))) != nullptr; ++p)
        ++observations;
    return 0;
}

void formattedPass() { resultsPass(&agent); }

void plainPass() {
    int32_t n;
    DC_CollectionGetResults(&n);
}

long residentKb(const char *field) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, field, strlen(field)) == 0)
            kb = atol(line + strlen(field));
    if (status)
        fclose(status);
    return kb;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int extra = 0, rounds = 15, passes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--extra"))
            extra = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds"))
            rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--passes"))
            passes = atoi(argv[i + 1]);
    }
    spawnIdle(extra);

    HashTable *variables = tableCreate(), *filters = tableCreate(), *tree = tableCreate();
    DC_CollectionStartup(variables, filters, tree);
    int32_t count = 0;
    char **records = DC_CollectionGetTree(&count);
    for (int32_t i = 0; i < count; ++i) {
        const char *parent = records[i];
        tablePut(filters, parent + strlen(parent) + 1, 1);
        free(records[i]);
    }
    free(records);
    // Counters that no tree node carries are wanted too.
    for (const char *pid : processIds()) {
        tablePut(filters, (std::string("C10049_") + pid).c_str(), 1);
        tablePut(filters, (std::string("C10060_") + pid).c_str(), 1);
    }
    int sampled = tableSize(processHash);

    agent.bufferSize = AGENT_BUFFER_SIZE;
    agent.buffer = static_cast<char *>(calloc(AGENT_BUFFER_SIZE, 1));
    agent.getResults = DC_CollectionGetResults;
    agent.sendMessage = countingSend;

    if (passes > 0 && rounds == 0) {
        for (int i = 0; i < passes; ++i)
            formattedPass();
        fprintf(stderr, "passes %d, sampled processes %d\n", passes, sampled);
        reapIdle();
        return 0;
    }

    BareWork work = bareWork();
    for (int i = 0; i < 3; ++i) { // warm-up: buffers and tables grow here
        formattedPass();
        barePass(work);
    }
    std::vector<double> bare, plain, formatted;
    for (int r = 0; r < rounds; ++r) {
        double t0 = cpuSeconds();
        barePass(work);
        double t1 = cpuSeconds();
        plainPass();
        double t2 = cpuSeconds();
        observations = 0;
        formattedPass();
        double t3 = cpuSeconds();
        bare.push_back(t1 - t0);
        plain.push_back(t2 - t1);
        formatted.push_back(t3 - t2);
    }
    int32_t results = 0;
    DC_CollectionGetResults(&results);
    double b = median(bare), p = median(plain), f = median(formatted);
    fprintf(stderr, "extra processes %d, sampled processes %d, results per pass %d, observations formatted %zu\n", extra,
           sampled, results, observations);
    fprintf(stderr, "  bare loop            %9.3f ms per pass  %6.2f us per sampled process\n", b * 1e3, b * 1e6 / sampled);
    fprintf(stderr, "  collector pass       %9.3f ms per pass  ratio %.3f\n", p * 1e3, p / b);
    fprintf(stderr, "  with agent formatting%9.3f ms per pass  ratio %.3f\n", f * 1e3, f / b);
    fprintf(stderr, "  resident memory: now %ld kB, peak %ld kB\n", residentKb("VmRSS:"), residentKb("VmHWM:"));

    DC_CollectionShutdown();
    free(agent.buffer);
    tableDelete(variables);
    tableDelete(filters);
    tableDelete(tree);
    reapIdle();
    return 0;
}

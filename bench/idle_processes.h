// Idle processes for the benchmarks that measure a host with many: children
// of the benchmark that only wait, each ended and reaped by its pid, and
// killed by the kernel should the benchmark die first.
#ifndef BENCH_IDLE_PROCESSES_H
#define BENCH_IDLE_PROCESSES_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

inline std::vector<pid_t> &idleProcesses() {
    static std::vector<pid_t> pids;
    return pids;
}

inline void spawnIdle(int count) {
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the benchmark
            for (;;)
                pause();
        }
        if (pid < 0) {
            perror("fork of an idle process");
            break;
        }
        idleProcesses().push_back(pid);
    }
}

inline void reapIdle() {
    for (pid_t pid : idleProcesses())
        kill(pid, SIGKILL);
    for (pid_t pid : idleProcesses())
        waitpid(pid, nullptr, 0);
    idleProcesses().clear();
}

#endif

// Runs the real agent as a child process for the tests that look at it
// from outside: its output, its status and how long it took.
#ifndef AGENT_TESTS_RUN_PROGRAM_H
#define AGENT_TESTS_RUN_PROGRAM_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int status = -1;    // exit status, or -1 when killed
    int signal = 0;     // the signal that ended it, if any
    std::string out, err;
    long elapsedMs = 0;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env; // added or replaced
    int signalAfterMs = -1;  // send signalNumber this long after the start
    int signalNumber = 0;
    int timeoutMs = 30000;   // killed after this long
    std::string stdinText;
    // Run in the child before the program starts (a namespace to set up);
    // a non-zero result ends the child with that status instead.
    std::function<int()> beforeExec;
};

RunResult runProgram(const std::vector<std::string> &argv, const RunOptions &options = RunOptions());

// A fresh empty directory for one test's files.
std::string scratchDir(const std::string &name);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

#endif

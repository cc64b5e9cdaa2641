// What the tests that run the real agent with libqxprom.so share: a
// temporary folder removed however the test ends, child processes stopped
// by their pid, a free loopback port, and a small HTTP client.
#ifndef SUPPORT_QXPROM_TESTS_HARNESS_H
#define SUPPORT_QXPROM_TESTS_HARNESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "run_program.h" // readFile, writeFile

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
struct TempDir {
    explicit TempDir(const std::string &name);
    ~TempDir();
    std::string path;
};

// A program started in the background, its output in files; stopped (by
// its pid: SIGTERM, then SIGKILL after a few seconds) at the latest when
// the object goes.
struct Child {
    pid_t pid = -1;
    std::string outPath, errPath;
    // Ends it and returns its exit status (-1 when a signal ended it).
    int stop();
    bool running();
    // Waits up to timeoutMs for it to end by itself: its exit status, -1
    // when a signal ended it, -2 when it is still running.
    int wait(int timeoutMs);
    ~Child() { stop(); }
};

// Starts argv with env added to this process's environment, standard
// output and error into files of dir named after tag.
void startChild(Child *child, const std::vector<std::string> &argv,
                const std::vector<std::pair<std::string, std::string>> &env, const std::string &dir,
                const std::string &tag);

// Starts Cadmeter with libprocsift.so and libqxprom.so on the port and
// waits for its first complete sample (false when none came in time).
bool startAgent(Child *agent, int port, const std::string &dir,
                std::vector<std::pair<std::string, std::string>> env = {});
// The value of cadmeter_exporter_samples_total in a scrape, -1 if absent.
long samplesIn(const std::string &scrape);

// A loopback port nothing listens on right now.
int freePort();

struct HttpReply {
    int status = 0; // 0 when no status line came
    std::string headers, body;
};

// Sends request as it is to host:port (an IPv4 or IPv6 address) and reads
// until the server closes or timeoutMs pass.
HttpReply httpRaw(int port, const std::string &request, int timeoutMs = 5000,
                  const std::string &host = "127.0.0.1");
// A TCP connection to 127.0.0.1:port from the local address given (any of
// 127.0.0.0/8); -1 when it failed. Non-blocking when asked.
int connectFrom(const std::string &from, int port, bool nonBlocking = false);
HttpReply httpGet(int port, const std::string &target, const std::string &extraHeaders = "");
// The value of a header (case as sent), empty when absent.
std::string header(const HttpReply &r, const std::string &name);
std::string gunzip(const std::string &data);

// A Prometheus server (Debian's /usr/bin/prometheus) on a loopback port of
// its own, scraping every interval (a second unless given) with the
// scrape_configs given (their YAML list items), its configuration and
// storage in dir; returns its port.
int startPrometheus(Child *server, const std::string &dir, const std::string &scrapeConfigs,
                    const std::string &interval = "1s");
// The job of a scrape configuration for one plain HTTP target.
std::string plainJob(const std::string &name, int port);
// The text percent-encoded for a URL's query.
std::string urlEncode(const std::string &s);
// The body of the server's answer to an instant query.
std::string query(int port, const std::string &promql);
// The value text of the first sample of an instant-query answer, empty when
// there is none.
std::string firstValue(const std::string &answer);
// Polls an instant query until the value of its first sample is want (any
// value, when want is empty), up to about 30 s: that value, or the last seen.
std::string waitForQuery(int port, const std::string &promql, const std::string &want, std::string *answer);

// Resident memory of a process in kB.
long residentKb(pid_t pid);
// Runs a shell command line; its standard output and error, and status.
std::string shell(const std::string &command, int *status);
// Makes, with openssl, in dir: a CA (ca.crt, ca.key), a server
// certificate for 127.0.0.1 signed by it (server.crt, server.key), a client
// certificate signed by it naming DNS:client.example and
// email:ops@example.org (client.crt, client.key) and one signed by a CA
// of its own (stranger.crt, stranger.key). False when openssl failed.
bool makeCertificates(const std::string &dir);
// A server certificate for 127.0.0.1 signed by dir's CA, with its key,
// into crt and key (paths); false when openssl failed.
bool makeServerCertificate(const std::string &dir, const std::string &crt, const std::string &key);
// A bcrypt hash of the password ($2b$, cost 5 unless given).
std::string bcrypt(const std::string &password, int cost = 5);

// Sleeps ms milliseconds.
void sleepMs(int ms);

#endif

/*
 * Runs the agent, a Prometheus server and openssl as real processes for tests, and talks to them
 * over loopback sockets. startChild fills a Child with its pid and output paths, and running, wait
 * and stop then reap that process; startAgent and startPrometheus build on it. Requests pass
 * through httpRaw, which uses one connection per request, and waitForQuery polls through them
 * until a started server has data. A certificate test needs makeCertificates first, since
 * makeServerCertificate signs with the CA files it leaves in the folder. Process and socket
 * failures come back as return values such as -1 or an empty reply.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

TempDir::TempDir(const std::string &name) {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The name "tls" gives /tmp/qxprom-tls-XXXXXX, and mkdtemp
    // overwrites the six X's in place, hence the writable, NUL-terminated copy below. When it
    // fails, path stays empty.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxprom-" + name + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

// With WNOHANG, waitpid gives 0 while the child is alive. An exit seen here is reaped and its
// status dropped; wait is the call that reports it.
bool Child::running() {
    if (pid <= 0)
        return false;
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

// Gives the exit code, -1 for a death by signal or no child, and -2 on a timeout, which keeps pid
// so that stop can still be called. The time is counted in sleeps: a timeout of 50 checks at 0,
// 20, 40 and 60 ms before giving -2.
int Child::wait(int timeoutMs) {
    for (int waited = 0; pid > 0; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (waited >= timeoutMs)
            return -2;
        sleepMs(20);
    }
    return -1;
}

int Child::stop() {
    if (pid <= 0)
        return -1;
    int status = 0;
    kill(pid, SIGTERM);
    // 100 checks 50 ms apart leave about 5 seconds for an orderly exit. After that comes SIGKILL,
    // which cannot be caught, so the blocking waitpid can follow it; the -1 then tells a forced
    // end from an exit code.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        sleepMs(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

// Returns right after the fork, so a program that cannot be run shows up later as exit code 127.
// argv[0] must be a path, as execv does not search PATH. Using the same dir and tag again
// truncates the earlier output files.
void startChild(Child *child, const std::vector<std::string> &argv,
                const std::vector<std::pair<std::string, std::string>> &env, const std::string &dir,
                const std::string &tag) {
    child->outPath = dir + "/" + tag + ".out";
    child->errPath = dir + "/" + tag + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        // These add to the inherited environment. Overwriting is on, so the last of two pairs with
        // one name wins, which startAgent relies on for its defaults.
        for (const auto &e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        int out = open(child->outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and buffered stdio copied from the test process, which
        // exit would run and flush a second time.
        _exit(127);
    }
    child->pid = pid;
}

// Binding to port 0 lets the kernel pick, and getsockname reads the choice back. The socket is
// closed so that the child can bind the port; nothing reserves it in between.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Connects to loopback from a chosen source address, so that one host can appear as several
// clients. The caller owns the descriptor. A non-blocking one may still be connecting, since
// EINPROGRESS counts as success.
int connectFrom(const std::string &from, int port, bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    // The port in a is still 0 here, so the kernel picks the source port; the same struct then
    // becomes the destination.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the time is up, so a request that leaves the connection open
// costs the whole timeout. The body is kept as received, with any chunk framing or compression.
HttpReply httpRaw(int port, const std::string &request, int timeoutMs, const std::string &host) {
    HttpReply r;
    sockaddr_storage s{};
    socklen_t length;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&s);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else {
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    }
    int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&s), length) != 0) {
        close(fd);
        return r;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return r;
    }
    std::string all;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed on each turn, so timeoutMs bounds the whole reply and not each read.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = all.find("\r\n\r\n");
    // The status starts after nine characters: "HTTP/1.1 200 OK" gives 200. Without a blank line,
    // everything received goes into headers and body stays empty.
    if (all.compare(0, 9, "HTTP/1.1 ") == 0 || all.compare(0, 9, "HTTP/1.0 ") == 0)
        r.status = std::atoi(all.c_str() + 9);
    r.headers = all.substr(0, end);
    if (end != std::string::npos)
        r.body = all.substr(end + 4);
    return r;
}

// Each line in extraHeaders must end in \r\n itself; only the closing blank line is added here.
HttpReply httpGet(int port, const std::string &target, const std::string &extraHeaders) {
    return httpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             extraHeaders + "\r\n");
}

std::string header(const HttpReply &r, const std::string &name) {
    // The leading line break stops "Length" from matching inside "Content-Length". The match is
    // case-sensitive.
    std::string key = "\r\n" + name + ": ";
    size_t at = r.headers.find(key);
    if (at == std::string::npos)
        return "";
    size_t begin = at + key.size();
    // The last header has no line break after it, as httpRaw cut there; find then gives npos and
    // the huge count makes substr run to the end.
    return r.headers.substr(begin, r.headers.find("\r\n", begin) - begin);
}

std::string gunzip(const std::string &data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip wrapper.
    if (inflateInit2(&z, 16 + 15) != Z_OK)
        return "";
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    // Truncated input ends the loop with another code than Z_STREAM_END, and bytes after the
    // member leave avail_in above 0; both give the message.
    return rc == Z_STREAM_END && z.avail_in == 0 ? out : "(not one whole gzip member)";
}

long residentKb(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The redirection binds to the last command of a list, so callers wrap several commands in
// parentheses to catch all their errors.
std::string shell(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool startAgent(Child *agent, int port, const std::string &dir,
                std::vector<std::pair<std::string, std::string>> env) {
    // Defaults first: a value the test gives wins.
    env.insert(env.begin(), {{"QXC_LISTEN", "127.0.0.1:" + std::to_string(port)}, {"QXC_INTERVAL", "500"}});
    std::string bin = BIN_DIR;
    startChild(agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"}, env, dir, "agent");
    // Ready means that a sample has been counted, not just that the port answers. The sleeps add
    // up to 30 seconds, and a child that dies ends the wait early. After a timeout the agent is
    // still running and is the caller's to stop.
    for (int i = 0; i < 300; ++i) {
        if (samplesIn(httpGet(port, "/metrics").body) >= 1)
            return true;
        if (!agent->running())
            return false;
        sleepMs(100);
    }
    return false;
}

long samplesIn(const std::string &scrape) {
    // The leading newline and trailing space pick the sample line itself, not a HELP or TYPE line.
    // A missing metric gives -1, distinct from a count of 0.
    const std::string key = "\ncadmeter_exporter_samples_total ";
    size_t at = scrape.find(key);
    return at == std::string::npos ? -1 : std::atol(scrape.c_str() + at + key.size());
}

namespace {

// A key and a certificate signing request for subject, then the
// certificate signed by the CA of caName with the extensions given.
bool signedCertificate(const std::string &dir, const std::string &name, const std::string &subject,
                       const std::string &caName, const std::string &extensions, const std::string &crt,
                       const std::string &key) {
    // The extensions are the format of the shell's printf, which turns their \n into line breaks,
    // so a percent sign in them would be taken as a directive.
    int status = -1;
    shell("(cd '" + dir + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
              key + "' -out " + name + ".csr -subj '/CN=" + subject + "' && printf '" + extensions +
              "\\n' > " + name + ".ext && openssl x509 -req -in " + name + ".csr -CA " + caName +
              ".crt -CAkey " + caName + ".key -CAcreateserial -days 2 -out '" + crt + "' -extfile " + name +
              ".ext)",
          &status);
    return status == 0;
}

bool makeCa(const std::string &dir, const std::string &name) {
    int status = -1;
    shell("(cd '" + dir +
              "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
              ".key -out " + name + ".crt -subj '/CN=" + name + "' -days 2)",
          &status);
    return status == 0;
}

} // namespace

bool makeServerCertificate(const std::string &dir, const std::string &crt, const std::string &key) {
    return signedCertificate(dir, "server", "127.0.0.1", "ca",
                             "subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth", crt, key);
}

// The CAs come first because the later steps sign with their files. The stranger's certificate is
// signed by otherca, so a server that trusts just ca has one to refuse.
bool makeCertificates(const std::string &dir) {
    return makeCa(dir, "ca") && makeCa(dir, "otherca") &&
           makeServerCertificate(dir, dir + "/server.crt", dir + "/server.key") &&
           signedCertificate(
               dir, "client", "client", "ca",
               "subjectAltName=DNS:client.example,email:ops@example.org\\nextendedKeyUsage=clientAuth",
               dir + "/client.crt", dir + "/client.key") &&
           signedCertificate(dir, "stranger", "stranger", "otherca", "extendedKeyUsage=clientAuth",
                             dir + "/stranger.crt", dir + "/stranger.key");
}

std::string bcrypt(const std::string &password, int cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null source of random bytes makes libcrypt fetch its own, so two calls with one password
    // give different hashes.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
        return "";
    crypt_data data{};
    // crypt_rn: the sanitizers' interceptor of crypt_r fails in a library
    // loaded after them.
    const char *hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
    // libcrypt can report failure as a string starting with '*', so a non-null result is not
    // enough.
    return hash && hash[0] == '$' ? hash : "";
}

// Returns without waiting for the server to answer; waitForQuery does that. scrapeConfigs must be
// list items indented as plainJob writes them.
int startPrometheus(Child *server, const std::string &dir, const std::string &scrapeConfigs,
                    const std::string &interval) {
    int port = freePort();
    writeFile(dir + "/prometheus.yml", "global:\n  scrape_interval: " + interval +
                                           "\n  evaluation_interval: 1s\nscrape_configs:\n" + scrapeConfigs);
    startChild(server,
               {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                "--storage.tsdb.path=" + dir + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
               {}, dir, "prometheus");
    return port;
}

std::string plainJob(const std::string &name, int port) {
    return "  - job_name: " + name +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
}

std::string urlEncode(const std::string &s) {
    std::string out;
    const char *hex = "0123456789ABCDEF";
    // Taken as unsigned, so bytes from 0x80 up stay valid for isalnum and as indexes into hex. An
    // opening brace, 0x7B, becomes %7B.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

std::string query(int port, const std::string &promql) {
    return httpGet(port, "/api/v1/query?query=" + urlEncode(promql)).body;
}

// Skips the timestamp by looking for the first quote after the comma: "value":[1700000000.5,"42"]
// gives 42. An answer without a result gives "".
std::string firstValue(const std::string &answer) {
    size_t at = answer.find("\"value\":[");
    size_t quote = at == std::string::npos ? at : answer.find('"', answer.find(',', at));
    return quote == std::string::npos ? ""
                                      : answer.substr(quote + 1, answer.find('"', quote + 1) - quote - 1);
}

// Values are compared as text, so "1" does not match "1.0"; an empty want accepts the first value
// of any kind. On a timeout the last value is returned, so the caller must compare it, and answer
// holds the last reply for its message.
std::string waitForQuery(int port, const std::string &promql, const std::string &want, std::string *answer) {
    std::string value;
    for (int i = 0; i < 300; ++i) {
        *answer = query(port, promql);
        value = firstValue(*answer);
        if (want.empty() ? !value.empty() : value == want)
            break;
        sleepMs(100);
    }
    return value;
}

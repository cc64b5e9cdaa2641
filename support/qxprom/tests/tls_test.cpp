// TLS and basic auth from a web configuration file, with certificates made
// by the test: a real Prometheus server scrapes the agent over HTTPS with
// the right password (up 1), a wrong one (up 0: the agent answered 401) and
// without a client certificate where one is required (the handshake fails);
// the certificate is replaced while the agent runs; a faulty file refuses
// start-up with its line and reason.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "harness.h"

namespace {

struct Curl {
    int status = -1;  // curl's exit status: 0, or why the transfer failed
    std::string code; // HTTP status, "000" when none came
    std::string headers;
};

// curl against https://127.0.0.1:port/path with the options given.
Curl curl(const TempDir &dir, int port, const std::string &options, const std::string &path = "/metrics") {
    Curl c;
    static int calls = 0;
    std::string headers = dir.path + "/curl" + std::to_string(++calls) + ".headers";
    c.code = shell("curl -s -o /dev/null -D '" + headers + "' -w '%{http_code}' --max-time 5 --cacert '" +
                       dir.path + "/ca.crt' " + options + " https://127.0.0.1:" + std::to_string(port) + path,
                   &c.status);
    c.headers = readFile(headers);
    return c;
}

std::string clientCert(const TempDir &dir) {
    return "--cert '" + dir.path + "/client.crt' --key '" + dir.path + "/client.key' ";
}

// The certificate the agent shows now, as its SHA-256 fingerprint.
std::string servedFingerprint(const TempDir &dir, int port) {
    int status = -1;
    return shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert '" + dir.path +
                     "/client.crt' -key '" + dir.path +
                     "/client.key' </dev/null 2>/dev/null | openssl x509 " + "-noout -fingerprint -sha256",
                 &status);
}

// A job of the scrape configuration over HTTPS.
std::string job(const std::string &name, int port, const std::string &dir, const std::string &password,
                bool clientCertificate) {
    std::string j =
        "  - job_name: " + name + "\n    scheme: https\n    tls_config:\n      ca_file: " + dir + "/ca.crt\n";
    if (clientCertificate)
        j += "      cert_file: " + dir + "/client.crt\n      key_file: " + dir + "/client.key\n";
    j += "    basic_auth:\n      username: alice\n      password: " + password +
         "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
    return j;
}

TEST(QxpromTls, PrometheusScrapesOverHttpsWithBasicAuthAndTheCertificateRotates) {
    TempDir dir("tls");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(makeCertificates(dir.path));
    std::string hash = bcrypt("secret");
    std::string dear = bcrypt("carols", 12); // a quarter of a second each check
    ASSERT_FALSE(hash.empty());
    ASSERT_FALSE(dear.empty());
    std::string web = dir.path + "/web.yml";
    std::string config = "tls_server_config:\n"
                         "  cert_file: server.crt\n"
                         "  key_file: server.key\n"
                         "  client_auth_type: RequireAndVerifyClientCert\n"
                         "  client_ca_file: ca.crt\n"
                         "http_server_config:\n"
                         "  headers:\n"
                         "    X-Content-Type-Options: nosniff\n"
                         "basic_auth_users:\n"
                         "  alice: '" +
                         hash + "'\n  carol: '" + dear + "'\n";
    writeFile(web, config);

    int port = freePort();
    std::string bin = BIN_DIR;
    Child agent;
    startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
               {{"QXC_LISTEN", "127.0.0.1:" + std::to_string(port)},
                {"QXC_INTERVAL", "500"},
                {"QXC_WEB_CONFIG", web}},
               dir.path, "agent");
    Curl ok;
    for (int i = 0; i < 300 && ok.code != "200" && agent.running(); ++i, sleepMs(100))
        ok = curl(dir, port, clientCert(dir) + "-u alice:secret");
    ASSERT_EQ(ok.code, "200") << readFile(agent.errPath);
    EXPECT_NE(ok.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << ok.headers;

    // What a client sees directly: 401 for a wrong password or none, on
    // every path; no answer at all without a client certificate, or with
    // one the client CA did not sign.
    const struct {
        std::string options, path, code;
        bool handshake; // whether TLS came up
    } cases[] = {
        {clientCert(dir) + "-u alice:wrong", "/metrics", "401", true},
        {clientCert(dir) + "-u mallory:secret", "/metrics", "401", true},
        {clientCert(dir), "/metrics", "401", true},
        {clientCert(dir), "/", "401", true},
        {clientCert(dir) + "-u alice:secret", "/", "200", true},
        {"-u alice:secret", "/metrics", "000", false},
        {"--cert '" + dir.path + "/stranger.crt' --key '" + dir.path + "/stranger.key' -u alice:secret",
         "/metrics", "000", false},
        {"--tls-max 1.2 -u alice:secret", "/metrics", "000", false},
        {"--tls-max 1.2 --cert '" + dir.path + "/stranger.crt' --key '" + dir.path +
             "/stranger.key' -u alice:secret",
         "/metrics", "000", false},
    };
    for (const auto &c : cases) {
        Curl r = curl(dir, port, c.options, c.path);
        EXPECT_EQ(r.code, c.code) << c.options << " " << c.path;
        if (c.handshake) {
            EXPECT_EQ(r.status, 0) << c.options;
        } else if (c.options.find("--tls-max 1.2") == 0) {
            EXPECT_EQ(r.status, 35) << c.options; // the handshake failed
        } else {
            // In TLS 1.3 the client has sent its last handshake message when
            // the server refuses its certificate: it sees the connection end
            // (the HTTP library sends no alert).
            EXPECT_TRUE(r.status == 35 || r.status == 52 || r.status == 55 || r.status == 56)
                << "curl status " << r.status << " for " << c.options;
        }
        if (c.code == "401") {
            EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << c.options;
        }
    }

    Child server;
    int serverPort = startPrometheus(&server, dir.path,
                                     job("good", port, dir.path, "secret", true) +
                                         job("wrongpassword", port, dir.path, "wrong", true) +
                                         job("nocertificate", port, dir.path, "secret", false));
    std::string answer;
    EXPECT_EQ(waitForQuery(serverPort, "up{job=\"good\"}", "1", &answer), "1")
        << answer << readFile(server.errPath);
    EXPECT_EQ(waitForQuery(serverPort, "up{job=\"wrongpassword\"}", "0", &answer), "0") << answer;
    EXPECT_EQ(waitForQuery(serverPort, "up{job=\"nocertificate\"}", "0", &answer), "0") << answer;
    std::string targets = httpGet(serverPort, "/api/v1/targets").body;
    size_t wrong = targets.find("\"job\":\"wrongpassword\"");
    ASSERT_NE(wrong, std::string::npos) << targets;
    std::string wrongError = targets.substr(targets.find("\"lastError\":", wrong), 120);
    EXPECT_NE(wrongError.find("401"), std::string::npos) << wrongError;
    size_t none = targets.find("\"job\":\"nocertificate\"");
    ASSERT_NE(none, std::string::npos) << targets;
    std::string noneError = targets.substr(targets.find("\"lastError\":", none), 160);
    // No HTTP status came back: the connection ended in the handshake (as
    // EOF, a reset or a broken pipe, depending on when the client saw it).
    EXPECT_EQ(noneError.find("HTTP status"), std::string::npos) << noneError;
    EXPECT_EQ(noneError.find("\"lastError\":\"\""), std::string::npos) << noneError;

    // A stream of wrong passwords from another address, each a bcrypt (15 s
    // of them one after the other), holds up no scraper whose password
    // passed before.
    std::thread guesser([&] {
        int status;
        shell("for i in $(seq 60); do curl -s -o /dev/null --interface 127.0.0.5 --max-time 20 --cacert '" +
                  dir.path + "/ca.crt' " + clientCert(dir) +
                  "-u carol:guess$i https://127.0.0.1:" + std::to_string(port) + "/metrics & done; wait",
              &status);
    });
    for (int i = 0; i < 20; ++i, sleepMs(50))
        EXPECT_EQ(curl(dir, port, clientCert(dir) + "-u alice:secret --max-time 5").code, "200") << i;
    guesser.join();

    // A new certificate written over the old one is served without a
    // restart, and Prometheus goes on scraping.
    std::string before = servedFingerprint(dir, port);
    ASSERT_NE(before.find("Fingerprint="), std::string::npos) << before;
    ASSERT_TRUE(makeServerCertificate(dir.path, dir.path + "/new.crt", dir.path + "/new.key"));
    ASSERT_EQ(std::rename((dir.path + "/new.key").c_str(), (dir.path + "/server.key").c_str()), 0);
    ASSERT_EQ(std::rename((dir.path + "/new.crt").c_str(), (dir.path + "/server.crt").c_str()), 0);
    std::string after = before;
    for (int i = 0; i < 100 && after == before; ++i, sleepMs(100))
        after = servedFingerprint(dir, port);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("Fingerprint="), std::string::npos) << after;
    EXPECT_EQ(curl(dir, port, clientCert(dir) + "-u alice:secret").code, "200");
    sleepMs(2500);
    EXPECT_EQ(waitForQuery(serverPort, "min_over_time(up{job=\"good\"}[2s])", "1", &answer), "1") << answer;

    // A file that no longer reads leaves the one in use, with its line.
    writeFile(web, config + "unknown_section: {}\n");
    std::string err;
    for (int i = 0; i < 50 && err.find("level=warn") == std::string::npos; ++i, sleepMs(100))
        err = readFile(agent.errPath);
    EXPECT_NE(err.find(web + ":12: unknown field \\\"unknown_section\\\""), std::string::npos) << err;
    EXPECT_EQ(curl(dir, port, clientCert(dir) + "-u alice:secret").code, "200");

    EXPECT_EQ(server.stop(), 0) << readFile(server.errPath);
    EXPECT_EQ(agent.stop(), 0);
}

// What each kind of client certificate demand and the lowest version let
// through, as a client sees it: the home page (served before any sample),
// or no TLS at all (curl's 35, or in TLS 1.3 the connection ending).
TEST(QxpromTls, VersionsAndClientCertificateDemandsAreHeldInTheHandshake) {
    TempDir dir("tlskinds");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(makeCertificates(dir.path));
    const std::string none = "", mine = clientCert(dir),
                      stranger =
                          "--cert '" + dir.path + "/stranger.crt' --key '" + dir.path + "/stranger.key' ";
    const struct {
        std::string settings; // of tls_server_config beyond the certificate
        std::string client;   // curl's options
        bool served;
    } cases[] = {
        {"", "--tls-max 1.1 ", false}, // TLS 1.2 is the lowest by default
        {"", "--tls-max 1.2 ", true},
        {"  min_version: TLS13\n", "--tls-max 1.2 ", false},
        {"  min_version: TLS13\n", "", true},
        {"  max_version: TLS12\n", "--tlsv1.3 ", false},
        {"  client_auth_type: RequireAnyClientCert\n", none, false},
        {"  client_auth_type: RequireAnyClientCert\n", stranger, true},
        {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n", none, true},
        {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n", mine, true},
        {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n", stranger, false},
        {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n", mine, true},
        {"  client_auth_type: RequestClientCert\n", stranger, true},
        {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
         "  client_allowed_sans: [other.example, client.example]\n",
         mine, true},
        {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
         "  client_allowed_sans: [ops@example.org]\n",
         mine, true},
        {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
         "  client_allowed_sans: [other.example, client]\n",
         mine, false},
        {"  client_auth_type: RequestClientCert\n", none, true},
    };
    std::string bin = BIN_DIR;
    for (const auto &c : cases) {
        std::string web = dir.path + "/web.yml";
        writeFile(web, "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + c.settings);
        int port = freePort();
        Child agent;
        startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
                   {{"QXC_LISTEN", "127.0.0.1:" + std::to_string(port)}, {"QXC_WEB_CONFIG", web}}, dir.path,
                   "agent");
        Curl r;
        for (int i = 0; i < 50 && agent.running(); ++i, sleepMs(100)) {
            r = curl(dir, port, c.client, "/");
            if (r.status != 7) // 7: nothing listens yet
                break;
        }
        EXPECT_EQ(r.code, c.served ? "200" : "000") << c.settings << c.client << readFile(agent.errPath);
        if (!c.served) {
            EXPECT_TRUE(r.status == 35 || r.status == 52 || r.status == 55 || r.status == 56)
                << "curl status " << r.status << " for " << c.settings << c.client;
        }
        EXPECT_EQ(agent.stop(), 0);
    }
}

TEST(QxpromTls, AFaultyWebConfigurationRefusesStartUp) {
    TempDir dir("badweb");
    ASSERT_FALSE(dir.path.empty());
    std::string web = dir.path + "/web.yml";
    writeFile(web, "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
    std::string bin = BIN_DIR;
    const struct {
        std::string path, message;
    } cases[] = {
        {web, "qxprom: QXC_WEB_CONFIG: " + web + ":2: cert_file \"" + dir.path +
                  "/server.crt\" cannot be read (No such file or directory); not starting"},
        {dir.path + "/none.yml", "qxprom: QXC_WEB_CONFIG: " + dir.path +
                                     "/none.yml: cannot be read (No such file or directory); not starting"},
    };
    for (const auto &c : cases) {
        Child agent;
        startChild(&agent, {bin + "/Cadmeter", bin + "/libprocsift.so", bin + "/libqxprom.so"},
                   {{"QXC_LISTEN", "127.0.0.1:" + std::to_string(freePort())}, {"QXC_WEB_CONFIG", c.path}},
                   dir.path, "agent");
        EXPECT_NE(agent.wait(5000), -2) << c.path;
        EXPECT_NE(readFile(agent.errPath).find(c.message), std::string::npos) << readFile(agent.errPath);
        EXPECT_NE(readFile(agent.outPath).find("Failed to start up Communications"), std::string::npos);
    }
}

} // namespace

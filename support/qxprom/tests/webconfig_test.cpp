// The web configuration as read from files: what an operator's file may
// hold, every way it can be wrong (each refused with its line and reason),
// and the passwords it gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "qxprom_internal.h"

namespace {

// Each test gets its own fixture object, so its own folder and certificates, and a file one test
// changes, such as the key whose mode is altered below, does not reach another. Tests write their
// text through read() and then look at the WebConfig it filled.
class WebConfigFile : public testing::Test {
  protected:
    // Fatal assertions here keep the test body from running when there is no folder or no
    // certificates, since otherwise the tests would compare refusals that have nothing to do with
    // their text.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(makeCertificates(dir.path));
    }
    // Reads text as a web configuration file of dir; the refusal, or "".
    std::string read(const std::string &text, qxprom::WebConfig *w) {
        // Every call writes the same web.yml, so a second read in one test replaces the first
        // file. It lies beside the certificates, which lets the texts name server.crt and the
        // others without a folder.
        std::string path = dir.path + "/web.yml", error;
        writeFile(path, text);
        if (qxprom::webConfigRead(path, w, &error))
            return "";
        // A refusal has to start with the path and a colon, which are then cut off:
        // "<dir>/web.yml:2: reason" is returned as "2: reason". This is EXPECT because the ASSERT
        // macros return without a value and cannot be used in a function that returns a string.
        EXPECT_EQ(error.compare(0, path.size() + 1, path + ":"), 0) << error;
        return error.substr(path.size() + 1);
    }
    TempDir dir{"webconfig"};
};

const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

TEST_F(WebConfigFile, AnOperatorsFileIsTakenWhole) {
    std::string hash = bcrypt("secret");
    ASSERT_FALSE(hash.empty());
    qxprom::WebConfig w;
    // client_ca_file is given with its full path while the certificate and key are relative, so
    // both ways of naming a file are read in one go.
    EXPECT_EQ(read(tls +
                       "  client_auth_type: RequireAndVerifyClientCert\n"
                       "  client_ca_file: " +
                       dir.path +
                       "/ca.crt\n"
                       "  min_version: TLS13\n"
                       "  curve_preferences: [X25519, CurveP256]\n"
                       "  prefer_server_cipher_suites: true\n"
                       "http_server_config:\n"
                       "  http2: true\n"
                       "  headers:\n"
                       "    X-Frame-Options: deny\n"
                       "    Strict-Transport-Security: max-age=31536000\n"
                       "basic_auth_users:\n"
                       "  alice: " +
                       hash + "\n",
                   &w),
              "");
    EXPECT_TRUE(w.tls);
    EXPECT_EQ(w.certFile, dir.path + "/server.crt"); // relative to the file's folder
    EXPECT_EQ(w.clientAuth, qxprom::ClientAuth::requireAndVerify);
    ASSERT_EQ(w.headers.size(), 2u);
    // The headers keep the order of the file, so the first one written is at index 0.
    EXPECT_EQ(w.headers[0].first, "X-Frame-Options");
    ASSERT_EQ(w.users.size(), 1u);

    // Authentication only, over plain HTTP; and an empty file.
    EXPECT_EQ(read("basic_auth_users:\n  bob: '" + hash + "'\n", &w), "");
    // The same w held tls and alice from the read before, so false here shows that a successful
    // read replaces the old contents instead of adding to them.
    EXPECT_FALSE(w.tls);
    EXPECT_EQ(w.users.size(), 1u);
    EXPECT_EQ(read("", &w), "");
    EXPECT_FALSE(w.tls);
    // bob came with the previous read and has to be gone after the empty file.
    EXPECT_TRUE(w.users.empty());
}

TEST_F(WebConfigFile, EveryFaultIsRefusedWithItsLineAndReason) {
    const std::string hash = bcrypt("secret");
    const struct {
        std::string text, refusal; // refusal: "line: reason" as it begins
    } cases[] = {
        {"tls_config:\n  cert_file: a\n", "1: unknown field \"tls_config\" in the web configuration"},
        {"tls_server_config:\n  cert_file: server.crt\n  keyfile: server.key\n",
         "3: unknown field \"keyfile\" in tls_server_config"},
        {"basic_auth_users: {}\nbasic_auth_users: {}\n", "2: field \"basic_auth_users\" given twice"},
        {"tls_server_config:\n  cert_file: [server.crt]\n", "2: cert_file must be a text"},
        {"tls_server_config: yes\n", "1: tls_server_config must be a mapping"},
        {"tls_server_config:\n\tcert_file: server.crt\n", "2: "}, // YAML forbids a tab here
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
         "2: cert_file \"" + dir.path + "/missing.crt\" cannot be read (No such file or directory)"},
        {"tls_server_config:\n  key_file: server.key\n",
         "2: tls_server_config has key_file but no cert_file"},
        {"tls_server_config:\n  cert_file: server.crt\n",
         "2: tls_server_config has cert_file but no key_file"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
         "2: cert_file \"" + dir.path + "/server.crt\" and key_file \"" + dir.path +
             "/client.key\" are not a PEM certificate and its key"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: ca.crt\n", "2: cert_file"},
        {tls + "  client_auth_type: RequireAndVerify\n",
         "4: client_auth_type \"RequireAndVerify\" is not one of"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "4: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
        {tls + "  client_ca_file: ca.crt\n",
         "4: client_ca_file is given but client_auth_type NoClientCert verifies no client certificate"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: server.key\n",
         "5: client_ca_file \"" + dir.path + "/server.key\" holds no PEM certificate"},
        {tls + "  min_version: TLS14\n", "4: min_version \"TLS14\" is not one of TLS10, TLS11, TLS12, TLS13"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "4: min_version TLS13 is above max_version TLS12"},
        {tls + "  curve_preferences: [CurveP256, P-999]\n", "4: curve \"P-999\" is not one of"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "4: cipher_suites is not supported here"},
        {tls + "  client_allowed_sans: [client]\n",
         "4: client_allowed_sans is given but client_auth_type NoClientCert verifies no client certificate"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n  "
               "client_allowed_sans: x\n",
         "6: client_allowed_sans must be a list"},
        {tls + "  prefer_server_cipher_suites: maybe\n",
         "4: prefer_server_cipher_suites must be true or false"},
        {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
         "3: HTTP header \"Set-Cookie\" cannot be configured"},
        {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
         "3: HTTP header X-Frame-Options \"allow\" is not one of the values allowed"},
        {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"\n",
         "3: the value of HTTP header X-XSS-Protection holds a control character"},
        {"http_server_config:\n  http3: true\n", "2: unknown field \"http3\" in http_server_config"},
        {"basic_auth_users:\n  alice: secret\n", "2: the password of user \"alice\" is not a bcrypt hash"},
        {"basic_auth_users:\n  alice: '$1$abc$defghijklmnopqrstuvwxy'\n",
         "2: the password of user \"alice\""},
        {"basic_auth_users:\n  'a:b': '" + hash + "'\n", "2: user name \"a:b\" is empty or holds a colon"},
        {"basic_auth_users:\n  alice: '" + hash + "'\n  alice: '" + hash + "'\n",
         "3: user \"alice\" given twice"},
        {"basic_auth_users:\n  - alice\n", "2: basic_auth_users must be a mapping"},
        {"basic_auth_users:\n  alice: '" + hash.substr(0, 4) + "14" + hash.substr(6) + "'\n",
         "2: the password of user \"alice\" is not a bcrypt hash ($2y$, $2b$ or $2a$) of cost 4 to 13"},
        {"tls_server_config:\n  cert_file: .\n  key_file: server.key\n",
         "2: cert_file \"" + dir.path + "/.\" cannot be read (not a regular file)"},
    };
    for (const auto &c : cases) {
        qxprom::WebConfig w;
        std::string refusal = read(c.text, &w);
        // Only the beginning is compared, so an expected text may stop early: "2: " for the tab
        // accepts whatever reason follows, and "is not one of" leaves out the list of choices.
        EXPECT_EQ(refusal.compare(0, c.refusal.size(), c.refusal), 0) << c.text << "gave: " << refusal;
        EXPECT_FALSE(w.tls) << c.text;
        EXPECT_TRUE(w.users.empty()) << c.text;
    }
    std::string error;
    qxprom::WebConfig w;
    // Called directly because read() would first create the file. With no line to point at, the
    // reason follows the path at once.
    EXPECT_FALSE(qxprom::webConfigRead(dir.path + "/none.yml", &w, &error));
    EXPECT_EQ(error, dir.path + "/none.yml: cannot be read (No such file or directory)");
    // A folder would read as an empty file, which is a valid configuration.
    EXPECT_FALSE(qxprom::webConfigRead(dir.path, &w, &error));
    EXPECT_EQ(error, dir.path + ": cannot be read (not a regular file)");
    // One comment line of 1024 * 1024 + 3 bytes, just over the limit; as YAML it is harmless, so
    // its size is the one reason to refuse it.
    writeFile(dir.path + "/big.yml", "# " + std::string(1024 * 1024, 'x') + "\n");
    EXPECT_FALSE(qxprom::webConfigRead(dir.path + "/big.yml", &w, &error));
    EXPECT_EQ(error, dir.path + "/big.yml: cannot be read (larger than 1 MB)");
}

// A key file that every user can read is served (refusing it would stop
// an exporter that ran yesterday), with one warning naming it.
TEST_F(WebConfigFile, AKeyEveryUserCanReadIsServedWithAWarning) {
    const std::string key = dir.path + "/server.key", log = dir.path + "/stderr";
    for (mode_t mode : {0600, 0640, 0644}) {
        ASSERT_EQ(chmod(key.c_str(), mode), 0);
        // Text still buffered has to go to the real stderr before descriptor 2 is redirected, or
        // it would land in the log.
        std::fflush(stderr);
        // O_TRUNC empties the log for each mode, so a warning left from another mode is not
        // counted for this one.
        int saved = dup(2), fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, 2);
        close(fd);
        qxprom::WebConfig w;
        std::string refusal = read(tls, &w);
        // Flushed before descriptor 2 is put back, so that buffered warnings reach the log that is
        // searched below.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(refusal, "") << mode;
        EXPECT_TRUE(w.tls) << mode;
        bool warned =
            readFile(log).find("key_file can be read by every user of the host") != std::string::npos;
        // Of the three modes only 0644 has the read bit for others (0644 & 0004 is 4, 0640 & 0004
        // is 0), so group access alone brings no warning.
        EXPECT_EQ(warned, (mode & S_IROTH) != 0) << mode << ": " << readFile(log);
        EXPECT_EQ(warned, readFile(log).find(key) != std::string::npos) << mode;
    }
}

TEST_F(WebConfigFile, OnlyTheRightPasswordOfAKnownUserPasses) {
    qxprom::WebConfig w;
    ASSERT_EQ(
        read("basic_auth_users:\n  alice: '" + bcrypt("secret") + "'\n  bob: '" + bcrypt("other") + "'\n",
             &w),
        "");
    const struct {
        const char *user, *password;
        bool passes;
    } cases[] = {
        {"alice", "secret", true},    {"alice", "secret", true}, // the second from the cache of passes
        {"bob", "other", true},       {"alice", "other", false},  {"bob", "secret", false},
        {"carol", "secret", false},   {"alice", "", false},       {"", "secret", false},
        {"alice", "secret\n", false}, {"ALICE", "secret", false},
    };
    // All rows run in order against one w, so what earlier rows leave behind is tested too:
    // "other" has just passed for bob when it is tried for alice and must still fail.
    for (const auto &c : cases)
        EXPECT_EQ(qxprom::webConfigAuthorized(w, c.user, c.password), c.passes)
            << c.user << ":" << c.password;
}

} // namespace

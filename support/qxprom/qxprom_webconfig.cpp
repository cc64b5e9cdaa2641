// The web configuration: the file format the Prometheus ecosystem's
// exporters share (tls_server_config, http_server_config, basic_auth_users),
// read with yaml-cpp and checked whole before anything uses it; TLS sessions
// set up from it through GnuTLS, passwords checked with libcrypt's bcrypt.
#include <arpa/inet.h>
#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "qxprom_internal.h"

namespace qxprom {

// What a session needs, alive as long as any connection that uses it.
struct TlsState {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    // client_allowed_sans: a client certificate must name one of these (a
    // DNS name, an IP address, an e-mail address or a URI), when any.
    std::vector<std::string> allowedSans;
    ~TlsState() {
        if (priority)
            gnutls_priority_deinit(priority);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
    }
};

namespace {

// A fault of the file: the line (from 1) of the node it is about.
struct Fault {
    int line;
    std::string reason;
};

[[noreturn]] void fault(const YAML::Node &node, const std::string &reason) {
    throw Fault{node.Mark().line + 1, reason};
}

// The keys of a mapping, each known and given once; null counts as empty.
void checkKeys(const YAML::Node &map, const char *where, const std::set<std::string> &known) {
    if (!map || map.IsNull())
        return;
    if (!map.IsMap())
        fault(map, std::string(where) + " must be a mapping");
    std::set<std::string> seen;
    for (const auto &kv : map) {
        std::string key = kv.first.Scalar();
        if (!kv.first.IsScalar() || !known.count(key))
            fault(kv.first, "unknown field \"" + key + "\" in " + where);
        if (!seen.insert(key).second)
            fault(kv.first, "field \"" + key + "\" given twice in " + where);
    }
}

// A field that must be a text, "" when absent or null.
std::string text(const YAML::Node &map, const char *key) {
    if (!map.IsMap() || !map[key] || map[key].IsNull())
        return "";
    if (!map[key].IsScalar())
        fault(map[key], std::string(key) + " must be a text");
    return map[key].Scalar();
}

bool flag(const YAML::Node &map, const char *key) {
    if (!map.IsMap() || !map[key] || map[key].IsNull())
        return false;
    bool value;
    if (!map[key].IsScalar() || !YAML::convert<bool>::decode(map[key], value))
        fault(map[key], std::string(key) + " must be true or false");
    return value;
}

// A path as written, or relative to the file's folder.
std::string resolve(const std::string &file, const std::string &path) {
    if (path.empty() || path.front() == '/')
        return path;
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

// No file of certificates or settings comes near this.
const off_t fileLimit = 1024 * 1024;

// A regular file of at most fileLimit bytes, whole (a directory would read
// as empty, and an empty configuration is a valid one).
bool readWhole(const std::string &path, std::string *out, std::string *why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (st.st_size > fileLimit) {
        *why = "larger than 1 MB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        *why = "read error";
        return false;
    }
    *out = all.str();
    return true;
}

// The contents of a file the configuration names, or the fault at its key.
std::string namedFile(const YAML::Node &map, const char *key, const std::string &path) {
    std::string data, why;
    if (!readWhole(path, &data, &why))
        fault(map[key], std::string(key) + " \"" + path + "\" cannot be read (" + why + ")");
    return data;
}

const std::map<std::string, const char *> versions = {
    {"TLS10", "VERS-TLS1.0"}, {"TLS11", "VERS-TLS1.1"}, {"TLS12", "VERS-TLS1.2"}, {"TLS13", "VERS-TLS1.3"}};
const std::map<std::string, const char *> curves = {{"CurveP256", "GROUP-SECP256R1"},
                                                    {"CurveP384", "GROUP-SECP384R1"},
                                                    {"CurveP521", "GROUP-SECP521R1"},
                                                    {"X25519", "GROUP-X25519"}};
const std::map<std::string, ClientAuth> clientAuths = {
    {"", ClientAuth::none},
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::requireAny},
    {"RequireClientCert", ClientAuth::requireAny},
    {"VerifyClientCertIfGiven", ClientAuth::verifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::requireAndVerify},
};

std::string names(const std::map<std::string, const char *> &m) {
    std::string out;
    for (const auto &kv : m)
        out += (out.empty() ? "" : ", ") + kv.first;
    return out;
}

// The GnuTLS priority string of min_version, max_version and the curves.
std::string priorities(const YAML::Node &tls, bool serverOrder) {
    std::string minV = text(tls, "min_version"), maxV = text(tls, "max_version");
    if (minV.empty())
        minV = "TLS12";
    if (maxV.empty())
        maxV = "TLS13";
    for (const char *key : {"min_version", "max_version"}) {
        std::string v = text(tls, key);
        if (!v.empty() && !versions.count(v))
            fault(tls[key], std::string(key) + " \"" + v + "\" is not one of " + names(versions));
    }
    if (minV > maxV) // TLS10 < TLS11 < TLS12 < TLS13 as texts
        fault(tls["min_version"], "min_version " + minV + " is above max_version " + maxV);
    std::string p = "NORMAL:-VERS-ALL";
    for (const auto &kv : versions)
        if (kv.first >= minV && kv.first <= maxV)
            p += std::string(":+") + kv.second;
    const YAML::Node list = tls.IsMap() ? tls["curve_preferences"] : YAML::Node();
    if (list && !list.IsNull()) {
        if (!list.IsSequence())
            fault(list, "curve_preferences must be a list");
        p += ":-GROUP-ALL";
        for (const auto &c : list) {
            auto it = curves.find(c.IsScalar() ? c.Scalar() : "");
            if (it == curves.end())
                fault(c, "curve \"" + (c.IsScalar() ? c.Scalar() : "") + "\" is not one of " + names(curves));
            p += std::string(":+") + it->second;
        }
    }
    if (serverOrder)
        p += ":%SERVER_PRECEDENCE";
    return p;
}

std::string gnutlsWhy(int rc) {
    return gnutls_strerror(rc);
}

void readTls(const std::string &file, const YAML::Node &tls, WebConfig *w) {
    checkKeys(tls, "tls_server_config",
              {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version",
               "curve_preferences", "cipher_suites", "prefer_server_cipher_suites", "client_allowed_sans"});
    // It narrows how clients may connect; served without it the choice
    // would widen, so a file that asks for it is refused.
    const char *suites = "cipher_suites";
    if (tls.IsMap() && tls[suites] && !tls[suites].IsNull() &&
        !(tls[suites].IsSequence() && tls[suites].size() == 0))
        fault(tls[suites], "cipher_suites is not supported here; remove it to use GnuTLS's defaults");
    w->certFile = resolve(file, text(tls, "cert_file"));
    w->keyFile = resolve(file, text(tls, "key_file"));
    w->clientCaFile = resolve(file, text(tls, "client_ca_file"));
    std::string auth = text(tls, "client_auth_type");
    auto a = clientAuths.find(auth);
    if (a == clientAuths.end())
        fault(tls["client_auth_type"], "client_auth_type \"" + auth +
                                           "\" is not one of NoClientCert, RequestClientCert, "
                                           "RequireAnyClientCert, VerifyClientCertIfGiven, "
                                           "RequireAndVerifyClientCert");
    w->clientAuth = a->second;
    std::string prio = priorities(tls, flag(tls, "prefer_server_cipher_suites"));
    if (w->certFile.empty() && w->keyFile.empty()) {
        if (tls.IsMap() && tls.size() > 0)
            fault(tls, "tls_server_config without cert_file and key_file");
        return; // plain HTTP
    }
    if (w->certFile.empty())
        fault(tls, "tls_server_config has key_file but no cert_file");
    if (w->keyFile.empty())
        fault(tls, "tls_server_config has cert_file but no key_file");
    bool verifies =
        w->clientAuth == ClientAuth::verifyIfGiven || w->clientAuth == ClientAuth::requireAndVerify;
    if (verifies && w->clientCaFile.empty())
        fault(tls["client_auth_type"], "client_auth_type " + auth + " needs client_ca_file");
    if (!verifies && !w->clientCaFile.empty())
        fault(tls["client_ca_file"], "client_ca_file is given but client_auth_type " +
                                         (auth.empty() ? std::string("NoClientCert") : auth) +
                                         " verifies no client certificate");
    std::vector<std::string> sans;
    const YAML::Node allowed = tls["client_allowed_sans"];
    if (allowed && !allowed.IsNull()) {
        if (!allowed.IsSequence())
            fault(allowed, "client_allowed_sans must be a list");
        for (const auto &san : allowed) {
            if (!san.IsScalar() || san.Scalar().empty())
                fault(san, "client_allowed_sans holds an entry that is not a name");
            sans.push_back(san.Scalar());
        }
        if (!sans.empty() && !verifies)
            fault(allowed, "client_allowed_sans is given but client_auth_type " +
                               (auth.empty() ? std::string("NoClientCert") : auth) +
                               " verifies no client certificate");
    }
    w->tls = true;
    w->certPem = namedFile(tls, "cert_file", w->certFile);
    w->keyPem = namedFile(tls, "key_file", w->keyFile);
    auto state = std::make_shared<TlsState>();
    int rc = gnutls_certificate_allocate_credentials(&state->credentials);
    if (rc < 0)
        fault(tls, gnutlsWhy(rc));
    gnutls_datum_t cert{reinterpret_cast<unsigned char *>(&w->certPem[0]),
                        static_cast<unsigned>(w->certPem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char *>(&w->keyPem[0]),
                       static_cast<unsigned>(w->keyPem.size())};
    rc = gnutls_certificate_set_x509_key_mem2(state->credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                              0);
    if (rc < 0)
        fault(tls["cert_file"], "cert_file \"" + w->certFile + "\" and key_file \"" + w->keyFile +
                                    "\" are not a PEM certificate and its key (" + gnutlsWhy(rc) + ")");
    // Served as asked (the file may be the only copy an operator has), but
    // said: any user of the host can act as this server.
    struct stat st;
    if (stat(w->keyFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        logWarn("key_file can be read by every user of the host; make it readable by the exporter only",
                w->keyFile);
    if (!w->clientCaFile.empty()) {
        std::string ca = namedFile(tls, "client_ca_file", w->clientCaFile);
        gnutls_datum_t d{reinterpret_cast<unsigned char *>(&ca[0]), static_cast<unsigned>(ca.size())};
        rc = gnutls_certificate_set_x509_trust_mem(state->credentials, &d, GNUTLS_X509_FMT_PEM);
        if (rc <= 0)
            fault(tls["client_ca_file"], "client_ca_file \"" + w->clientCaFile +
                                             "\" holds no PEM certificate" +
                                             (rc < 0 ? " (" + gnutlsWhy(rc) + ")" : std::string()));
    }
    const char *where = nullptr;
    rc = gnutls_priority_init(&state->priority, prio.c_str(), &where);
    if (rc < 0)
        fault(tls, "the TLS versions and curves give no usable setting (" + gnutlsWhy(rc) + ")");
    state->allowedSans = std::move(sans);
    w->tlsState = std::move(state);
}

// Headers an exporter may add to every answer, with the values allowed
// where only some make sense.
const std::map<std::string, std::set<std::string>> allowedHeaders = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
};

void readHttp(const YAML::Node &http, WebConfig *w) {
    checkKeys(http, "http_server_config", {"headers", "http2"});
    flag(http, "http2"); // HTTP/1.1 is what is served either way
    const YAML::Node headers = http.IsMap() ? http["headers"] : YAML::Node();
    if (!headers || headers.IsNull())
        return;
    if (!headers.IsMap())
        fault(headers, "headers must be a mapping of names to values");
    std::set<std::string> seen;
    for (const auto &kv : headers) {
        std::string name = kv.first.Scalar();
        auto allowed = allowedHeaders.find(name);
        if (allowed == allowedHeaders.end())
            fault(kv.first, "HTTP header \"" + name + "\" cannot be configured");
        if (!seen.insert(name).second)
            fault(kv.first, "HTTP header \"" + name + "\" given twice");
        if (!kv.second.IsScalar())
            fault(kv.second, "the value of HTTP header " + name + " must be a text");
        std::string value = kv.second.Scalar();
        for (unsigned char ch : value)
            if (ch < ' ' || ch == 0x7F)
                fault(kv.second, "the value of HTTP header " + name + " holds a control character");
        std::string lower;
        for (unsigned char ch : value)
            lower += static_cast<char>(std::tolower(ch));
        if (!allowed->second.empty() && !allowed->second.count(lower))
            fault(kv.second, "HTTP header " + name + " \"" + value + "\" is not one of the values allowed");
        w->headers.emplace_back(name, value);
    }
}

const int maxCost = 13;

// "$2y$10$" and 53 characters of bcrypt's alphabet ($2a$ and $2b$ too).
bool bcryptHash(const std::string &h) {
    if (h.size() != 60 || h.compare(0, 2, "$2") != 0 || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
        h[3] != '$' || !std::isdigit(static_cast<unsigned char>(h[4])) ||
        !std::isdigit(static_cast<unsigned char>(h[5])) || h[6] != '$')
        return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    // Above 13 one check takes over a second of a core, which a client
    // could ask for at will, and stopping waits for the check under way.
    if (cost < 4 || cost > maxCost)
        return false;
    return h.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7) ==
           std::string::npos;
}

void readUsers(const YAML::Node &users, WebConfig *w) {
    if (!users || users.IsNull())
        return;
    if (!users.IsMap())
        fault(users, "basic_auth_users must be a mapping of user names to bcrypt hashes");
    std::set<std::string> seen;
    for (const auto &kv : users) {
        std::string name = kv.first.IsScalar() ? kv.first.Scalar() : "";
        if (name.empty() || name.find(':') != std::string::npos)
            fault(kv.first, "user name \"" + name + "\" is empty or holds a colon");
        if (!seen.insert(name).second)
            fault(kv.first, "user \"" + name + "\" given twice");
        std::string hash = kv.second.IsScalar() ? kv.second.Scalar() : "";
        if (!bcryptHash(hash))
            fault(kv.second, "the password of user \"" + name +
                                 "\" is not a bcrypt hash ($2y$, $2b$ or $2a$) of cost 4 to " +
                                 std::to_string(maxCost));
        w->users.emplace_back(name, hash);
    }
}

std::string fileStamp(const std::string &path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return path + ":-;";
    return path + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
}

bool sameBytes(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Credentials that passed, by a digest of user, password and hash: bcrypt
// is slow by design, and a scraper asks again every few seconds. Guarded
// by passedLock (the listener's loop and its password thread).
std::mutex passedLock;
std::set<std::string> passed;
const size_t passedLimit = 256;

std::string digest(const char *user, const char *password, const std::string &hash) {
    std::string all = std::string(user) + '\0' + password + '\0' + hash;
    unsigned char out[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, all.data(), all.size(), out);
    explicit_bzero(&all[0], all.size());
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// A client certificate, when one came, must chain to the client CAs and be
// valid now; none is the demand's business (GNUTLS_CERT_REQUIRE refuses
// it in the handshake). Non-zero fails the handshake.
// The TLS state each session was set up with, for its certificate check
// (the HTTP library keeps the session's own pointer for itself).
std::mutex sessionsLock;
std::map<gnutls_session_t, const TlsState *> sessions;

// Whether the certificate names one of the names given.
bool namesOneOf(const gnutls_datum_t &der, const std::vector<std::string> &names) {
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0)
        return false;
    bool found = false;
    if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0) {
        for (unsigned i = 0; !found; ++i) {
            char buf[1024];
            size_t size = sizeof buf;
            unsigned critical;
            int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, &critical);
            if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
                break;
            if (type < 0)
                continue;
            std::string name(buf, size);
            if (type == GNUTLS_SAN_IPADDRESS) {
                char text[INET6_ADDRSTRLEN] = "";
                if (size == 4 || size == 16)
                    inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, text, sizeof text);
                name = text;
            } else if (type != GNUTLS_SAN_DNSNAME && type != GNUTLS_SAN_RFC822NAME &&
                       type != GNUTLS_SAN_URI) {
                continue;
            }
            for (const std::string &n : names)
                found = found || (!name.empty() && n == name);
        }
    }
    gnutls_x509_crt_deinit(crt);
    return found;
}

int verifyGiven(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    if (!peers || count == 0)
        return 0;
    unsigned status = 0;
    if (gnutls_certificate_verify_peers3(session, nullptr, &status) < 0 || status != 0)
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    const TlsState *state = nullptr;
    {
        std::lock_guard<std::mutex> guard(sessionsLock);
        auto it = sessions.find(session);
        state = it == sessions.end() ? nullptr : it->second;
    }
    if (!state)
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    if (!state->allowedSans.empty() && !namesOneOf(peers[0], state->allowedSans))
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    return 0;
}

} // namespace

bool webConfigRead(const std::string &path, WebConfig *w, std::string *error) {
    *w = WebConfig();
    std::string data, why;
    if (!readWhole(path, &data, &why)) {
        *error = path + ": cannot be read (" + why + ")";
        return false;
    }
    try {
        YAML::Node root = YAML::Load(data);
        checkKeys(root, "the web configuration",
                  {"tls_server_config", "http_server_config", "basic_auth_users"});
        if (!root.IsNull()) {
            readTls(path, root["tls_server_config"], w);
            readHttp(root["http_server_config"], w);
            readUsers(root["basic_auth_users"], w);
        }
        return true;
    } catch (const Fault &f) {
        *error = path + ":" + std::to_string(f.line) + ": " + f.reason;
    } catch (const YAML::Exception &e) {
        *error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
    } catch (const std::exception &e) {
        // read again on the listener's thread: nothing may escape it
        *error = path + ": " + e.what();
    }
    *w = WebConfig();
    return false;
}

std::string webConfigStamp(const std::string &path, const WebConfig *w) {
    std::string stamp = fileStamp(path);
    if (w)
        stamp += fileStamp(w->certFile) + fileStamp(w->keyFile) + fileStamp(w->clientCaFile);
    return stamp;
}

bool webConfigSession(const WebConfig &w, void *session) {
    auto s = static_cast<gnutls_session_t>(session);
    if (!w.tlsState || gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, w.tlsState->credentials) < 0 ||
        gnutls_priority_set(s, w.tlsState->priority) < 0)
        return false;
    switch (w.clientAuth) {
    case ClientAuth::none:
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
        break;
    case ClientAuth::request:
    case ClientAuth::verifyIfGiven:
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
        break;
    case ClientAuth::requireAny:
    case ClientAuth::requireAndVerify:
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
        break;
    }
    // The handshake itself checks a client certificate against the CAs.
    if (w.clientAuth == ClientAuth::verifyIfGiven || w.clientAuth == ClientAuth::requireAndVerify)
        gnutls_session_set_verify_function(s, verifyGiven);
    std::lock_guard<std::mutex> guard(sessionsLock);
    sessions[s] = w.tlsState.get();
    return true;
}

namespace {

// The hash to check the password against: the user's, or for an unknown
// user the dearest one's (with the first user's, of a lower cost than
// another's, a quick refusal would tell a guesser the name is unknown).
const std::string &hashFor(const WebConfig &w, const char *user, bool *known) {
    const std::string *hash = &w.users.front().second;
    *known = false;
    for (const auto &u : w.users)
        if (u.second.compare(4, 2, *hash, 4, 2) > 0) // the two digits of the cost
            hash = &u.second;
    for (const auto &u : w.users)
        if (sameBytes(u.first, user)) {
            hash = &u.second;
            *known = true;
        }
    return *hash;
}

} // namespace

bool webConfigPassedBefore(const WebConfig &w, const char *user, const char *password) {
    if (w.users.empty())
        return true;
    bool known;
    std::string key = digest(user, password, hashFor(w, user, &known));
    std::lock_guard<std::mutex> guard(passedLock);
    return known && passed.count(key);
}

void webConfigSessionEnd(void *session) {
    std::lock_guard<std::mutex> guard(sessionsLock);
    sessions.erase(static_cast<gnutls_session_t>(session));
}

bool webConfigAuthorized(const WebConfig &w, const char *user, const char *password) {
    if (webConfigPassedBefore(w, user, password))
        return true;
    bool known;
    const std::string &hash = hashFor(w, user, &known);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *out = crypt_rn(password, hash.c_str(), data.get(), sizeof *data);
    bool ok = known && out && sameBytes(out, hash);
    explicit_bzero(data.get(), sizeof *data);
    if (ok) {
        std::lock_guard<std::mutex> guard(passedLock);
        if (passed.size() >= passedLimit)
            passed.clear();
        passed.insert(digest(user, password, hash));
    }
    return ok;
}

void logWarn(const std::string &message, const std::string &detail) {
    std::string line = "level=warn msg=\"qxprom: " + message + "\" err=\"";
    for (char ch : detail)
        line += ch == '"' || ch == '\\' ? std::string("\\") + ch
                : ch == '\n'            ? std::string(" ")
                                        : std::string(1, ch);
    std::fprintf(stderr, "%s\"\n", line.c_str());
}

} // namespace qxprom

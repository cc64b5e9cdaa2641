// The listener: GET and HEAD of the telemetry path (and a short page at /)
// through libmicrohttpd, gzip through zlib, TLS and basic auth from the web
// configuration. A scrape reads only the published sample; it never waits
// for the agent.
//
// One thread of ours runs every listening address's daemon (libmicrohttpd
// with epoll, driven from our loop), so that between two rounds it can hold
// each connection to its deadline, evict at the limits and stop at once:
// the library itself only knows an idle timeout, reset by every byte.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "qxprom_internal.h"
#include "settings.h"

namespace qxprom {
namespace {

const char *const exposition = "text/plain; version=0.0.4; charset=utf-8";

// Bounds that keep one client from taking the others' share. A connection
// past a limit evicts the oldest connection that has no answer under way
// (idle, or its request not yet complete) of its own address (at the
// address's limit) or of the address holding the most (at the overall
// one); only when none can go is the newcomer refused.
const unsigned connectionLimit = 256;
const unsigned perAddressLimit = 32;
// A connection younger than this is not evicted by another of its own
// address: its request may be in flight already (many clients at once from
// one address would otherwise evict each other).
const int64_t evictGraceMs = 500;
const size_t connectionMemory = 16 * 1024;
// A request must be complete this long after its connection opened or the
// previous answer on it ended; an answer that moves no byte for idleSeconds
// ends too.
const int64_t requestDeadlineMs = 10000;
const unsigned idleSeconds = 15;
// Samples held only by answers still being read, besides the latest, may
// take at most this many times the latest's size (and this floor); past
// it, answers older than answerGraceMs (a scrape's usual timeout, after
// which no scraper waits for the rest) are cut, oldest first.
const size_t pinnedSamples = 2;
const size_t pinnedFloor = 4 * 1024 * 1024;
const int64_t answerGraceMs = 10000;
const int sendBuffer = 128 * 1024;
// How often the loop looks at the deadlines and the web configuration.
const int roundMs = 50;
const int64_t reloadCheckMs = 1000;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Body;

// One connection as the loop sees it; owned by the list below, reached
// from the library through the connection's socket context.
struct Conn {
    MHD_Connection *mhd = nullptr;
    int fd = -1;
    std::string address; // the peer's IPv4 address, or its IPv6 /64
    int64_t waitingSince = 0;
    bool answering = false;
    bool evicted = false;
    Body *body = nullptr;
    std::shared_ptr<const WebConfig> config; // the TLS credentials its session uses
    void *session = nullptr;                 // its gnutls_session_t
};

// A response body made of pieces: the sample's text (shared, not copied)
// and the few bytes made for this scrape.
struct Body {
    std::shared_ptr<const Exposition> sample;
    std::string head, tail;
    std::vector<std::string_view> pieces;
    uint64_t size = 0;
    int64_t started = 0;
    Conn *conn = nullptr;
};

// A request's own state, from its headers to its end.
struct Request {
    enum { fresh, checking, passed, refused } auth = fresh;
};

// Passwords are checked on a thread of their own: one bcrypt takes tens of
// milliseconds, which on the loop's thread would hold up every scrape. The
// connection waits suspended meanwhile; past checksWaiting waiting, or
// checksPerAddress from the client's address, 503 (so that a guesser with
// a few addresses cannot keep the scraper's own check out of the queue).
struct PasswordCheck {
    MHD_Connection *connection;
    Request *request;
    std::shared_ptr<const WebConfig> config;
    std::string address;
    std::string user, password;
    bool ok = false;
};
const size_t checksWaiting = 32;
const size_t checksPerAddress = 4;
std::mutex checkLock; // guards the two queues
std::condition_variable checkWake;
std::deque<std::unique_ptr<PasswordCheck>> toCheck, checked;
std::thread checker;

// Listener state; touched only by the loop's thread once it runs.
HttpSettings settings;
std::vector<MHD_Daemon *> daemons;
std::vector<std::unique_ptr<Conn>> conns;
std::shared_ptr<const WebConfig> webConfig; // null: plain HTTP, no auth
std::string webStamp;
int64_t lastReloadCheck = 0;
std::string homePage;
std::atomic<bool> stopping{false};
std::atomic<bool> sampleSeen{false};
int wake = -1;
std::thread loop;
// Raised on the listener's thread and read through httpScrapes from others, hence atomic. httpStop
// leaves it alone, so the count goes on after a restart.
std::atomic<uint64_t> scrapes{0};

std::string addressKey(const sockaddr *addr) {
    if (addr->sa_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(addr);
        return std::string(reinterpret_cast<const char *>(&v4->sin_addr), 4);
    }
    if (addr->sa_family == AF_INET6) {
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        const char *bytes = reinterpret_cast<const char *>(&v6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 8); // one host holds a whole /64
    }
    return std::string();
}

void evict(Conn *c) {
    c->evicted = true;
    shutdown(c->fd, SHUT_RDWR); // the library sees the end and closes it
}

// The oldest connection without an answer under way of the address given,
// past its grace; or, when none is given, of the address holding the most
// connections that has one (a newcomer from an address with few is never
// kept out by a crowd from others, however young the crowd's connections).
Conn *evictable(const std::string &address) {
    int64_t now = nowMs();
    if (!address.empty()) {
        Conn *oldest = nullptr;
        for (const auto &c : conns)
            if (!c->evicted && !c->answering && c->address == address &&
                now - c->waitingSince >= evictGraceMs && (!oldest || c->waitingSince < oldest->waitingSince))
                oldest = c.get();
        return oldest;
    }
    std::map<std::string, unsigned> held;
    for (const auto &c : conns)
        if (!c->evicted)
            ++held[c->address];
    Conn *best = nullptr;
    for (const auto &c : conns) {
        if (c->evicted || c->answering)
            continue;
        if (!best || held[c->address] > held[best->address] ||
            (held[c->address] == held[best->address] && c->waitingSince < best->waitingSince))
            best = c.get();
    }
    return best;
}

MHD_Result acceptPolicy(void *, const sockaddr *addr, socklen_t) {
    std::string address = addressKey(addr);
    unsigned live = 0, mine = 0;
    for (const auto &c : conns)
        if (!c->evicted) {
            ++live;
            mine += c->address == address;
        }
    if (mine >= perAddressLimit) {
        Conn *c = evictable(address);
        if (!c)
            return MHD_NO;
        evict(c);
        --live;
    }
    if (live >= connectionLimit) {
        Conn *c = evictable(std::string());
        if (!c)
            return MHD_NO;
        evict(c);
    }
    return MHD_YES;
}

Conn *connOf(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn *>(info->socket_context) : nullptr;
}

void notifyConnection(void *, MHD_Connection *c, void **context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto conn = std::make_unique<Conn>();
        conn->mhd = c;
        conn->waitingSince = nowMs();
        if (const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = fd->connect_fd;
        // The kernel's buffer for a reader that does not read stays small
        // too (it would grow to megabytes per connection).
        int buffer = sendBuffer;
        setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        if (const MHD_ConnectionInfo *a = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            conn->address = addressKey(a->client_addr);
        if (webConfig && webConfig->tls) {
            const MHD_ConnectionInfo *s = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
            conn->config = webConfig;
            conn->session = s ? s->tls_session : nullptr;
            if (!s || !webConfigSession(*webConfig, s->tls_session))
                evict(conn.get());
        }
        *context = conn.get();
        conns.push_back(std::move(conn));
        return;
    }
    Conn *conn = static_cast<Conn *>(*context);
    if (!conn)
        return;
    if (conn->session)
        webConfigSessionEnd(conn->session);
    if (conn->body)
        conn->body->conn = nullptr;
    auto it = std::find_if(conns.begin(), conns.end(), [&](const auto &p) { return p.get() == conn; });
    if (it != conns.end())
        conns.erase(it);
    *context = nullptr;
}

void requestCompleted(void *, MHD_Connection *c, void **state, MHD_RequestTerminationCode) {
    delete static_cast<Request *>(*state);
    *state = nullptr;
    if (Conn *conn = connOf(c)) {
        conn->answering = false;
        conn->waitingSince = nowMs();
    }
}

// Walks the pieces to the one holding byte pos, then copies across piece borders until buf is
// full. With pieces of 10, 100 and 20 bytes, pos 5 and max 50, it takes 5 bytes of the first and
// 45 of the second.
ssize_t readBody(void *cls, uint64_t pos, char *buf, size_t max) {
    Body *b = static_cast<Body *>(cls);
    size_t done = 0;
    uint64_t start = 0;
    for (std::string_view piece : b->pieces) {
        if (done == max)
            break;
        uint64_t end = start + piece.size();
        if (pos + done < end) {
            size_t from = static_cast<size_t>(pos + done - start);
            size_t n = std::min(max - done, piece.size() - from);
            std::memcpy(buf + done, piece.data() + from, n);
            done += n;
        }
        start = end;
    }
    return done == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(done);
}

void freeBody(void *cls) {
    Body *b = static_cast<Body *>(cls);
    if (b->conn)
        b->conn->body = nullptr;
    delete b;
}

// The pieces of the last sample compressed, by position. Only the
// listener's one thread touches them.
struct Chunk {
    // text is the plain piece, kept for comparing with the next sample; crc is that of text, not
    // of deflated.
    std::string text, deflated;
    uint32_t crc;
};
std::vector<Chunk> lastChunks;
z_stream zs;
bool zsReady = false;

// One piece as raw deflate of its own (no reference to what came before),
// ending on a byte boundary so the next piece can follow it.
bool deflateChunk(std::string_view text, std::string *out) {
    // Set up once, then reset for each later piece. The reset keeps the allocations but forgets
    // earlier text, which is what lets a compressed piece be reused in another sample.
    if (!zsReady) {
        std::memset(&zs, 0, sizeof zs);
        if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        zsReady = true;
    } else if (deflateReset(&zs) != Z_OK) {
        return false;
    }
    // deflateBound covers a stream ended by Z_FINISH; the sync flush writes an empty stored block
    // besides, and the extra bytes give it room.
    out->resize(deflateBound(&zs, text.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(&(*out)[0]);
    zs.avail_out = static_cast<uInt>(out->size());
    if (deflate(&zs, Z_SYNC_FLUSH) != Z_OK || zs.avail_in != 0)
        return false;
    out->resize(zs.total_out);
    return true;
}

// The sample's text as raw deflate, piece by piece; a piece the last
// sample had at the same place is taken as it was compressed then (on a
// host of idle processes most of them are).
void deflateSample(const Exposition &e) {
    std::string all;
    uint32_t crc = 0;
    std::vector<Chunk> chunks(e.chunkEnds.size());
    size_t start = 0;
    for (size_t i = 0; i < e.chunkEnds.size(); ++i) {
        // The ends are offsets into the text: ends of 100 and 250 give pieces of 100 and 150
        // bytes.
        std::string_view text(e.text.data() + start, e.chunkEnds[i] - start);
        start = e.chunkEnds[i];
        Chunk &c = chunks[i];
        // Both the index and the bytes must agree, so a piece that moves to another index is
        // compressed anew.
        if (i < lastChunks.size() && lastChunks[i].text == text) {
            c = std::move(lastChunks[i]);
        } else {
            c.text.assign(text.data(), text.size());
            // e.deflated is still empty at this point, and queueMetrics takes that as the sign to
            // send plain text.
            if (!deflateChunk(text, &c.deflated))
                return; // served plain
            c.crc = static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
        }
        all += c.deflated;
        // Joins two checksums using only the second one's length, so a reused piece's text is not
        // run through crc32 again.
        crc = static_cast<uint32_t>(crc32_combine(crc, c.crc, static_cast<z_off_t>(text.size())));
    }
    lastChunks = std::move(chunks);
    e.deflated = std::move(all);
    e.crc = crc;
}

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void putLittle32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// gzip member: header, the sample's deflate, the tail as a final stored
// block, then the CRC and length of the whole text.
void gzipBody(Body *b, const std::string &tail) {
    const Exposition &e = *b->sample;
    // The first gzip scrape of a sample pays for the compression; later ones find the result in
    // the sample.
    std::call_once(e.deflateOnce, deflateSample, std::cref(e));
    // The explicit length is needed because the header contains zero bytes.
    b->head.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // A stored block has a 16-bit length, so the tail must stay within 65535 bytes.
    uint16_t n = static_cast<uint16_t>(tail.size());
    // The bit marking the final block, with type "stored". A whole byte works here because the
    // sync flush ended on a byte boundary. The length and its complement follow, low byte first:
    // 300 bytes give 2C 01 D3 FE.
    b->tail = '\x01';
    b->tail += static_cast<char>(n & 0xFF);
    b->tail += static_cast<char>(n >> 8);
    b->tail += static_cast<char>(~n & 0xFF);
    b->tail += static_cast<char>(~n >> 8 & 0xFF);
    b->tail += tail;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(tail.data()), static_cast<uInt>(tail.size()));
    putLittle32(b->tail, static_cast<uint32_t>(crc32_combine(e.crc, crc, static_cast<z_off_t>(tail.size()))));
    putLittle32(b->tail, static_cast<uint32_t>(e.text.size() + tail.size()));
    // Filled last, since appending to b->tail could move its storage and leave a view dangling.
    b->pieces = {b->head, e.deflated, b->tail};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts matter: std::tolower is undefined for negative char values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// "gzip" among the codings, with a weight other than zero.
bool acceptsGzip(const char *header) {
    if (!header)
        return false;
    std::string_view rest = header;
    // The first gzip item decides. In "br, gzip;q=0.5" the first item is skipped, and the second
    // leaves "0.5", whose 5 makes the weight non-zero; "gzip;q=0.000" is a refusal.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t semi = item.find(';');
        if (!equalsNoCase(trim(item.substr(0, semi)), "gzip"))
            continue;
        if (semi == std::string_view::npos)
            return true;
        std::string_view q = trim(item.substr(semi + 1));
        if (q.substr(0, 2) != "q=" && q.substr(0, 2) != "Q=")
            return true;
        return q.substr(2).find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

// Every answer: the configured headers, and the connection marked as
// answering (no longer to be evicted or held to the request deadline).
MHD_Result queue(MHD_Connection *c, unsigned status, MHD_Response *r) {
    if (webConfig)
        for (const auto &h : webConfig->headers)
            MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
    if (Conn *conn = connOf(c))
        conn->answering = true;
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result queueText(MHD_Connection *c, unsigned status, const char *text, const char *type) {
    MHD_Response *r =
        MHD_create_response_from_buffer(std::strlen(text), const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE)
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    return queue(c, status, r);
}

MHD_Result queueMetrics(MHD_Connection *c) {
    // Before the first complete sample there is no host series to serve;
    // an exposition of the library's own series alone would read as a host
    // with nothing on it.
    if (!sampleSeen && !(sampleSeen = sampleComplete()))
        return queueText(c, MHD_HTTP_SERVICE_UNAVAILABLE, "No complete sample yet\n",
                         "text/plain; charset=utf-8");
    Body *b = new (std::nothrow) Body;
    if (!b)
        return MHD_NO;
    b->sample = latestSample();
    b->started = nowMs();
    std::string tail = scrapeTail(scrapes.fetch_add(1) + 1);
    bool gzip = acceptsGzip(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    if (gzip) {
        gzipBody(b, tail);
        gzip = !b->sample->deflated.empty();
    }
    if (!gzip) {
        b->tail = std::move(tail);
        b->pieces = {b->sample->text, b->tail};
    }
    for (std::string_view p : b->pieces)
        b->size += p.size();
    MHD_Response *r = MHD_create_response_from_callback(b->size, 64 * 1024, readBody, b, freeBody);
    if (!r) {
        delete b;
        return MHD_NO;
    }
    if (Conn *conn = connOf(c)) {
        b->conn = conn;
        conn->body = b;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, exposition);
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue(c, MHD_HTTP_OK, r);
}

// The path of a request target: an absolute-form target
// ("http://host:port/metrics") loses its scheme and authority.
std::string_view targetPath(const char *url) {
    std::string_view path = url ? url : "";
    for (std::string_view scheme : {"http://", "https://"})
        if (path.size() >= scheme.size() && equalsNoCase(path.substr(0, scheme.size()), scheme)) {
            size_t slash = path.find('/', scheme.size());
            return slash == std::string_view::npos ? "/" : path.substr(slash);
        }
    return path;
}

MHD_Result refuseAuth(MHD_Connection *c) {
    static const char text[] = "Unauthorized\n";
    MHD_Response *r =
        MHD_create_response_from_buffer(sizeof text - 1, const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"cadmeter\"");
    return queue(c, MHD_HTTP_UNAUTHORIZED, r);
}

void checkPasswords() {
    std::unique_lock<std::mutex> lock(checkLock);
    while (!stopping) {
        if (toCheck.empty()) {
            checkWake.wait(lock);
            continue;
        }
        std::unique_ptr<PasswordCheck> check = std::move(toCheck.front());
        toCheck.pop_front();
        lock.unlock();
        check->ok = webConfigAuthorized(*check->config, check->user.c_str(), check->password.c_str());
        explicit_bzero(&check->password[0], check->password.size());
        lock.lock();
        checked.push_back(std::move(check));
        uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) {
            // the loop looks at its next round anyway
        }
    }
}

// The connections whose password has been checked go on.
void resumeChecked() {
    std::deque<std::unique_ptr<PasswordCheck>> done;
    {
        std::lock_guard<std::mutex> guard(checkLock);
        done.swap(checked);
    }
    for (const auto &check : done) {
        check->request->auth = check->ok ? Request::passed : Request::refused;
        MHD_resume_connection(check->connection);
    }
}

// The value of a base64 digit, -1 for any other character.
int base64Digit(char ch) {
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    return ch == '+' ? 62 : ch == '/' ? 63 : -1;
}

// The user and password of an Authorization header of the Basic scheme
// (its name in any case, blanks around the credentials, the password
// everything after the first colon); false for anything else, such as
// base64 that is not, or a NUL in what it decodes to.
bool basicCredentials(const char *header, std::string *user, std::string *password) {
    std::string_view value = trim(header ? header : "");
    if (value.size() < 6 || !equalsNoCase(value.substr(0, 6), "basic "))
        return false;
    std::string_view code = trim(value.substr(6));
    for (int pad = 0; pad < 2 && !code.empty() && code.back() == '='; ++pad)
        code.remove_suffix(1);
    if (code.empty() || code.size() % 4 == 1)
        return false;
    std::string plain;
    unsigned bits = 0, held = 0;
    for (char ch : code) {
        int d = base64Digit(ch);
        if (d < 0)
            return false;
        held = (held << 6 | static_cast<unsigned>(d)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            plain += static_cast<char>(held >> bits & 0xFF);
        }
    }
    size_t colon = plain.find(':');
    bool ok = colon != std::string::npos && plain.find('\0') == std::string::npos;
    if (ok) {
        *user = plain.substr(0, colon);
        *password = plain.substr(colon + 1);
    }
    explicit_bzero(&plain[0], plain.size());
    return ok;
}

// Decides the request's credentials at once when it can (no users, none
// given, or a pair that passed before); else hands them to the password
// thread and suspends the connection (auth "checking"), or when too many
// wait answers 503.
MHD_Result checkAuth(MHD_Connection *c, Request *rq) {
    if (!webConfig || webConfig->users.empty()) {
        rq->auth = Request::passed;
        return MHD_YES;
    }
    std::string user, password;
    bool given = basicCredentials(
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION), &user, &password);
    MHD_Result result = MHD_YES;
    if (!given) {
        rq->auth = Request::refused;
    } else if (webConfigPassedBefore(*webConfig, user.c_str(), password.c_str())) {
        rq->auth = Request::passed;
    } else {
        Conn *conn = connOf(c);
        std::string address = conn ? conn->address : std::string();
        std::lock_guard<std::mutex> guard(checkLock);
        size_t mine = std::count_if(toCheck.begin(), toCheck.end(),
                                    [&](const auto &check) { return check->address == address; });
        if (toCheck.size() >= checksWaiting || mine >= checksPerAddress) {
            result = queueText(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many password checks waiting\n",
                               "text/plain; charset=utf-8");
        } else {
            auto check = std::make_unique<PasswordCheck>();
            check->connection = c;
            check->request = rq;
            check->config = webConfig;
            check->address = address;
            check->user = user;
            check->password = password;
            toCheck.push_back(std::move(check));
            rq->auth = Request::checking;
            MHD_suspend_connection(c);
            checkWake.notify_one();
        }
    }
    explicit_bzero(&password[0], password.size());
    return result;
}

// What the headers say of the body's framing.
struct Framing {
    unsigned lengths = 0, codings = 0;
    bool chunked = true, bad = false;
};

MHD_Result countFraming(void *cls, MHD_ValueKind, const char *key, const char *value) {
    Framing *f = static_cast<Framing *>(cls);
    std::string_view k = key ? key : "", v = value ? value : "";
    // A blank before the colon makes a name no reader should take.
    f->bad = f->bad || k.find_first_of(" \t") != std::string_view::npos;
    if (equalsNoCase(k, MHD_HTTP_HEADER_CONTENT_LENGTH))
        ++f->lengths;
    if (equalsNoCase(k, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        ++f->codings;
        f->chunked = f->chunked && equalsNoCase(trim(v), "chunked");
    }
    f->bad = f->bad || v.find('\r') != std::string_view::npos;
    return MHD_YES;
}

// A request whose body's end two readers could place differently (two
// Content-Length fields, or one beside Transfer-Encoding), a coding other
// than chunked (the library would wait for a body it cannot read), or a
// CR alone in a field or a blank in its name: refused, and the connection closed, since what
// follows on it is not known to be a request. 0 when it is sound.
unsigned framingFault(MHD_Connection *c, const char **why) {
    Framing f;
    MHD_get_connection_values(c, MHD_HEADER_KIND, countFraming, &f);
    if (f.codings > 0 && !(f.codings == 1 && f.chunked)) {
        *why = "Transfer coding not implemented\n";
        return MHD_HTTP_NOT_IMPLEMENTED;
    }
    *why = "Bad request framing\n";
    return f.lengths > 1 || (f.lengths && f.codings) || f.bad ? MHD_HTTP_BAD_REQUEST : 0;
}

MHD_Result refuseFraming(MHD_Connection *c, unsigned status, const char *why) {
    MHD_Response *r =
        MHD_create_response_from_buffer(std::strlen(why), const_cast<char *>(why), MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue(c, status, r);
}

MHD_Result answer(void *, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                  size_t *uploadSize, void **state) {
    // Answer once the whole request is in; a body sent with it is dropped.
    if (*state == nullptr) {
        const char *why;
        if (unsigned status = framingFault(c, &why))
            return refuseFraming(c, status, why);
        *state = new (std::nothrow) Request;
        return *state ? MHD_YES : MHD_NO;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    Request *rq = static_cast<Request *>(*state);
    if (rq->auth == Request::fresh) {
        MHD_Result r = checkAuth(c, rq);
        if (rq->auth == Request::fresh || rq->auth == Request::checking)
            return r;
    }
    if (rq->auth != Request::passed)
        return refuseAuth(c);
    std::string_view path = targetPath(url);
    bool metrics = path == settings.telemetryPath;
    bool known = metrics || path == "/";
    bool readOnly =
        std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!known)
        return queueText(c, MHD_HTTP_NOT_FOUND, "Not found\n", "text/plain; charset=utf-8");
    if (!readOnly)
        return queueText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain; charset=utf-8");
    if (!metrics)
        return queueText(c, MHD_HTTP_OK, homePage.c_str(), "text/html; charset=utf-8");
    return queueMetrics(c);
}

// Samples other than the latest, held only by answers still being sent,
// stay within their budget: the answers holding the oldest are cut, once
// they have had their time.
void boundPinned(int64_t now) {
    std::shared_ptr<const Exposition> latest = latestSample();
    size_t budget = std::max(pinnedFloor, pinnedSamples * (latest->text.size() + latest->deflated.size()));
    std::map<const Exposition *, unsigned> holders;
    std::vector<Body *> bodies;
    size_t pinned = 0;
    for (const auto &c : conns) {
        if (c->evicted || !c->body || c->body->sample == latest)
            continue;
        const Exposition *e = c->body->sample.get();
        if (holders[e]++ == 0)
            pinned += e->text.size() + e->deflated.size();
        bodies.push_back(c->body);
    }
    std::sort(bodies.begin(), bodies.end(), [](Body *a, Body *b) { return a->started < b->started; });
    for (Body *b : bodies) {
        if (pinned <= budget || now - b->started < answerGraceMs)
            break;
        const Exposition *e = b->sample.get();
        if (--holders[e] == 0)
            pinned -= e->text.size() + e->deflated.size();
        evict(b->conn);
    }
}

void holdDeadlines(int64_t now) {
    for (const auto &c : conns)
        if (!c->evicted && !c->answering && now - c->waitingSince > requestDeadlineMs)
            evict(c.get());
    boundPinned(now);
}

// A web configuration file that changed is read again; what a new one
// cannot change while running (TLS on or off) and a file that no longer
// reads leave the one in use, with a warning.
void reloadWebConfig(int64_t now) {
    if (settings.webConfig.empty() || now - lastReloadCheck < reloadCheckMs)
        return;
    lastReloadCheck = now;
    std::string stamp = webConfigStamp(settings.webConfig, webConfig.get());
    if (stamp == webStamp)
        return;
    webStamp = stamp;
    auto fresh = std::make_shared<WebConfig>();
    std::string error;
    if (!webConfigRead(settings.webConfig, fresh.get(), &error)) {
        logWarn("web configuration not reloaded, the one in use stays", error);
        return;
    }
    if (fresh->tls != webConfig->tls) {
        logWarn("web configuration not reloaded, the one in use stays",
                settings.webConfig + ": turning TLS on or off takes a restart");
        return;
    }
    webConfig = std::move(fresh);
    webStamp = webConfigStamp(settings.webConfig, webConfig.get());
}

int nextTimeout() {
    int timeout = roundMs;
    for (MHD_Daemon *d : daemons) {
        MHD_UNSIGNED_LONG_LONG t;
        if (MHD_get_timeout(d, &t) == MHD_YES)
            timeout = std::min<int>(timeout, static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(t, roundMs)));
    }
    return timeout;
}

void run() {
    // A name for the listener's thread, so that tools (and the benchmark)
    // can tell its share of the agent's time.
    pthread_setname_np(pthread_self(), "qxprom-http");
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    for (MHD_Daemon *d : daemons)
        fds.push_back({MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd, POLLIN, 0});
    while (!stopping) {
        poll(fds.data(), fds.size(), nextTimeout());
        uint64_t drained;
        if (read(wake, &drained, sizeof drained) < 0) {
            // nothing was written
        }
        resumeChecked();
        for (MHD_Daemon *d : daemons)
            MHD_run(d);
        int64_t now = nowMs();
        holdDeadlines(now);
        reloadWebConfig(now);
    }
}

const char *const listenAccepted =
    "addresses and ports separated by commas: IPv4 (127.0.0.1:29110), IPv6 in brackets ([::1]:29110); "
    "[::] takes IPv4 too";

void refuse(const char *name, const std::string &value, const std::string &accepted) {
    std::fprintf(stderr, "qxprom: %s=\"%s\" is refused: accepted is %s\n", name, value.c_str(),
                 accepted.c_str());
}

struct Address {
    sockaddr_storage addr;
    socklen_t length;
};

// The socket address of "host:port"; false (after the refusal line) when
// the text is not one.
bool socketAddress(const std::string &all, const std::string &text, Address *out) {
    std::string host;
    uint16_t port;
    if (!parseListen(text, &host, &port)) {
        refuse("QXC_LISTEN", all, listenAccepted);
        return false;
    }
    std::memset(&out->addr, 0, sizeof out->addr);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out->addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out->addr);
    if (text.front() != '[' && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out->length = sizeof *v4;
    } else if (text.front() == '[' && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out->length = sizeof *v6;
    } else {
        refuse("QXC_LISTEN", all, std::string(listenAccepted) + " (\"" + host + "\" is not an IP address)");
        return false;
    }
    return true;
}

uint16_t portOf(const Address &a) {
    return ntohs(a.addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_port
                                             : reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_port);
}

// A listening socket. [::] takes IPv4 connections too, unless the list
// also names an IPv4 address on its port (which then takes those).
int bindListener(const std::string &text, const Address &a, bool v6only) {
    int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1, only = v6only;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a.addr.ss_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        std::fprintf(stderr, "qxprom: cannot listen on %s of QXC_LISTEN (%s); not starting\n", text.c_str(),
                     std::strerror(error));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool startDaemon(const std::string &text, int fd, bool v6) {
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (v6)
        flags |= MHD_USE_IPv6;
    const WebConfig *w = webConfig.get();
    if (w && w->tls)
        flags |= MHD_USE_TLS;
    MHD_OptionItem tls[] = {
        {w && w->tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         w ? const_cast<char *>(w->keyPem.c_str()) : nullptr},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, w ? const_cast<char *>(w->certPem.c_str()) : nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_Daemon *d =
        MHD_start_daemon(flags, 0, acceptPolicy, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_LIMIT, 2 * connectionLimit, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
                         MHD_OPTION_NOTIFY_CONNECTION, notifyConnection, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
                         requestCompleted, nullptr, MHD_OPTION_ARRAY, tls, MHD_OPTION_END);
    if (!d) {
        std::fprintf(stderr, "qxprom: the HTTP listener on %s of QXC_LISTEN did not start; not starting\n",
                     text.c_str());
        close(fd);
        return false;
    }
    daemons.push_back(d);
    return true;
}

bool startListeners() {
    std::vector<std::string> texts;
    std::vector<Address> addresses;
    std::string all;
    for (const std::string &t : settings.listen)
        all += (all.empty() ? "" : ",") + t;
    for (const std::string &t : settings.listen) {
        Address a;
        if (!socketAddress(all, t, &a))
            return false;
        // The second bind would fail as if another program held the port.
        for (size_t i = 0; i < addresses.size(); ++i)
            if (addresses[i].length == a.length && std::memcmp(&addresses[i].addr, &a.addr, a.length) == 0) {
                refuse("QXC_LISTEN", all,
                       std::string(listenAccepted) + ", each once (\"" + t + "\" is \"" + texts[i] +
                           "\" again)");
                return false;
            }
        texts.push_back(t);
        addresses.push_back(a);
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address &a = addresses[i];
        bool v6 = a.addr.ss_family == AF_INET6;
        bool v6only = true;
        if (v6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr))
            v6only = std::any_of(addresses.begin(), addresses.end(), [&](const Address &o) {
                return o.addr.ss_family == AF_INET && portOf(o) == portOf(a);
            });
        int fd = bindListener(texts[i], a, v6only);
        if (fd < 0 || !startDaemon(texts[i], fd, v6))
            return false;
    }
    return true;
}

bool validTelemetryPath(const std::string &path) {
    if (path.size() < 2 || path.front() != '/' || path.size() > 256)
        return false;
    for (unsigned char ch : path)
        if (ch <= ' ' || ch >= 0x7F || ch == '?' || ch == '#' || ch == '%' || ch == '"' || ch == '<' ||
            ch == '>' || ch == '\\')
            return false;
    return true;
}

} // namespace

bool parseListen(const std::string &text, std::string *host, uint16_t *port) {
    // The last colon splits off the port, as an IPv6 address has colons of its own. The outputs
    // are written only on success.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false; // an IPv6 address needs its brackets
    }
    std::string digits = text.substr(colon + 1);
    // The limit of five digits keeps std::stoul from throwing; 70000 passes here and fails the
    // range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = std::stoul(digits);
    if (p == 0 || p > 65535)
        return false;
    *host = h;
    *port = static_cast<uint16_t>(p);
    return true;
}

bool readHttpSettings(HttpSettings *out) {
    HttpSettings s;
    const char *listen = qxc::settingText("QXC_LISTEN");
    std::string text = listen ? listen : defaultListen;
    s.listen.clear();
    for (size_t from = 0;;) {
        size_t comma = text.find(',', from);
        std::string one = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t'))
            one.erase(0, 1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t'))
            one.pop_back();
        std::string host;
        uint16_t port;
        if (!parseListen(one, &host, &port)) {
            refuse("QXC_LISTEN", text, listenAccepted);
            return false;
        }
        s.listen.push_back(one);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (const char *path = qxc::settingText("QXC_WEB_CONFIG"))
        s.webConfig = path;
    if (const char *path = qxc::settingText("QXC_TELEMETRY_PATH")) {
        if (!validTelemetryPath(path)) {
            refuse(
                "QXC_TELEMETRY_PATH", path,
                "a path other than / that begins with / (printable ASCII, no blank, ?, #, %, quote, <, >)");
            return false;
        }
        s.telemetryPath = path;
    }
    *out = s;
    return true;
}

bool httpStart(const HttpSettings &given) {
    settings = given;
    homePage = "<html><head><title>Cadmeter</title></head><body><h1>Cadmeter</h1><p><a href=\"" +
               settings.telemetryPath + "\">Metrics</a></p></body></html>\n";
    stopping = false;
    sampleSeen = false;
    webConfig.reset();
    if (!settings.webConfig.empty()) {
        auto w = std::make_shared<WebConfig>();
        std::string error;
        if (!webConfigRead(settings.webConfig, w.get(), &error)) {
            std::fprintf(stderr, "qxprom: QXC_WEB_CONFIG: %s; not starting\n", error.c_str());
            return false;
        }
        webConfig = std::move(w);
        webStamp = webConfigStamp(settings.webConfig, webConfig.get());
    }
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || !startListeners()) {
        httpStop();
        return false;
    }
    try {
        checker = std::thread(checkPasswords);
        loop = std::thread(run);
    } catch (const std::system_error &e) {
        // A task limit denies threads: say so, as for any refused start-up.
        std::fprintf(stderr, "qxprom: cannot start the listener (%s); not starting\n", e.code().message().c_str());
        httpStop();
        return false;
    }
    return true;
}

void httpStop() {
    stopping = true;
    if (loop.joinable()) {
        uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) {
            // the loop ends at its next round anyway
        }
        loop.join();
    }
    {
        std::lock_guard<std::mutex> guard(checkLock);
        checkWake.notify_all();
    }
    if (checker.joinable())
        checker.join();
    // Suspended connections go back to the library, which closes them.
    {
        std::lock_guard<std::mutex> guard(checkLock);
        for (auto *queue : {&toCheck, &checked}) {
            for (const auto &check : *queue)
                MHD_resume_connection(check->connection);
            queue->clear();
        }
    }
    // Whatever the clients do, nothing is waited for: every connection is
    // cut before the daemons close them.
    for (const auto &c : conns)
        shutdown(c->fd, SHUT_RDWR);
    for (MHD_Daemon *d : daemons)
        MHD_stop_daemon(d);
    daemons.clear();
    conns.clear();
    if (wake >= 0)
        close(wake);
    wake = -1;
    webConfig.reset();
    lastChunks.clear();
    if (zsReady)
        deflateEnd(&zs);
    zsReady = false;
}

uint64_t httpScrapes() {
    return scrapes.load();
}

} // namespace qxprom

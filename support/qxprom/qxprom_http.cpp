// The listener: GET and HEAD of /metrics (and a short page at /) through
// libmicrohttpd, gzip through zlib. A scrape reads only the published
// sample; it never waits for the agent.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "qxprom_internal.h"

namespace qxprom {
namespace {

// Null while no listener runs; httpStart sets it and httpStop clears it.
MHD_Daemon *daemon = nullptr;
// Raised on the listener's thread and read through httpScrapes from others, hence atomic. httpStop
// leaves it alone, so the count goes on after a restart.
std::atomic<uint64_t> scrapes{0};

const char *const exposition = "text/plain; version=0.0.4; charset=utf-8";
const char *const homePage = "<html><head><title>Cadmeter</title></head><body><h1>Cadmeter</h1>"
                             "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// Bounds that keep a connection's memory and the number of connections
// small whatever clients send.
const unsigned connectionLimit = 256;
const size_t connectionMemory = 16 * 1024;
const unsigned idleSeconds = 15;

// A response body made of pieces: the sample's text (shared, not copied)
// and the few bytes made for this scrape.
struct Body {
    // Holding a share keeps the text alive until this response is sent, even if a newer sample is
    // published meanwhile.
    std::shared_ptr<const Exposition> sample;
    // The pieces may point into these strings, so neither may change once pieces is filled.
    std::string head, tail;
    std::vector<std::string_view> pieces;
    uint64_t size = 0;
};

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

// Called by libmicrohttpd when the response is destroyed; it also gives up the share in the
// sample.
void freeBody(void *cls) {
    delete static_cast<Body *>(cls);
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

// The response neither copies nor frees text, so callers must pass strings that live as long as
// the program, such as literals.
MHD_Result queueText(MHD_Connection *c, unsigned status, const char *text, const char *type) {
    MHD_Response *r =
        MHD_create_response_from_buffer(std::strlen(text), const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    MHD_Result ok = MHD_queue_response(c, status, r);
    // Drops only this function's reference; a queued response keeps its own.
    MHD_destroy_response(r);
    return ok;
}

MHD_Result queueMetrics(MHD_Connection *c) {
    Body *b = new (std::nothrow) Body;
    if (!b)
        return MHD_NO;
    b->sample = latestSample();
    // fetch_add returns the old count, so the added 1 includes this scrape in its own tail.
    std::string tail = scrapeTail(scrapes.fetch_add(1) + 1);
    bool gzip = acceptsGzip(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    if (gzip) {
        gzipBody(b, tail);
        // If compression failed, the plain branch below overwrites the tail and pieces gzipBody
        // had set.
        gzip = !b->sample->deflated.empty();
    }
    if (!gzip) {
        b->tail = std::move(tail);
        b->pieces = {b->sample->text, b->tail};
    }
    // The sum must match what readBody delivers, as it is announced as the response's length.
    for (std::string_view p : b->pieces)
        b->size += p.size();
    // From here the response owns b and frees it through freeBody; only when creation fails is it
    // deleted here.
    MHD_Response *r = MHD_create_response_from_callback(b->size, 64 * 1024, readBody, b, freeBody);
    if (!r) {
        delete b;
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, exposition);
    // Tells caches to keep the gzip and plain forms apart.
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answer(void *, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                  size_t *uploadSize, void **state) {
    // A name for the listener's thread, so that tools (and the benchmark)
    // can tell its share of the agent's time.
    static thread_local bool named = false;
    if (!named) {
        pthread_setname_np(pthread_self(), "qxprom-http");
        named = true;
    }
    std::string_view path = url ? url : "";
    bool known = path == "/metrics" || path == "/";
    bool readOnly =
        std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // The path is tested before the method, so a POST to an unknown path gets 404, not 405.
    if (!known)
        return queueText(c, MHD_HTTP_NOT_FOUND, "Not found\n", "text/plain; charset=utf-8");
    if (!readOnly)
        return queueText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain; charset=utf-8");
    // Answer once the whole request is in; a body sent with it is dropped.
    static int seen;
    // libmicrohttpd calls again for the same request with *state kept. The address is only a
    // non-null mark, with nothing to free.
    if (*state == nullptr) {
        *state = &seen;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (path == "/")
        return queueText(c, MHD_HTTP_OK, homePage, "text/html; charset=utf-8");
    return queueMetrics(c);
}

// Returns a listening socket the caller must close or hand on, or -1 after one line on standard
// error.
int bindListener(const std::string &listen) {
    std::string host;
    uint16_t port;
    if (!parseListen(listen, &host, &port)) {
        std::fprintf(stderr,
                     "qxprom: QXC_LISTEN=\"%s\" is not an address and port (127.0.0.1:%s, [::1]:%s)\n",
                     listen.c_str(), "PORT", "PORT");
        return -1;
    }
    sockaddr_storage addr;
    std::memset(&addr, 0, sizeof addr);
    socklen_t length;
    int family;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    // inet_pton takes numeric addresses only, so a name such as localhost is refused without a
    // lookup.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        family = v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        std::fprintf(stderr, "qxprom: QXC_LISTEN=\"%s\": \"%s\" is not an IPv4 or IPv6 address\n",
                     listen.c_str(), host.c_str());
        return -1;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) {
        // Lets a restarted agent bind while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved at once, because later calls may change errno.
        int error = errno;
        std::fprintf(stderr, "qxprom: cannot listen on QXC_LISTEN=\"%s\" (%s); not starting\n",
                     listen.c_str(), std::strerror(error));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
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

bool httpStart(const std::string &listen) {
    int fd = bindListener(listen);
    if (fd < 0)
        return false;
    sockaddr_storage addr;
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    // One internal thread runs every callback, which is why lastChunks and zs need no lock.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (addr.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    // The port argument is 0 because a socket already bound is passed in.
    daemon =
        MHD_start_daemon(flags, 0, nullptr, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_LIMIT, connectionLimit, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "qxprom: the HTTP listener on QXC_LISTEN=\"%s\" did not start; not starting\n",
                     listen.c_str());
        close(fd);
        return false;
    }
    return true;
}

// The daemon must stop first, since its thread uses the chunks and the stream released after it.
// Calling this with nothing started does no harm, and DC_TransferStartup relies on that when it
// fails.
void httpStop() {
    if (daemon)
        MHD_stop_daemon(daemon);
    daemon = nullptr;
    lastChunks.clear();
    if (zsReady)
        deflateEnd(&zs);
    zsReady = false;
}

uint64_t httpScrapes() {
    return scrapes.load();
}

} // namespace qxprom

// Private parts of libqxprom.so: the mapping of counters to metric
// families, the sample built from the agent's messages, and the listener
// that serves it. Nothing here is exported.
#ifndef SUPPORT_QXPROM_INTERNAL_H
#define SUPPORT_QXPROM_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qxprom {

// ---- Mapping (qxprom_metrics.cpp) -----------------------------------------

enum class Kind : uint8_t { gauge, counter };

// How a collector value becomes the exported one.
enum class Scale : uint8_t {
    none,         // the value text as it is
    kibibytes,    // kB -> bytes
    milliseconds, // ms -> seconds
    sumOfDeltas,  // a count since the last sample, summed into a running total
};

// The instance labels a family's series carry.
enum class Labels : uint8_t { none, cpu, disk, mountpoint, interface, swap, process };

struct Family {
    const char *counter; // catalogue base id, "C10016"
    const char *name;    // metric family name
    Kind kind;
    Scale scale;
    Labels labels;
    const char *help; // the value as exported; the catalogue id follows it in # HELP
};

// The families made from the process counters of a group's members (label
// "group"), in exposition order.
enum class GroupField : uint8_t {
    processes,
    threads,
    cpuSeconds,
    resident,
    virtualSize,
    majorFaults,
    minorFaults,
    oldestStart,
};
struct GroupFamily {
    GroupField field;
    const char *name;
    Kind kind;
    const char *help;
    const char *from; // the catalogue counter summed (or counted, or the least of)
};
const GroupFamily *groupFamilies(size_t *count);

// The process counters a group needs; the others are not asked for when
// processes are exported by group only. Its resident and virtual sizes are
// C10060 and C10049 (from the process's stat file, like the rest; no tree
// node names them, so they are asked for by id): the collector then reads
// one file per process, not two.
bool groupUses(std::string_view counter);

// The mapping table, in exposition order.
const Family *families(size_t *count);

// The family of a counter id: its base id ("C" and five digits) followed by
// nothing, "_" and the instance name, or (old kernels' disks) the disk
// number. -1 when the base id is not mapped; *instance is what follows it.
int familyOf(std::string_view id, std::string_view *instance);

// Appends text escaped as a label value (backslash, quote, line feed) or a
// HELP text (backslash, line feed); bytes that are not UTF-8 become U+FFFD.
void appendLabelValue(std::string &out, std::string_view text);
void appendHelp(std::string &out, std::string_view text);

// "name{interface="eth0"} ": everything of a series line before its value.
// comm is the process's command name (process families).
std::string seriesPrefix(const Family &family, std::string_view instance, std::string_view comm);

// Writes the exported form of a collector value text under the family's
// scale into out (replacing it); false when the text is not a number.
// *sum is the series' running total for sumOfDeltas families.
bool convertValue(const Family &family, std::string_view text, uint64_t *sum, std::string &out);

// QXC_PROCESS_GROUPS: "web=nginx*|httpd,db=postgres*". A process goes to
// the group of the first rule one of whose patterns ('*' any run of
// characters) matches its command name; else its command name is its group.
struct GroupRule {
    std::string group;
    std::vector<std::string> patterns;
};
bool parseGroupRules(const std::string &text, std::vector<GroupRule> *rules, std::string *why);
std::string_view groupOf(const std::vector<GroupRule> &rules, std::string_view comm);

// The machine's CPU time from /proc/stat's text as counters Prometheus can
// rate: cadmeter_cpu_seconds_total{cpu,mode} and
// cadmeter_cpu_total_seconds_total{mode}, ticks of ticksPerSecond. Appends
// their HELP, TYPE and series; the number of series.
size_t appendCpuSeconds(std::string &out, std::string_view stat, long ticksPerSecond);

// ---- Samples (qxprom_sample.cpp) ------------------------------------------

// How processes are exported (QXC_PROCESSES).
enum class ProcessMode : uint8_t { group, pid, both, off };

struct ExportSettings {
    ProcessMode processes = ProcessMode::group;
    std::vector<GroupRule> groups; // QXC_PROCESS_GROUPS
    size_t topProcesses = 0;       // QXC_TOP_PROCESSES: per-pid series of the N busiest, on top of groups
    size_t maxSeries = 10000;      // QXC_MAX_SERIES
    // Where the machine's CPU ticks are read; the tests point it at a fixture.
    std::string procStat = "/proc/stat";
};

// The settings the next sampleReset starts with.
void sampleConfigure(const ExportSettings &settings);

// The counters asked for by id below a described group (DriverHooks::extra):
// C10049 and C10060 of a process, in group mode.
size_t sampleExtra(const char *group, std::string *ids, size_t room);

// Whether the library has no use for a described id under the settings:
// the process counters groups do not use when only groups are exported,
// every process when none are (for DriverHooks::unused).
bool sampleUnused(const char *id);

// One complete sample as served: immutable once published, so a scrape
// reads it without any lock while the next one is being built.
struct Exposition {
    std::string text; // every family and the library's per-sample series
    size_t series = 0;
    // Ends of the pieces of text compressed one by one: each family, cut at
    // a line end every chunkBytes, and the library's series. A piece that
    // is byte for byte the one of the last sample is not compressed again.
    std::vector<uint32_t> chunkEnds;
    // Raw deflate of text, ended by a sync flush so more blocks can follow;
    // made by the first scrape that asks for gzip.
    mutable std::once_flag deflateOnce;
    mutable std::string deflated;
    mutable uint32_t crc = 0;
};

const size_t chunkBytes = 32 * 1024;

// Reads one message of the agent: descriptors give the names, descriptions
// and process names; observations build the current pass. counts tells
// whether the pass the message belongs to is a complete sample (the walk of
// the tree is done). A pass is published whole once its last message is in:
// one of at most 10240 bytes, or else the message that follows it.
void sampleMessage(const char *text, size_t length, bool counts);
// The latest published sample (a first one with only the library's own
// series until then).
std::shared_ptr<const Exposition> latestSample();
// Drops every sample and name; the agent's name goes into the build info.
void sampleReset(const std::string &agentName);

// Whether a complete sample has been published since the last reset.
bool sampleComplete();

// How many ids, and processes, the builder knows (for the tests of its bound).
size_t sampleSeriesKept();
size_t sampleProcessesKept();

// The library's per-scrape series: appended to every scrape.
std::string scrapeTail(uint64_t scrapes);

// ---- Listener (qxprom_http.cpp) -------------------------------------------

struct HttpSettings {
    std::vector<std::string> listen;        // QXC_LISTEN: "address:port" each
    std::string webConfig;                  // QXC_WEB_CONFIG: empty = plain HTTP, no auth
    std::string telemetryPath = "/metrics"; // QXC_TELEMETRY_PATH
};

// Reads QXC_LISTEN (addresses separated by commas), QXC_WEB_CONFIG and
// QXC_TELEMETRY_PATH; false after one line on standard error naming the
// variable, its value and what is accepted.
bool readHttpSettings(HttpSettings *settings);

// Reads the web configuration and listens on every address. Returns false
// with a message on standard error when the file is refused or an address
// cannot be bound.
bool httpStart(const HttpSettings &settings);
// Ends at once, whatever the clients do.
void httpStop();
uint64_t httpScrapes();

// Splits "127.0.0.1:9000" or "[::1]:9000"; false when malformed.
bool parseListen(const std::string &text, std::string *host, uint16_t *port);

const char *const defaultListen = "127.0.0.1:29110";

// ---- Web configuration (qxprom_webconfig.cpp) -----------------------------

enum class ClientAuth : uint8_t { none, request, requireAny, verifyIfGiven, requireAndVerify };

struct TlsState; // GnuTLS credentials and priorities

// One web configuration file as read; immutable once read, replaced whole
// when the file changes.
struct WebConfig {
    bool tls = false;
    std::string certFile, keyFile, clientCaFile; // resolved against the file's folder
    std::string certPem, keyPem;
    ClientAuth clientAuth = ClientAuth::none;
    std::shared_ptr<TlsState> tlsState;
    std::vector<std::pair<std::string, std::string>> headers; // added to every answer
    std::vector<std::pair<std::string, std::string>> users;   // name, bcrypt hash
};

// Reads and checks the whole file; false with "file:line: reason" in
// *error (and *config empty) when any of it is refused.
bool webConfigRead(const std::string &path, WebConfig *config, std::string *error);
// Changes whenever the file or one it names is replaced or written.
std::string webConfigStamp(const std::string &path, const WebConfig *config);
// Gives a new TLS session (a gnutls_session_t) the configuration's
// certificate, versions and client certificate demands.
// The configuration must outlive the session; webConfigSessionEnd forgets
// the session once its connection has closed.
bool webConfigSession(const WebConfig &config, void *session);
void webConfigSessionEnd(void *session);
// Whether the user and password are one of the configuration's users
// (always, when it has none); an unknown user costs as long as a known one
// (one bcrypt), a pair that passed before nearly nothing. Thread-safe.
bool webConfigAuthorized(const WebConfig &config, const char *user, const char *password);
// Whether the pair passed before (or there are no users): no bcrypt.
bool webConfigPassedBefore(const WebConfig &config, const char *user, const char *password);
// "level=warn msg=... err=..." on standard error.
void logWarn(const std::string &message, const std::string &detail);

} // namespace qxprom

#endif

// Private to the collector: module state shared by its source files, the
// kernel-text reader, the small field readers every parser uses, and the
// test seams. Nothing here is exported from libprocsift.so.
#ifndef PROCSIFT_INTERNAL_H
#define PROCSIFT_INTERNAL_H

#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "procsift.h"

// ---- Module state (defined in records.cpp) ---------------------------------

extern HashTable *variablesHash;  // agent's control table, not owned
extern HashTable *filtersHash;    // agent's wanted ids, not owned
extern HashTable *treeHash;       // agent's tree table, not owned
extern HashTable *previousValues; // owned: last raw reading of delta counters
extern HashTable *processHash;    // owned: pids found by tree builds
extern HashTable *currentValues;  // owned: "10014" and "C10030" of this pass

extern char *buff;    // shared text buffer of the reader
extern int32_t buflen; // its size; starts at 8 and only doubles

extern int32_t pageSize;
extern int32_t cpuCount;

extern char **results;      // record array of the current pass
extern int32_t resultsMax;  // its capacity
extern int32_t resultsSize; // records stored

// An id is wanted when the agent's filter table holds a non-zero value for it.
inline bool wanted(const char *id) {
    return filtersHash != nullptr && tableGet(filtersHash, id) != 0;
}

// Whether each of n ids (NUL-terminated texts stride bytes apart, with their
// getHash values) is wanted, as n wanted() calls would tell, all under one
// hold of the filter table's lock: a process's 31 lookups pay for one lock,
// no hashing and one wait on memory instead of one after the other (the
// fixed hash puts a process's ids in buckets far apart). At most 64 ids.
void lookupWanted(const char *ids, size_t stride, const int32_t *hashes, int n, bool *out);
// Asks for the memory that lookupWanted of these hashes will read (buckets
// and the first entry of each chain), under the lock, without waiting for it.
void warmLookups(const int32_t *hashes, int n);

// ---- Record helpers (records.cpp) -----------------------------------------

// Appends a result record "id\0value\0\0" from counted texts.
void addResult(const char *id, size_t idLen, const char *value, size_t valueLen);
// Appends a result with the "%lu" text of a full 64-bit value.
void addCounter64(uint64_t value, const char *id);
void addCounter64(uint64_t value, const char *id, size_t idLength);
// Appends a result with the "%lf" text of a ratio or double; a value that is
// not finite is left out, so no result ever reads "nan" or "inf".
void addDouble(double value, const char *id);
void addDouble(double value, const char *id, size_t idLength);
// Releases the records of the current array (carved result records go back
// to their blocks) but keeps its slots for the next results pass, so a
// steady pass allocates nothing.
void releaseRecords();
// Frees the blocks result records are carved from (at shutdown).
void releaseRecordPool();

// One row of a counter catalogue: the node's id (for per-instance nodes the
// prefix that "_" and the instance name follow), name, description and unit.
struct CatalogueNode {
    const char *id;
    const char *name;
    const char *description;
    const char *unit = "";
};

// Appends a kernel name (mount point, interface, device, swap area, command)
// with the bytes the agent's walk or an XML reader would change, and '%',
// written as "%XX": every name keeps one text of its own from the tree to
// the tables to the messages.
void appendName(std::string &out, std::string_view name);
// The name so written into buf; returns its text.
const char *nameText(std::string &buf, std::string_view name);

// Joins prefix, "_" and the instance name (written by appendName) into buf
// and returns its text; buf keeps its capacity between calls, so ids of any
// length cost no allocation once it has grown.
const char *joinId(std::string &buf, const char *prefix, std::string_view instance);

// Difference between two readings of a cumulative counter. A reading below a
// previous one that fitted in 32 bits is taken as a 32-bit wrap (32-bit
// kernels), otherwise the 64-bit difference is used.
uint64_t counterDelta(uint64_t current, uint64_t previous);

// Stores the raw reading of a delta counter and tells whether one existed.
// Returns the previous reading (0 when absent) in *previous.
bool swapPrevious(const char *id, uint64_t current, uint64_t *previous);

// ---- Kernel-text reader (procreader.cpp) ----------------------------------

// Loads the whole file into buff (NUL-terminated). 1 when loaded; 0 when the
// open failed, after printing "Unable to open file <path>".
int readFromFile(const char *path);
char *expandBuffer();
int readStatInfo();
int readMemInfo();
int readSwapInfo();
int readNetDevInfo();
int readDiskStats();
int readLoadAvgInfo();
int readVmStatInfo(); // 0 without a message when the kernel has no /proc/vmstat
int readProcInfo(const char *path);
// The loaded text.
inline std::string_view loadedText() { return std::string_view(buff); }

// Paths under the current root ("" in the shipped library).
const std::string &procDirPath();  // <root>/proc
const std::string &mtabPath();     // <root>/etc/mtab

// Test seam: makes every kernel path start at root (a fixture tree with
// proc/... and etc/mtab). Empty or null restores the real paths.
void procsiftSetRoot(const char *root);
// Test seam: loads a text into the shared buffer as if it had been read.
void procsiftLoadText(const char *data, size_t size);

// ---- Field readers (procreader.cpp) ---------------------------------------

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks and reads an unsigned decimal number; false (position kept)
// when there is none or it overflows 64 bits.
bool readU64(std::string_view &text, uint64_t &value);
// As readU64, but a leading '-' is allowed; the value is the two's
// complement bit pattern and negative tells its sign.
bool readSigned(std::string_view &text, uint64_t &value, bool &negative);
// Skips blanks, then returns the next blank-delimited word (empty at the end).
std::string_view readWord(std::string_view &text);
// Appends a path as the kernel lists it in the mount table or /proc/swaps
// with its escapes undone: \040 \011 \012 \134 (any \ooo) for a blank,
// tab, line feed or backslash in the name, and a doubled backslash as
// getmntent reads it.
void appendUnescaped(std::string &out, std::string_view field);
// Splits off the next line (without its newline); false when none remains.
bool nextLine(std::string_view &text, std::string_view &line);
// Whether line begins with key.
inline bool startsWith(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key;
}

// ---- Collectors ------------------------------------------------------------

// /proc/stat: kernel, system and CPU (statcpu.cpp). processCpuCount and the
// two Sys steps each read the /proc/stat text loaded now; nothing of a text is
// kept for a later call.
void getStatInfo(const char *parent);
void getSysStatsInfoTree(const char *parent);
int processCpuCount();
void getStatResults();
void getSysStatsInfoResults();
int getProcessCount();
// Parses the loaded text as /proc/vmstat: its paging and swapping counts
// stand in for the "page" and "swap" lines /proc/stat no longer has.
void parseVmStat();

// Load averages (loadavg.cpp), counters of the "System" group "10005".
// Reads /proc/loadavg and keeps its figures for the pass: in a tree pass
// always, in a results pass only when one of its counters is wanted. Runs
// before /proc/stat is loaded, since the file takes the shared buffer.
void readLoadAverage(bool tree);
// Parses the loaded text as /proc/loadavg (shared with the fuzz target).
void parseLoadAvg();
// The nodes and the wanted values of the averages read; none when the
// kernel has no such file.
void addLoadAverageTree(const char *parent);
void addLoadAverageResults();

// Disks (disks.cpp), on the loaded /proc/stat text
void getDiskStatsInfoTree(const char *parent);
void getDiskStatsInfoResults();
// The /proc/diskstats walk on the loaded text (tree nodes or results).
void parseDiskstats(bool tree, const char *parent);

// Memory and swap (memswap.cpp)
void getMemInfoTree(const char *parent);
void getMemInfoResults();
void getSwapTree(const char *parent);
void getSwapResults();
// Parsers of the loaded text, shared with the fuzz targets.
void parseMemInfoResults();
void parseMemInfoTree();
void parseSwapResults();
void parseSwapTree(const char *parent);

// Mounted partitions (mounts.cpp)
void getMountTree(const char *parent);
void getMountResults();
void mountsShutdown();
typedef int (*StatfsFunction)(const char *dir, struct statfs *out);
// Test seam: the function that asks a file system for its figures.
void procsiftSetStatfs(StatfsFunction fn);
// Test seam: how long one mount may take to answer (milliseconds).
void procsiftSetStatfsTimeout(int milliseconds);
// Whether a mount at dir is marked as not answering.
bool mountIsHung(const std::string &dir);
// Adds the results of one answered statfs (shared with the tests).
void addMountCounterResults(const char *dir, const struct statfs &fs);

// Processes (processes.cpp)
void getProcessesTree(const char *parent);
void getProcessesResults();
// Makes processHash and the process records those the last tree build
// found (on the calling thread).
void processesTreeDone();
void processesShutdown();

// Fields of /proc/PID/stat the collector uses, by the kernel's numbering.
struct ProcStatFields {
    enum { kMax = 40 };
    uint64_t value[kMax];
    bool present[kMax];  // field read and a valid number
    bool negative[kMax];
    std::string_view name; // between the first '(' and the last ')'
    int32_t pid;
    // Field 22: when the process started, in clock ticks after boot; what
    // tells a new process under a reused pid from the old one.
    struct Start {
        bool known;
        uint64_t ticks;
    };
    Start start() const { return Start{present[22] && !negative[22], value[22]}; }
};
// Parses one stat line; false when it has no pid or no "(name)".
bool parseProcStat(std::string_view text, ProcStatFields &out);
// Parses up to seven statm numbers; returns how many were read.
int parseProcStatm(std::string_view text, uint64_t out[7]);
// Adds one process's results from parsed texts (shared with the fuzz targets).
void addProcessResults(const char *key, const ProcStatFields &st);
void addProcessMemResults(const char *key, const uint64_t statm[7], int count);
void addProcessOtherResults(const char *key, const ProcStatFields &st);

// Network (network.cpp)
void getNetInfoTree(const char *parent);
void getNetInfoResults();
void parseNetDevResults();
void parseNetDevTree(const char *parent);

#endif

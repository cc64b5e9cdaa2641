// Runs the collector against a fixture tree: a temporary root with proc/...
// and etc/mtab, filled from the fixture files or from literal texts.
#ifndef PROCSIFT_TESTS_HARNESS_H
#define PROCSIFT_TESTS_HARNESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "procsift_internal.h"

namespace fs = std::filesystem;

// Gives tests a fake file system root and a C++ view of the collector's C interface. FixtureRoot
// makes and fills the directory, Collector points the library at it and starts it, and getTree and
// results unpack the C records into strings. The root setting belongs to the library, not to a
// Collector object, so only one Collector may be alive at a time, and its FixtureRoot has to
// outlive it. Fixture files are found relative to the working directory.
inline std::string fixture(const std::string &relative) {
    std::ifstream in("fixtures/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds copies, as the C record is freed once it is unpacked; the members stand in the record's
// own order.
struct TreeRecord {
    std::string parent, id, name, description, unit, flag;
};

// A fixture root, removed again at the end of the test.
class FixtureRoot {
public:
    FixtureRoot() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/procsift-test-XXXXXX";
        // mkdtemp replaces the X's in the buffer itself, so pattern then holds the name of the new
        // directory.
        root_ = mkdtemp(&pattern[0]) ? pattern : std::string();
        fs::create_directories(root_ + "/proc/net");
        fs::create_directories(root_ + "/etc");
    }
    ~FixtureRoot() {
        std::error_code ignored;
        // A root without owner access could not be emptied; the error_code forms keep the
        // destructor from throwing.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    // Writes text at path (relative to the root, e.g. "proc/stat").
    FixtureRoot &put(const std::string &path, const std::string &text) {
        // A leading slash in path would make the / operator discard root_.
        fs::path full = fs::path(root_) / path;
        fs::create_directories(full.parent_path());
        // Truncates an older file, and the temporary stream is closed at the end of the statement,
        // before a collector can read it.
        std::ofstream(full, std::ios::binary) << text;
        return *this;
    }
    FixtureRoot &copy(const std::string &path, const std::string &fixtureFile) {
        return put(path, fixture(fixtureFile));
    }
    void remove(const std::string &path) { fs::remove_all(fs::path(root_) / path); }
    const std::string &path() const { return root_; }

private:
    std::string root_;
};

// The agent's side: three tables, a started collector pointed at the root.
class Collector {
public:
    explicit Collector(const FixtureRoot &root) {
        procsiftSetRoot(root.path().c_str());
        variables = tableCreate();
        filters = tableCreate();
        tree = tableCreate();
        DC_CollectionStartup(variables, filters, tree);
    }
    ~Collector() {
        // Shutdown comes before the deletes because the library was given these tables at startup.
        DC_CollectionShutdown();
        tableDelete(variables);
        tableDelete(filters);
        tableDelete(tree);
        procsiftSetRoot("");
    }
    std::vector<TreeRecord> getTree() {
        int32_t n = 0;
        char **records = DC_CollectionGetTree(&n);
        std::vector<TreeRecord> out;
        for (int32_t i = 0; i < n; ++i) {
            const char *p = records[i];
            std::string f[6];
            for (auto &field : f) {
                field = p;
                p += field.size() + 1;
            }
            out.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
            free(records[i]);
        }
        free(records);
        return out;
    }
    // Results as (id, value) in the order given.
    std::vector<std::pair<std::string, std::string>> results() {
        int32_t n = 0;
        char **records = DC_CollectionGetResults(&n);
        std::vector<std::pair<std::string, std::string>> out;
        for (int32_t i = 0; i < n; ++i) {
            const char *id = records[i];
            out.emplace_back(id, id + strlen(id) + 1);
        }
        return out;
    }
    // Sorted by id, so the order of the results is lost, and a repeated id keeps its last value.
    std::map<std::string, std::string> resultMap() {
        std::map<std::string, std::string> out;
        for (auto &r : results())
            out[r.first] = r.second;
        return out;
    }
    void want(const std::string &id) { tablePut(filters, id.c_str(), 1); }
    // Builds the tree and wants every node in it.
    std::vector<TreeRecord> wantAll() {
        std::vector<TreeRecord> t = getTree();
        // Groups and devices are wanted along with the counters, since a counter under an unwanted
        // node is not reported.
        for (const TreeRecord &r : t)
            want(r.id);
        return t;
    }

    HashTable *variables, *filters, *tree;
};

// The pointer leads into tree and dies with it; null means the id is not there.
inline const TreeRecord *findNode(const std::vector<TreeRecord> &tree, const std::string &id) {
    for (const TreeRecord &r : tree)
        if (r.id == id)
            return &r;
    return nullptr;
}

inline std::vector<std::string> childrenOf(const std::vector<TreeRecord> &tree, const std::string &parent) {
    std::vector<std::string> ids;
    for (const TreeRecord &r : tree)
        if (r.parent == parent)
            ids.push_back(r.id);
    return ids;
}

// A text as a reader of the agent's messages gets it: the agent's record
// walk turns quotes and apostrophes into underscores and bytes of 0x80 or
// more and control bytes into blanks, and XML reads tab, line feed and
// carriage return in an attribute as blanks.
inline std::string walked(std::string text) {
    for (char &c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'')
            c = '_';
        else if (u >= 0x80 || u < 0x20)
            c = ' ';
    }
    return text;
}

// A minimal kernel: enough for a whole tree and results pass to run.
inline void minimalKernel(FixtureRoot &root) {
    root.put("proc/stat",
             "cpu  10 0 10 80 0 0 0\ncpu0 10 0 10 80 0 0 0\nintr 5\nctxt 7\nbtime 100\nprocesses 3\n"
             "procs_running 1\nprocs_blocked 0\n");
    root.put("proc/loadavg", "0.20 0.18 0.12 1/80 11206\n");
    root.put("proc/meminfo", "MemTotal:         800 kB\nMemFree:          200 kB\n");
    root.put("proc/swaps", "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    root.put("proc/net/dev", "Inter-|   Receive\n face |bytes\n");
    root.put("proc/diskstats", "");
}

#endif

// Helpers shared by the runtime tests: a private directory for a service log
// and the log's lines read back as XML.
#pragma once

#include "QXServerConfigBinding2.h"
#include "xml_readback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace logtest {

// Directories made by a test program go when it ends.
struct TempDirs {
    std::vector<std::string> dirs;
    ~TempDirs() {
        std::error_code ignored;
        for (const std::string &d : dirs)
            std::filesystem::remove_all(d, ignored);
    }
};

inline std::string makeTempDir() {
    static TempDirs made;
    // Under the suite's own TMPDIR, so a run leaves nothing elsewhere.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvioconf-test-XXXXXX";
    const char *dir = mkdtemp(pattern.data());
    EXPECT_NE(dir, nullptr);
    if (!dir)
        return tmp && *tmp ? tmp : "/tmp";
    made.dirs.push_back(dir);
    return dir;
}

inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Entry {
    std::string msg, severity, subComponent, location, processId;
    std::vector<readback::Element> extended;
};

// Every line must be one well-formed event; failures name the line.
inline std::vector<Entry> readEntries(const std::string &path) {
    std::vector<Entry> entries;
    for (const std::string &line : readLines(path)) {
        readback::Element root;
        if (!readback::parse(line, &root)) {
            ADD_FAILURE() << "not a well-formed event: " << line;
            continue;
        }
        Entry e;
        e.msg = root.attributes["msg"];
        e.severity = root.attributes["severity"];
        for (const readback::Element &c : root.children) {
            if (c.name == "sourceComponentId") {
                e.subComponent = c.attributes.at("subComponent");
                e.location = c.attributes.at("location");
                e.processId = c.attributes.at("processId");
            } else if (c.name == "extendedDataElements") {
                e.extended.push_back(c);
            }
        }
        entries.push_back(e);
    }
    return entries;
}

inline std::vector<std::string> messages(const std::string &path) {
    std::vector<std::string> out;
    for (const Entry &e : readEntries(path))
        out.push_back(e.msg);
    return out;
}

// Points the service log at a fresh directory of its own, file open, level
// 10, no detail; flushes and closes on the way out.
class FreshLog : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        qx_createLogPreBuffer();
        qx_logServiceCommonBaseEvent(nullptr); // earlier tests' leftovers go to their file
        qx_closeLogFile();
        dir = makeTempDir();
        path = dir + "/servicelog.log";
        qx_string_t s;
        qx_createQXSTRING(&s, dir.c_str());
        qx_setLoggingDirectory(&s);
        qx_destroyQXSTRING(&s);
        ASSERT_EQ(openLogFile(nullptr, 0), 0);
        qx_setLoggingSeverityLevel(QX_SEVERITY_INFORMATION);
        qx_setLoggingDetailLevel(0);
    }
    void TearDown() override {
        qx_logServiceCommonBaseEvent(nullptr);
        qx_closeLogFile();
    }
};

} // namespace logtest

// Helpers for the configuration reader's tests: documents written to a
// temporary folder, a fresh configuration root per test, and readers for the
// model's lists.
#ifndef CONFIG_TEST_SUPPORT_H
#define CONFIG_TEST_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"
#include "QXServerConfigShell.h"

namespace cfgtest {

inline std::string str(const qx_string_t &s) { return s.data ? std::string(s.data, s.length) : std::string(); }
inline std::string str(const qx_string_t *s) { return s ? str(*s) : std::string("<null>"); }

template <class T> std::vector<T *> items(const qx_list_t *list) {
    std::vector<T *> out;
    for (const qx_list_node_t *n = list ? list->head : nullptr; n; n = n->next)
        out.push_back(static_cast<T *>(n->item));
    return out;
}

template <class T> std::vector<T *> items(const qx_list_node_t *head) {
    std::vector<T *> out;
    for (const qx_list_node_t *n = head; n; n = n->next)
        out.push_back(static_cast<T *>(n->item));
    return out;
}

// Exact-name lookup that, unlike the model's, never creates.
inline qx_configuration_t *findConfiguration(agentControllerConfiguration_t *root, const std::string &name) {
    for (qx_configuration_t *c : items<qx_configuration_t>(root->configurations))
        if (str(c->name) == name)
            return c;
    return nullptr;
}

inline qx_agent_t *findAgent(qx_configuration_t *c, const std::string &name) {
    if (!c)
        return nullptr;
    for (qx_agent_t *a : items<qx_agent_t>(c->agents))
        if (str(a->name) == name)
            return a;
    return nullptr;
}

inline std::vector<qx_application_t *> applications(qx_configuration_t *c) {
    return c ? items<qx_application_t>(&c->applications->applications) : std::vector<qx_application_t *>();
}

inline std::vector<qx_variable_t *> variables(qx_configuration_t *c) {
    return c ? items<qx_variable_t>(&c->environment->variables) : std::vector<qx_variable_t *>();
}

inline std::vector<std::string> optionNames(const qx_option_list_t *options) {
    std::vector<std::string> out;
    for (qx_option_t *o : items<qx_option_t>(options ? options->head : nullptr))
        out.push_back(str(o->name));
    return out;
}

// A new root for each test.  Earlier roots stay reachable from here, because
// creating a root releases only the old root record and not what hangs from it.
inline agentControllerConfiguration_t *freshRoot() {
    // Never destroyed, so the roots stay reachable for the leak check at exit.
    static auto *earlier = new std::vector<agentControllerConfiguration_t *>;
    if (baseConfig)
        earlier->push_back(baseConfig);
    baseConfig = nullptr;
    return qx_newAgentControllerConfiguration();
}

// A fresh folder under $TMPDIR (fallback /tmp).
inline std::string makeTempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvioconf-test-XXXXXX";
    return mkdtemp(&pattern[0]) ? pattern : "";
}

inline void writeFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Base fixture: a temporary folder, a fresh root, an empty environment cache.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        root = freshRoot();
        std::free(activeConfiguration);
        activeConfiguration = nullptr;
        resetCacheEnv();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Writes the document and reads it into the root.
    int parse(const std::string &xml, const std::string &name = "doc.xml") {
        std::string path = dir + "/" + name;
        writeFile(path, xml);
        return processConfiguration(path.c_str(), root);
    }
    qx_configuration_t *config(const std::string &name) { return findConfiguration(root, name); }

    std::string dir;
    agentControllerConfiguration_t *root = nullptr;
};

} // namespace cfgtest

#endif

// Fuzz target for the configuration reader: each input is read as a
// configuration document into a fresh root, which is then released whole
// (so memory faults in the model show up, and the heap does not grow).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"
#include "QXServerConfigShell.h"
#include "model_release.h"

namespace {
std::string documentDir, documentPath;

void removeDocument() {
    std::remove(documentPath.c_str());
    rmdir(documentDir.c_str());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/qvioconf-fuzz-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr)
        std::abort();
    documentDir = dir;
    documentPath = documentDir + "/fuzz.xml";
    std::atexit(removeDocument);
    // Messages are not under test; before start the log keeps every entry
    // in memory.
    qx_setLoggingSeverityLevel(QX_SEVERITY_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(documentPath.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    agentControllerConfiguration_t *previous = baseConfig;
    baseConfig = nullptr;
    agentControllerConfiguration_t *root = qx_newAgentControllerConfiguration();
    if (root == nullptr)
        return 0;
    int32_t result = processConfiguration(documentPath.c_str(), root);
    if (result != 0 && result != -1)
        std::abort();
    fuzzmodel::releaseModel(root);
    baseConfig = previous;
    free(activeConfiguration);
    activeConfiguration = nullptr;
    resetCacheEnv();
    return 0;
}

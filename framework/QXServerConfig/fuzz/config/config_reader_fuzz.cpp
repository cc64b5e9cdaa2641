// Fuzz target for the configuration reader: each input is read as a
// configuration document into a fresh root, which is then released whole
// (so memory faults in the model show up, and the heap does not grow).
#include <fcntl.h>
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
int documentFd = -1;

void removeDocument() {
    close(documentFd);
    std::remove(documentPath.c_str());
    rmdir(documentDir.c_str());
}

// The document is rewritten in place through a descriptor kept open: a file
// truncated to nothing and closed again for every input makes the file
// system flush it to disk each time, which cost more than reading it.
bool writeDocument(const uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(documentFd, data + done, size - done, off_t(done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return ftruncate(documentFd, off_t(size)) == 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvioconf-fuzz-XXXXXX";
    const char *dir = mkdtemp(pattern.data());
    if (dir == nullptr)
        std::abort();
    documentDir = dir;
    documentPath = documentDir + "/fuzz.xml";
    documentFd = open(documentPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (documentFd < 0)
        std::abort();
    std::atexit(removeDocument);
    // Messages are not under test; before start the log keeps every entry
    // in memory.
    qx_setLoggingSeverityLevel(QX_SEVERITY_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!writeDocument(data, size))
        std::abort();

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

// Reads one document into a fresh configuration root, bounded in time and
// (without sanitizers) in memory.  Exit status 0 accepted, 1 refused; a
// runaway document ends by SIGALRM.  Used by the robustness tests so that
// each hostile document runs in a clean process of its own.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 20);
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit limit = {1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    // Every message at its real threshold, so hostile texts (names of
    // 10 000 characters, control characters) pass through the log as well.
    agentControllerConfiguration_t *root = qx_newAgentControllerConfiguration();
    return processConfiguration(argv[1], root) == 0 ? 0 : 1;
}

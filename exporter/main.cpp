// cadmeter_exporter: the sampling agent's loop with the Linux collector and
// libqxprom.so, started from flags as Prometheus's exporters are. The two
// libraries are loaded by full path from beside the program (the build
// folder) or from its private library folder (installed): a bare name would
// rest on the loader's search from the caller, which a sanitizer's dlopen
// changes, and could pick up a library of another build on the path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Cadmeter.h"
#include "flags.h"

namespace {

const char resourceName[] = "libprocsift.so";
const char commName[] = "libqxprom.so";

AgentBinding bound;
int startupResult, shutdownResult;

int watchedStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    return startupResult = bound.transferStartup(variables, filters, tree);
}

int watchedShutdown(void) {
    return shutdownResult = bound.transferShutdown();
}

int fail(const std::string &line) {
    std::fprintf(stderr, "cadmeter_exporter: %s\n", line.c_str());
    return 1;
}

// Standard input, output or error closed by the caller would be the lowest
// free descriptors, taken by the listener and the signal pipe: the agent's
// lines would go into those. Each closed one becomes /dev/null.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) { // open takes the lowest free one; kept safe anyway
            dup2(opened, fd);
            close(opened);
        }
    }
}

// --help and --version: status 0 only when the text was written whole (a
// full disk or a closed descriptor is a failure, not an answer).
int answer(const std::string &text, const char *what) {
    errno = 0;
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0)
        return 0;
    int error = errno;
    return fail(std::string("cannot write the ") + what + " to standard output" +
                (error ? std::string(" (") + std::strerror(error) + ")" : std::string()));
}

// The folder of this program, with a final slash; empty if unknown.
std::string programFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

// The library beside the program, else in the private library folder, else
// the bare name (so that the loader's message names what is missing).
std::string libraryPath(const char *name) {
    std::string folder = programFolder();
    for (const std::string &candidate : {folder + name, folder + CADMETER_PRIVATE_LIBDIR + "/" + name}) {
        if (!folder.empty() && access(candidate.c_str(), F_OK) == 0)
            return candidate;
    }
    return name;
}

// Both libraries and their nine entry points; one line naming what is
// missing otherwise.
bool bindAll(void **resource, void **comm, std::string *error) {
    *resource = dlopen(libraryPath(resourceName).c_str(), RTLD_LAZY);
    if (!*resource) {
        *error = std::string("cannot load the collector: ") + dlerror();
        return false;
    }
    *comm = dlopen(libraryPath(commName).c_str(), RTLD_LAZY);
    if (!*comm) {
        *error = std::string("cannot load the communications library: ") + dlerror();
        return false;
    }
    const char *loaderText = nullptr;
    const char *missing = bindEntryPoints(*resource, *comm, &bound, &loaderText);
    if (missing) {
        *error = std::string("a library lacks ") + missing + " (" + resourceName + " or " + commName +
                 " of another build?)";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    openStandardDescriptors();
    exporter::Command command;
    std::string error;
    if (!exporter::parseCommand(argc, argv, &command, &error))
        return fail(error);
    if (command.action == exporter::Action::help)
        return answer(exporter::helpText(), "help");
    if (command.action == exporter::Action::version)
        return answer(exporter::versionText(), "version");
    // The library reads its settings from these when it starts.
    for (const auto &s : command.settings)
        setenv(s.first.c_str(), s.second.c_str(), 1);
    for (const std::string &name : command.unset)
        unsetenv(name.c_str());

    void *resource = nullptr, *comm = nullptr;
    if (!bindAll(&resource, &comm, &error))
        return fail(error);
    // Both have defaults, so both are set; an unset one would print empty.
    const char *listen = std::getenv("QXC_LISTEN"), *path = std::getenv("QXC_TELEMETRY_PATH");
    std::printf("%sstarting: listen address %s, telemetry path %s\n", exporter::versionText().c_str(),
                listen ? listen : "", path ? path : "");
    std::fflush(stdout);

    bound.transferSetAgentName(bound.collectionGetAgentName());
    // A refused start-up has its reason on standard error already, in the
    // library's one line: the status alone is added here.
    int loop =
        manageResources(bound.collectionStartup, bound.collectionShutdown, bound.collectionGetTree,
                        bound.collectionGetResults, watchedStartup, watchedShutdown, bound.sendMessage);
    if (startupResult != 0)
        return 1;
    if (shutdownResult != 0)
        return fail(std::string(commName) + " failed to shut down");
    dlclose(resource);
    dlclose(comm);
    // The library has said why its output failed.
    return loop == 1 ? 1 : 0;
}

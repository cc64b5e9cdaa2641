// Entry of the agent: command line, run-time binding of the resource and
// communications libraries, then the sampling loop.
#include "Cadmeter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

const char defaultResource[] = "libprocsift.so";
const char defaultComm[] = "libqxc.so";

// One look-up; the loader's error state decides, not the pointer, since a
// symbol may legitimately have the value null.
bool lookUp(void *library, const char *symbol, void **out, const char **error) {
    // Clears any error left by an earlier loader call, which would otherwise make a symbol that
    // was found look missing.
    dlerror();
    *out = dlsym(library, symbol);
    *error = dlerror();
    return *error == nullptr;
}

// message serves as the printf format, so it must hold exactly one %s. As this never returns,
// bindAll needs no failure path.
[[noreturn]] void missingSymbol(void *resource, void *comm, const char *message, const char *error) {
    // The loader's text lives in the loader's memory; closing a library may
    // free it, so it is copied before the libraries are closed.
    std::string text = error ? error : "";
    dlclose(resource);
    dlclose(comm);
    std::fprintf(stderr, message, text.c_str());
    std::exit(1);
}

// Function pointers travel through void * from dlsym.
template <typename F> F asFunction(void *p) {
    F f;
    static_assert(sizeof f == sizeof p, "function and object pointers differ in size");
    // Copying the bytes avoids a direct cast between object and function pointers, which C++
    // supports only conditionally.
    std::memcpy(&f, &p, sizeof f);
    return f;
}

void bindAll(void *resource, void *comm, AgentBinding *b) {
    const char *error = nullptr;
    const char *missing = bindEntryPoints(resource, comm, b, &error);
    if (missing == nullptr)
        return;
    // The last one has always been named by its short name here.
    std::string message =
        std::string("Couldn't find ") +
        (std::strcmp(missing, "DC_TransferSetAgentName") == 0 ? "DC_SetAgentName" : missing) + ": %s\n";
    missingSymbol(resource, comm, message.c_str(), error);
}

// The communications library's start-up and shutdown, called through these
// so that a refusal is known here and the run ends with a failing status
// (the loop itself gives back one -1 for either).
DC_TransferStartupFn boundTransferStartup;
DC_TransferShutdownFn boundTransferShutdown;
int transferStartupResult, transferShutdownResult;

int watchedTransferStartup(HashTable *variables, HashTable *filters, HashTable *tree) {
    transferStartupResult = boundTransferStartup(variables, filters, tree);
    return transferStartupResult;
}

int watchedTransferShutdown(void) {
    transferShutdownResult = boundTransferShutdown();
    return transferShutdownResult;
}

// Status 1 and one line on standard error when the communications library
// did not start or did not shut down: a service manager then sees the
// failure (status 0 here read as a success, so a restart never came).
int loopStatus(const char *commPath) {
    if (transferStartupResult != 0) {
        std::fprintf(stderr,
                     "Cadmeter: %s refused to start (DC_TransferStartup returned %d); nothing was sampled\n",
                     commPath, transferStartupResult);
        return 1;
    }
    if (transferShutdownResult != 0) {
        std::fprintf(stderr, "Cadmeter: %s failed to shut down (DC_TransferShutdown returned %d)\n", commPath,
                     transferShutdownResult);
        return 1;
    }
    return 0;
}

bool isHelp(const char *arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-h") == 0;
}

} // namespace

const char *bindEntryPoints(void *resource, void *comm, AgentBinding *b, const char **error) {
    struct Entry {
        bool fromResource;
        const char *symbol;
        void **slot;
    };
    void *p[9];
    const Entry entries[] = {
        {true, "DC_CollectionStartup", &p[0]},      {true, "DC_CollectionShutdown", &p[1]},
        {true, "DC_CollectionGetTree", &p[2]},      {true, "DC_CollectionGetResults", &p[3]},
        {true, "DC_CollectionGetAgentName", &p[4]}, {false, "DC_TransferStartup", &p[5]},
        {false, "DC_TransferShutdown", &p[6]},      {false, "DC_SendMessage", &p[7]},
        {false, "DC_TransferSetAgentName", &p[8]},
    };
    for (const Entry &e : entries)
        if (!lookUp(e.fromResource ? resource : comm, e.symbol, e.slot, error))
            return e.symbol;
    b->collectionStartup = asFunction<DC_CollectionStartupFn>(p[0]);
    b->collectionShutdown = asFunction<DC_CollectionShutdownFn>(p[1]);
    b->collectionGetTree = asFunction<DC_CollectionGetTreeFn>(p[2]);
    b->collectionGetResults = asFunction<DC_CollectionGetResultsFn>(p[3]);
    b->collectionGetAgentName = asFunction<DC_CollectionGetAgentNameFn>(p[4]);
    b->transferStartup = asFunction<DC_TransferStartupFn>(p[5]);
    b->transferShutdown = asFunction<DC_TransferShutdownFn>(p[6]);
    b->sendMessage = asFunction<DC_SendMessageFn>(p[7]);
    b->transferSetAgentName = asFunction<DC_TransferSetAgentNameFn>(p[8]);
    return nullptr;
}

void showInfo(void) {
    std::printf("Cadmeter\n\n");
    std::printf("Usage:   Cadmeter.exe [-v] [Resource DLL] [Communications DLL]\n");
    std::printf("Default: Cadmeter.exe hostsift.dll qxc.dll\n");
    std::printf("\n-v\t: Enable verbose output\n");
}

int process(const char *resourcePath, const char *commPath) {
    std::printf("trying to open resource library %s\n", resourcePath);
    void *resource = dlopen(resourcePath, RTLD_LAZY);
    if (!resource) {
        std::fprintf(stderr, "Couldn't open reslibrary: %s\n", dlerror());
        std::exit(1);
    }
    std::printf("trying to open communiction library %s\n", commPath);
    void *comm = dlopen(commPath, RTLD_LAZY);
    if (!comm) {
        // The loader's text is taken before closing, which may reset it.
        const char *text = dlerror();
        std::string error = text ? text : "";
        dlclose(resource);
        std::fprintf(stderr, "Couldn't open commlibrary: %s\n", error.c_str());
        std::exit(1);
    }
    // The handle is a pointer; its low 32 bits go through an integer so the
    // "%08x" conversion gets the unsigned int it expects.
    std::printf("Address %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(comm)));

    AgentBinding b;
    bindAll(resource, comm, &b);
    b.transferSetAgentName(b.collectionGetAgentName());
    boundTransferStartup = b.transferStartup;
    boundTransferShutdown = b.transferShutdown;
    transferStartupResult = transferShutdownResult = 0;
    int loop = manageResources(b.collectionStartup, b.collectionShutdown, b.collectionGetTree,
                               b.collectionGetResults, watchedTransferStartup, watchedTransferShutdown,
                               b.sendMessage);
    int status = loopStatus(commPath);
    // A run whose messages could not be written out did not do its job.
    if (loop == 1)
        status = 1;
    if (transferShutdownResult != 0)
        return status; // the library may still use itself and the tables: left loaded
    dlclose(resource);
    dlclose(comm);
    return status;
}

int cadmeterMain(int argc, char **argv) {
    const char *resourcePath = nullptr;
    const char *commPath = nullptr;
    // Counts path arguments only: "-v a.so b.so c.so" gives a.so as resource, b.so as
    // communications, and c.so is counted but ignored.
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // An empty argument takes no position, so "" followed by b.so makes b.so the resource
        // library.
        if (arg[0] == '\0')
            continue;
        if (std::strcmp(arg, "-v") == 0) {
            VERBOSE = 1;
        } else if (isHelp(arg)) {
            // Help ends the run before anything is loaded, even when paths came earlier.
            showInfo();
            return 0;
        } else {
            if (positional == 0)
                resourcePath = arg;
            else if (positional == 1)
                commPath = arg;
            ++positional;
        }
    }
    // Each default applies on its own, so a single path replaces just the resource library. The
    // default names hold no slash, so dlopen looks for them along the loader's search path.
    if (!resourcePath)
        resourcePath = defaultResource;
    if (!commPath)
        commPath = defaultComm;
    std::printf("Using Resource DLL \"%s\", Communications DLL \"%s\"\n", resourcePath, commPath);
    return process(resourcePath, commPath);
}

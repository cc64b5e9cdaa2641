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

struct Bound {
    DC_CollectionStartupFn collectionStartup;
    DC_CollectionShutdownFn collectionShutdown;
    DC_CollectionGetTreeFn collectionGetTree;
    DC_CollectionGetResultsFn collectionGetResults;
    DC_CollectionGetAgentNameFn collectionGetAgentName;
    DC_TransferStartupFn transferStartup;
    DC_TransferShutdownFn transferShutdown;
    DC_SendMessageFn sendMessage;
    DC_TransferSetAgentNameFn transferSetAgentName;
};

// One look-up; the loader's error state decides, not the pointer, since a
// symbol may legitimately have the value null.
bool lookUp(void *library, const char *symbol, void **out, const char **error) {
    dlerror();
    *out = dlsym(library, symbol);
    *error = dlerror();
    return *error == nullptr;
}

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
    std::memcpy(&f, &p, sizeof f);
    return f;
}

void bindAll(void *resource, void *comm, Bound *b) {
    struct Entry {
        bool fromResource;
        const char *symbol;
        const char *message;
        void **slot;
    };
    void *p[9];
    const Entry entries[] = {
        {true, "DC_CollectionStartup", "Couldn't find DC_CollectionStartup: %s\n", &p[0]},
        {true, "DC_CollectionShutdown", "Couldn't find DC_CollectionShutdown: %s\n", &p[1]},
        {true, "DC_CollectionGetTree", "Couldn't find DC_CollectionGetTree: %s\n", &p[2]},
        {true, "DC_CollectionGetResults", "Couldn't find DC_CollectionGetResults: %s\n", &p[3]},
        {true, "DC_CollectionGetAgentName", "Couldn't find DC_CollectionGetAgentName: %s\n", &p[4]},
        {false, "DC_TransferStartup", "Couldn't find DC_TransferStartup: %s\n", &p[5]},
        {false, "DC_TransferShutdown", "Couldn't find DC_TransferShutdown: %s\n", &p[6]},
        {false, "DC_SendMessage", "Couldn't find DC_SendMessage: %s\n", &p[7]},
        {false, "DC_TransferSetAgentName", "Couldn't find DC_SetAgentName: %s\n", &p[8]},
    };
    for (const Entry &e : entries) {
        const char *error;
        if (!lookUp(e.fromResource ? resource : comm, e.symbol, e.slot, &error))
            missingSymbol(resource, comm, e.message, error);
    }
    b->collectionStartup = asFunction<DC_CollectionStartupFn>(p[0]);
    b->collectionShutdown = asFunction<DC_CollectionShutdownFn>(p[1]);
    b->collectionGetTree = asFunction<DC_CollectionGetTreeFn>(p[2]);
    b->collectionGetResults = asFunction<DC_CollectionGetResultsFn>(p[3]);
    b->collectionGetAgentName = asFunction<DC_CollectionGetAgentNameFn>(p[4]);
    b->transferStartup = asFunction<DC_TransferStartupFn>(p[5]);
    b->transferShutdown = asFunction<DC_TransferShutdownFn>(p[6]);
    b->sendMessage = asFunction<DC_SendMessageFn>(p[7]);
    b->transferSetAgentName = asFunction<DC_TransferSetAgentNameFn>(p[8]);
}

bool isHelp(const char *arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-h") == 0;
}

} // namespace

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

    Bound b;
    bindAll(resource, comm, &b);
    b.transferSetAgentName(b.collectionGetAgentName());
    manageResources(b.collectionStartup, b.collectionShutdown, b.collectionGetTree, b.collectionGetResults,
                    b.transferStartup, b.transferShutdown, b.sendMessage);
    dlclose(resource);
    dlclose(comm);
    return 0;
}

int cadmeterMain(int argc, char **argv) {
    const char *resourcePath = nullptr;
    const char *commPath = nullptr;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] == '\0')
            continue;
        if (std::strcmp(arg, "-v") == 0) {
            VERBOSE = 1;
        } else if (isHelp(arg)) {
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
    if (!resourcePath)
        resourcePath = defaultResource;
    if (!commPath)
        commPath = defaultComm;
    std::printf("Using Resource DLL \"%s\", Communications DLL \"%s\"\n", resourcePath, commPath);
    return process(resourcePath, commPath);
}

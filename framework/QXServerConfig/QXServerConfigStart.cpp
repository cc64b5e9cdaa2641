// Service start, plug-in loading and stop: reads serviceconfig.xml from the
// service directory, opens the service log, reads every plug-in's document
// and loads the active configuration.
#include "QXServerConfigHandler2_private.h"
#include "QXServerConfigRules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest path start accepts for the service document and a plug-in document.
const size_t kPathLimit = 256;
const char kServiceDocument[] = "/serviceconfig.xml";
const char kFallbackLogDirectory[] = "/tmp/VELDQXC";
const char kLastResortLogDirectory[] = "/tmp";

// The plug-in record: names of the plug-ins loaded so far, in load order,
// and how many there are; only grows, without the old fixed limit.
std::vector<std::string> loadedPlugin;
int32_t loadedPluginCount = 0;
// The same names, for lookups: thousands of plug-ins made the list's linear
// search quadratic.
std::unordered_set<std::string> loadedPluginNames;
// Plug-ins whose documents are being read right now (outermost first).
std::vector<std::string> pluginsInProgress;
// Plug-ins that failed to load during this start (or during one load the
// host asks for later): each is read once, however many documents require
// it (a failing chain was read again at every requirement, which took
// minutes).  A later load the host asks for tries again.
std::set<std::string> failedPlugins;
bool starting = false;
// The plug-in directory start is scanning: plug-ins and their requirements
// are read from it even when a plug-in document names another directory
// (the scan listed one directory and then read the names from the other).
std::string scanning;
// Plug-in requirements nest at most this deep: each level is a nested read,
// and a chain of thousands overflowed the stack.
const size_t kPluginDepthLimit = 32;
// The active configuration name the last start left, so that the next start
// can tell it from one the host set.
const char *activeLeftByStart = nullptr;
// The working directory before the last start made the plug-in directory
// the working directory, and that directory: the next start goes back to
// the former while the latter is still the working directory, so that a
// relative service directory leads where it led the first time.
int directoryBeforeStart = -1;
struct stat directoryStartLeft;

bool contains(const std::vector<std::string> &names, const char *name) {
    for (const std::string &n : names)
        if (n == name)
            return true;
    return false;
}

void logBinding(int32_t line, int32_t severity, const char *format, const char *argument = nullptr) {
    qx_readerMessage(QX_SOURCE_BINDING, line, severity, format, argument);
}

// The service document did not parse: log to a directory of the service's
// own, for this start only.  The shared fallback directory is created for
// this user alone, and refused when it is a link or someone else's; in
// either directory the log file must be a regular file of this user, never
// reached through a link, as checked on the descriptor the log then writes.
// Every failed start checks again.  When neither will do, entries stay in
// the pre-buffer.
void openFallbackLog() {
    const char *directory = kFallbackLogDirectory;
    int fd = qx_prepareLogDirectory(directory) == 0 ? qx_openPrivateLogFile(directory) : -1;
    if (fd < 0) {
        directory = kLastResortLogDirectory;
        fd = qx_openPrivateLogFile(directory);
    }
    if (fd >= 0)
        qx_adoptLogFile(fd, directory);
}

void scanPluginDirectory(const char *directory) {
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(directory), closedir);
    DIR *dir = listing.get();
    if (dir == nullptr) {
        logBinding(340, QX_SEVERITY_WARNING, "Cannot find plugin directory %s", directory);
        return;
    }
    int fd = dirfd(dir);
    // Names are collected first: loading reads other documents, and a plug-in
    // must not be able to disturb the listing it was found in.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    listing.reset();
    logBinding(__LINE__, QX_SEVERITY_DEBUG, "Reading the plugins of directory %s", directory);
    struct Scanning {
        explicit Scanning(const char *directory) { scanning = directory; }
        ~Scanning() { scanning.clear(); }
    } during(directory);
    for (const std::string &name : names)
        qx_loadPluginConfiguration(name.c_str());
    // The plug-in directory becomes the working directory only now: plug-in
    // documents are found by "directory/name/config/...", which a relative
    // directory would no longer lead to from inside itself.
    int before = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(directory) != 0) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Cannot change to plugin directory %s", directory);
        if (before >= 0)
            close(before);
        return;
    }
    if (directoryBeforeStart >= 0)
        close(directoryBeforeStart);
    directoryBeforeStart = before;
    if (directoryBeforeStart >= 0 && stat(".", &directoryStartLeft) != 0) {
        close(directoryBeforeStart);
        directoryBeforeStart = -1;
    }
}

// Back to the working directory of the previous start's beginning, unless
// the host has changed it since.
void returnToDirectoryBeforeStart() {
    struct stat now;
    if (directoryBeforeStart >= 0 && stat(".", &now) == 0 && now.st_dev == directoryStartLeft.st_dev &&
        now.st_ino == directoryStartLeft.st_ino && fchdir(directoryBeforeStart) != 0)
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Cannot return to the working directory of the last start");
}

// Every start begins as the first start of the process did: no plug-in
// loaded or failed, the active configuration the host chose (or none), an
// empty environment cache and the environment as it was before the service
// changed it (a host that stops and starts again otherwise kept the old
// plug-in record, so no plug-in reached the new root, loaded the previous
// start's configuration, and grew PATH by one entry per start).
void beginAsFirstStart() {
    loadedPlugin.clear();
    loadedPluginNames.clear();
    loadedPluginCount = 0;
    pluginsInProgress.clear();
    failedPlugins.clear();
    scanning.clear();
    if (activeConfiguration != nullptr && activeConfiguration == activeLeftByStart) {
        std::free(activeConfiguration);
        activeConfiguration = nullptr;
    }
    activeLeftByStart = nullptr;
    resetCacheEnv();
    qx_restoreSystemEnvironment();
    returnToDirectoryBeforeStart();
}

int32_t startService(const char *directory) {
    qx_createLogPreBuffer();
    beginAsFirstStart();
    if (directory == nullptr || std::strlen(directory) + std::strlen(kServiceDocument) > kPathLimit)
        return -1;
    std::string path = std::string(directory) + kServiceDocument;
    // Opened without blocking: a named pipe in its place would otherwise
    // stop start before anything reached the log.
    int probe = qx_openConfigurationDocument(path.c_str());
    if (probe < 0) {
        if (probe == -2)
            logBinding(__LINE__, QX_SEVERITY_WARNING, "Configuration document is not a regular file: %s",
                       path.c_str());
        qx_setLastError(513, 0);
        return -1;
    }
    close(probe);
    qx_createLogLocks();
    logBinding(257, QX_SEVERITY_INFORMATION, "Service starting");

    agentControllerConfiguration_t *root = baseConfig;
    const char *hostChose = activeConfiguration;
    if (root == nullptr || processConfiguration(path.c_str(), root) < 0) {
        // A document that failed after naming a configuration named it for
        // this start alone: kept, the next good start loaded it in place of
        // "default".
        if (activeConfiguration != hostChose)
            activeLeftByStart = activeConfiguration;
        openFallbackLog();
        logBinding(291, QX_SEVERITY_SEVERE, "Server failed to start");
        return -1;
    }

    openLogFile(directory, static_cast<int32_t>(std::strlen(directory)));
    qx_setLoggingSeverityLevel(root->loggingLevel);
    qx_setLoggingDetailLevel(root->loggingDetail);
    if (root->loggingDirectory != nullptr)
        qx_setLoggingDirectory(root->loggingDirectory);
    if (root->pluginDirectory != nullptr && root->pluginDirectory->data != nullptr) {
        // A plug-in document may replace the directory while it is scanned.
        std::string plugins = root->pluginDirectory->data;
        scanPluginDirectory(plugins.c_str());
    }
    if (activeConfiguration == nullptr)
        activeConfiguration = strdup("default");
    if (activeConfiguration != nullptr)
        qx_loadConfigurationByName(activeConfiguration);
    activeLeftByStart = activeConfiguration;
    logBinding(367, QX_SEVERITY_INFORMATION, "Service started successfully");
    return 0;
}

// Start with its failure memory: kept for the whole start, gone after it.
int32_t startWithMemory(const char *directory) {
    struct Starting {
        Starting() {
            starting = true;
            qx_beginStartBudget(true);
        }
        ~Starting() {
            starting = false;
            failedPlugins.clear();
            qx_beginStartBudget(false);
        }
    } scope;
    return startService(directory);
}

// Logs that the plug-in failed and remembers it for the rest of the start.
int32_t pluginFailed(const char *name) {
    logBinding(392, QX_SEVERITY_WARNING, "Failed to load plugin: %s", name);
    failedPlugins.insert(name);
    return 0;
}

int32_t loadPlugin(const char *name) {
    if (!qx_isPluginNameSafe(name)) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Refusing plugin name that is not a plugin folder: %s",
                   name ? name : "");
        return 0;
    }
    if (loadedPluginNames.count(name) != 0) {
        logBinding(378, QX_SEVERITY_DEBUG, "Plugin %s already loaded", name);
        return 1;
    }
    if (!starting && pluginsInProgress.empty())
        failedPlugins.clear();
    if (failedPlugins.count(name) != 0) {
        logBinding(__LINE__, QX_SEVERITY_DEBUG, "Plugin %s failed to load earlier in this start", name);
        return 0;
    }
    // A cycle of dependencies: the plug-in's document is being read further
    // up this very call chain.  Reading it again would never end; it counts
    // as satisfied, since the enclosing read is what loads it.
    if (contains(pluginsInProgress, name)) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Cyclic plugin dependency: %s is already being loaded",
                   name);
        return 1;
    }
    if (pluginsInProgress.size() >= kPluginDepthLimit) {
        std::string why = "Plugin " + std::string(name) +
                          " not loaded: plugin requirements nest deeper than " +
                          std::to_string(kPluginDepthLimit) + " plugins";
        logBinding(__LINE__, QX_SEVERITY_SEVERE, "%s", why.c_str());
        // Not remembered: read from a shallower requirement it may load.
        logBinding(392, QX_SEVERITY_WARNING, "Failed to load plugin: %s", name);
        return 0;
    }
    agentControllerConfiguration_t *root = baseConfig;
    if (root == nullptr || root->pluginDirectory == nullptr || root->pluginDirectory->data == nullptr) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "No plugin directory configured to load plugin: %s", name);
        return 0;
    }
    std::string folder =
        (scanning.empty() ? std::string(root->pluginDirectory->data) : scanning) + "/" + name;
    std::string path = folder + "/config/pluginconfig.xml";
    if (path.size() > kPathLimit) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Plugin file path too long for plugin: %s", name);
        return 0;
    }
    // One rule for the scan and for requirements: a plug-in folder is a
    // directory of the plug-in directory, never a link to one.
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        logBinding(__LINE__, QX_SEVERITY_WARNING, "Refusing plugin folder that is a link: %s", name);
        return pluginFailed(name);
    }
    logBinding(388, QX_SEVERITY_DEBUG, "Parsing plugin file: %s", path.c_str());
    pluginsInProgress.emplace_back(name);
    struct InProgress {
        ~InProgress() { pluginsInProgress.pop_back(); }
    } inProgress;
    // A plug-in that fails leaves nothing of its document in effect.
    int32_t result = qx_processConfigurationDocument(path.c_str(), root, true);
    if (result < 0)
        return pluginFailed(name);
    loadedPlugin.emplace_back(name);
    loadedPluginNames.insert(name);
    ++loadedPluginCount;
    logBinding(400, QX_SEVERITY_INFORMATION, "Successfully loaded plugin: %s", name);
    return 1;
}

} // namespace

// No exception leaves the library: running out of memory fails the call.
extern "C" __attribute__((visibility("default"))) int32_t
qx_processServiceStartConfiguration(void *, void *, const char *directory) {
    try {
        return startWithMemory(directory);
    } catch (...) {
        return -1;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t qx_loadPluginConfiguration(const char *name) {
    try {
        return loadPlugin(name);
    } catch (...) {
        return 0;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t qx_processServiceStopConfiguration(void) {
    logBinding(406, QX_SEVERITY_SEVERE, "Service stopped successfuly");
    qx_closeLogFile();
    return 0;
}

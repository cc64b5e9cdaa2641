// serviceconfig-check: does with the service libraries what the
// agent-controller service does at start-up (creates the configuration root,
// starts the service on a configuration directory, stops it) and prints the
// model that the documents describe, so that a configuration can be checked
// before it is deployed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"

namespace {

const char kUsage[] =
    "Usage: serviceconfig-check [-a ADDRESS]... DIRECTORY\n"
    "\n"
    "Checks an agent-controller service configuration before it is deployed.\n"
    "Starts the service's configuration from DIRECTORY exactly as the service\n"
    "does (DIRECTORY/serviceconfig.xml, then the pluginconfig.xml of every\n"
    "plug-in in its plug-in directory, then the active configuration), prints\n"
    "the model that the documents describe, and stops again.  Messages go to\n"
    "DIRECTORY/servicelog.log, as they would for the service; the warnings and\n"
    "errors logged by this run are repeated on standard error.\n"
    "\n"
    "  -a, --address ADDRESS  also say whether a peer at this IPv4 address\n"
    "                         would be served (may be repeated)\n"
    "  -h, --help             show this text\n"
    "\n"
    "The keystore password is never printed.  Exit status: 0 when the\n"
    "configuration starts, 1 when it does not (the reason is printed),\n"
    "2 for a usage error.\n";

std::string text(const qx_string_t &s) { return s.data ? std::string(s.data, s.length) : std::string(); }
std::string text(const qx_string_t *s) { return s ? text(*s) : std::string("(not set)"); }
std::string quoted(const qx_string_t &s) { return "\"" + text(s) + "\""; }

template <class T, class F> void each(const qx_list_node_t *head, F f) {
    for (const qx_list_node_t *n = head; n; n = n->next)
        if (n->item)
            f(static_cast<const T *>(n->item));
}

const char *positionName(int32_t position) {
    switch (position) {
    case 0:
        return "prepend";
    case 1:
        return "append";
    case 2:
        return "replace";
    default:
        return "?";
    }
}

const char *levelName(int32_t level) {
    switch (level) {
    case 5:
        return "DEBUG";
    case 10:
        return "INFORMATION";
    case 20:
        return "HARMLESS";
    case 30:
        return "WARNING";
    case 40:
        return "MINOR";
    case 50:
        return "CRITICAL";
    case 55:
        return "SEVERE";
    case 60:
        return "FATAL";
    default:
        return "?";
    }
}

void printOptions(const qx_option_list_t *options, const char *indent) {
    if (options == nullptr)
        return;
    each<qx_option_t>(options->head, [&](const qx_option_t *o) {
        std::printf("%soption %s %s = %s\n", indent, quoted(o->type).c_str(), quoted(o->name).c_str(),
                    quoted(o->value).c_str());
    });
}

void printVariables(const qx_list_t *variables, const char *indent) {
    if (variables == nullptr)
        return;
    each<qx_variable_t>(variables->head, [&](const qx_variable_t *v) {
        std::printf("%svariable %s %s %s\n", indent, text(v->name).c_str(), positionName(v->position),
                    quoted(v->value).c_str());
    });
}

void printConfiguration(const qx_configuration_t *c, const agentControllerConfiguration_t *root) {
    std::printf("  configuration %s%s\n", quoted(c->name).c_str(),
                c == root->loadedConfiguration ? " (loaded)" : "");
    if (c->environment)
        printVariables(&c->environment->variables, "    ");
    if (c->agents)
        each<qx_agent_t>(c->agents->head, [&](const qx_agent_t *a) {
            std::printf("    agent %s type %s, data channel %d bytes, %s", quoted(a->name).c_str(),
                        quoted(a->type).c_str(), a->dataChannelSize, a->clientMode ? "headless" : "not headless");
            if (a->logFile.data && a->logFile.length)
                std::printf(", log file %s", quoted(a->logFile).c_str());
            std::printf("\n");
            printOptions(&a->options, "      ");
        });
    if (c->services)
        each<qx_service_t>(c->services->head, [&](const qx_service_t *s) {
            std::printf("    service %s path %s\n", quoted(s->name).c_str(), quoted(s->path).c_str());
            printOptions(s->options, "      ");
        });
    if (c->applications)
        each<qx_application_t>(c->applications->applications.head, [&](const qx_application_t *a) {
            std::printf("    application %s path %s location %s\n", quoted(a->executable).c_str(),
                        quoted(a->path).c_str(), quoted(a->location).c_str());
            printVariables(a->variables, "      ");
            if (a->parameters)
                each<qx_parameter_t>(a->parameters->head, [&](const qx_parameter_t *p) {
                    std::printf("      parameter %s %s\n", positionName(p->position), quoted(p->value).c_str());
                });
        });
}

std::string dotted(const unsigned char bytes[4]) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buffer;
}

void printHosts(const agentControllerConfiguration_t *root) {
    std::printf("Hosts (the first matching entry decides; a peer no entry matches is refused)\n");
    int index = 0;
    each<qx_network_t>(root->networks ? root->networks->head : nullptr, [&](const qx_network_t *n) {
        const char *verb = n->allow ? "allow" : "deny";
        ++index;
        switch (n->type) {
        case 0:
            std::printf("  %d. %s every host\n", index, verb);
            break;
        case 1:
            std::printf("  %d. %s this machine's own addresses\n", index, verb);
            break;
        case 4:
            std::printf("  %d. %s %s mask %s\n", index, verb, dotted(n->address).c_str(), dotted(n->mask).c_str());
            break;
        case 5:
            std::printf("  %d. %s host name \"%s\"\n", index, verb, n->hostName ? n->hostName : "");
            break;
        default:
            std::printf("  %d. %s (entry of kind %d, matches nothing)\n", index, verb, n->type);
        }
    });
    if (index == 0)
        std::printf("  (none: every peer is refused)\n");
}

void printUsersAndGroups(const agentControllerConfiguration_t *root) {
    std::printf("Users\n");
    bool any = false;
    each<qx_user_t>(root->users.head, [&](const qx_user_t *u) {
        any = true;
        const char *kind = u->authenticationType == 0   ? "DENY"
                           : u->authenticationType == 1 ? "OS"
                           : u->authenticationType == 2 ? "MODULE"
                                                        : "?";
        std::printf("  %s authentication %s", quoted(u->name).c_str(), kind);
        if (u->authenticationType == 2)
            std::printf(" module %s", quoted(u->authenticationModulePath).c_str());
        std::printf("\n");
    });
    if (!any)
        std::printf("  (none)\n");
    std::printf("Groups\n");
    any = false;
    each<qx_group_t>(root->groups.head, [&](const qx_group_t *g) {
        any = true;
        std::printf("  %s:", quoted(g->name).c_str());
        each<qx_user_t>(g->members.head, [&](const qx_user_t *u) { std::printf(" %s", quoted(u->name).c_str()); });
        std::printf("\n");
    });
    if (!any)
        std::printf("  (none)\n");
}

void printList(const char *label, qx_string_t **items, int32_t count) {
    std::printf("  %s:", label);
    for (int32_t i = 0; items && i < count; ++i)
        std::printf(" %s", quoted(*items[i]).c_str());
    std::printf(count > 0 ? "\n" : " (none)\n");
}

void printSecurity(const agentControllerConfiguration_t *root) {
    std::printf("Security: secured connections %s, access lists %s\n", root->securityEnabled ? "on" : "off",
                root->aclEnabled ? "on" : "off");
    const qx_security_t *s = root->security;
    if (s == nullptr)
        return;
    std::printf("  provider: %s\n", quoted(s->provider).c_str());
    std::printf("  keystore manager: %s\n", quoted(s->keystoreManager).c_str());
    std::printf("  keystore: %s\n", quoted(s->keystore).c_str());
    // Never shown, not even its length.
    std::printf("  keystore password: %s\n", s->keystorePassword.length ? "********" : "(empty)");
    std::printf("  server alias: %s\n", quoted(s->serverAlias).c_str());
    printList("cipher suites", s->cipherSuites, s->cipherSuiteCount);
    printList("protocols", s->protocols, s->protocolCount);
    std::printf("  client authentication: %s\n", s->clientAuthenticate ? "required" : "not required");
}

void printModel(const agentControllerConfiguration_t *root) {
    std::printf("Controller\n");
    std::printf("  node UUID: %s\n", text(root->nodeUUID).c_str());
    std::printf("  version: %s\n", text(root->version).c_str());
    std::printf("  ports: %d, secured %d, file %d\n", root->port, root->securedPort, root->filePort);
    std::printf("  logging: level %s (%d), detail %s, directory %s\n", levelName(root->loggingLevel),
                root->loggingLevel, root->loggingDetail ? "high" : "normal", text(root->loggingDirectory).c_str());
    std::printf("  plug-in directory: %s\n", text(root->pluginDirectory).c_str());
    std::printf("  process polling: %s\n", text(root->processPolling).c_str());
    std::printf("  jvm: %s\n", quoted(root->jvm).c_str());
    std::printf("  active configuration: %s\n", activeConfiguration ? activeConfiguration : "(none)");
    std::printf("Global options\n");
    if (root->options.head == nullptr)
        std::printf("  (none)\n");
    printOptions(&root->options, "  ");
    std::printf("Configurations\n");
    each<qx_configuration_t>(root->configurations ? root->configurations->head : nullptr,
                             [&](const qx_configuration_t *c) { printConfiguration(c, root); });
    printHosts(root);
    printUsersAndGroups(root);
    printSecurity(root);
}

struct Options {
    std::vector<std::string> addresses;
    std::string directory;
};

// 0 to go on, otherwise the exit status.
int parseArguments(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (a == "-a" || a == "--address") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "serviceconfig-check: %s needs an IPv4 address\n", a.c_str());
                return 2;
            }
            options->addresses.push_back(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "serviceconfig-check: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (options->directory.empty()) {
            options->directory = a;
        } else {
            std::fprintf(stderr, "serviceconfig-check: only one directory may be given\n");
            return 2;
        }
    }
    if (options->directory.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    for (const std::string &address : options->addresses) {
        in_addr parsed;
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            std::fprintf(stderr, "serviceconfig-check: not an IPv4 address: %s\n", address.c_str());
            return 2;
        }
    }
    return 0;
}

// Value of attribute `name` in one log line, with XML escapes undone.
std::string attribute(const std::string &line, const std::string &name) {
    std::string key = " " + name + "=\"";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = line.find('"', at);
    std::string raw = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        size_t semi = raw.find(';', i);
        if (semi == std::string::npos) {
            out += raw.substr(i);
            break;
        }
        std::string entity = raw.substr(i + 1, semi - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (!entity.empty() && entity[0] == '#') {
            long code = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X')
                            ? std::strtol(entity.c_str() + 2, nullptr, 16)
                            : std::strtol(entity.c_str() + 1, nullptr, 10);
            out += code > 0 && code < 128 ? static_cast<char>(code) : '?';
        } else
            out += "&" + entity + ";";
        i = semi;
    }
    return out;
}

// Sizes of the fallback logs before start, so that only this run's
// messages are shown after a failure.
struct LogMark {
    std::string path;
    long size;
};

std::vector<LogMark> markLogs(const std::string &directory) {
    std::vector<LogMark> marks;
    std::string own = directory + "/servicelog.log";
    for (const char *path : {own.c_str(), "/tmp/VELDQXC/servicelog.log", "/tmp/servicelog.log"}) {
        struct stat st;
        marks.push_back({path, lstat(path, &st) == 0 ? static_cast<long>(st.st_size) : 0L});
    }
    return marks;
}

// Prints this run's warnings and errors from the service log (on standard
// error, after the model).
void printLoggedProblems(const std::vector<LogMark> &marks) {
    for (const LogMark &mark : marks) {
        FILE *f = std::fopen(mark.path.c_str(), "r");
        if (f == nullptr)
            continue;
        if (std::fseek(f, mark.size, SEEK_SET) != 0) {
            std::fclose(f);
            continue;
        }
        std::string line;
        int c;
        bool header = false;
        while ((c = std::fgetc(f)) != EOF) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            int severity = std::atoi(attribute(line, "severity").c_str());
            std::string message = attribute(line, "msg");
            // The stop message is logged as SEVERE by design; it is no problem.
            if (severity >= 30 && message != "Service stopped successfuly") {
                if (!header) {
                    std::fprintf(stderr, "Messages logged to %s:\n", mark.path.c_str());
                    header = true;
                }
                std::fprintf(stderr, "  [%s] %s\n", levelName(severity), message.c_str());
            }
            line.clear();
        }
        std::fclose(f);
    }
}

void explainFailure(const std::string &directory) {
    std::string document = directory + "/serviceconfig.xml";
    std::fprintf(stderr, "serviceconfig-check: the configuration in %s does not start: ", directory.c_str());
    if (directory.size() + std::strlen("/serviceconfig.xml") > 256) {
        std::fprintf(stderr, "the directory name is too long (at most 238 characters)\n");
        return;
    }
    switch (qx_getLastError()) {
    case 513:
        std::fprintf(stderr, "%s cannot be read\n", document.c_str());
        break;
    case 515:
        std::fprintf(stderr,
                     "%s failed to parse or a plug-in it requires failed to load; the messages are in the "
                     "service log in /tmp/VELDQXC (or /tmp)\n",
                     document.c_str());
        break;
    default:
        std::fprintf(stderr, "service start failed (error %d)\n", qx_getLastError());
    }
}

} // namespace

static int check(int argc, char **argv) {
    Options options;
    int status = parseArguments(argc, argv, &options);
    if (status != 0)
        return status < 0 ? 0 : status;
    // Start changes to the plug-in directory; name the directory absolutely
    // so that what is printed stays meaningful.
    char resolved[PATH_MAX];
    std::string directory = realpath(options.directory.c_str(), resolved) ? resolved : options.directory;

    if (qx_newAgentControllerConfiguration() == nullptr) {
        std::fprintf(stderr, "serviceconfig-check: out of memory\n");
        return 1;
    }
    qx_setLastError(0, 0);
    std::vector<LogMark> marks = markLogs(directory);
    if (qx_processServiceStartConfiguration(nullptr, nullptr, directory.c_str()) != 0) {
        int error = qx_getLastError();
        qx_logServiceCommonBaseEvent(nullptr); // writes out what the log collected
        qx_setLastError(error, 0);
        explainFailure(directory);
        if (error == 515)
            printLoggedProblems(marks);
        return 1;
    }
    std::printf("Configuration read from %s/serviceconfig.xml\n", directory.c_str());
    printModel(baseConfig);
    if (!options.addresses.empty()) {
        std::printf("Address checks\n");
        for (const std::string &address : options.addresses) {
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
            std::printf("  %s: %s\n", address.c_str(),
                        qx_checkHost(baseConfig->networks, &peer) ? "served" : "refused");
        }
    }
    qx_processServiceStopConfiguration();
    printLoggedProblems(marks);
    return 0;
}

// Printing a model of any size allocates; running out of memory is a failed
// check with a reason, not an abort.
int main(int argc, char **argv) {
    try {
        return check(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "serviceconfig-check: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "serviceconfig-check: unexpected error\n");
    }
    return 1;
}

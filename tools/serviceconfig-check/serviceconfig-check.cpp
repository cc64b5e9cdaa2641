// serviceconfig-check: does with the service libraries what the
// agent-controller service does at start-up (creates the configuration root,
// starts the service on a configuration directory, stops it) and prints the
// model that the documents describe, so that a configuration can be checked
// before it is deployed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"
#include "QXServerConfigRules.h"
#include "documentcheck.h"
#include "readermessages.h"

namespace {

// Runs one check from argument parsing to exit status: the service document is first parsed in a
// child process, then the service libraries start on the directory in this process, the model is
// printed to standard output, and the service is stopped. Only after that are the documents start
// named in its log read again for findings. Two shared states tie the steps together: baseConfig,
// which holds the model start built, and readerMessages(), from which the functions below work out
// which documents, plug-in directory and failed plug-ins there were. Printing and judging the
// model therefore belong between start and stop, and the document checks after start has logged
// its work.
const char kUsage[] = "Usage: serviceconfig-check [--strict] [--log FILE] [-a ADDRESS]... DIRECTORY\n"
                      "\n"
                      "Checks an agent-controller service configuration before it is deployed.\n"
                      "Starts the service's configuration from DIRECTORY exactly as the service\n"
                      "does (DIRECTORY/serviceconfig.xml, then the pluginconfig.xml of every\n"
                      "plug-in in its plug-in directory, then the active configuration), prints\n"
                      "the model that the documents describe, and stops again.  Then it reads the\n"
                      "documents once more and warns, with file and line, about every value the\n"
                      "service accepts only by coercing or ignoring it, every unknown element or\n"
                      "attribute and every plug-in requirement that cannot be met.  The warnings\n"
                      "and errors of the service's own messages are repeated too (on standard\n"
                      "error).  Nothing is written into DIRECTORY or any fallback log directory.\n"
                      "\n"
                      "  --strict               exit status 1 when any warning or error was\n"
                      "                         reported (for deployment pipelines)\n"
                      "  --log FILE             append the service log of this check to FILE\n"
                      "                         (otherwise it is discarded)\n"
                      "  -a, --address ADDRESS  also say whether a peer at this IPv4 address\n"
                      "                         would be served (may be repeated)\n"
                      "  -h, --help             show this text\n"
                      "\n"
                      "The keystore password is never printed.  Exit status: 0 when the\n"
                      "configuration starts (with --strict: and nothing was reported), 1 when it\n"
                      "does not (the reason is printed), 2 for a usage error.\n";

// The length is passed explicitly, so the data needs no terminating NUL; a string without data
// gives an empty one.
std::string text(const qx_string_t &s) {
    return s.data ? std::string(s.data, s.length) : std::string();
}
// Keeps a string that was never set, shown as "(not set)", apart from one that is set but empty.
std::string text(const qx_string_t *s) {
    return s ? text(*s) : std::string("(not set)");
}
std::string quoted(const qx_string_t &s) {
    return "\"" + text(s) + "\"";
}

// Walks a service list and skips nodes without an item. The cast is unchecked: the caller names T,
// and it must be the type this list really holds. A null head is simply an empty list.
template <class T, class F> void each(const qx_list_node_t *head, F f) {
    for (const qx_list_node_t *n = head; n; n = n->next)
        if (n->item)
            f(static_cast<const T *>(n->item));
}

// Serves variables and parameters alike. A value outside 0 to 2 prints as "?" rather than ending
// the listing.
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

// Global options, agents and services share this, differing only in the indent. A missing or empty
// list prints nothing, so a caller that wants a "(none)" has to print it itself.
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

// Prints one configuration with whatever parts it has; environment, agents, services and
// applications may each be null and are then left out. "(loaded)" is decided by comparing
// pointers, so it marks the very object the root refers to and not merely one of the same name.
void printConfiguration(const qx_configuration_t *c, const agentControllerConfiguration_t *root) {
    std::printf("  configuration %s%s\n", quoted(c->name).c_str(),
                c == root->loadedConfiguration ? " (loaded)" : "");
    if (c->environment)
        printVariables(&c->environment->variables, "    ");
    if (c->agents)
        each<qx_agent_t>(c->agents->head, [&](const qx_agent_t *a) {
            // The line is left open here so that the log file can still be added to it; the
            // newline follows separately.
            std::printf("    agent %s type %s, data channel %d bytes, %s", quoted(a->name).c_str(),
                        quoted(a->type).c_str(), a->dataChannelSize,
                        a->clientMode ? "headless" : "not headless");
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
                    std::printf("      parameter %s %s\n", positionName(p->position),
                                quoted(p->value).c_str());
                });
        });
}

std::string dotted(const unsigned char bytes[4]) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buffer;
}

// Lists the entries in the order they are tried, numbered from 1. shadowedEntries() walks the same
// list with the same each(), so "entry 2" in a warning is number 2 here; a change to the counting
// has to be made in both.
void printHosts(const agentControllerConfiguration_t *root) {
    std::printf("Hosts (the first matching entry decides; a peer no entry matches is refused)\n");
    int index = 0;
    // A missing list is treated as an empty one: index then stays 0 and the "(none)" line below is
    // printed.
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
            std::printf("  %d. %s %s mask %s\n", index, verb, dotted(n->address).c_str(),
                        dotted(n->mask).c_str());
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

// Both lists go through each(), which returns nothing, so the lambdas record in `any` whether
// something was printed. It has to be reset between users and groups.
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
        // The module path is printed for type 2 only, the one kind of authentication shown here
        // that names a module.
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
        each<qx_user_t>(g->members.head,
                        [&](const qx_user_t *u) { std::printf(" %s", quoted(u->name).c_str()); });
        std::printf("\n");
    });
    if (!any)
        std::printf("  (none)\n");
}

void printList(const char *label, qx_string_t **items, int32_t count) {
    std::printf("  %s:", label);
    for (int32_t i = 0; items && i < count; ++i)
        std::printf(" %s", quoted(*items[i]).c_str());
    // The count alone decides between ending the line and "(none)"; neither text contains a
    // percent sign, so each can serve as the format itself.
    std::printf(count > 0 ? "\n" : " (none)\n");
}

// The two switches are printed even when there is no security section. The section's details
// follow whenever it exists, also when secured connections are off.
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

// Prints the whole model in a fixed order. It follows pointers into the running configuration, so
// check() calls it after a successful start and before the stop.
void printModel(const agentControllerConfiguration_t *root) {
    std::printf("Controller\n");
    std::printf("  node UUID: %s\n", text(root->nodeUUID).c_str());
    std::printf("  version: %s\n", text(root->version).c_str());
    std::printf("  ports: %d, secured %d, file %d\n", root->port, root->securedPort, root->filePort);
    // The logging level uses the same scale as message severities, so severityName() serves both:
    // level 30 prints as "WARNING (30)".
    std::printf("  logging: level %s (%d), detail %s, directory %s\n", severityName(root->loggingLevel),
                root->loggingLevel, root->loggingDetail ? "high" : "normal",
                text(root->loggingDirectory).c_str());
    std::printf("  plug-in directory: %s\n", text(root->pluginDirectory).c_str());
    std::printf("  process polling: %s\n", text(root->processPolling).c_str());
    std::printf("  jvm: %s\n", quoted(root->jvm).c_str());
    // The active configuration's name is a global of the service libraries and not part of root.
    // It may be null, which must not reach a %s.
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

// ---------------------------------------------------------------------------
// Mistakes only the whole model shows.

// Whether entry `earlier` matches every peer `later` can match.
bool covers(const qx_network_t &earlier, const qx_network_t &later) {
    // Type 0 matches every host, so it covers a later entry of whatever type, another type 0
    // included.
    if (earlier.type == 0)
        return true;
    // From here on only a later entry with address and mask can be judged. For the other types the
    // answer is false, meaning "not known to be covered", so that no warning is given on a guess.
    if (later.type != 4)
        return false;
    if (earlier.type == 1) // every loopback address is this machine
        return later.address[0] == 127 && later.mask[0] == 255;
    if (earlier.type != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if ((earlier.mask[i] & ~later.mask[i]) != 0 ||
            (later.address[i] & earlier.mask[i]) != (earlier.address[i] & earlier.mask[i]))
            return false;
    return true;
}

// Words an entry as printHosts() does, so that a warning can be matched with the listing by text
// as well as by number.
std::string describe(const qx_network_t &n) {
    std::string verb = n.allow ? "allow " : "deny ";
    switch (n.type) {
    case 0:
        return verb + "every host";
    case 1:
        return verb + "this machine's own addresses";
    case 4:
        return verb + dotted(n.address) + " mask " + dotted(n.mask);
    default:
        return verb + "host name \"" + (n.hostName ? n.hostName : "") + "\"";
    }
}

// An entry an earlier one of the other verdict covers never decides: a
// Deny after an Allow of every host refuses nobody, however it is written.
void shadowedEntries(const agentControllerConfiguration_t *root, std::vector<std::string> *out) {
    // Collected into a vector first, because the comparison below needs every pair and the
    // positions of both entries.
    std::vector<const qx_network_t *> entries;
    each<qx_network_t>(root->networks ? root->networks->head : nullptr,
                       [&](const qx_network_t *n) { entries.push_back(n); });
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if ((entries[j]->allow != 0) != (entries[i]->allow != 0) && covers(*entries[j], *entries[i])) {
                // The indexes start at 0 and the listing at 1, hence the added 1.
                out->push_back("host list entry " + std::to_string(i + 1) + " (" + describe(*entries[i]) +
                               ") never decides: entry " + std::to_string(j + 1) + " (" +
                               describe(*entries[j]) + ") matches every peer it could match first");
                break;
            }
}

// Lower case, without surrounding blanks.
std::string folded(const std::string &name) {
    // A name of nothing but blanks finds no first character; it becomes the empty string here,
    // since substr() would throw at npos. " Default " becomes "default".
    size_t first = name.find_first_not_of(" \t\r\n");
    size_t last = name.find_last_not_of(" \t\r\n");
    std::string out = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    // tolower() is undefined for negative values, which a plain char above 127 can be; hence the
    // cast to unsigned char.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Names the service keeps apart but that differ only in letters' case or
// surrounding blanks ("Default" and "default", "bob " and "bob"): elements
// meant for one land in the other, which is then never loaded or found.
void nearNames(const char *what, const std::vector<std::string> &names, std::vector<std::string> *out) {
    // The pairs already reported, joined by a newline. With the names "bob", "bob" and "Bob" the
    // third clashes with both others, yet the second insert finds the same key and adds no further
    // warning. The insert stands last in the condition, so only pairs that really clash are
    // recorded.
    std::set<std::string> named;
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (names[i] != names[j] && folded(names[i]) == folded(names[j]) &&
                named.insert(names[j] + "\n" + names[i]).second)
                out->push_back(std::string(what) + " \"" + names[j] + "\" and \"" + names[i] +
                               "\" differ only in case or blanks; the service keeps them apart");
}

// Gathers the findings as strings of their own, copied out of the model. check() can therefore
// print them after the service has been stopped, but has to call this before.
std::vector<std::string> modelFindings(const agentControllerConfiguration_t *root) {
    std::vector<std::string> out;
    shadowedEntries(root, &out);
    std::vector<std::string> configurations, users;
    each<qx_configuration_t>(root->configurations ? root->configurations->head : nullptr,
                             [&](const qx_configuration_t *c) { configurations.push_back(text(c->name)); });
    each<qx_user_t>(root->users.head, [&](const qx_user_t *u) { users.push_back(text(u->name)); });
    nearNames("configurations", configurations, &out);
    nearNames("users", users, &out);
    return out;
}

// Filled by parseArguments(). After it returns 0, directory is not empty and each address is a
// valid IPv4 address; the code after it relies on both.
struct Options {
    std::vector<std::string> addresses;
    std::string directory;
    std::string log; // --log FILE, empty when not given
    bool strict = false;
};

// 0 to go on, otherwise the exit status.
int parseArguments(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            // -1 stands for "help shown": it stops main() like an error does, but main() turns it
            // into exit status 0.
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (a == "-a" || a == "--address" || a == "--log") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "serviceconfig-check: %s needs %s\n", a.c_str(),
                             a == "--log" ? "a file name" : "an IPv4 address");
                return 2;
            }
            // The increment consumes the value so that the loop does not take it for an argument.
            // The value is accepted as it is, even if it starts with a dash. A repeated --log
            // replaces the earlier file, while addresses add up.
            if (a == "--log")
                options->log = argv[++i];
            else
                options->addresses.push_back(argv[++i]);
        } else if (a == "--strict") {
            options->strict = true;
        } else if (!a.empty() && a[0] == '-') {
            // A lone "-" ends up here too. A directory whose name starts with a dash has to be
            // given as "./-name".
            std::fprintf(stderr, "serviceconfig-check: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (options->directory.empty()) {
            options->directory = a;
        } else {
            std::fprintf(stderr, "serviceconfig-check: only one directory may be given\n");
            return 2;
        }
    }
    // Also reached for an empty argument, which leaves the directory empty just as if none had
    // been given.
    if (options->directory.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Checked before anything is started, so that a mistyped address is a usage error;
    // printAddressChecks() converts the same strings again without looking at the result.
    // inet_pton() wants all four numbers: "10.1" is refused.
    for (const std::string &address : options->addresses) {
        in_addr parsed;
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            std::fprintf(stderr, "serviceconfig-check: not an IPv4 address: %s\n", address.c_str());
            return 2;
        }
    }
    return 0;
}

// A folder of this check's own under $TMPDIR (or /tmp), for the service log,
// removed with everything in it when the check ends.
struct ScratchFolder {
    // Empty when the folder could not be made. check() tests this, and the destructor then removes
    // nothing.
    std::string path;
    // mkdtemp() overwrites the X's in place, so it gets a writable copy of the pattern with its
    // own terminating NUL.
    ScratchFolder() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/serviceconfig-check-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // Named absolutely: start changes the working directory, and a
        // relative TMPDIR would then lead elsewhere.
        char resolved[PATH_MAX];
        // If the path cannot be resolved, the name as created is kept, so the folder can still be
        // used and removed.
        if (mkdtemp(name.data()) != nullptr)
            path = realpath(name.data(), resolved) ? resolved : name.data();
    }
    // rmdir() takes only an empty folder, so the log file goes first. This runs when check()
    // returns or is left by an exception, which is why keepLog() must have copied the log before
    // then.
    ~ScratchFolder() {
        if (!path.empty()) {
            unlink((path + "/servicelog.log").c_str());
            rmdir(path.c_str());
        }
    }
    // A copy would remove the folder in its destructor while the other object was still using it.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
};

// Whether serviceconfig.xml parses, found out in a child process: a start
// whose service document fails logs to the shared fallback directory, which
// a check must not touch, so such a start is never made.  The reader's
// messages of the child are added to this process's.
bool serviceDocumentParses(const std::string &directory) {
    std::string document = directory + "/serviceconfig.xml";
    int channel[2];
    if (pipe(channel) != 0)
        return true; // start decides; at worst the fallback log is written
    // Writes out what is still buffered before the fork; otherwise the child would inherit the
    // same text and could print it a second time.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // Stays 1 when the document cannot be opened, so that the caller goes on to the real start
        // and gets its error for that case.
        int parses = 1;
        // Unreadable or not a regular file (a pipe would block an ordinary
        // open for ever): start says so itself.
        int probe = qx_openConfigurationDocument(document.c_str());
        // The descriptor only proves that the document can be opened; processConfiguration() gets
        // the path and not the descriptor.
        if (probe >= 0) {
            close(probe);
            // Creates the root in the child's own copy of memory. The parent's baseConfig is
            // untouched, and check() creates the parent's root later.
            qx_newAgentControllerConfiguration();
            parses = processConfiguration(document.c_str(), baseConfig) == 0;
        }
        // The report is one line with 1 or 0, then a line "severity text" for each message, such
        // as "0" followed by "40 a b". A newline ends a record, so newlines within a message
        // become blanks.
        std::string report = std::to_string(parses) + "\n";
        for (const ReaderMessage &m : readerMessages()) {
            std::string text = m.text;
            for (char &c : text)
                c = c == '\n' ? ' ' : c;
            report += std::to_string(m.severity) + " " + text + "\n";
        }
        // A pipe may take only part of a long report, so writing continues at `done`; a write
        // interrupted by a signal is repeated.
        for (size_t done = 0; done < report.size();) {
            ssize_t n = write(channel[1], report.data() + done, report.size() - done);
            if (n <= 0 && errno != EINTR)
                break;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        // Ends the child here. Returning would carry it on through check() as a second process and
        // remove the scratch folder the parent still needs; _exit() also skips the exit handlers
        // inherited from the parent.
        _exit(0);
    }
    // The parent has to close its own writing end, or the read below would never see the end of
    // the data.
    close(channel[1]);
    std::string report;
    char chunk[4096];
    ssize_t n;
    // Reads to the end before waiting for the child. The other order could hang: a child whose
    // report exceeds what the pipe holds blocks in write() until somebody reads.
    while ((n = read(channel[0], chunk, sizeof chunk)) != 0)
        if (n > 0)
            report.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(channel[0]);
    int status = 0;
    // Collects the child so that it does not stay a zombie; only an interrupted wait is repeated.
    // After a failed fork there is nothing to wait for.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Without a report, because fork failed or the child ended before writing one, nothing is
    // known about the document, and the real start is left to decide.
    if (child < 0 || report.empty())
        return true;
    bool parses = report[0] == '1';
    // The child's messages are taken over only when the parse failed, for then no start follows in
    // this process. After a successful parse the start here logs its own, and each would appear
    // twice.
    if (!parses) {
        // Skips the verdict line, then takes the records one by one. For "40 a b" the first blank
        // is at 2: atoi() stops there and gives severity 40, and the text is "a b". Later blanks
        // stay part of the text.
        size_t at = report.find('\n') + 1;
        while (at < report.size()) {
            size_t end = report.find('\n', at);
            std::string line = report.substr(at, end - at);
            size_t space = line.find(' ');
            readerMessages().push_back({std::atoi(line.c_str()), line.substr(space + 1)});
            at = end + 1;
        }
    }
    return parses;
}

// The stop message is logged as SEVERE by design; it is no problem.
bool isProblem(const ReaderMessage &m) {
    // The level 30 is the one at which readermessages.cpp keeps every message. The less severe
    // lines it keeps as well serve only to name documents and directories and are no problems. The
    // text is compared whole, so it must match the logged message letter for letter.
    return m.severity >= 30 && m.text != "Service stopped successfuly";
}

// Prints the warnings and errors of the service's own messages; how many.
int printReaderProblems() {
    // Counts as it prints, so the heading appears only before the first problem and not at all
    // when there is none.
    int count = 0;
    for (const ReaderMessage &m : readerMessages()) {
        if (!isProblem(m))
            continue;
        if (count++ == 0)
            std::fprintf(stderr, "Messages of the service:\n");
        std::fprintf(stderr, "  [%s] %s\n", severityName(m.severity), m.text.c_str());
    }
    return count;
}

// Printed as file:line: warning:, a form many editors and build tools can follow. The number
// returned counts towards --strict.
int printFindings(const std::vector<Finding> &findings) {
    for (const Finding &f : findings)
        std::fprintf(stderr, "%s:%ld: warning: %s\n", f.file.c_str(), f.line, f.text.c_str());
    return static_cast<int>(findings.size());
}

// The plug-ins the reader failed to load, from its messages.
std::set<std::string> failedPlugins() {
    // Whatever follows the prefix is taken as the plug-in's name; the set drops repeated failures
    // of the same one.
    const std::string failed = "Failed to load plugin: ";
    std::set<std::string> names;
    for (const ReaderMessage &m : readerMessages())
        if (m.text.compare(0, failed.size(), failed) == 0)
            names.insert(m.text.substr(failed.size()));
    return names;
}

// The documents service start read, as its own messages name them: exactly
// these are checked again, however they were reached (the scan, a
// requirement, a plug-in directory a plug-in named), in the order start
// applied them (a plug-in's requirements before the plug-in itself, or a
// member of a user a requirement defines was taken for a mistake), then
// those that failed and applied nothing.
std::vector<std::string> documentsStartRead() {
    // Both prefixes, like those in failedPlugins() and directoryStartScanned(), have to match the
    // logged text exactly. These two are also in the list in readermessages.cpp: a message below
    // severity 30 that is not listed there is never kept, and its document would be missed here.
    const std::string started = "Started processing Configuration ";
    const std::string completed = "Completed processing Configuration ";
    std::vector<std::string> documents, failed;
    std::set<std::string> seen, done;
    // Completion gives the order applied. If A starts, requires B, and B completes before A, the
    // result is B, A, although A started first. A document completed more than once keeps its
    // first place.
    for (const ReaderMessage &m : readerMessages())
        if (m.text.compare(0, completed.size(), completed) == 0) {
            std::string path = m.text.substr(completed.size());
            if (done.insert(path).second)
                documents.push_back(path);
        }
    // A second pass is needed because only after all completions are known can a started document
    // be recognized as one that never finished.
    for (const ReaderMessage &m : readerMessages())
        if (m.text.compare(0, started.size(), started) == 0) {
            std::string path = m.text.substr(started.size());
            if (!done.count(path) && seen.insert(path).second)
                failed.push_back(path);
        }
    documents.insert(documents.end(), failed.begin(), failed.end());
    return documents;
}

// Links in the plug-in directory: the service reads no plug-in through one.
void warnAboutLinkedFolders(const std::string &directory, std::vector<Finding> *findings) {
    // Without a scanned directory, or with one that cannot be opened, there is simply no finding.
    DIR *listing = directory.empty() ? nullptr : opendir(directory.c_str());
    if (listing == nullptr)
        return;
    std::vector<std::string> links;
    while (struct dirent *entry = readdir(listing)) {
        struct stat st;
        // Looks at the entry itself; if the link were followed, its target would be examined and
        // S_ISLNK could never hold.
        if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            links.push_back(entry->d_name);
    }
    closedir(listing);
    // readdir() promises no order, so the names are sorted to make repeated checks print the same.
    std::sort(links.begin(), links.end());
    for (const std::string &name : links)
        findings->push_back({directory + "/" + name, 0,
                             "a link in the plug-in directory; the service reads no plug-in through a link"});
}

// The plug-in directory start scanned (its requirements were read from it
// too), as its own messages name it; empty when it scanned none.
std::string directoryStartScanned() {
    // If several such messages were logged, the last one counts, because each overwrites the one
    // before.
    const std::string scanned = "Reading the plugins of directory ";
    std::string directory;
    for (const ReaderMessage &m : readerMessages())
        if (m.text.compare(0, scanned.size(), scanned) == 0)
            directory = m.text.substr(scanned.size());
    return directory;
}

// Reads again every document service start read, in the order it read
// them, for what the service accepts without a word.  Paths are as start
// used them, relative ones against the folder the check began in (the
// working directory again by now).
std::vector<Finding> checkDocuments(const agentControllerConfiguration_t *root) {
    // One context serves all documents: the users defined so far, whether a group definition was
    // read and the remaining entity expansion carry over from one to the next. That is why the
    // order of documentsStartRead() matters.
    CheckContext context;
    context.pluginDirectory = directoryStartScanned();
    // When start logged no scan, the directory the configuration names is used for the requirement
    // checks, if it names one.
    if (context.pluginDirectory.empty() && root->pluginDirectory != nullptr &&
        root->pluginDirectory->data != nullptr)
        context.pluginDirectory = text(root->pluginDirectory);
    context.failedPlugins = failedPlugins();
    std::vector<Finding> findings;
    for (const std::string &document : documentsStartRead()) {
        // A document that is missing is reported by service start itself.
        struct stat st;
        // lstat() does not follow links, so a document that is a link to nowhere still goes to
        // checkDocument(), while a name that does not exist is passed over.
        if (lstat(document.c_str(), &st) == 0)
            checkDocument(document, &context, &findings);
    }
    // Asks for the scanned directory again instead of using the context's, which may be the
    // configured one: links matter only in a directory start really read.
    warnAboutLinkedFolders(directoryStartScanned(), &findings);
    return findings;
}

// Turns the service's error code into a sentence. check() passes 515 itself when the trial parse
// failed, as no start took place that could have set a code.
void explainFailure(const std::string &directory, int error) {
    std::string document = directory + "/serviceconfig.xml";
    std::fprintf(stderr, "serviceconfig-check: the configuration in %s does not start: ", directory.c_str());
    // Tested before the code, so the length is named as the reason whatever error was set. The
    // file name with its slash has 18 characters: a directory of 238 gives exactly 256 and passes,
    // one of 239 does not. The directory is normally the resolved absolute path, which can be
    // longer than the one typed.
    if (directory.size() + std::strlen("/serviceconfig.xml") > 256) {
        std::fprintf(stderr, "the directory name is too long (at most 238 characters)\n");
        return;
    }
    switch (error) {
    case 513:
        std::fprintf(stderr, "%s cannot be read\n", document.c_str());
        break;
    case 515:
        std::fprintf(stderr, "%s failed to parse or a plug-in it requires failed to load\n",
                     document.c_str());
        break;
    default:
        std::fprintf(stderr, "service start failed (error %d)\n", error);
    }
}

// Appends the check's service log to FILE.
void keepLog(const std::string &scratch, const std::string &file) {
    // A log that was never written is no error: nothing is copied, but the target file is still
    // created if it did not exist.
    std::string from = scratch + "/servicelog.log";
    FILE *in = std::fopen(from.c_str(), "rb");
    FILE *out = std::fopen(file.c_str(), "ab");
    bool ok = out != nullptr;
    char chunk[65536];
    size_t n;
    while (ok && in && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        ok = std::fwrite(chunk, 1, n, out) == n;
    // The result of closing counts as well, since buffered data may reach the disk, or fail to,
    // only at that point.
    if (out && std::fclose(out) != 0)
        ok = false;
    if (in)
        std::fclose(in);
    if (!ok)
        std::fprintf(stderr, "serviceconfig-check: cannot write the service log to %s: %s\n", file.c_str(),
                     std::strerror(errno));
}

// Leaves the verdict to the service's own qx_checkHost() instead of judging by the printed list.
// It reads baseConfig, so it has to run before the service is stopped.
void printAddressChecks(const std::vector<std::string> &addresses) {
    if (addresses.empty())
        return;
    std::printf("Address checks\n");
    for (const std::string &address : addresses) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        std::printf("  %s: %s\n", address.c_str(),
                    qx_checkHost(baseConfig->networks, &peer) ? "served" : "refused");
    }
}

// Returns 0 or 1, the exit status. A failed start gives 1, and so do reported problems, but only
// with --strict.
int check(const Options &options) {
    // Start changes to the plug-in directory; the check comes back to the
    // folder it began in, so that relative paths (a relative plug-in
    // directory, --log, TMPDIR) keep leading where they did.
    int beganIn = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closes the descriptor on every way out of check(), exceptions included; -1 from a failed
    // open is left alone.
    struct CloseLater {
        int fd;
        ~CloseLater() {
            if (fd >= 0)
                close(fd);
        }
    } closeLater{beganIn};
    // Name the directory absolutely so that what is printed stays meaningful.
    char resolved[PATH_MAX];
    // If the directory cannot be resolved, it is used as given, and the steps below report what is
    // wrong with it.
    std::string directory = realpath(options.directory.c_str(), resolved) ? resolved : options.directory;
    ScratchFolder scratch;
    if (scratch.path.empty()) {
        std::fprintf(stderr, "serviceconfig-check: cannot create a folder for the service log: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!serviceDocumentParses(directory)) {
        explainFailure(directory, 515);
        printReaderProblems();
        return 1;
    }
    if (qx_newAgentControllerConfiguration() == nullptr) {
        std::fprintf(stderr, "serviceconfig-check: out of memory\n");
        return 1;
    }
    // The log of the check goes to the scratch folder, never to DIRECTORY.
    qx_string_t logDirectory = {0, nullptr};
    qx_createQXSTRING(&logDirectory, scratch.path.c_str());
    qx_setLoggingDirectory(&logDirectory);
    qx_destroyQXSTRING(&logDirectory);
    // Clears the error code so that the one read after the start is not left over from an earlier
    // call.
    qx_setLastError(0, 0);
    // Declared outside the branch below because the findings are gathered while the model exists
    // but printed after the service's own messages.
    std::vector<std::string> model;
    int started = qx_processServiceStartConfiguration(nullptr, nullptr, directory.c_str());
    // Fetched at once, before the calls that follow can set another code.
    int error = qx_getLastError();
    if (beganIn < 0 || fchdir(beganIn) != 0)
        std::fprintf(stderr, "serviceconfig-check: cannot return to the folder the check began in: %s\n",
                     std::strerror(errno));
    qx_logServiceCommonBaseEvent(nullptr); // writes out what the log collected
    if (started != 0) {
        explainFailure(directory, error);
    } else {
        std::printf("Configuration read from %s/serviceconfig.xml\n", directory.c_str());
        printModel(baseConfig);
        printAddressChecks(options.addresses);
        // Has to come before the stop, like the two print calls above it.
        model = modelFindings(baseConfig);
        qx_processServiceStopConfiguration();
    }
    // Comes after the stop, so messages logged while stopping are printed and counted too;
    // isProblem() leaves out the regular stop message.
    int problems = printReaderProblems();
    for (const std::string &finding : model)
        std::fprintf(stderr, "serviceconfig-check: warning: %s\n", finding.c_str());
    problems += static_cast<int>(model.size());
    // Documents are read again only after a successful start, and after the return to the first
    // folder, so that relative paths resolve as they did at the beginning.
    if (started == 0)
        problems += printFindings(checkDocuments(baseConfig));
    // Done before the return for a failed start, as that is when the log is wanted most.
    if (!options.log.empty())
        keepLog(scratch.path, options.log);
    if (started != 0)
        return 1;
    // Without --strict the problems are only printed and the status stays 0. The count adds up the
    // service's messages, the model's findings and those of the documents.
    if (options.strict && problems > 0) {
        std::fprintf(stderr, "serviceconfig-check: %d problem%s reported (--strict)\n", problems,
                     problems == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    int status = parseArguments(argc, argv, &options);
    // The -1 for --help becomes 0, while a usage error keeps its 2.
    if (status != 0)
        return status < 0 ? 0 : status;
    // Because exceptions are caught here, check() is unwound first and its scratch folder removed;
    // an exception nobody catches might end the process without that.
    try {
        return check(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "serviceconfig-check: out of memory\n");
    } catch (...) {
        std::fprintf(stderr, "serviceconfig-check: unexpected failure\n");
    }
    return 1;
}

// Hostile and malformed documents: every document of the robustness corpus
// gives the outcome its manifest records for a hardened parser, within a time
// limit, and no document can read files or open connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "QXServerConfigRules.h"
#include "config_test_support.h"
#include "log_capture.h"

using namespace cfgtest;

namespace {

const char *kCorpus = "fixtures/xml-robustness";

// The conformance rows record the outcome observed with a hardened parser;
// the other rows (one column fewer filled) record only what a sound
// non-validating parser must do.
struct ManifestRow {
    std::string path;
    std::string type;
    std::string expected; // "fatal", "no-fatal", or a bound ("no file or network access", "bounded ...")
    std::string observed; // hardened outcome, conformance rows only
};

std::vector<ManifestRow> readManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(std::string(kCorpus) + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            fields.push_back(field);
        if (fields.size() < 7)
            continue;
        bool conformance = fields[0].rfind("xmlconf/", 0) == 0;
        rows.push_back({fields[0], fields[3], fields[6], conformance && fields.size() > 8 ? fields[8] : ""});
    }
    return rows;
}

// Documents the reader refuses because they declare parameter entities.
std::set<std::string> declaringParameterEntities() {
    std::set<std::string> paths;
    std::ifstream in("fixtures/declares-parameter-entities.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            paths.insert(line);
    return paths;
}

enum Outcome { kAccepted = 0, kRefused = 1, kCrashed = 2, kTimedOut = 3 };

// Parses in a fresh process of its own (the test's helper program), bounded
// in time and memory, so a runaway document fails the test instead of
// hanging or exhausting the machine.
Outcome parseIsolated(const std::string &path, unsigned seconds = 20) {
    pid_t child = fork();
    if (child == 0) {
        std::string limit = std::to_string(seconds);
        execl(QVIOCONF_PARSE_ONE, QVIOCONF_PARSE_ONE, path.c_str(), limit.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) <= 1)
        return static_cast<Outcome>(WEXITSTATUS(status));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return kTimedOut;
    return kCrashed;
}

// A loopback port that counts the connections made to it.  Each one is
// closed at once, so a reader that does connect fails at once too instead of
// waiting for an answer.
class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) {
                    int client = accept(fd_, nullptr, nullptr);
                    if (client >= 0) {
                        ++connections_;
                        close(client);
                    }
                }
            }
        });
    }
    ~LoopbackListener() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string &url() const { return url_; } // empty when the port could not be set up
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    std::string url_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class Robustness : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        capturedLog().clear();
    }
};

} // namespace

TEST_F(Robustness, EveryCorpusDocumentGivesItsManifestOutcome) {
    auto rows = readManifest();
    ASSERT_GT(rows.size(), 350u);
    std::set<std::string> parameterEntities = declaringParameterEntities();
    ASSERT_GT(parameterEntities.size(), 20u);
    int checked = 0;
    for (const ManifestRow &row : rows) {
        // Generous: the 20 000 unrecognised elements of one document are
        // logged one by one into the growing pre-buffer, which takes a
        // minute or more under the address sanitizer on a loaded machine.
        Outcome got = parseIsolated(std::string(kCorpus) + "/" + row.path, 120);
        std::string what =
            row.path + " (" + row.type + ", expected: " + row.expected + ", observed: " + row.observed + ")";
        if (parameterEntities.count(row.path) != 0) {
            EXPECT_EQ(kRefused, got) << what;
        } else if (!row.observed.empty()) {
            EXPECT_EQ(row.observed.rfind("fatal", 0) == 0 ? kRefused : kAccepted, got) << what;
        } else if (row.path == "generated/enc-bom-utf8-declared-utf16.xml") {
            // Known parser leniency (recorded in the corpus README): Xerces-C
            // accepts a UTF-8 byte-order mark under an encoding="UTF-16"
            // declaration, in every configuration.
            EXPECT_EQ(kAccepted, got) << what;
        } else if (row.expected == "fatal") {
            EXPECT_EQ(kRefused, got) << what;
        } else if (row.expected == "no-fatal") {
            EXPECT_EQ(kAccepted, got) << what;
        } else {
            // Bounded cost or no outside access: either result, but it ends
            // (the access itself is checked by the tests below).
            EXPECT_TRUE(got == kAccepted || got == kRefused) << what << " gave " << got;
        }
        ++checked;
    }
    EXPECT_EQ(static_cast<int>(rows.size()), checked);
}

TEST_F(Robustness, EntityBombsStopAtTheExpansionLimit) {
    // Refused within seconds where an unbounded parser runs for hours.
    for (const char *doc :
         {"generated/entity-billion-laughs.xml", "generated/entity-billion-laughs-in-attribute.xml"})
        EXPECT_EQ(kRefused, parseIsolated(std::string(kCorpus) + "/" + doc, 10)) << doc;
    // Small expansions stay within the limit and are read.
    EXPECT_EQ(kAccepted, parseIsolated(std::string(kCorpus) + "/defusedxml/xmlbomb.xml", 10));
}

namespace {

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

TEST_F(Robustness, EntityExpansionIsBoundedInCharactersNotOnlyInCount) {
    const std::string option = "<Option type='t' name='n' value='v'/>";
    const std::string nine = repeated(option, 9);
    struct Case {
        const char *what;
        std::string subset, body;
        const char *severe; // part of the SEVERE parse message
    } cases[] = {
        // 9 999 expansions, under the count, gave 900 000 options.
        {"long entities, many references",
         "<!ENTITY o \"" + nine + "\"><!ENTITY p \"" + repeated("&o;", 100) + "\">", repeated("&p;", 99),
         "entity expansions"},
        // Attribute defaults are expanded while the subset is read, outside
        // the count: nesting there made 10^8 characters from 1 KB.
        {"nested entities in an attribute default",
         "<!ENTITY a0 \"xxxxxxxxxx\">" +
             [] {
                 std::string s;
                 for (int i = 1; i < 8; ++i)
                     s += "<!ENTITY a" + std::to_string(i) + " \"" +
                          repeated("&a" + std::to_string(i - 1) + ";", 10) + "\">";
                 return s;
             }() +
             "<!ATTLIST Option value CDATA \"&a7;\">",
         option, "attribute list declared after general entity 'a"},
        {"many references in attribute defaults",
         "<!ENTITY a \"" + std::string(250, 'x') + "\"><!ATTLIST Option value CDATA \"" +
             repeated("&a;", 4300) + "\">",
         option, "attribute defaults of the internal subset expand to more than 1048576 characters"},
        // Defaults apply to every element of their type: 2 500 empty ones
        // on 3 000 options made 7.5 million attributes (35 s, 1.8 GB).
        {"many empty attribute defaults on many elements",
         "<!ATTLIST Option" +
             [] {
                 std::string s;
                 for (int i = 0; i < 2500; ++i)
                     s += " a" + std::to_string(i) + " CDATA ''";
                 return s;
             }() +
             ">",
         repeated("<Option/>", 3000), "attribute defaults add more than 1048576 characters to the elements"},
    };
    for (const Case &c : cases) {
        capturedLog().clear();
        std::string doc = "<!DOCTYPE AgentControllerConfiguration [" + c.subset +
                          "]><AgentControllerConfiguration>" + c.body + "</AgentControllerConfiguration>";
        ASSERT_LT(doc.size(), 64u * 1024) << c.what;
        writeFile(dir + "/bomb.xml", doc);
        EXPECT_EQ(kRefused, parseIsolated(dir + "/bomb.xml", 20)) << c.what;
        EXPECT_EQ(-1, parse(doc)) << c.what;
        auto severe = loggedPrefix("Severe error while parsing file=");
        ASSERT_EQ(1u, severe.size()) << c.what;
        EXPECT_NE(std::string::npos, severe[0].text.find(c.severe)) << severe[0].text;
        // What was read before the limit stays, but within the bound.
        EXPECT_LT(items<qx_option_t>(root->options.head).size(), (1u << 20) / option.size()) << c.what;
    }
    // Entities of ordinary size, used as often as the count allows, are read.
    root = freshRoot();
    std::string doc = "<!DOCTYPE AgentControllerConfiguration [<!ENTITY o \"" + option + "\"><!ENTITY v \"" +
                      std::string(20, 'v') +
                      "\"><!ATTLIST Option value CDATA \"&v;&v;\">]><AgentControllerConfiguration>" +
                      repeated("&o;", 9000) + "</AgentControllerConfiguration>";
    EXPECT_EQ(0, parse(doc)) << (capturedLog().empty() ? "" : capturedLog().back().text);
    EXPECT_EQ(9000u, items<qx_option_t>(root->options.head).size());
}

TEST_F(Robustness, RepeatedMessagesOfADocumentAreLoggedOnce) {
    // 4 KB of entities made 250 000 identical warnings (160 MB of log).
    capturedLog().clear();
    std::string doc = "<!DOCTYPE AgentControllerConfiguration [<!ENTITY x \"" + repeated("<X/>", 250) +
                      "\">]><AgentControllerConfiguration>" + repeated("&x;", 1000) +
                      "<Y/></AgentControllerConfiguration>";
    ASSERT_LT(doc.size(), 8u * 1024);
    EXPECT_EQ(0, parse(doc));
    EXPECT_EQ(1u, logged("Unrecognized element: X").size());
    EXPECT_EQ(1u, logged("Unrecognized element: Y").size()); // a different text is logged
    auto repeats = loggedPrefix("249999 repeated messages of ");
    ASSERT_EQ(1u, repeats.size());
    EXPECT_EQ(QX_SEVERITY_WARNING, repeats[0].severity);
}

TEST_F(Robustness, ExternalEntityCannotPullElementsIntoTheModel) {
    // Read by a parser that follows external entities, the entity would add
    // an agent, and the external DTD would give Agent a default name.
    writeFile(dir + "/leak.xml", "<Agent name=\"leaked\"/>");
    writeFile(dir + "/defaults.dtd", "<!ATTLIST Agent name CDATA \"from-dtd\">");
    ASSERT_EQ(0, parse("<!DOCTYPE AgentControllerConfiguration SYSTEM \"defaults.dtd\" [\n"
                       "<!ENTITY leak SYSTEM \"file://" +
                       dir +
                       "/leak.xml\">\n"
                       "<!ENTITY passwd SYSTEM \"file:///etc/passwd\">]>\n"
                       "<AgentControllerConfiguration>&leak;&passwd;<Agent "
                       "type=\"t\"/></AgentControllerConfiguration>"));
    qx_configuration_t *defaults = config("default");
    ASSERT_NE(nullptr, defaults);
    EXPECT_TRUE(items<qx_agent_t>(defaults->agents).empty());
}

TEST_F(Robustness, ExternalDtdAndEntitiesOpenNoConnection) {
    LoopbackListener listener;
    const std::string &url = listener.url();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(0, parse("<!DOCTYPE AgentControllerConfiguration SYSTEM \"" + url +
                       "/x.dtd\" [\n"
                       "<!ENTITY remote SYSTEM \"" +
                       url +
                       "/x.xml\">]>\n"
                       "<AgentControllerConfiguration>&remote;</AgentControllerConfiguration>"));
    // An external parameter entity is refused at its declaration, before
    // anything could fetch it.
    EXPECT_EQ(-1, parse("<!DOCTYPE AgentControllerConfiguration [\n"
                        "<!ENTITY % p SYSTEM \"" +
                        url +
                        "/p.dtd\"> %p;]>\n"
                        "<AgentControllerConfiguration/>"));
    EXPECT_EQ(0, listener.connections()) << "the reader connected to " << url;
}

TEST_F(Robustness, DocumentPathsThatReadAsUrlsAreLocalFiles) {
    // A plug-in directory written as a URL makes every dependency's document
    // path a URL; so does a caller handing one over.  Neither is fetched.
    LoopbackListener listener;
    const std::string &url = listener.url();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(-1, parse("<PluginConfiguration><Plugin path=\"" + url +
                        "\"/>"
                        "<PluginConfiguration requires=\"remote\"/></PluginConfiguration>"));
    EXPECT_EQ(1u, logged("Failed to load plugin: remote").size());
    std::string direct = url + "/serviceconfig.xml";
    EXPECT_EQ(-1, processConfiguration(direct.c_str(), root));
    EXPECT_EQ(0, listener.connections()) << "the reader connected to " << url;
}

TEST_F(Robustness, HugeEmptyDocumentIsRefusedByTheParserAtItsFirstByte) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is bounded only without the address sanitizer";
#else
    // A sparse file of many gigabytes takes no disk.  It is read in a child
    // bounded in memory and time, so a reader that tries to read such a
    // document whole fails the test instead of the machine.
    std::string sparse = dir + "/sparse.xml";
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(8) << 30));
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        struct rlimit limit = {1ul << 30, 1ul << 30};
        setrlimit(RLIMIT_AS, &limit);
        capturedLog().clear();
        int result = processConfiguration(sparse.c_str(), root);
        bool byParser =
            !loggedPrefix("Severe error while parsing file=" + sparse + " line=1 column=1 ").empty();
        _exit(result == -1 && byParser ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST_F(Robustness, DocumentsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    // A named pipe nobody writes to would block an ordinary open for ever; a
    // device never ends.  Each is read in a child that an alarm ends, so a
    // reader that blocks fails the test instead of hanging it.
    std::string fifo = dir + "/pipe.xml";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string folder = dir + "/folder.xml";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string link = dir + "/link.xml";
    ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
    for (const std::string &document :
         {fifo, link, folder, std::string("/dev/zero"), std::string("/dev/urandom")}) {
        pid_t child = fork();
        if (child == 0) {
            alarm(10);
            capturedLog().clear();
            int result = processConfiguration(document.c_str(), root);
            bool warned = logged("Configuration document is not a regular file: " + document).size() == 1 &&
                          logged("Failure parsing config file").size() == 1;
            _exit(result == -1 && warned ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << document;
    }
}

TEST_F(Robustness, ParameterEntityDeclarationsAreRefusedHoweverTheyAreSpelled) {
    // Each spelling once got past a textual estimate of the expansion and
    // kept the reader busy for minutes: references with leading zeros, a
    // comment holding an unclosed quote in front of the bomb, UTF-16.  The
    // parser's own tokenizer ends the parse at the first declaration.
    const char *bombs[] = {
        "generated/entity-parameter-bomb.xml",
        "generated/entity-parameter-bomb-decimal-zeros.xml",
        "generated/entity-parameter-bomb-hex-zeros.xml",
        "generated/entity-parameter-bomb-many-zeros.xml",
        "generated/entity-parameter-bomb-after-comment.xml",
        "generated/entity-parameter-bomb-utf16.xml",
    };
    for (const char *bomb : bombs) {
        std::string path = std::string(kCorpus) + "/" + bomb;
        EXPECT_EQ(kRefused, parseIsolated(path, 1)) << bomb;
        capturedLog().clear();
        EXPECT_EQ(-1, processConfiguration(path.c_str(), root)) << bomb;
        auto severe = loggedPrefix("Severe error while parsing file=" + path + " line=");
        ASSERT_EQ(1u, severe.size()) << bomb;
        EXPECT_NE(std::string::npos, severe[0].text.find("message=parameter entity 'pe0' declared"))
            << severe[0].text;
        EXPECT_EQ(1u, logged("Failure parsing config file").size()) << bomb;
    }
    // One declaration, even unused and external, is enough.
    for (const std::string &subset :
         {std::string("<!ENTITY % p 'x'>"), std::string("<!ENTITY % p SYSTEM 'p.dtd'>")}) {
        capturedLog().clear();
        EXPECT_EQ(-1, parse("<!DOCTYPE r [" + subset + "]><AgentControllerConfiguration/>")) << subset;
        EXPECT_EQ(1u, loggedPrefix("Severe error while parsing file=").size()) << subset;
    }
    // General entities stay: the parser's limit counts them.
    EXPECT_EQ(0, parse("<!DOCTYPE r [<!ENTITY g 'x'>]><AgentControllerConfiguration version=\"&g;\"/>"));
}

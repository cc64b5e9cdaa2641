// The handler's three parser diagnostics, called directly (a non-validating
// parser set up as the reader's hardly ever reports warnings or recoverable
// errors), read back from a real service log with detail on.
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "QXServerConfigHandler2_private.h"
#include "config_test_support.h"

using namespace cfgtest;
using namespace xercesc;

namespace {

// Checks the handler's three parser diagnostics and its skipping of elements while the
// configuration is marked invalid. Each diagnostic is called directly with a hand-built exception,
// and its message is then looked up in the log file on disk. The validity flag, the logger and the
// element stack are global state, so the fixture opens a log in a new directory and marks the
// configuration valid before each test body. The small string holder pairs each transcode with its
// release, so the Xerces strings live as long as the exception and handler calls that use them.
struct Xml {
    explicit Xml(const char *text) : data(XMLString::transcode(text)) {}
    ~Xml() { XMLString::release(&data); }
    XMLCh *data;
};

class Diagnostics : public ::testing::Test {
protected:
    // Xerces must be initialised before any transcode call, so this runs once ahead of all tests
    // of the suite.
    static void SetUpTestSuite() { XMLPlatformUtils::Initialize(); }
    void SetUp() override {
        dir = makeTempDir();
        qx_createLogPreBuffer();
        qx_createLogLocks();
        ASSERT_EQ(0, openLogFile(dir.c_str(), static_cast<int32_t>(dir.size())));
        // The skip message that the last test looks for is logged at debug severity, so a higher
        // threshold would keep it out of the file.
        qx_setLoggingSeverityLevel(QX_SEVERITY_DEBUG);
        qx_setLoggingDetailLevel(1);
        root = freshRoot();
        qx_configurationValid();
    }
    void TearDown() override {
        // The log file lies inside the directory, so it is closed before the directory is removed.
        qx_closeLogFile();
        std::filesystem::remove_all(dir);
    }
    // Reads the whole file anew on each call, so the text also holds the messages of earlier loop
    // passes; callers search for their own message.
    std::string log() { return readFile(dir + "/servicelog.log"); }
    std::string dir;
    agentControllerConfiguration_t *root = nullptr;
};

} // namespace

TEST_F(Diagnostics, EachSeverityHasItsMessageAndLineAndOnlyFatalInvalidates) {
    struct Case {
        void (QXServerConfigHandler::*report)(const SAXParseException &);
        const char *message;
        const char *severity;
        const char *line;
        int validAfter;
    } cases[] = {
        {&QXServerConfigHandler::warning, "Warning error while parsing file=doc.xml line=3 column=7 message=boom", "30",
         "298", 1},
        {&QXServerConfigHandler::error, "Informational error while parsing file=doc.xml line=3 column=7 message=boom",
         "30", "272", 1},
        {&QXServerConfigHandler::fatalError, "Severe error while parsing file=doc.xml line=3 column=7 message=boom",
         "55", "283", 0},
    };
    Xml message("boom"), systemId("doc.xml"), publicId("");
    for (const Case &c : cases) {
        // Set again on each pass, so that validAfter shows the effect of this one report whatever
        // the order of the cases.
        qx_configurationValid();
        SAXParseException exc(message.data, publicId.data, systemId.data, 3, 7);
        QXServerConfigHandler handler;
        (handler.*c.report)(exc);
        EXPECT_EQ(c.validAfter, qx_isConfigurationValid()) << c.message;
        std::string text = log();
        size_t at = text.find(std::string("msg=\"") + c.message + "\"");
        ASSERT_NE(std::string::npos, at) << c.message;
        // Cuts out the log line around the match. With no line end before it, rfind gives npos,
        // and npos + 1 wraps to 0, the start of the text.
        std::string line = text.substr(text.rfind('\n', at) + 1);
        line = line.substr(0, line.find('\n'));
        EXPECT_NE(std::string::npos, line.find(std::string("severity=\"") + c.severity + "\"")) << line;
        // The brackets make the number match only as the complete text of an element, not as part
        // of a longer number.
        EXPECT_NE(std::string::npos, line.find(std::string(">") + c.line + "<")) << line;
        EXPECT_NE(std::string::npos, line.find("QXServerConfigHandler2")) << line;
    }
}

TEST_F(Diagnostics, InvalidConfigurationSkipsEveryElementStart) {
    qx_configurationInvalid();
    QXServerConfigHandler handler;
    Xml agent("Agent");
    struct NoAttributes : AttributeList {
        XMLSize_t getLength() const override { return 0; }
        const XMLCh *getName(const XMLSize_t) const override { return nullptr; }
        const XMLCh *getType(const XMLSize_t) const override { return nullptr; }
        const XMLCh *getValue(const XMLSize_t) const override { return nullptr; }
        const XMLCh *getType(const XMLCh *const) const override { return nullptr; }
        const XMLCh *getValue(const XMLCh *const) const override { return nullptr; }
        const XMLCh *getValue(const char *const) const override { return nullptr; }
    } none;
    // The depth is compared with its starting value instead of 0, since the stack index is global.
    // The end call must leave it alone too: the skipped start pushed nothing, so a pop would
    // unbalance the stack.
    int32_t depth = stack_index;
    handler.startElement(agent.data, none);
    EXPECT_EQ(depth, stack_index);
    handler.endElement(agent.data);
    EXPECT_EQ(depth, stack_index);
    EXPECT_NE(std::string::npos, log().find("Missing required configuration. Skipping element: Agent"));
}

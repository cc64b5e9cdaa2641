// Reads a generated configuration document of about 10 000 elements with
// the configuration reader, and the same document with a bare SAX parser
// and an empty handler (same parser settings), alternating in one run, and
// reports the median of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "QXServerConfigBinding2.h"
#include "QXServerConfigHandler2.h"
#include "QXServerConfigShell.h"
#include "model_release.h"

using namespace xercesc;

namespace {

// Every element the reader knows, in the proportions of a large service file.
std::string generateDocument(int *elements) {
    std::string d = "<?xml version=\"1.0\"?>\n<AgentControllerConfiguration port=\"10002\" nodeUUID=\"bench\">\n";
    // Counts the elements as they are written, beginning with the root, so each loop's step must
    // match the elements it emits: an Agent with three Options adds 4. The total comes to 10004.
    int n = 1;
    d += "  <AgentControllerEnvironment configuration=\"default\">\n";
    // Defines V0 to V999, which covers each %V...% reference written further down: agents use V0
    // to V999, applications V0 to V499 and services V1.
    for (int i = 0; i < 1000; ++i, ++n)
        d += "    <Variable name=\"V" + std::to_string(i) + "\" value=\"/opt/v" + std::to_string(i) +
             "\" position=\"append\"/>\n";
    d += "  </AgentControllerEnvironment>\n";
    ++n;
    for (int i = 0; i < 1000; ++i, n += 4) {
        d += "  <Agent name=\"agent" + std::to_string(i) + "\" type=\"collector\" dataChannelSize=\"64M\">\n";
        for (int k = 0; k < 3; ++k)
            d += "    <Option type=\"t\" name=\"o" + std::to_string(k) + "\" value=\"%V" + std::to_string(i) + "%\"/>\n";
        d += "  </Agent>\n";
    }
    for (int i = 0; i < 500; ++i, n += 4) {
        d += "  <Application executable=\"%V" + std::to_string(i) + "%/bin/app" + std::to_string(i) +
             "\" path=\"/bin\" location=\"/tmp\">\n    <Variable name=\"A" + std::to_string(i) + "\" value=\"1\"/>\n"
             "    <Parameter value=\"-a\"/>\n    <Parameter value=\"-b\" position=\"prepend\"/>\n  </Application>\n";
    }
    for (int i = 0; i < 500; ++i, n += 2)
        d += "  <Service name=\"svc" + std::to_string(i) + "\" path=\"/srv/%V1%\"><Option type=\"t\" name=\"n\" "
             "value=\"v\"/></Service>\n";
    d += "  <Hosts>\n";
    ++n;
    for (int i = 0; i < 1000; ++i, ++n)
        d += "    <Allow net=\"10." + std::to_string(i % 256) + ".0.0\" mask=\"255.255.0.0\"/>\n";
    d += "  </Hosts>\n";
    for (int i = 0; i < 500; ++i, n += 2)
        d += "  <UserDefinition name=\"user" + std::to_string(i) + "\"/><Member name=\"user" + std::to_string(i) +
             "\"/>\n";
    d += "  <GroupDefinition name=\"all\"/>\n";
    ++n;
    d += "</AgentControllerConfiguration>\n";
    *elements = n;
    return d;
}

// Answers a request for an external entity with zero bytes of input, so nothing is fetched from
// the system identifier. The parser takes ownership of the returned source, while the static array
// behind it is not adopted and stays valid after the call.
class RefuseExternal : public EntityResolver {
public:
    InputSource *resolveEntity(const XMLCh *const, const XMLCh *const systemId) override {
        static const XMLByte empty[1] = {0};
        return new MemBufInputSource(empty, 0, systemId, false);
    }
};

// The parser stores plain pointers to the security manager, resolver and handler. They are
// declared before it and so are destroyed after it. Building the parser is part of the measured
// time. A fatal parse error leaves this function as an exception, which main does not catch.
void bareParse(const char *path) {
    SecurityManager security;
    security.setEntityExpansionLimit(10000);
    RefuseExternal resolver;
    HandlerBase handler;
    SAXParser parser;
    parser.setValidationScheme(SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&security);
    parser.setEntityResolver(&resolver);
    parser.setDocumentHandler(&handler);
    parser.setErrorHandler(&handler);
    parser.parse(path);
}

// Builds, fills and releases a complete model, so a timed call includes the cost of freeing it.
// The global pointer is cleared on both sides of the read, and the cache is reset at the end, so
// that repeated calls start from the same state and no pointer to a released model remains.
bool readerParse(const char *path) {
    baseConfig = nullptr;
    agentControllerConfiguration_t *root = qx_newAgentControllerConfiguration();
    bool ok = processConfiguration(path, root) == 0;
    fuzzmodel::releaseModel(root);
    baseConfig = nullptr;
    resetCacheEnv();
    return ok;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts its own copy, leaving the caller's samples in order. It needs at least one value; for an
// even count it takes the upper middle one, so four samples yield the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    int elements = 0;
    std::string document = generateDocument(&elements);
    // This must be a writable array, because mkdtemp replaces the X characters in place with the
    // name it created.
    char pattern[] = "/tmp/qvioconf-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string path = std::string(pattern) + "/serviceconfig.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first parse opens it.
    std::ofstream(path) << document;

    // Xerces has to be initialised before any of its objects is constructed, hence before either
    // parse.
    XMLPlatformUtils::Initialize();
    qx_setLoggingSeverityLevel(QX_SEVERITY_FATAL);
    // This first read serves as both check and warm-up: the result is tested here and ignored in
    // the timed rounds.
    if (!readerParse(path.c_str())) {
        std::fprintf(stderr, "the generated document did not read\n");
        return 1;
    }
    bareParse(path.c_str()); // warm both

    std::vector<double> reader, bare;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        bareParse(path.c_str());
        // This one reading ends the bare sample and starts the reader's, so the two parses run
        // back to back.
        auto t1 = std::chrono::steady_clock::now();
        readerParse(path.c_str());
        auto t2 = std::chrono::steady_clock::now();
        bare.push_back(seconds(t1 - t0));
        reader.push_back(seconds(t2 - t1));
    }
    double b = median(bare), m = median(reader);
    std::printf("document: %d elements, %zu bytes; %d rounds (medians)\n", elements, document.size(), rounds);
    std::printf("bare SAX parse, empty handler: %8.3f ms\n", b * 1e3);
    std::printf("configuration reader:          %8.3f ms (model built and released)\n", m * 1e3);
    std::printf("ratio reader / bare SAX:       %8.2f\n", m / b);
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(pattern);
    return 0;
}

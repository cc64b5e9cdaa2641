// The agent's record walk and element formatting on arbitrary record
// texts: both passes must hand over only whole, well-formed elements with
// every quote, high byte and special character dealt with, and never read
// or write outside the records and the buffer.
//
// Input: the first byte picks the pass (even: results, odd: tree); the
// rest is cut at each 0x01 into records and each record at NUL into texts;
// missing texts are empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/reference_text.h"
#include "Cadmeter.h"

namespace {

std::vector<char *> records;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Tags alternate with text, attribute values are quoted and hold no angle
// brackets, every ampersand starts one of the three entities, no byte of
// 0x80 or more, no control byte but the line ends and tab, and no
// apostrophe survives, elements nest and close.
void checkMessage(const char *text, size_t n) {
    std::vector<std::string> open;
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        check(c < 0x80 && c != '\'' && c != '>' && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r'));
        if (c == '&') {
            check(std::strncmp(text + i, "&amp;", 5) == 0 || std::strncmp(text + i, "&lt;", 4) == 0 ||
                  std::strncmp(text + i, "&gt;", 4) == 0);
            ++i;
            continue;
        }
        if (c != '<') {
            ++i;
            continue;
        }
        size_t start = ++i;
        bool quoted = false;
        while (i < n && (quoted || text[i] != '>')) {
            unsigned char t = static_cast<unsigned char>(text[i]);
            check(t < 0x80 && t != '\'' && t != '<' && (t >= 0x20 || t == '\t' || t == '\n' || t == '\r'));
            if (t == '"')
                quoted = !quoted;
            if (t == '&')
                check(std::strncmp(text + i, "&amp;", 5) == 0 || std::strncmp(text + i, "&lt;", 4) == 0 ||
                      std::strncmp(text + i, "&gt;", 4) == 0);
            if (t == '>' && quoted)
                check(false);
            ++i;
        }
        check(i < n); // the tag ends inside the message
        std::string tag(text + start, i - start);
        ++i;
        std::string name = tag.substr(0, tag.find_first_of(" /"));
        if (tag[0] == '/') {
            check(!open.empty() && open.back() == tag.substr(1));
            open.pop_back();
        } else if (tag.back() != '/') {
            open.push_back(name);
        }
    }
    check(open.empty());
}

std::string received;

int sendMessage(char *text, int32_t kind, int32_t length) {
    check(kind == 0 && length >= 0);
    checkMessage(text, static_cast<size_t>(length));
    received.append(text, static_cast<size_t>(length));
    return 0;
}

char **handOut(int32_t *count) {
    *count = static_cast<int32_t>(records.size());
    char **a = static_cast<char **>(std::malloc((records.size() + 1) * sizeof(char *)));
    std::memcpy(a, records.data(), records.size() * sizeof(char *));
    records.clear(); // ownership passes with the array
    return a;
}

char **resultsArray = nullptr;
char **getResults(int32_t *count) {
    resultsArray = handOut(count);
    return resultsArray;
}
char **getTree(int32_t *count) { return handOut(count); }

// One heap block of exactly the texts, each NUL-terminated, plus the final
// NUL of the collector's formatting call.
char *makeRecord(const std::string &raw, int texts) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (static_cast<int>(parts.size()) < texts) {
        size_t nul = raw.find('\0', at);
        if (at >= raw.size()) {
            parts.push_back("");
        } else {
            parts.push_back(raw.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
            at = nul == std::string::npos ? raw.size() : nul + 1;
        }
    }
    std::string r;
    for (const std::string &p : parts)
        r += p + '\0';
    char *block = static_cast<char *>(std::malloc(r.size() + 1));
    std::memcpy(block, r.data(), r.size());
    block[r.size()] = '\0';
    return block;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    bool tree = data[0] & 1;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t cut = rest.find('\x01', at);
        std::string raw = rest.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        records.push_back(makeRecord(raw, tree ? 6 : 2));
        if (cut == std::string::npos)
            break;
        at = cut + 1;
    }

    AgentMessages m{};
    m.bufferSize = 64; // small, so that growth is exercised
    m.buffer = static_cast<char *>(std::calloc(m.bufferSize, 1));
    m.used = m.total = 0;
    m.firstTree = 1;
    m.sentIds = sentCreate();
    m.treeHash = tableCreate();
    tablePut(m.treeHash, "10050", 1);
    m.getTree = getTree;
    m.getResults = getResults;
    m.sendMessage = sendMessage;
    if (tree) {
        treePass(&m); // frees the records and the array
    } else {
        int32_t n = static_cast<int32_t>(records.size());
        // The observations byte for byte, with the pass's time put in after.
        std::vector<std::string> expected;
        for (char *r : records)
            expected.push_back("<ContiguousObservation memberDescriptor=\"" + referenceText(r) +
                               "\" time=\"");
        for (size_t i = 0; i < records.size(); ++i)
            expected[i] +=
                "\x01\" value=\"" + referenceText(records[i] + std::strlen(records[i]) + 1) + "\" />\n";
        received.clear();
        resultsPass(&m);
        // The time stands where the first element's marker does (an id may
        // hold " time=" itself).
        size_t t = expected[0].find('\x01');
        check(received.size() > t);
        std::string time = received.substr(t, received.find('"', t) - t);
        std::string all;
        for (std::string &e : expected)
            all += e.replace(e.find('\x01'), 1, time);
        check(received == all);
        clearData(resultsArray, n); // the collector's to free
        resultsArray = nullptr;
    }
    sentDelete(m.sentIds);
    tableDelete(m.treeHash);
    std::free(m.buffer);
    return 0;
}

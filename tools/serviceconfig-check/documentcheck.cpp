// The checker's own reading of a configuration document (see documentcheck.h).
#include "documentcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <strings.h>
#include <unordered_set>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include "QXServerConfigParser.h"
#include "QXServerConfigRules.h"
#include "QXServerTypes2_network.h"

using namespace xercesc;

namespace {

// Documents larger than this are not read again (the service has no need
// for one; the reader already read it).
const off_t kLargestDocument = 64L * 1024 * 1024;

// Every element of the format with the attributes it reads.
const std::map<std::string, std::vector<std::string>> &knownElements() {
    // Built on the first call and shared from then on. Names match exactly, letter case included,
    // so startElement() treats "agent" as unknown. An empty list, as for "Group", means that
    // whatever attribute the element carries is reported. The odd spelling
    // "autheticationModulePath" is the name the format uses; correcting it here would make
    // documents that work get a finding.
    static const std::map<std::string, std::vector<std::string>> elements = {
        {"AgentControllerConfiguration",
         {"activeConfiguration", "loggingLevel", "loggingDetail", "nodeUUID", "loggingDirectory", "port",
          "securedPort", "filePort", "jvm", "version", "processPolling", "xmlns:xsi",
          "xsi:noNamespaceSchemaLocation"}},
        {"AgentControllerEnvironment", {"configuration"}},
        {"Agent", {"name", "configuration", "type", "dataChannelSize", "logFile", "client", "extends"}},
        {"Allow", {"host", "net", "mask"}},
        {"Application", {"configuration", "executable", "path", "location", "extends"}},
        {"Deny", {"host", "net", "mask"}},
        {"Group", {}},
        {"GroupDefinition", {"name"}},
        {"Hosts", {"configuration"}},
        {"Member", {"name"}},
        {"Option", {"configuration", "type", "name", "value"}},
        {"Parameter", {"value", "position"}},
        {"PluginConfiguration", {"requires"}},
        {"Plugin", {"path"}},
        {"Security",
         {"configuration", "provider", "keystoreManager", "keystore", "keystorePassword", "serverAlias",
          "cipherSuites", "protocols", "clientAuthenticate", "aclEnabled", "library"}},
        {"Service", {"configuration", "name", "path"}},
        {"UserDefinition", {"name", "authenticationType", "autheticationModulePath"}},
        {"Variable", {"name", "value", "position"}},
    };
    return elements;
}

// An exact comparison, so "true" does not match "TRUE". Callers that want letter case ignored use
// strcasecmp themselves.
bool isOneOf(const std::string &value, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (value == w)
            return true;
    return false;
}

// Converts the parser's UTF-16 text to the local code page. A null pointer gives an empty string,
// so callers need no check of their own.
std::string local(const XMLCh *text) {
    if (text == nullptr)
        return std::string();
    char *s = XMLString::transcode(text);
    std::string out = s ? s : "";
    // transcode() allocates with the library's memory manager, so the buffer must go back through
    // release() and not through delete or free().
    XMLString::release(&s);
    return out;
}

// Accepts exactly four decimal numbers with single dots between them and nothing after. Leading
// zeros count as decimal, so "010" is 10. On failure the parts before the bad one may already be
// written to `bytes`, so a caller must not use the array after false.
bool parseDottedQuad(const std::string &text, unsigned char bytes[4]) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        size_t start = at;
        unsigned value = 0;
        // Takes up to four digits, one more than allowed, so that "0255" is seen as too long by
        // the check below instead of stopping at "025". The limit also keeps `value` at 9999 or
        // less, so a long run of digits cannot overflow it.
        while (at < text.size() && at - start < 4 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start || at - start > 3 || value > 255)
            return false;
        bytes[part] = static_cast<unsigned char>(value);
    }
    return at == text.size();
}

bool isContiguousMask(const unsigned char bytes[4]) {
    // The first byte is widened before the shift because 255 << 24 does not fit a signed int; the
    // other three shifts do.
    uint32_t mask = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0; // ones at the top, zeros below
}

// Digits, optionally followed by K or M, that the reader takes as they are
// (0 written as such included).
bool isDataChannelSize(const std::string &text) {
    // The index of the first character that is no digit: 0 when the text does not start with a
    // digit, npos when it is digits throughout.
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty())
        return false;
    // A non-digit is accepted as the last character and there just as K or M. "64K" has it at
    // index 2 of 3 characters and passes; "64KB" has it at index 2 of 4 and fails.
    if (digits != std::string::npos &&
        (digits != text.size() - 1 || (text.back() != 'K' && text.back() != 'M')))
        return false;
    // A result of 0 from the rule can mean a refused size or a size that really is zero. The
    // second test tells them apart: after the checks above, text made of just 0, K and M is a
    // written zero such as "0" or "00K", which is accepted.
    return qx_dataChannelSizeRule(text.c_str()) != 0 || text.find_first_not_of("0KM") == std::string::npos;
}

bool isPortNumber(const std::string &text) {
    // The limit of five characters keeps strtol() far from overflow. It also refuses zero-padded
    // numbers of six or more characters: "00080" is port 80, "000080" is not a port here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// Whole contents of a regular file, read without blocking on a pipe or
// device; false with *why set when it is not one.
bool readRegularFile(const std::string &path, std::string *text, std::string *why) {
    // Opening a FIFO for reading would otherwise wait for a writer, before there is a descriptor
    // whose type could be examined.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    // The type is taken from the open descriptor and not from the path, so the file examined is
    // the one read even if the path is replaced in between.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestDocument;
    if (!ok)
        *why = "not a regular file of at most 64 MB";
    char chunk[65536];
    ssize_t n;
    // Runs until read() returns 0 at the end of the file, and is skipped altogether when the check
    // above failed, so that close() below is reached either way. A read interrupted by a signal is
    // repeated; another error ends the loop with `text` holding what was read so far, which the
    // caller must ignore.
    while (ok && (n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *why = std::strerror(errno);
            ok = false;
        } else {
            text->append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

// Where each element and attribute starts in the document as written: the
// parser reports the end of a start tag, which for a tag of several lines
// is not the line a reader looks for.  Documents in encodings that are not
// a superset of ASCII keep the parser's line.
class SourceLines {
  public:
    // Keeps a reference to `text` and no copy, so the string must outlive this object and must not
    // change while it is in use.
    explicit SourceLines(const std::string &text) : text_(text) {
        // A NUL byte is the sign of UTF-16 or UTF-32, where byte offsets and ASCII comparisons
        // mean nothing. locate() then returns false and callers stay with the parser's line.
        usable_ = text.find('\0') == std::string::npos;
        starts_.push_back(0);
        // LF, CR LF and a lone CR each end one line. In "a\r\nb" the CR is passed over because an
        // LF follows, so the starts are 0 and 3 and the pair counts once.
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
                starts_.push_back(i + 1);
    }

    // The line where the start tag of `element` that ends at the parser's
    // `line` and `column` begins, and the lines of its attributes; false
    // when the text there is not that tag (an element from an entity).
    bool locate(long line, long column, const std::string &element, long *start,
                std::map<std::string, long> *attributes) const {
        // Lines are counted from 1 while `starts_` is indexed from 0. A line number beyond the
        // text cannot belong to this document's own bytes.
        if (!usable_ || line < 1 || static_cast<size_t>(line) > starts_.size())
            return false;
        // Walked on from the last position asked for when it lies before
        // this one on the same line: counting from the line's start made a
        // one-line document of thousands of elements quadratic.
        size_t at = starts_[static_cast<size_t>(line) - 1];
        long c = 1;
        // Resuming is right only for the same line and a column not before the remembered one;
        // otherwise the walk begins again at the line's first byte with column 1.
        if (line == lastLine_ && column >= lastColumn_) {
            at = lastOffset_;
            c = lastColumn_;
        }
        for (; c < column && at < text_.size(); ++c) {
            // Columns count characters and offsets count bytes. For a two-byte character such as
            // 0xC3 0xA9, this steps over the first byte and the loop below over the second, while
            // the column grows by one.
            ++at; // one character: a byte and its UTF-8 continuation bytes
            while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80)
                ++at;
        }
        // Stored before the tag is examined: the pair of column and offset is correct even when
        // the text there turns out not to be the wanted tag. `c` is the column reached, which is
        // less than `column` if the text ended first.
        lastLine_ = line;
        lastColumn_ = c;
        lastOffset_ = at;
        // The parser stands just past the tag's ">" (not so for an element
        // an entity reference brought in), and "<" cannot occur inside a
        // start tag, attribute values included.
        if (at == 0 || at > text_.size() || text_[at - 1] != '>')
            return false;
        // Searching backwards from the closing ">" finds the tag's own "<". The name is then
        // compared, so that a tag of the document that merely holds the entity reference's
        // position is not mistaken for an element the entity brought in.
        size_t open = text_.rfind('<', at - 1);
        if (open == std::string::npos || text_.compare(open + 1, element.size(), element) != 0)
            return false;
        *start = lineOf(open);
        char quote = 0;
        // Outside quotes, a character that is neither blank nor "=" and follows a blank starts an
        // attribute name. In `<Agent name="a b" type="x">` this finds "name" and "type", while the
        // "b" is inside quotes and is passed over. A separate "/>" is stored as if it were a name
        // too, which disturbs nothing because lookups use real attribute names.
        for (size_t i = open + 1 + element.size(); i < at && i < text_.size(); ++i) {
            char c = text_[i];
            if (quote != 0) {
                // Just the character that opened the value closes it, so an apostrophe inside a
                // double-quoted value does not end it.
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (!isBlank(c) && c != '=' && isBlank(text_[i - 1])) {
                size_t end = i + 1;
                while (end < at && !isBlank(text_[end]) && text_[end] != '=')
                    ++end;
                // `i` is left on the last character of the name, so that the loop's increment
                // lands on the "=" or blank after it.
                attributes->emplace(text_.substr(i, end - i), lineOf(i));
                i = end - 1;
            }
        }
        return true;
    }

  private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    long lineOf(size_t offset) const {
        return static_cast<long>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    }

    const std::string &text_;
    std::vector<size_t> starts_; // offset of every line's first byte
    bool usable_;
    // The last position located, as line and column and as offset.
    mutable long lastLine_ = 0, lastColumn_ = 0;
    mutable size_t lastOffset_ = 0;
};

// Depth of the element stack the service's reader keeps: elements nested
// deeper are read as children of the element at this depth.
const size_t kReaderStackDepth = 100;

// Attributes whose values expand %NAME%.
const std::map<std::string, std::vector<std::string>> &expandedAttributes() {
    // An element that is not listed here is passed over by checkExpansions(), and so is an
    // attribute that is not listed for its element, such as "position" of "Variable".
    static const std::map<std::string, std::vector<std::string>> attributes = {
        {"Plugin", {"path"}},
        {"Option", {"type", "name", "value"}},
        {"Service", {"name", "path"}},
        {"Application", {"executable", "path", "location"}},
        {"Variable", {"name", "value"}},
        {"Parameter", {"value"}},
        {"Security",
         {"provider", "keystoreManager", "keystore", "keystorePassword", "serverAlias", "cipherSuites",
          "protocols"}},
    };
    return attributes;
}

// A letter or underscore followed by letters, digits and underscores. The casts are needed because
// the character functions are undefined for negative values, which bytes above 127 have where char
// is signed.
bool isVariableName(const std::string &name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Receives the parser's events for one document and turns them into findings. startElement() first
// gathers the current element's name, attributes and lines into members, then runs the checks,
// which read those members instead of taking parameters. Users and groups found go into the
// CheckContext, which belongs to the caller, so a later document checked with the same context
// sees them. Checks work in document order: what stands further down is not yet known.
class Checker : public HandlerBase {
  public:
    // `text` must be the very bytes the parser is given and must outlive the checker, because
    // positions reported by the parser are looked up in it.
    Checker(const std::string &file, const std::string &text, CheckContext *context,
            std::vector<Finding> *findings)
        : file_(file), lines_(text), context_(context), findings_(findings) {}

    // The parser calls this before the first element event. The locator stays the parser's
    // property and is to be used during the parse, not after it.
    void setDocumentLocator(const Locator *const locator) override { locator_ = locator; }

    void startElement(const XMLCh *const name, AttributeList &list) override {
        std::string element = local(name);
        // The parser's line serves as the fallback: locate() replaces it with the line of the
        // tag's start when it finds the tag, and otherwise leaves it alone.
        elementLine_ = locator_ ? static_cast<long>(locator_->getLineNumber()) : 0;
        // locate() adds to the map and does not empty it, so the previous element's lines have to
        // go first.
        attributeLines_.clear();
        if (locator_ != nullptr)
            lines_.locate(elementLine_, static_cast<long>(locator_->getColumnNumber()), element,
                          &elementLine_, &attributeLines_);
        auto known = knownElements().find(element);
        if (known == knownElements().end()) {
            // Directly inside "Hosts" it is an entry the service cannot
            // understand, which it fails closed.
            if (parent() == "Hosts")
                warn("unknown element <" + element + "> inside <Hosts>, neither <Allow> nor <Deny>; " +
                     (strcasecmp(element.c_str(), "Allow") == 0 ? "it allows no host in its place"
                                                                : "it denies every host in its place"));
            else
                warn("unknown element <" + element + ">; the service skips it (its children are still read)");
            // The element is recorded as unrecognised and is not put on `open_`, so parent() looks
            // through it: an <Allow> in an unknown element inside <Hosts> still has "Hosts" as its
            // parent.
            pushed_.push_back(false);
            return;
        }
        attributes_.clear();
        // Has to be set before the attribute loop, because failsClosed() reads it to choose
        // between the wording for <Allow> and the one for <Deny>.
        element_ = element;
        // Inside "Hosts" an entry with an unknown attribute fails closed.
        bool entry = (element == "Allow" || element == "Deny") && parent() == "Hosts";
        // Unknown attributes are stored along with the accepted ones, since checkHostEntry() looks
        // for them in order to leave out its own findings.
        for (XMLSize_t i = 0; i < list.getLength(); ++i) {
            std::string attribute = local(list.getName(i));
            attributes_[attribute] = local(list.getValue(i));
            bool accepted = false;
            for (const std::string &a : known->second)
                accepted = accepted || a == attribute;
            if (!accepted)
                warn("<" + element + "> has no attribute \"" + attribute + "\"; " +
                         (entry ? "the service cannot tell what the entry means: " + failsClosed()
                                : readAsStricter(element, attribute)) +
                         hintFor(attribute),
                     lineOf(attribute.c_str()));
        }
        element_ = element;
        // The checks run before the element is put on `open_`, so that parent() still names the
        // enclosing element and the size of `open_` is the number of recognised ancestors.
        checkDepth();
        checkElement();
        checkExpansions();
        open_.push_back(element);
        pushed_.push_back(true);
    }

    // The name is not needed because start and end events nest. `pushed_` tells whether the
    // element now closing had an entry on `open_`; without it, the end of an unknown element would
    // remove its parent.
    void endElement(const XMLCh *const) override {
        if (!pushed_.empty() && pushed_.back() && !open_.empty())
            open_.pop_back();
        if (!pushed_.empty())
            pushed_.pop_back();
    }

    // The three severities become findings of one kind. The handlers return instead of throwing,
    // which leaves it to the parser whether to go on.
    void warning(const SAXParseException &e) override { parserSays(e); }
    void error(const SAXParseException &e) override { parserSays(e); }
    void fatalError(const SAXParseException &e) override { parserSays(e); }

  private:
    // A finding is made once per line: the elements one entity reference
    // brings in share its line, and 4 KB of entities made 262 000 alike.
    void warn(const std::string &text, long line = -1) {
        // A negative line stands for "the current element". 0 is passed through as it is, since it
        // is the value for a position that is not known.
        long at = line >= 0 ? line : elementLine_;
        // The line is part of the key, so the same text on two lines stays two findings. A
        // repeated finding leaves `findings_` unchanged.
        if (made_.insert(std::to_string(at) + ":" + text).second)
            findings_->push_back({file_, at, text});
    }

    // The line an attribute of the current element starts on.
    long lineOf(const char *attribute) const {
        // Falls back to the element's line when locate() could not find the tag in the text.
        auto found = attributeLines_.find(attribute);
        return found == attributeLines_.end() ? elementLine_ : found->second;
    }

    void parserSays(const SAXParseException &e) {
        // The exception's own line is used because the error may lie well after the last element
        // seen, whose line `elementLine_` still holds.
        warn("the XML parser says: " + local(e.getMessage()), static_cast<long>(e.getLineNumber()));
    }

    // Switches written in other letters are read as the stricter setting.
    static std::string readAsStricter(const std::string &element, const std::string &attribute) {
        // Reached just for names that are not accepted, so the right spelling does not get here
        // and a match ignoring case is a misspelling such as "ACLEnabled". The element has to
        // match as well: the same word on another element is simply ignored by the service.
        struct Switch {
            const char *element, *attribute, *meaning;
        } const switches[] = {
            {"Security", "aclEnabled", "access lists are switched on"},
            {"Security", "clientAuthenticate", "clients must authenticate"},
            {"UserDefinition", "authenticationType", "the user is denied"},
        };
        for (const Switch &s : switches)
            if (element == s.element && strcasecmp(attribute.c_str(), s.attribute) == 0)
                return std::string("the service reads it as a misspelt \"") + s.attribute +
                       "\": " + s.meaning;
        return "the service ignores it";
    }

    static std::string hintFor(const std::string &attribute) {
        // The ordinary spelling is the likely mistake here, because the format's own name lacks an
        // "n". The hint is added to the finding for an unknown attribute.
        if (attribute == "authenticationModulePath")
            return " (the attribute is spelt \"autheticationModulePath\")";
        return "";
    }

    // Null means the attribute is absent; an attribute present with no text gives a pointer to an
    // empty string. The pointer is good until the next recognised element replaces `attributes_`.
    const std::string *value(const char *name) const {
        auto found = attributes_.find(name);
        return found == attributes_.end() ? nullptr : &found->second;
    }

    // The nearest recognised element around the current one. At the root it is an empty string,
    // which equals no element name, so tests for a certain parent fail there.
    std::string parent() const { return open_.empty() ? std::string() : open_.back(); }

    std::string where(const char *attribute) const {
        // Dereferences the value without a check, so callers must first have made sure that the
        // attribute is present.
        return "<" + element_ + " " + attribute + "=\"" + *value(attribute) + "\">";
    }

    void oneOf(const char *attribute, std::initializer_list<const char *> words,
               const std::string &otherwise) {
        // An absent attribute passes without a finding; where absence matters, required() reports
        // it.
        const std::string *v = value(attribute);
        if (v == nullptr || isOneOf(*v, words))
            return;
        std::string list;
        for (const char *w : words)
            list += std::string(list.empty() ? "" : ", ") + "\"" + w + "\"";
        warn(where(attribute) + ": accepted values are " + list + " (exactly, in capitals as shown); " +
                 otherwise,
             lineOf(attribute));
    }

    // Gathers the missing names into one finding. A <Security> with just "provider" and "keystore"
    // gets a single one naming "keystoreManager" and "keystorePassword". An attribute that is
    // present but empty counts as given.
    void required(std::initializer_list<const char *> names, const std::string &consequence) {
        std::string missing;
        for (const char *n : names)
            if (value(n) == nullptr)
                missing += std::string(missing.empty() ? "" : ", ") + "\"" + n + "\"";
        if (!missing.empty())
            warn("<" + element_ + "> lacks " + missing + "; " + consequence);
    }

    void parentMustBe(std::initializer_list<const char *> parents, const std::string &consequence) {
        if (isOneOf(parent(), parents))
            return;
        std::string list;
        for (const char *p : parents)
            list += std::string(list.empty() ? "" : " or ") + "<" + p + ">";
        warn("<" + element_ + "> outside " + list + "; " + consequence);
    }

    void port(const char *attribute) {
        const std::string *v = value(attribute);
        // atoi() shows what becomes of the text: "80x" is reported as read as 80 and "abc" as 0.
        if (v && !isPortNumber(*v))
            warn(where(attribute) + ": not a port number (digits, 1 to 65535); the service reads it as " +
                     std::to_string(std::atoi(v->c_str())),
                 lineOf(attribute));
    }

    void address(const char *attribute, unsigned char bytes[4]) {
        const std::string *v = value(attribute);
        if (v && !parseDottedQuad(*v, bytes))
            warn(where(attribute) + ": not an address of four numbers 0-255 separated by dots; " +
                     failsClosed(),
                 lineOf(attribute));
        else if (v)
            leadingZeros(attribute, *v);
    }

    // The service reads every number as decimal; other programs read "010"
    // as octal 8, so the writer may have meant another address.
    void leadingZeros(const char *attribute, const std::string &text) {
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] >= '0' &&
                text[i + 1] <= '9') {
                unsigned char bytes[4];
                // The result needs no test: callers pass text that parseDottedQuad() has already
                // accepted.
                parseDottedQuad(text, bytes);
                char decimal[16];
                std::snprintf(decimal, sizeof decimal, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
                warn(where(attribute) + ": a number with a leading 0, which the service reads as decimal (" +
                         decimal + ") and other programs as octal",
                     lineOf(attribute));
                return;
            }
    }

    void checkController() {
        oneOf("loggingLevel",
              {"DEBUG", "INFORMATION", "HARMLESS", "WARNING", "MINOR", "CRITICAL", "SEVERE", "FATAL"},
              "the service reads any other text as \"FATAL\"");
        oneOf("loggingDetail", {"HIGH"}, "any other text means normal detail");
        // The attributes are independent: one bad number does not keep the others from being
        // checked, and one that is absent gives no finding.
        for (const char *p : {"port", "securedPort", "filePort"})
            port(p);
        checkLoggingDirectory();
    }

    void checkRequires() {
        const std::string *v = value("requires");
        if (v == nullptr)
            return;
        std::set<std::string> seen;
        for (const std::string &name : qx_splitRequires(*v)) {
            // A repeated name gets the finding about repetition and nothing else; whether the
            // plug-in exists was examined at its first appearance.
            if (!seen.insert(name).second) {
                warn("requires plug-in \"" + name + "\" more than once; the service loads it once",
                     lineOf("requires"));
                continue;
            }
            std::string document = context_->pluginDirectory + "/" + name + "/config/pluginconfig.xml";
            struct stat st;
            // The order of these tests matters. The name is examined before stat() so that a name
            // that is no folder name does not reach the file system as part of a path, and the
            // directory before that because an empty one would make the path start at the root. A
            // plug-in whose file exists but which is known to have failed is reported last.
            if (!qx_isPluginNameSafe(name.c_str()))
                warn("requires \"" + name +
                     "\", which is not the name of a plug-in folder; the document fails");
            else if (context_->pluginDirectory.empty())
                warn("requires plug-in \"" + name +
                     "\", but no plug-in directory is configured; the document fails");
            else if (stat(document.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                warn("requires plug-in \"" + name + "\", but " + document +
                     " is missing; the document fails");
            else if (context_->failedPlugins.count(name))
                warn("requires plug-in \"" + name + "\", which fails to load; the document fails");
        }
    }

    void checkAgent() {
        required({"name"}, "the element creates no agent");
        const std::string *size = value("dataChannelSize");
        if (size && !isDataChannelSize(*size))
            warn(where("dataChannelSize") + ": not a size (digits, optionally followed by K or M, below "
                                            "2048M); the service reads it as 0",
                 lineOf("dataChannelSize"));
        oneOf("client", {"HEADLESS"}, "any other text means not headless");
    }

    // A list of directories with an empty entry: it would mean the working
    // directory, so loading drops it (a value is looked at as written).
    void checkListValue() {
        const std::string *name = value("name"), *v = value("value"), *position = value("position");
        if (name == nullptr || v == nullptr)
            return;
        // A value counts as a list if the name is a known search list or if it is joined to the
        // existing value. The latter holds for "append", "prepend", an absent position and text
        // that is none of the three, because the service then keeps "append".
        bool list = qx_isSearchListName(*name) || position == nullptr || *position != "replace";
        bool empty = false;
        const char *separators = qx_listSeparators(*name);
        // A wholly empty value has no entries and skips the loop.
        for (size_t start = 0; !v->empty() && !empty;) {
            // With ":" as separator, "/a::/b" gives an entry that starts and ends at 3 and so is
            // empty. In "/a:" the last entry starts at 3, the size of the text, which is found
            // empty in the same way.
            size_t end = v->find_first_of(separators, start);
            empty = (end == std::string::npos ? v->size() : end) == start;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        if (list && empty)
            warn(where("value") +
                 ": an empty entry in a list of directories would mean the working directory; "
                 "the service drops it when the configuration is loaded");
        nearListName(*name);
        if (name->empty() || name->find('=') != std::string::npos)
            warn(where("name") + ": the name of an environment variable may not be empty or hold \"=\"; the "
                                 "service ignores the variable");
    }

    // "Path" or "PATH " is a variable of its own: the list meant keeps its
    // entries (and its empty ones).
    void nearListName(const std::string &name) {
        // Both are npos when the name is empty or all blanks; `trimmed` is then empty and `last`
        // is not used.
        size_t first = name.find_first_not_of(" \t\r\n"), last = name.find_last_not_of(" \t\r\n");
        std::string trimmed = first == std::string::npos ? "" : name.substr(first, last - first + 1);
        // The exact name is what the service expects and passes. "Path" and "PATH " differ from it
        // but match once blanks and case are set aside. The return keeps "PATH " from getting the
        // finding about blanks as well.
        for (const char *list :
             {"PATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "CLASSPATH", "PERL5LIB"})
            if (name != list && strcasecmp(trimmed.c_str(), list) == 0) {
                warn(where("name") + ": the service sets a variable of exactly this name, not " + list);
                return;
            }
        if (trimmed != name)
            warn(where("name") + ": blanks around the name are part of it");
    }

    // A log in a directory others may write can be removed or replaced by
    // them; a relative one is found from the plug-in directory, which start
    // makes the working directory.
    void checkLoggingDirectory() {
        const std::string *v = value("loggingDirectory");
        if (v == nullptr)
            return;
        struct stat st;
        // An empty value counts as not absolute. For an absolute path, the finding needs an
        // existing directory that its group or others can write to without the sticky bit: mode
        // 0777 is reported, 1777 is not, because there the sticky bit reserves removal to the
        // owners. A path that cannot be examined gives no finding.
        if (v->empty() || (*v)[0] != '/')
            warn(where("loggingDirectory") +
                 ": not an absolute path; it is found from the working directory of the service, which start "
                 "makes the plug-in directory");
        else if (stat(v->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            warn(where("loggingDirectory") +
                 ": others may write into the directory, so they can remove or replace the service log");
    }

    void checkPosition() {
        oneOf("position", {"append", "prepend", "replace"}, "the service keeps \"append\"");
    }

    // What the service does with an entry it cannot understand.
    std::string failsClosed() const {
        // Either answer errs towards refusing: a rule to allow that is not understood admits
        // nobody, and a rule to deny that is not understood shuts everybody out.
        return element_ == "Deny" ? "it denies every host in its place" : "it allows no host in its place";
    }

    // Checks an entry in stages and stops at the first thing that decides its meaning: its place,
    // unknown attributes, "host", and then "net" with "mask". An <Allow> that has "host" and also
    // "net" or "mask" has just its "host" examined.
    void checkHostEntry() {
        if (parent() != "Hosts") {
            warn("<" + element_ + "> outside <Hosts>; the service ignores it" +
                 (element_ == "Deny" ? " (it denies no host)" : ""));
            return;
        }
        for (const auto &attribute : attributes_)
            if (!isOneOf(attribute.first, {"host", "net", "mask"}))
                return; // named as unknown already, with what the service does
        unsigned char net[4], mask[4];
        if (const std::string *host = value("host")) {
            if (element_ == "Deny" && (value("net") || value("mask"))) {
                warn(
                    "<Deny> has \"host\" together with \"net\" or \"mask\"; the service cannot tell which is "
                    "meant: " +
                    failsClosed());
                return;
            }
            if (*host == "ALL" || *host == "LOCAL")
                return;
            unsigned char bytes[4];
            // The first character decides how the text is judged. "10.1.2" is therefore a faulty
            // address and not a host name, and a name that begins with a digit is reported too.
            bool numeric = !host->empty() && (*host)[0] >= '0' && (*host)[0] <= '9';
            if (strcasecmp(host->c_str(), "ALL") == 0 || strcasecmp(host->c_str(), "LOCAL") == 0)
                warn(where("host") + ": \"ALL\" and \"LOCAL\" are written in capitals; " + failsClosed(),
                     lineOf("host"));
            else if (numeric && !parseDottedQuad(*host, bytes))
                warn(where("host") + ": begins with a digit but is not an address of four numbers 0-255; " +
                         failsClosed(),
                     lineOf("host"));
            else if (numeric)
                leadingZeros("host", *host);
            else if (!numeric && !qx_isHostName(host->c_str()))
                warn(where("host") + ": not \"ALL\", \"LOCAL\", a host name or an address; " + failsClosed(),
                     lineOf("host"));
            else if (!numeric && host->back() == '.')
                warn(where("host") + ": a host name that ends with a dot, which the host database does not "
                                     "resolve",
                     lineOf("host"));
            return;
        }
        if (value("net") == nullptr || value("mask") == nullptr) {
            warn("<" + element_ + "> has neither \"host\" nor both \"net\" and \"mask\"; " + failsClosed());
            return;
        }
        size_t before = findings_->size();
        address("net", net);
        address("mask", mask);
        if (findings_->size() != before)
            return;
        if (!isContiguousMask(mask))
            warn(where("mask") + ": the one bits of a mask must be contiguous from the left; " + failsClosed(),
                 lineOf("mask"));
        else if ((net[0] & ~mask[0]) | (net[1] & ~mask[1]) | (net[2] & ~mask[2]) | (net[3] & ~mask[3]))
            warn(where("net") + ": has bits set outside the mask " + *value("mask") + "; " +
                     (element_ == "Deny" ? std::string("the service denies the whole network") : failsClosed()),
                 lineOf("net"));
    }

    void checkSecurity() {
        // One missing attribute is enough for this consequence; the remaining checks run all the
        // same, so that a single pass shows everything.
        required({"provider", "keystoreManager", "keystore", "keystorePassword"},
                 "secured connections are switched off");
        oneOf("clientAuthenticate", {"TRUE", "FALSE"}, "for any other text clients must authenticate");
        oneOf("aclEnabled", {"TRUE", "FALSE"}, "any other text switches access lists on");
        for (const char *list : {"cipherSuites", "protocols"}) {
            const std::string *v = value(list);
            // Looks for the traces of blank or empty items: "A, B" yields a second item " B" with
            // its blank, "A,,B" an empty one in the middle, and a comma at either end an empty one
            // there. The emptiness test comes before front() and back(), which need at least one
            // character.
            if (v &&
                (v->find(", ") != std::string::npos || v->find(" ,") != std::string::npos || v->empty() ||
                 v->find(",,") != std::string::npos || v->front() == ',' || v->back() == ','))
                warn(where(list) + ": items are split at commas and kept as written, blanks and empty items "
                                   "included",
                     lineOf(list));
        }
    }

    void checkUser() {
        required({"name"}, "no user is defined");
        oneOf("authenticationType", {"OS", "MODULE", "DENY"}, "for any other text the user is denied");
        // A "MODULE" user without the module's path is not entered in `users`, so a later <Member>
        // with that name is reported as well. A user who is denied still counts as defined.
        const std::string *type = value("authenticationType");
        if (type && *type == "MODULE" && value("autheticationModulePath") == nullptr)
            warn("<UserDefinition> of type \"MODULE\" lacks \"autheticationModulePath\"; the user is not "
                 "defined");
        else if (const std::string *name = value("name"))
            context_->users.insert(*name);
    }

    void checkMember() {
        const std::string *name = value("name");
        if (name == nullptr)
            return;
        // Both facts come from elements met earlier, by way of the context. A <GroupDefinition>
        // without a name does not set the flag, so members after it are still reported as having
        // no group. The group is tested first, and a member gets one finding at most.
        if (!context_->groupDefined)
            warn("<Member name=\"" + *name + "\"> before any <GroupDefinition>; the service ignores it");
        else if (!context_->users.count(*name))
            warn("<Member name=\"" + *name + "\"> names no user defined before it; the service ignores it");
    }

    // The service's reader keeps 100 open elements: deeper ones are read as
    // children of the element at that depth, whatever encloses them.
    void checkDepth() {
        // The current element is not on `open_` yet, so this holds from 100 recognised ancestors
        // on. Unknown elements are not on the stack and do not add to the depth.
        if (open_.size() < kReaderStackDepth ||
            !isOneOf(element_, {"Hosts", "Allow", "Deny", "Option", "Parameter", "Variable"}))
            return;
        // The 100th open element, which the service takes for the parent of what lies deeper. With
        // exactly 100 ancestors it is the real parent. Deeper down, a finding is made when the two
        // names differ, since a parent of the same name reads alike.
        const std::string &seen = open_[kReaderStackDepth - 1];
        if (element_ == "Hosts")
            warn("<Hosts> nested deeper than the " + std::to_string(kReaderStackDepth) +
                 " elements the service reads; the entries inside it are ignored");
        else if (seen != parent())
            warn("<" + element_ + "> nested deeper than the " + std::to_string(kReaderStackDepth) +
                 " elements the service reads; it is read as if inside <" + seen + ">");
    }

    // A pair of "%" signs always names a variable: text between two that is
    // no variable name is swallowed ("a%20b%20c" becomes "a20c").
    void checkExpansions() {
        auto expanded = expandedAttributes().find(element_);
        if (expanded == expandedAttributes().end())
            return;
        for (const std::string &attribute : expanded->second) {
            const std::string *v = value(attribute.c_str());
            // Signs are paired from the left. In "a%20b%20c" the pair at 1 and 5 encloses "20b",
            // which is no variable name as it begins with a digit, so it is reported. A last sign
            // without a partner, as in "100%", ends the loop without a finding.
            for (size_t open = v ? v->find('%') : std::string::npos; open != std::string::npos;) {
                size_t close = v->find('%', open + 1);
                if (close == std::string::npos)
                    break;
                std::string name = v->substr(open + 1, close - open - 1);
                if (!isVariableName(name))
                    warn(where(attribute.c_str()) + ": \"%" + name +
                             "%\" is replaced by the value of a variable of " +
                             "that name, usually nothing, so the text between the two \"%\" signs is lost",
                         lineOf(attribute.c_str()));
                // Continues after the closing sign, so that it is not taken as the opening of
                // another pair: "%A%%B%" gives "A" and "B".
                open = v->find('%', close + 1);
            }
        }
    }

    // Chooses the checks for the current element. Those without a branch, such as "Group" or
    // "Plugin", have no rules here beyond their attribute names, nesting depth and "%" signs.
    void checkElement() {
        const std::string &e = element_;
        if (e == "AgentControllerConfiguration")
            checkController();
        else if (e == "PluginConfiguration")
            checkRequires();
        else if (e == "Agent")
            checkAgent();
        else if (e == "Service")
            required({"name", "path"}, "the element creates no service");
        else if (e == "Option") {
            // The two checks are independent, so an incomplete option in the wrong place gets both
            // findings.
            required({"type", "name", "value"}, "the option is not stored");
            parentMustBe({"Agent", "Service", "AgentControllerConfiguration", "PluginConfiguration"},
                         "the option is stored nowhere");
        } else if (e == "Application")
            required({"executable", "path", "location"}, "the element creates no application");
        else if (e == "Variable") {
            required({"name", "value"}, "the variable is not stored");
            checkPosition();
            // Does nothing unless both name and value are present, so a variable already reported
            // as incomplete gets no further finding from it.
            checkListValue();
        } else if (e == "Parameter") {
            required({"value"}, "the parameter is not stored");
            parentMustBe({"Application"}, "the parameter is stored nowhere");
            checkPosition();
        } else if (e == "Allow" || e == "Deny")
            checkHostEntry();
        else if (e == "Security")
            checkSecurity();
        else if (e == "UserDefinition")
            checkUser();
        else if (e == "GroupDefinition")
            context_->groupDefined = context_->groupDefined || value("name") != nullptr;
        else if (e == "Member")
            checkMember();
    }

    const std::string file_;
    SourceLines lines_;
    CheckContext *context_;
    std::vector<Finding> *findings_;
    const Locator *locator_ = nullptr;
    std::vector<std::string> open_; // recognised elements open, outermost first
    std::vector<bool> pushed_;      // per open element: recognised
    // The last recognised element started. An unknown element leaves it and `attributes_` as they
    // were, because none of the checks run for it.
    std::string element_;
    std::map<std::string, std::string>
        attributes_;                             // of the current element; the parser refuses a repeated name
    std::map<std::string, long> attributeLines_; // where each of them starts
    long elementLine_ = 0;                       // where the current element starts
    std::unordered_set<std::string> made_;       // "LINE:TEXT" of every finding made
};

} // namespace

// Reads the file once and uses the same bytes for parsing and for finding lines, then adds to
// `findings` without removing what is there. Failures become findings too, so a caller learns of
// them just from that list.
void checkDocument(const std::string &path, CheckContext *context, std::vector<Finding> *findings) {
    std::string text, why;
    if (!readRegularFile(path, &text, &why)) {
        findings->push_back({path, 0, "not checked further: " + why});
        return;
    }
    // Like the service's reader, this never terminates the platform.
    XMLPlatformUtils::Initialize();
    {
        // The service's own parser: what it refuses is not read here either.
        SecurityManager security;
        // Declared before the parser, as is `security`, so that both are destroyed after it.
        qxreader::RefuseExternalEntities resolver;
        qxreader::ConfigurationParser parser;
        qxreader::hardenParser(parser, security, resolver);
        // The parser works on a local copy of the allowance. What remains is written back below,
        // also after an exception, since the handlers catch everything. Documents checked with the
        // same context thus draw on one common amount.
        XMLSize_t left = context->entityCharactersLeft;
        parser.shareExpansions(&left);
        Checker checker(path, text, context, findings);
        // One object serves as all three handlers, which HandlerBase combines. The registered
        // pointer is to a local object, so parsing has to be finished within this block.
        parser.setDocumentHandler(&checker);
        parser.setErrorHandler(&checker);
        parser.setDTDHandler(&checker);
        XMLCh *id = XMLString::transcode(path.c_str());
        // The false leaves the bytes the property of `text`, which must stay unchanged until
        // parsing ends. `id` names the document for the parser and is released after the parse.
        MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(), id, false);
        try {
            parser.parse(source);
        } catch (const qxreader::DeclarationRefused &refused) {
            // A refused declaration ends the parse but carries its own line, which the general
            // handler below could not supply. Findings made before the exception are kept in both
            // cases.
            findings->push_back({path, refused.line, "not checked further: " + refused.message});
        } catch (...) {
            findings->push_back({path, 0, "the XML parser gave up reading it again"});
        }
        XMLString::release(&id);
        context->entityCharactersLeft = left;
    }
}

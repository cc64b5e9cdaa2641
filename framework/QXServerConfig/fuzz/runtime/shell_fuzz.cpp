// Differential check of the environment cache and %NAME% expansion against
// a plain model written from the rules: random definitions, lookups, resets
// and expansions must give the model's answers.
#include "QXServerConfigShell.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

// Decodes each input as a sequence of operations and applies them both to the environment cache
// and to a simple map, aborting as soon as the two disagree. LLVMFuzzerInitialize runs once
// beforehand and sets the process variables both sides fall back on. Cache and map are shared by
// the whole process, so they must always be reset together.
const char *const kConfigurations[] = {"default", "other", ""};

struct Reader {
    const uint8_t *p, *end;
    // Yields 0 once the input is used up, so a truncated operation still decodes, for example to
    // the configuration "default".
    uint8_t byte() { return p < end ? *p++ : 0; }
    // Stops at a zero byte or the end of input, so the result never contains a zero and survives
    // being passed as a C string. It may be empty.
    std::string text() {
        std::string s;
        while (p < end && *p)
            s += static_cast<char>(*p++);
        if (p < end)
            ++p;
        return s;
    }
};

std::map<std::pair<std::string, std::string>, std::string> model;

// A cached value wins, even an empty one. Otherwise the process environment answers, and an
// unknown name gives an empty text. There is no fallback to another configuration.
std::string modelValue(const std::string &configuration, const std::string &name) {
    auto it = model.find({configuration, name});
    if (it != model.end())
        return it->second;
    const char *v = getenv(name.c_str());
    return v ? v : "";
}

// For "a%QXF_A%b%" the signs at 1 and 7 enclose a five-letter name, giving "afrom-env"; the last
// sign has no partner, so "b%" is copied unchanged.
std::string modelExpand(const std::string &configuration, const std::string &text) {
    std::string out;
    size_t read = 0;
    for (;;) {
        size_t open = text.find('%', read);
        size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos)
            return out + text.substr(read);
        out += text.substr(read, open - read) + modelValue(configuration, text.substr(open + 1, close - open - 1));
        // Reading resumes after the closing sign, so an inserted value is not scanned again.
        read = close + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("QXF_A", "from-env", 1);
    // A value that itself looks like a reference: it must come out literally as %QXF_A%, which
    // exposes any repeated expansion.
    setenv("QXF_PCT", "%QXF_A%", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    resetCacheEnv();
    model.clear();
    Reader in{data, data + size};
    while (in.p < in.end) {
        uint8_t op = in.byte();
        std::string configuration = kConfigurations[in.byte() % 3];
        switch (op % 4) {
        case 0: { // a definition
            std::string name = in.text(), value = in.text();
            int position = in.byte() % 4; // 3: an unknown position, which prepends
            addCacheEnv(configuration.c_str(), name.c_str(), value.c_str(), static_cast<_position>(position));
            auto key = std::make_pair(configuration, name);
            // A first definition is stored as is, whatever its position. After "x", appending "y"
            // gives "x:y" and prepending gives "y:x".
            auto it = model.find(key);
            if (it == model.end())
                model[key] = value;
            else if (position == QX_POSITION_REPLACE)
                it->second = value;
            else if (position == QX_POSITION_APPEND)
                it->second += ":" + value;
            else
                it->second = value + ":" + it->second;
            break;
        }
        case 1: { // an expansion
            std::string text = in.text();
            qx_string_t result = {0, nullptr};
            createShellString(configuration.c_str(), &result, text.c_str());
            std::string want = modelExpand(configuration, text);
            // The bound is the larger of the limit and the raw text's length, so a long text
            // without references is still expected back whole.
            if (want.size() > std::max<size_t>(text.size(), QX_EXPANDED_VALUE_LIMIT))
                want.clear(); // beyond the limit of an expanded value
            // Checks the length field and the terminated text separately, so a wrong count or a
            // stray zero byte is caught.
            if (!result.data || result.length != want.size() || want != result.data)
                abort();
            qx_destroyQXSTRING(&result);
            break;
        }
        case 2: { // a lookup
            std::string name = in.text();
            // Must be determined from the map because it decides ownership: a cached value stays
            // with the cache, while any other result is the caller's to free.
            bool cached = model.count({configuration, name}) != 0;
            char *got = getCacheEnv(configuration.c_str(), name.c_str());
            if (!got || modelValue(configuration, name) != got)
                abort();
            if (!cached)
                qx_free(got);
            break;
        }
        default:
            resetCacheEnv();
            model.clear();
            break;
        }
    }
    resetCacheEnv();
    return 0;
}

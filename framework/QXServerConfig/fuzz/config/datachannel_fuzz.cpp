// Fuzz target for the data channel size rule of "Agent": the rule against a
// separately written reading of the same format (digits, optionally one
// upper-case M or K, within the signed 32-bit field).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QXServerConfigRules.h"

namespace {

int64_t oracle(const std::string &v) {
    if (v.empty())
        return 0;
    std::string digits = v;
    int64_t unit = 1;
    if (v.back() == 'M' || v.back() == 'K') {
        unit = v.back() == 'M' ? 1048576 : 1024;
        digits.pop_back();
    }
    if (digits.empty() && unit == 1)
        return 0;
    for (char c : digits)
        if (c < '0' || c > '9')
            return 0;
    // Leading zeros do not count towards the size of the number.
    size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 10)
        return 0;
    int64_t number = std::stoll(significant);
    if (number > INT32_MAX || number * unit > INT32_MAX)
        return 0;
    return number * unit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    value = value.substr(0, value.find('\0')); // the reader hands over C strings
    int32_t got = qx_dataChannelSizeRule(value.c_str());
    if (got < 0 || got != oracle(value))
        std::abort();
    return 0;
}

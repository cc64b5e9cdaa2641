// QXC_ environment settings and the counter selection they describe.
#include "settings.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxc {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string &text) {
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// Digits only: no sign, no unit, no second number.
bool parseWholeNumber(const std::string &text, int64_t min, int64_t max, int64_t *out) {
    // strtoll would take leading blanks, a sign and trailing text, so the characters are checked
    // before it runs.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoll sets errno on overflow but never clears it. The test matters where max is INT64_MAX:
    // 9223372036854775808 comes back clamped to that maximum and would pass the range check.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Takes the text as written, blanks included; an unset or empty variable leaves *value as it was.
void textSetting(const char *name, std::string *value) {
    if (const char *v = settingText(name))
        *value = v;
}

} // namespace

void refuse(const char *name, const char *value, const std::string &accepted) {
    logLine("error", std::string(name) + "=\"" + value + "\" is refused: accepted is " + accepted,
            "setting refused", {{"variable", name}, {"value", value}, {"accepted", accepted}});
}

const char *settingText(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool numberSetting(const char *name, int64_t min, int64_t max, const char *accepted, int64_t *value) {
    const char *text = settingText(name);
    if (!text)
        return true;
    int64_t v;
    // A value of blanks alone is not unset: it trims to nothing and is refused. The refusal shows
    // the text untrimmed.
    if (!parseWholeNumber(trimmed(text), min, max, &v)) {
        refuse(name, text, accepted);
        return false;
    }
    *value = v;
    return true;
}

bool intervalSetting(int32_t *interval) {
    // Starts from the current interval, so an unset variable writes the same value back. The upper
    // limit of INT32_MAX keeps the narrowing below from losing anything.
    int64_t v = *interval;
    if (!numberSetting("QXC_INTERVAL", 0, INT32_MAX, "a whole number of milliseconds from 0 to 2147483647",
                       &v))
        return false;
    *interval = static_cast<int32_t>(v);
    return true;
}

bool treeRefreshSetting(int64_t *samples) {
    return numberSetting("QXC_TREE_REFRESH", 0, INT64_MAX,
                         "a whole number of samples from 0 (never) to 9223372036854775807", samples);
}

bool parseCounterList(const std::string &text, CounterSelection *selection, std::string *why) {
    // Built aside, so *selection keeps its old content when the list is refused.
    CounterSelection s;
    // Only as the whole text does "all" have this meaning; inside a list it is an ordinary
    // pattern.
    if (trimmed(text) == "all") {
        *selection = s;
        return true;
    }
    bool everything = false;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item =
            trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Outer blanks are gone by now, so this finds inner ones: "C1 C2" is refused, and so is "!
        // C1".
        if (item.find_first_of(" \t") != std::string::npos) {
            *why = "\"" + item + "\" holds a blank; entries are separated by commas";
            return false;
        }
        if (item.size() > 1 && item[0] == '!') {
            s.excluded.push_back(item.substr(1));
        } else if (item == "!") {
            *why = "\"!\" excludes nothing: it is followed by an id or pattern";
            return false;
        } else if (item.find_first_not_of('*') == std::string::npos && !item.empty()) {
            // An entry of stars alone, such as "*" or "**", matches every id, so it becomes a flag
            // instead of a pattern.
            everything = true;
        } else if (!item.empty()) {
            s.patterns.push_back(item);
            // Grows in step with patterns, because selectCounter and unmatchedPatterns use one
            // index for both.
            s.matched.push_back(false);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Empty entries are skipped above, so "C1,,C2" is accepted, while "," ends here with nothing
    // named.
    if (s.patterns.empty() && s.excluded.empty() && !everything) {
        *why = "the list names no counter";
        return false;
    }
    // Only exclusions: every counter but those.
    s.all = everything || s.patterns.empty();
    // With everything selected, selectCounter returns before it marks patterns; any kept here
    // would stay in unmatchedPatterns for good.
    if (everything) {
        s.patterns.clear();
        s.matched.clear();
    }
    *selection = s;
    return true;
}

bool counterSetting(CounterSelection *selection) {
    const char *text = settingText("QXC_COUNTERS");
    if (!text)
        return true;
    std::string why;
    if (parseCounterList(text, selection, &why))
        return true;
    refuse("QXC_COUNTERS", text,
           "\"all\" or a comma list of counter ids and patterns, '*' standing for any run of characters "
           "(C10016, C1004*_8285, *_eth0), a group id for every counter below it, '!' before an entry to "
           "exclude it; " +
               why);
    return false;
}

bool patternMatches(const std::string &pattern, const std::string &id) {
    // Greedy matching with a return to the last '*': linear for the
    // patterns people write, never worse than their product.
    size_t p = 0, i = 0, star = std::string::npos, resume = 0;
    // For "*_eth0" and "a_b_eth0", the star first takes "a", then "_" matches but "b" fails
    // against "e". The search returns to the star, which takes "a_" and then "a_b", and the rest
    // matches to the end.
    while (i < id.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the id holds a star too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = i;
        } else if (p < pattern.size() && pattern[p] == id[i]) {
            ++p;
            ++i;
        } else if (star != std::string::npos) {
            // The last star takes one more character, and matching resumes right after it.
            p = star + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "C1*" matches "C1" itself.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool selectCounter(CounterSelection *selection, const std::string &id) {
    // Exclusion comes first, so an excluded id marks no pattern as matched.
    if (isExcluded(*selection, id))
        return false;
    if (selection->all)
        return true;
    bool wanted = false;
    // Runs through the whole list even after a match: with "C1*,*_eth0", the id "C10_eth0" marks
    // both patterns. Stopping early would leave the second reported as unmatched.
    for (size_t k = 0; k < selection->patterns.size(); ++k)
        if (patternMatches(selection->patterns[k], id)) {
            selection->matched[k] = true;
            wanted = true;
        }
    return wanted;
}

int matchingPattern(const CounterSelection &selection, const std::string &id) {
    for (size_t k = 0; k < selection.patterns.size(); ++k)
        if (patternMatches(selection.patterns[k], id))
            return static_cast<int>(k);
    return -1;
}

bool isExcluded(const CounterSelection &selection, const std::string &id) {
    for (const std::string &p : selection.excluded)
        if (patternMatches(p, id))
            return true;
    return false;
}

std::vector<std::string> unmatchedPatterns(const CounterSelection &selection) {
    std::vector<std::string> left;
    for (size_t k = 0; k < selection.patterns.size(); ++k)
        if (!selection.matched[k])
            left.push_back(selection.patterns[k]);
    return left;
}

bool readDrivingSettings(Settings *settings) {
    // Works on a copy, so a refusal leaves the caller's settings as they were.
    Settings s = *settings;
    // Every variable is looked at, so that one run names every refusal.
    bool ok = intervalSetting(&s.interval);
    // The &= evaluates its right side even when ok is already false; && would skip the remaining
    // variables after a refusal.
    ok &= numberSetting("QXC_SAMPLES", 0, INT64_MAX,
                        "a whole number of samples from 0 (until interrupted) to 9223372036854775807",
                        &s.samples);
    ok &= treeRefreshSetting(&s.treeRefresh);
    ok &= counterSetting(&s.counters);
    if (ok)
        *settings = s;
    return ok;
}

bool readSettings(Settings *settings) {
    // Starts from the defaults, not from the caller's values. Success therefore replaces the whole
    // structure, walkAtOnce included, which a caller has to set afterwards.
    Settings s;
    bool ok = readDrivingSettings(&s);
    // These three are plain text and cannot be refused, so they do not affect ok.
    textSetting("QXC_OUTPUT", &s.output);
    textSetting("QXC_SCRIPT", &s.script);
    textSetting("QXC_MESSAGE_LOG", &s.messageLog);
    if (ok)
        *settings = s;
    return ok;
}

} // namespace qxc

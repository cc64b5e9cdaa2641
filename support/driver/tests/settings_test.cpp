/*
 * Exercises how the QXC_ variables become a qxc::Settings, how counter lists choose ids, how log
 * lines are quoted, and how descriptors and times are read from message text. The tests that go
 * through the environment set it with Env and then call read, so an Env must still be alive when
 * read runs. Those on patterns, exclusions, log lines and messages call the qxc functions directly
 * with literal input. The environment belongs to the whole process, so leftovers from one test
 * would reach the next if Env did not clear them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"
#include "messages.h"

namespace {

// Holds one environment variable for the length of a scope. A null value unsets the variable at
// once. The destructor unsets it too and does not bring back an earlier value. Only the name's
// pointer is kept, so the name has to outlive the object; the literals used here do.
struct Env {
    Env(const char *name, const char *value) : name(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() { unsetenv(name); }
    const char *name;
};

// Hands back the settings by value and, when ok is given, the success flag as well. Callers start
// ok at the opposite of what they expect, so a flag that was never written fails the test.
qxc::Settings read(bool *ok = nullptr) {
    qxc::Settings s;
    bool result = qxc::readSettings(&s);
    if (ok)
        *ok = result;
    return s;
}

TEST(QxcSettings, DefaultsWhenUnset) {
    bool ok = false;
    qxc::Settings s = read(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.interval, 3000);
    EXPECT_EQ(s.samples, 0);
    EXPECT_EQ(s.treeRefresh, 0);
    EXPECT_TRUE(s.counters.all);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(s.script, "");
}

// Each bad value is refused with one line naming the variable, the value
// and what is accepted; nothing falls back to a default.
TEST(QxcSettings, BadValuesAreRefusedWithOneLine) {
    const struct {
        const char *name, *value, *accepted;
    } cases[] = {
        {"QXC_SAMPLES", "-1", "from 0 (until interrupted)"},
        {"QXC_SAMPLES", "three", "whole number of samples"},
        {"QXC_INTERVAL", "abc", "whole number of milliseconds"},
        {"QXC_INTERVAL", "-5", "from 0 to 2147483647"},
        {"QXC_INTERVAL", "99999999999", "from 0 to 2147483647"},
        {"QXC_INTERVAL", "10ms", "milliseconds"},
        {"QXC_INTERVAL", "+10", "milliseconds"},
        {"QXC_INTERVAL", "1 0", "milliseconds"},
        {"QXC_TREE_REFRESH", "often", "from 0 (never)"},
        {"QXC_COUNTERS", ",", "names no counter"},
        {"QXC_COUNTERS", " , ", "names no counter"},
        {"QXC_COUNTERS", "C10030 C10031", "separated by commas"},
    };
    // The Env lives for one pass of the loop, so each case sees a single bad variable and the one
    // before it is already unset.
    for (const auto &c : cases) {
        Env e(c.name, c.value);
        testing::internal::CaptureStderr();
        bool ok = true;
        read(&ok);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.name << "=" << c.value;
        // Position 0 means the line starts with this text, not merely that it contains it.
        EXPECT_EQ(err.find(std::string("qxc: ") + c.name + "=\"" + c.value + "\" is refused: accepted is "),
                  0u)
            << err;
        EXPECT_NE(err.find(c.accepted), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Two of the three values are bad and the counter list is good, so exactly two lines are expected:
// reading goes on after the first refusal, and accepted values print nothing.
TEST(QxcSettings, EveryRefusalOfOneRunIsNamed) {
    Env a("QXC_INTERVAL", "x"), b("QXC_SAMPLES", "-1"), c("QXC_COUNTERS", "C10016");
    testing::internal::CaptureStderr();
    bool ok = true;
    read(&ok);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("QXC_INTERVAL"), std::string::npos);
    EXPECT_NE(err.find("QXC_SAMPLES"), std::string::npos);
}

TEST(QxcSettings, NumbersAreRead) {
    // Covers the lowest accepted interval, 0, and blanks around a number: " 5 " is read as 5,
    // while "1 0" is among the refused values above.
    Env a("QXC_INTERVAL", "0"), b("QXC_SAMPLES", " 5 "), c("QXC_TREE_REFRESH", "2");
    bool ok = false;
    qxc::Settings s = read(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.interval, 0);
    EXPECT_EQ(s.samples, 5);
    EXPECT_EQ(s.treeRefresh, 2);
}

TEST(QxcSettings, CounterListSelectsIdsAndPatterns) {
    // Blanks and tabs around an entry are dropped, as is the empty entry between the two commas,
    // and the rest keep their order. A star may stand for nothing, so C1004_8285 is selected, but
    // C10042_18285 is not, because "_8285" has to be its very end.
    Env e("QXC_COUNTERS", "C10016 ,, C1004*_8285,\t*_eth0 , C10081_*,10050");
    qxc::Settings s = read();
    EXPECT_FALSE(s.counters.all);
    EXPECT_EQ(s.counters.patterns,
              (std::vector<std::string>{"C10016", "C1004*_8285", "*_eth0", "C10081_*", "10050"}));
    const struct {
        const char *id;
        bool selected;
    } cases[] = {
        {"C10016", true},        {"C100160", false},      {"C10042_8285", true}, {"C1004_8285", true},
        {"C10042_18285", false}, {"C10042_8285x", false}, {"C10042_7", false},   {"C10090_eth0", true},
        {"C10090_eth01", false}, {"C10081_cpu3", true},   {"C10081_", true},     {"C10081", false},
        {"10050", true},         {"1005", false},         {"C10030", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qxc::selectCounter(&s.counters, c.id), c.selected) << c.id;
}

// The pattern has to cover the id from its first to its last character. With "*ab" and "aab" the
// star cannot stop at the first 'a', since another 'a' follows it; it must take one character and
// try again. "a*b*c" fails on "abcb" because a 'b' is left over after the 'c'.
TEST(QxcSettings, PatternsMatchWholeIds) {
    const struct {
        const char *pattern, *id;
        bool match;
    } cases[] = {
        {"*", "", true},    {"a*b*c", "aXbYc", true}, {"a*b*c", "abcb", false},
        {"**x", "x", true}, {"*ab", "aab", true},     {"a*", "", false},
        {"", "", true},     {"ab", "abc", false},     {"*_8285", "x_88285", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qxc::patternMatches(c.pattern, c.id), c.match) << c.pattern << " " << c.id;
}

// One bare star anywhere in the list turns it into "all". "C10016,*" then reports no unmatched
// entry, although no id has been offered to it.
TEST(QxcSettings, AllAndStarSelectEverything) {
    for (const char *everything : {"all", " all ", "*", "C10016,*"}) {
        Env e("QXC_COUNTERS", everything);
        qxc::Settings s = read();
        EXPECT_TRUE(s.counters.all) << everything;
        EXPECT_TRUE(qxc::unmatchedPatterns(s.counters).empty()) << everything;
    }
}

// '!' entries exclude whatever else selects; a list of exclusions alone
// keeps every other counter.
TEST(QxcSettings, ExclusionsWinOverSelections) {
    const struct {
        const char *list, *id;
        bool selected;
    } cases[] = {
        {"C1*,!C10049*", "C10042_7", true},
        {"C1*,!C10049*", "C10049_7", false},
        {"C1*,!C10049*", "C30042_7", false},
        {"!C10049*", "C30042_7", true},
        {"!C10049*", "C10049", false},
        {"!*_eth0", "C10081_eth0", false},
        {"!*_eth0", "C10081_eth1", true},
        {"C10081_*, !C10081_lo", "C10081_lo", false},
        {"C10081_lo,!C10081_lo", "C10081_lo", false},
    };
    // These lists go straight to parseCounterList, without the environment. ASSERT_TRUE leaves the
    // test at a list that does not parse, so selectCounter is not asked about a refused one.
    for (const auto &c : cases) {
        qxc::CounterSelection s;
        std::string why;
        ASSERT_TRUE(qxc::parseCounterList(c.list, &s, &why)) << c.list << ": " << why;
        EXPECT_EQ(qxc::selectCounter(&s, c.id), c.selected) << c.list << " " << c.id;
    }
    qxc::CounterSelection s;
    std::string why;
    // A lone '!' refuses the whole list, even though C10030 before it is a good entry.
    EXPECT_FALSE(qxc::parseCounterList("C10030,!", &s, &why));
    EXPECT_NE(why.find("excludes nothing"), std::string::npos) << why;
    // The same s is filled again after the refusal. A list of exclusions alone has to leave all
    // set, which is what keeps the other counters selected.
    ASSERT_TRUE(qxc::parseCounterList("!C10049*", &s, &why));
    EXPECT_TRUE(s.all);
    EXPECT_TRUE(qxc::unmatchedPatterns(s).empty()) << "an exclusion is never named as unmatched";
}

// A blank, a quote, a line end, an equals sign or an empty value calls for quotes, while 10 and x
// stay bare. The line end is written as a backslash and an n, so a record remains one line.
TEST(QxcSettings, LogfmtLinesQuoteWhatTheyMust) {
    EXPECT_EQ(qxc::logfmtLine("warn", "series cap reached", {{"limit", "10"}, {"entry", "a \"b\"\n"}}),
              "level=warn msg=\"series cap reached\" limit=10 entry=\"a \\\"b\\\"\\n\"");
    EXPECT_EQ(qxc::logfmtLine("error", "x", {{"path", "/a=b"}, {"empty", ""}}),
              "level=error msg=x path=\"/a=b\" empty=\"\"");
}

TEST(QxcSettings, EntriesThatMatchedNothingAreListed) {
    Env e("QXC_COUNTERS", "C10030,c10030,C99999,C1004*");
    qxc::Settings s = read();
    // selectCounter takes a pointer because it notes in the selection which entries have matched,
    // so the ids must be offered before unmatchedPatterns is asked. C1004* is met by C10042_7,
    // while c10030 stays unmatched because case counts.
    for (const char *id : {"C10030", "C10042_7", "C10043_7"})
        qxc::selectCounter(&s.counters, id);
    EXPECT_EQ(qxc::unmatchedPatterns(s.counters), (std::vector<std::string>{"c10030", "C99999"}));
}

// Only the two descriptor elements count; the observation names a memberDescriptor but is not one.
// The first has no parent, which reads as an empty text.
TEST(QxcMessages, DescriptorsAreFoundWithEntitiesUndone) {
    std::string m =
        "<Descriptor id=\"10050\" name=\"Processes\" >\n<description>x</description>\n</Descriptor>\n"
        "<CounterDescriptor parent=\"10102_/mnt/a&amp;b\" id=\"C10102_/mnt/a&amp;b\" "
        "name=\"a&lt;b\" />\n"
        "<ContiguousObservation memberDescriptor=\"C1\" time=\"17\" value=\"2\" />\n";
    auto found = qxc::describedIn(m.data(), m.size());
    // Stops here on a wrong count, as the lines below index both elements.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "10050");
    EXPECT_EQ(found[0].parent, "");
    EXPECT_EQ(found[1].id, "C10102_/mnt/a&b");
    EXPECT_EQ(found[1].parent, "10102_/mnt/a&b");
    EXPECT_EQ(qxc::firstObservationTime(m.data(), m.size()), "17");
    // The first 20 bytes end inside the first descriptor's id, so no observation is in reach: the
    // length bounds the reading, not the terminator.
    EXPECT_EQ(qxc::firstObservationTime(m.data(), 20), "");
}

} // namespace

/*
 * Checks, inside the test process, how environment variables become settings and how message text
 * is scanned for descriptors and observation times. The settings tests set variables through a
 * scoped helper, which must still be alive when readSettings runs, then check the result and
 * sometimes the captured standard error. The message test works on a literal buffer and its
 * length.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qxc_internal.h"

namespace {

// The destructor unsets the variable and does not restore an earlier value. The name is kept as a
// bare pointer, so its text must outlive the object.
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

// Passes only if the calling environment sets none of these variables, as nothing is cleared here.
TEST(QxcSettings, DefaultsWhenUnset) {
    qxc::Settings s = qxc::readSettings();
    EXPECT_EQ(s.interval, 3000);
    EXPECT_EQ(s.samples, 0);
    EXPECT_TRUE(s.allCounters);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(s.script, "");
}

TEST(QxcSettings, MalformedNumbersKeepDefaultsWithOneLine) {
    const struct {
        const char *name, *value;
    } cases[] = {
        {"QXC_INTERVAL", "fast"}, {"QXC_INTERVAL", "-1"}, {"QXC_INTERVAL", "99999999999"},
        {"QXC_INTERVAL", "10ms"}, {"QXC_SAMPLES", "-3"},  {"QXC_SAMPLES", "three"},
    };
    for (const auto &c : cases) {
        Env e(c.name, c.value);
        testing::internal::CaptureStderr();
        qxc::Settings s = qxc::readSettings();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.interval, 3000) << c.value;
        EXPECT_EQ(s.samples, 0) << c.value;
        // Offset 5 leaves exactly the length of "qxc: " before the name.
        EXPECT_EQ(err.find(c.name), 5u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(QxcSettings, NumbersAreRead) {
    Env a("QXC_INTERVAL", "0"), b("QXC_SAMPLES", "5");
    qxc::Settings s = qxc::readSettings();
    EXPECT_EQ(s.interval, 0);
    EXPECT_EQ(s.samples, 5);
}

TEST(QxcSettings, CounterListSelectsIdsAndPrefixes) {
    // The empty entry between the commas is harmless. C1004* takes C10042_17 and also C1004
    // itself, while C10016 must match whole, so C100160 stays out.
    Env e("QXC_COUNTERS", "C10016,,C1004*,10050");
    qxc::Settings s = qxc::readSettings();
    EXPECT_FALSE(s.allCounters);
    const struct {
        const char *id;
        bool selected;
    } cases[] = {
        {"C10016", true}, {"C100160", false}, {"C10042_17", true}, {"C1004", true},
        {"10050", true},  {"1005", false},    {"C10030", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qxc::selects(s, c.id), c.selected) << c.id;
}

TEST(QxcSettings, BadCounterListMeansAll) {
    // A star anywhere but last, or nothing but empty entries, falls back to all counters with a
    // message.
    for (const char *bad : {"C1*0", ",", "*x"}) {
        Env e("QXC_COUNTERS", bad);
        testing::internal::CaptureStderr();
        qxc::Settings s = qxc::readSettings();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s.allCounters) << bad;
        EXPECT_NE(err.find("QXC_COUNTERS"), std::string::npos) << bad;
    }
    Env all("QXC_COUNTERS", "*");
    EXPECT_TRUE(qxc::readSettings().allCounters);
}

TEST(QxcMessages, DescriptorsAreFoundWithEntitiesUndone) {
    std::string m = "<Descriptor id=\"10050\" name=\"Processes\" >\n<description>x</description>\n</Descriptor>\n"
                    "<CounterDescriptor parent=\"10102_/mnt/a&amp;b\" id=\"C10102_/mnt/a&amp;b\" "
                    "name=\"a&lt;b\" />\n"
                    "<ContiguousObservation memberDescriptor=\"C1\" time=\"17\" value=\"2\" />\n";
    auto found = qxc::describedIn(m.data(), m.size());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "10050");
    EXPECT_EQ(found[0].parent, "");
    EXPECT_EQ(found[1].id, "C10102_/mnt/a&b");
    EXPECT_EQ(found[1].parent, "10102_/mnt/a&b");
    EXPECT_EQ(qxc::firstObservationTime(m.data(), m.size()), "17");
    // Twenty bytes end inside the first descriptor, so the time further on in the buffer must not
    // be found.
    EXPECT_EQ(qxc::firstObservationTime(m.data(), 20), "");
}

} // namespace

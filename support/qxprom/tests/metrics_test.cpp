// The mapping table keeps the exposition's naming rules, and values and
// labels come out in the form the text format requires.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qxprom_internal.h"

namespace {

using qxprom::Family;
using qxprom::Kind;
using qxprom::Scale;

// [a-z0-9_]+ after the prefix, not ending in '_'.
bool snakeName(const std::string &n, const std::string &prefix) {
    // The order of the tests matters: a name shorter than the prefix already fails the compare,
    // which clamps its length, so back() is never reached on an empty name. The bare prefix alone
    // is refused as well.
    if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size() || n.back() == '_')
        return false;
    return n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", prefix.size()) == std::string::npos;
}

bool endsWith(const std::string &s, const std::string &suffix) {
    // The length test has to come first: with a suffix longer than s the unsigned subtraction
    // would wrap and compare would throw std::out_of_range.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(QxpromMapping, EveryRowFollowsTheNamingRules) {
    size_t count;
    const Family *table = qxprom::families(&count);
    std::set<std::string> names, counters;
    for (size_t i = 0; i < count; ++i) {
        const Family &f = table[i];
        std::string n = f.name;
        SCOPED_TRACE(n);
        EXPECT_TRUE(snakeName(n, "cadmeter_"));
        // insert gives second as false when the set already holds the value, so one pass over the
        // table finds duplicates without a nested loop.
        EXPECT_TRUE(names.insert(n).second) << "name used twice";
        EXPECT_TRUE(counters.insert(f.counter).second) << "counter mapped twice";
        std::string id = f.counter;
        // The table holds the bare counter, C and five digits such as C10030; an instance, as in
        // C10001_12, is split off by familyOf. The size is tested first so that id[0] exists.
        EXPECT_TRUE(id.size() == 6 && id[0] == 'C' &&
                    id.find_first_not_of("0123456789", 1) == std::string::npos);
        // This holds both ways: a counter must end in _total and a row of another kind must not.
        EXPECT_EQ(f.kind == Kind::counter, endsWith(n, "_total"));
        // These values are multiplied by 1024 before they are served, so the name has to say
        // bytes. Together with the _total rule this means that a kibibytes row cannot be a
        // counter.
        if (f.scale == Scale::kibibytes) {
            EXPECT_TRUE(endsWith(n, "_bytes"));
        }
        if (f.scale == Scale::milliseconds) {
            EXPECT_TRUE(endsWith(n, f.kind == Kind::counter ? "_seconds_total" : "_seconds"));
        }
        // convertValue adds each value of such a row to a running total, which only makes sense
        // for a counter.
        if (f.scale == Scale::sumOfDeltas) {
            EXPECT_EQ(f.kind, Kind::counter);
        }
        // No unit abbreviations or non-base units in a name.
        EXPECT_EQ(n.find("_kb"), std::string::npos);
        // The search matches anywhere in the name, so a word that merely begins with these letters
        // after an underscore, such as _msgs, fails too.
        EXPECT_EQ(n.find("_ms"), std::string::npos);
        EXPECT_EQ(n.find("milliseconds"), std::string::npos);
    }
}

bool has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// Every HELP says what is served: the unit of the name, a running count for
// a counter, the thing the labels name; never the collector's own units.
TEST(QxpromMapping, EveryHelpMatchesItsNameUnitAndType) {
    // Rows of both tables are copied into one shape, so that the same loop can check process
    // groups and ordinary families.
    struct Row {
        std::string name, help;
        Kind kind;
        const char *labels; // what one series is of
    };
    std::vector<Row> rows;
    size_t count;
    const Family *table = qxprom::families(&count);
    // Indexed by the numeric value of a family's labels, so the order must follow that
    // enumeration, and a new enumerator needs an entry here or the lookup reads past the end. The
    // empty first entry stands for families without labels.
    const char *of[] = {"",
                        "this processor",
                        "this disk",
                        "this file system",
                        "this interface",
                        "this swap area",
                        "this process"};
    for (size_t i = 0; i < count; ++i)
        rows.push_back({table[i].name, table[i].help, table[i].kind, of[static_cast<int>(table[i].labels)]});
    // This call overwrites count, so the loop over the first table has to be finished by now.
    const qxprom::GroupFamily *groups = qxprom::groupFamilies(&count);
    for (size_t i = 0; i < count; ++i)
        rows.push_back({groups[i].name, groups[i].help, groups[i].kind, "this group"});
    // A suffix matches only at the very end of a name, which is why _seconds and _seconds_total
    // each have a row.
    const struct {
        const char *suffix, *says;
    } units[] = {
        {"_bytes", "in bytes"},     {"_seconds", "in seconds"}, {"_seconds_total", "in seconds"},
        {"_percent", "in percent"}, {"_1m", "1 minute"},        {"_5m", "5 minutes"},
        {"_15m", "15 minutes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name + ": " + r.help);
        // Stops the test on an empty help, since back() on an empty string is undefined.
        ASSERT_FALSE(r.help.empty());
        EXPECT_EQ(r.help.back(), '.');
        for (const auto &u : units)
            if (endsWith(r.name, u.suffix)) {
                EXPECT_TRUE(has(r.help, u.says));
            }
        // The reverse check: a unit may appear in the help only when the name ends in it. A name
        // ending in _bytes_total counts as one without it here, so its help may not say "in
        // bytes".
        if (!endsWith(r.name, "_bytes")) {
            EXPECT_FALSE(has(r.help, "in bytes"));
        }
        if (!endsWith(r.name, "_seconds") && !endsWith(r.name, "_seconds_total")) {
            EXPECT_FALSE(has(r.help, "in seconds"));
        }
        if (r.kind == Kind::counter) {
            EXPECT_TRUE(has(r.help, "since") || has(r.help, "ended included"));
        } else {
            // Whole phrases are looked for, not the word "since" alone, so a gauge's help may
            // still use that word in another sense.
            EXPECT_FALSE(has(r.help, "since boot") || has(r.help, "since it started") ||
                         has(r.help, "counted since"));
        }
        for (const char *wrong :
             {"KB", "kB", " kb", "millisecond", "since last sample", "since the last sample"}) {
            EXPECT_FALSE(has(r.help, wrong)) << wrong;
        }
        if (*r.labels) {
            EXPECT_TRUE(has(r.help, r.labels)) << r.labels;
        }
    }
}

TEST(QxpromMapping, ProcessesGoToTheFirstRuleThatNamesThem) {
    std::vector<qxprom::GroupRule> rules;
    std::string why;
    // Commas separate rules and bars separate patterns within one; the spaces around a name or a
    // pattern must not become part of it.
    ASSERT_TRUE(qxprom::parseGroupRules("web=nginx*|httpd, db = postgres* ,all=*", &rules, &why)) << why;
    // A pattern without a star matches the whole name only, so httpd2 passes by web and falls to
    // all. That rule matches everything and would take every process if it came first.
    const struct {
        const char *comm, *group;
    } cases[] = {{"nginx", "web"},  {"nginx: worker", "web"}, {"httpd", "web"},
                 {"httpd2", "all"}, {"postgres", "db"},       {"cron", "all"}};
    for (const auto &c : cases)
        EXPECT_EQ(qxprom::groupOf(rules, c.comm), c.group) << c.comm;
    EXPECT_EQ(qxprom::groupOf({}, "cron"), "cron") << "without rules, the name";
    // In turn: no equals sign, an empty or blank group name, no pattern, an empty or blank
    // alternative, an empty rule between two commas, and an empty text.
    for (const char *bad :
         {"web", "=nginx", " =nginx", "web=", "web=nginx|", "web=nginx| ", "web=nginx,,db=x", ""}) {
        EXPECT_FALSE(qxprom::parseGroupRules(bad, &rules, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST(QxpromMapping, CpuTicksBecomeSecondsPerProcessorAndMode) {
    // A 2.6.33+ kernel's lines (10 columns), an old kernel's (4), and lines
    // that are not processors.
    const std::string stat = "cpu  96005 2578701 53845 3617879 60648 27891 25853 12 0 0\n"
                             "cpu0 10600 331675 5802 352894 4235 3243 9600 0 0 0\n"
                             "cpu1 11041 363180 6237 323953\n"
                             "intr 114930548 113199788 3 0 5 263 0 4 [... lots more numbers ...]\n"
                             "cpufreq 1 2 3\n"
                             "ctxt 1990473\n";
    std::string out;
    // Of the ten columns eight are served, for the total line and for cpu0 alike; cpu1 has four.
    // The other lines add nothing, though cpufreq also begins with cpu.
    EXPECT_EQ(qxprom::appendCpuSeconds(out, stat, 100), 8u + 8u + 4u);
    EXPECT_TRUE(has(out, "# TYPE cadmeter_cpu_seconds_total counter\n"));
    EXPECT_TRUE(has(out, "# TYPE cadmeter_cpu_total_seconds_total counter\n"));
    // Ticks are divided by the third argument: 2578701 / 100 gives 25787.01. The mode comes from
    // the column's position, nice being the second and steal the eighth.
    EXPECT_TRUE(has(out, "\ncadmeter_cpu_total_seconds_total{mode=\"nice\"} 25787.01\n")) << out;
    EXPECT_TRUE(has(out, "\ncadmeter_cpu_total_seconds_total{mode=\"steal\"} 0.12\n")) << out;
    EXPECT_TRUE(has(out, "\ncadmeter_cpu_seconds_total{cpu=\"0\",mode=\"softirq\"} 96\n")) << out;
    EXPECT_TRUE(has(out, "\ncadmeter_cpu_seconds_total{cpu=\"1\",mode=\"idle\"} 3239.53\n")) << out;
    EXPECT_FALSE(has(out, "cpu=\"1\",mode=\"iowait\"")) << "no column, no series";
    EXPECT_FALSE(has(out, "freq"));
    out.clear();
    // Without processor lines not even the TYPE lines are written.
    EXPECT_EQ(qxprom::appendCpuSeconds(out, "", 100), 0u);
    EXPECT_EQ(out, "");
}

TEST(QxpromMapping, IdsGiveFamilyAndInstance) {
    // Only the first underscore separates counter and instance, so /mnt/a_b keeps its own. In
    // C100231 there is none: the first six characters are the counter and the remaining 1 is the
    // instance.
    const struct {
        const char *id;
        const char *name; // nullptr: not mapped
        const char *instance;
    } cases[] = {
        {"C10016", "cadmeter_cpu_total_user_percent", ""},
        {"C10001_12", "cadmeter_cpu_user_percent", "12"},
        {"C10081_eth0", "cadmeter_network_received_bytes_total", "eth0"},
        {"C10102_/", "cadmeter_mount_usage_percent", "/"},
        {"C10102_/mnt/a_b", "cadmeter_mount_usage_percent", "/mnt/a_b"},
        {"C100231", "cadmeter_disk_read_io_operations_total", "1"}, // /proc/stat disks: number appended
        {"C20001_sda", "cadmeter_disk_reads_issued_total", "sda"},
        {"C10042_1234", "cadmeter_process_total_cpu_usage_percent", "1234"},
        {"C30001_3", "cadmeter_cpu_steal_percent", "3"},
        {"C30057_1234", "cadmeter_process_start_time_seconds", "1234"},
        {"C10049_1234", nullptr, ""}, // no tree node carries it: never served
        {"C10060_1234", nullptr, ""},
        {"C99999", nullptr, ""},
        {"10050", nullptr, ""},
        {"C100", nullptr, ""},
    };
    size_t count;
    const Family *table = qxprom::families(&count);
    for (const auto &c : cases) {
        std::string_view instance;
        int f = qxprom::familyOf(c.id, &instance);
        if (!c.name) {
            EXPECT_EQ(f, -1) << c.id;
            continue;
        }
        // A negative index would read before the table, so the test stops here instead of going
        // on.
        ASSERT_GE(f, 0) << c.id;
        EXPECT_STREQ(table[f].name, c.name);
        EXPECT_EQ(instance, c.instance);
    }
}

TEST(QxpromMapping, LabelValuesAreEscaped) {
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD (EF BF BD): two for a
    // three-byte sequence cut after its second byte, three for a surrogate.
    const struct {
        std::string in, out;
    } cases[] = {
        {"eth0", "eth0"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"tab\tkept", "tab\tkept"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                                 // valid UTF-8 stays
        {"bad\xE9", "bad\xEF\xBF\xBD"},                                 // a Latin-1 byte
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a sequence cut short
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong form
        {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
    };
    for (const auto &c : cases) {
        std::string out;
        qxprom::appendLabelValue(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string help;
    // Help text escapes the backslash and the newline but leaves double quotes alone, unlike a
    // label value, which stands between quotes.
    qxprom::appendHelp(help, "say \"hi\"\\\n");
    EXPECT_EQ(help, "say \"hi\"\\\\\\n");
}

TEST(QxpromMapping, SeriesCarryCounterAndInstanceLabels) {
    size_t count;
    const Family *table = qxprom::families(&count);
    std::string_view instance;
    int process = qxprom::familyOf("C10044_77", &instance);
    // The prefix ends in a space so that the value can follow directly. The third argument becomes
    // the comm label of a process, escaped like any label value.
    EXPECT_EQ(qxprom::seriesPrefix(table[process], instance, "my \"job\""),
              "cadmeter_process_cpu_user_mode_usage_percent{pid=\"77\",comm=\"my "
              "\\\"job\\\"\"} ");
    int mount = qxprom::familyOf("C10104_/data", &instance);
    EXPECT_EQ(qxprom::seriesPrefix(table[mount], instance, ""),
              "cadmeter_mount_total_space_bytes{mountpoint=\"/data\"} ");
    int total = qxprom::familyOf("C10030", &instance);
    // With no instance the braces are left out altogether.
    EXPECT_EQ(qxprom::seriesPrefix(table[total], instance, ""), "cadmeter_memory_total_bytes ");
}

TEST(QxpromMapping, ValuesTakeBaseUnits) {
    // Trailing zeros are dropped, and the largest 64-bit count must come out digit for digit,
    // which a double could not hold. For kilobytes 0.5 * 1024 gives 512; for milliseconds 7 / 1000
    // gives 0.007.
    const struct {
        const char *id, *value;
        const char *out; // nullptr: refused
    } cases[] = {
        {"C10016", "12.500000", "12.5"},
        {"C10016", "100.000000", "100"},
        {"C10016", "0.000000", "0"},
        {"C10056_1", "100", "100"},
        {"C10030", "16384", "16777216"},          // kB -> bytes
        {"C10153_/swap", "512.000000", "524288"}, // kB written as a double
        {"C10153_/swap", "0.500000", "512"},
        {"C20004_sda", "12345", "12.345"}, // ms -> s
        {"C20004_sda", "7", "0.007"},
        {"C10081_lo", "18446744073709551615", "18446744073709551615"},
        {"C10081_lo", "12x", nullptr},
        {"C10081_lo", "", nullptr},
        {"C10081_lo", "nan", nullptr},
        {"C10016", "1.", nullptr},
        {"C10016", "-0.500000", "-0.5"},
    };
    size_t count;
    const Family *table = qxprom::families(&count);
    for (const auto &c : cases) {
        std::string_view instance;
        int f = qxprom::familyOf(c.id, &instance);
        ASSERT_GE(f, 0);
        uint64_t total = 0;
        // Filled beforehand to show that a successful conversion replaces the text and does not
        // append to it.
        std::string out = "old";
        bool ok = qxprom::convertValue(table[f], c.value, &total, out);
        EXPECT_EQ(ok, c.out != nullptr) << c.id << " " << c.value;
        if (ok && c.out) {
            EXPECT_EQ(out, c.out) << c.id << " " << c.value;
        }
    }
}

TEST(QxpromMapping, CountsSinceTheLastSampleAddUp) {
    size_t count;
    const Family *table = qxprom::families(&count);
    std::string_view instance;
    const Family &interrupts = table[qxprom::familyOf("C10010", &instance)];
    // The caller keeps the running total between calls: it goes 100, 100, 350, and out holds the
    // total after each call, not the delta.
    uint64_t total = 0;
    std::string out;
    for (const char *delta : {"100", "0", "250"})
        ASSERT_TRUE(qxprom::convertValue(interrupts, delta, &total, out));
    EXPECT_EQ(out, "350");
    // A negative delta is refused and leaves the total as it was, because Prometheus takes a
    // counter that falls for one that was reset.
    EXPECT_FALSE(qxprom::convertValue(interrupts, "-5", &total, out));
    EXPECT_EQ(total, 350u);
}

} // namespace

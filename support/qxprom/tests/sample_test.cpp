// Messages of the agent become whole samples: descriptors give help texts
// and process names, observations the series, and a pass is published only
// once all of it is in.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "cadmeter_build_info.h"
#include "log.h"
#include "qxprom_internal.h"

namespace {

// The values go in as they are, so a test that wants an entity writes it itself, as in "/a&amp;b".
// Each observation is exactly one line, which lets tests count them by newlines.
std::string observation(const std::string &id, const std::string &time, const std::string &value) {
    return "<ContiguousObservation memberDescriptor=\"" + id + "\" time=\"" + time + "\" value=\"" + value +
           "\" />\n";
}

// The first letter of the id picks the element: "C10030" becomes a CounterDescriptor, "10040_42" a
// plain Descriptor. Name and description are not escaped here either.
std::string descriptor(const std::string &parent, const std::string &id, const std::string &name,
                       const std::string &description) {
    std::string kind = id[0] == 'C' ? "CounterDescriptor" : "Descriptor";
    return "<" + kind + " parent=\"" + parent + "\" id=\"" + id + "\" name=\"" + name +
           "\" >\n<description>" + description + "</description>\n</" + kind + ">\n";
}

// With counts false the message stands for a time when samples are not complete yet; such a pass
// must not be published.
void send(const std::string &m, bool counts = true) {
    qxprom::sampleMessage(m.data(), m.size(), counts);
}

// Returns a copy, because the shared pointer to the sample is a temporary that is gone after this
// statement.
std::string latest() {
    return qxprom::latestSample()->text;
}

// The added newline pins the end of the line, so a value of 10 is not found in a line ending in
// 100. The start is not pinned.
bool has(const std::string &text, const std::string &line) {
    return text.find(line + "\n") != std::string::npos;
}

// Settings for a test: per-pid series unless asked otherwise, and no
// machine CPU time (no /proc/stat is read).
qxprom::ExportSettings testSettings(qxprom::ProcessMode mode = qxprom::ProcessMode::pid) {
    qxprom::ExportSettings s;
    s.processes = mode;
    s.procStat = "/nonexistent/stat";
    return s;
}

class QxpromSample : public testing::Test {
  protected:
    void SetUp() override {
        qxprom::sampleConfigure(testSettings());
        qxprom::sampleReset("LinuxAgent");
        send(descriptor("", "10050", "Processes", "Counters representing specific process statistics") +
             descriptor("10050", "10040_42", "a&lt;b [42]", "") +
             descriptor("10041_42", "C10044_42", "Process CPU User Mode Usage", "The percentage of time") +
             descriptor("10130", "C10030", "Total Memory", "Total physical memory, in KB") +
             descriptor("10005", "C10010", "Interrupts", "Interrupt count since last sample"));
    }
};

// The collector writes the bytes of a name the agent's walk would rewrite
// as "%XX": the labels carry the kernel's own names again (escaped as the
// exposition format wants), so such mounts, interfaces and processes are
// served, each as a series of its own.
TEST_F(QxpromSample, EscapedNamesAreServedAsTheKernelsNames) {
    send(descriptor("10050", "10040_43", "it%27s %22caf%C3%A9%22 [43]", ""));
    send(observation("C10102_/n/a%09b", "1000", "75.000000") +
         observation("C10102_/n/a b", "1000", "70.000000") +
         observation("C10102_/n/q%22uote", "1000", "1.000000") +
         observation("C10102_/n/q_uote", "1000", "2.000000") +
         observation("C10102_/n/caf%C3%A9", "1000", "3.000000") +
         observation("C10102_/n/100%2525", "1000", "4.000000") + observation("C10081_it%27s", "1000", "9") +
         observation("C10044_43", "1000", "5.000000"));
    std::string t = latest();
    const char *lines[] = {
        "cadmeter_mount_usage_percent{mountpoint=\"/n/a\tb\"} 75",
        "cadmeter_mount_usage_percent{mountpoint=\"/n/a b\"} 70",
        "cadmeter_mount_usage_percent{mountpoint=\"/n/q\\\"uote\"} 1",
        "cadmeter_mount_usage_percent{mountpoint=\"/n/q_uote\"} 2",
        "cadmeter_mount_usage_percent{mountpoint=\"/n/caf\xc3\xa9\"} 3",
        "cadmeter_mount_usage_percent{mountpoint=\"/n/100%25\"} 4",
        "cadmeter_network_received_bytes_total{interface=\"it's\"} 9",
        "cadmeter_process_cpu_user_mode_usage_percent{pid=\"43\",comm=\"it's "
        "\\\"caf\xc3\xa9\\\"\"} 5",
    };
    for (const char *line : lines)
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    EXPECT_TRUE(has(t, "cadmeter_exporter_series 8"));
}

// A new process under the pid of one that has gone is described afresh
// (the collector leaves the pid out of one tree first): its series carry
// its own name from then on, the old name is forgotten, also when the pid
// goes back to a name it had before.
TEST_F(QxpromSample, AReusedPidIsServedUnderItsNewName) {
    const char *names[] = {"oldname", "newname", "oldname", "third"};
    for (int i = 0; i < 4; ++i) {
        send(descriptor("10050", "10040_44", std::string(names[i]) + " [44]", ""));
        std::string time = std::to_string(1000 * (i + 1));
        send(observation("C10044_44", time, std::to_string(i + 1) + ".000000"));
        std::string t = latest();
        std::string line = "cadmeter_process_cpu_user_mode_usage_percent{pid=\"44\",comm=\"" +
                           std::string(names[i]) + "\"} " + std::to_string(i + 1);
        EXPECT_TRUE(has(t, line)) << names[i] << "\n" << t;
        EXPECT_EQ(t.find("pid=\"44\",comm=\"" + std::string(names[i == 1 ? 0 : 1]) + "\""), std::string::npos)
            << names[i];
    }
}

TEST_F(QxpromSample, BeforeTheFirstSampleOnlyTheLibrarysOwnSeries) {
    std::string t = latest();
    EXPECT_TRUE(has(t, "cadmeter_exporter_samples_total 0"));
    EXPECT_TRUE(has(t, "cadmeter_exporter_build_info{version=\"1.0.0\",agent=\"LinuxAgent\"} 1"));
    EXPECT_TRUE(has(t, "cadmeter_build_info{version=\"" CADMETER_VERSION "\",revision=\"" CADMETER_REVISION
                       "\",builddate=\"" CADMETER_BUILD_DATE "\"} 1"));
    EXPECT_EQ(t.find("cadmeter_exporter_sample_duration_seconds"), std::string::npos);
    EXPECT_EQ(t.find("cadmeter_memory"), std::string::npos);
}

TEST_F(QxpromSample, PassBecomesFamiliesWithHelpTypeAndLabels) {
    send(observation("C10030", "1000", "2048") + observation("C10044_42", "1000", "7.000000") +
         observation("C10010", "1000", "30") + observation("C99999", "1000", "1"));
    std::string t = latest();
    EXPECT_TRUE(
        has(t, "# HELP cadmeter_memory_total_bytes Physical memory in total, in bytes. Catalogue counter "
               "C10030.\n"
               "# TYPE cadmeter_memory_total_bytes gauge\n"
               "cadmeter_memory_total_bytes 2097152"))
        << t;
    EXPECT_TRUE(has(t, "cadmeter_process_cpu_user_mode_usage_percent{pid=\"42\",comm=\"a<b\"} "
                       "7"))
        << t;
    EXPECT_TRUE(has(t, "# TYPE cadmeter_system_interrupts_total counter"));
    EXPECT_TRUE(has(t, "cadmeter_system_interrupts_total 30"));
    EXPECT_TRUE(has(t, "cadmeter_exporter_samples_total 1"));
    EXPECT_TRUE(has(t, "cadmeter_exporter_series 3"));
    EXPECT_EQ(qxprom::latestSample()->series, 3u);

    send(observation("C10010", "2000", "12"));
    EXPECT_TRUE(has(latest(), "cadmeter_system_interrupts_total 42"));
    EXPECT_EQ(latest().find("cadmeter_memory_total_bytes{"), std::string::npos) << "only the latest pass";
}

TEST_F(QxpromSample, PassSplitOverMessagesIsPublishedWhole) {
    // A first batch over 10240 bytes: the pass goes on.
    std::string big;
    // The interface number makes every observation a series of its own, so the number of lines is
    // also the number of series expected.
    for (int i = 0; big.size() <= 10240; ++i)
        big += observation("C10081_if" + std::to_string(i), "5000", std::to_string(i));
    int first = static_cast<int>(std::count(big.begin(), big.end(), '\n'));
    auto before = qxprom::latestSample();
    send(big);
    // Compares the pointers, not the texts: the same object means that nothing was published in
    // between.
    EXPECT_EQ(qxprom::latestSample(), before) << "published before its end";
    // Same time as the big batch but a short message, which ends the pass. Its one observation
    // joins those already collected, hence first + 1 series.
    send(observation("C10030", "5000", "1"));
    std::string t = latest();
    EXPECT_TRUE(has(t, "cadmeter_exporter_series " + std::to_string(first + 1))) << t;
    // The sample held by a scrape stays as it was while the next is built.
    auto held = qxprom::latestSample();
    // Holding the pointer keeps the sample alive, and the copied text would reveal a change made
    // to it in place.
    std::string copy = held->text;
    send(big.substr(0, big.size()));
    EXPECT_EQ(held->text, copy);
}

TEST_F(QxpromSample, LongLastMessageIsPublishedByTheTreePassOrTheNextPass) {
    std::string big;
    for (int i = 0; big.size() <= 10240; ++i)
        big += observation("C10082_if" + std::to_string(i), "7000", "1");
    auto before = qxprom::latestSample();
    send(big);
    EXPECT_EQ(qxprom::latestSample(), before);
    std::string next = big;
    // Gives every observation the time 7500. The quotes belong to the pattern, so nothing but a
    // time matches, and the replacement does not match again, which ends the loop.
    for (size_t at; (at = next.find("\"7000\"")) != std::string::npos;)
        next.replace(at, 6, "\"7500\"");
    send(next); // the first batch of the next pass
    EXPECT_TRUE(
        has(latest(), "cadmeter_exporter_series " + std::to_string(std::count(big.begin(), big.end(), '\n'))))
        << "the pass of 7000, without the one that began";

    // The pass of 7500 ended with that long batch: the tree pass after it
    // tells.
    before = qxprom::latestSample();
    send(descriptor("10050", "10040_43", "sh [43]", ""));
    EXPECT_NE(qxprom::latestSample(), before);
}

TEST_F(QxpromSample, OnlyCompleteSamplesAreServed) {
    send(observation("C10030", "1000", "1"), false); // the walk is not done yet
    EXPECT_TRUE(has(latest(), "cadmeter_exporter_samples_total 0"));
    send(observation("C10030", "2000", "2"), true);
    EXPECT_TRUE(has(latest(), "cadmeter_exporter_samples_total 1"));
    EXPECT_TRUE(has(latest(), "cadmeter_memory_total_bytes 2048"));
}

TEST_F(QxpromSample, OneLinePerSeriesWhateverTheIdsRepeat) {
    send(observation("C10102_/data", "1000", "10.000000") + observation("C10102_/data", "1000", "20.000000") +
         observation("C10102_/a&amp;b", "1000", "30.000000") +
         observation("C10102_/a&b", "1000", "40.000000") + observation("C10102_/x", "1000", "garbage"));
    std::string t = latest();
    EXPECT_TRUE(has(t, "cadmeter_mount_usage_percent{mountpoint=\"/data\"} 10")) << t;
    EXPECT_TRUE(has(t, "cadmeter_mount_usage_percent{mountpoint=\"/a&b\"} 30")) << t;
    EXPECT_TRUE(has(t, "cadmeter_exporter_series 2")) << t;
    // The HELP is the library's own, whatever the descriptor said.
    EXPECT_EQ(t.find("in KB"), std::string::npos);
}

TEST_F(QxpromSample, SeriesComeOutRightWhateverTheOrderOfThePasses) {
    // Processes come and go between passes, so the order shifts.
    const std::vector<std::vector<std::string>> passes = {
        {"C10056_1", "C10056_2", "C10056_3"},
        {"C10056_1", "C10056_3", "C10056_4"},
        {"C10056_4", "C10056_1"},
        {"C10056_3", "C10056_4", "C10056_1", "C10056_2"},
    };
    int time = 1000;
    for (const auto &ids : passes) {
        std::string m;
        for (const std::string &id : ids)
            m += observation(id, std::to_string(time), id.substr(7) + "0");
        send(m);
        std::string t = latest();
        for (const std::string &id : ids)
            EXPECT_TRUE(
                has(t, "cadmeter_process_id{pid=\"" + id.substr(7) + "\",comm=\"\"} " + id.substr(7) + "0"))
                << time << "\n"
                << t;
        EXPECT_TRUE(has(t, "cadmeter_exporter_series " + std::to_string(ids.size()))) << t;
        time += 1000;
    }
}

TEST_F(QxpromSample, NewProcessUnderAnOldPidGetsItsOwnName) {
    send(observation("C10056_42", "1000", "42"));
    EXPECT_TRUE(has(latest(), "cadmeter_process_id{pid=\"42\",comm=\"a<b\"} 42"));
    send(descriptor("10050", "10040_42", "cron [42]", ""));
    send(observation("C10056_42", "2000", "42"));
    EXPECT_TRUE(has(latest(), "cadmeter_process_id{pid=\"42\",comm=\"cron\"} 42")) << latest();
}

TEST_F(QxpromSample, SeriesOfProcessesThatLeftAreForgotten) {
    // Every pass a hundred new processes, none of them seen again.
    int pid = 1000;
    // The pass number serves as the time, so each message is a new pass. The pids never repeat:
    // 300 passes of 100 make 30000 series, and the limit below allows fewer than forty passes'
    // worth to be kept.
    for (int pass = 1; pass <= 300; ++pass) {
        std::string m;
        for (int i = 0; i < 100; ++i)
            m += observation("C10056_" + std::to_string(pid++), std::to_string(pass), "1");
        send(m);
    }
    EXPECT_TRUE(has(latest(), "cadmeter_exporter_series 100"));
    EXPECT_LT(qxprom::sampleSeriesKept(), 4000u) << "of 30000 seen";
}

// While the agent's thread builds passes, scrapes on other threads see only
// whole samples: every value of one sample comes from the same pass.
TEST(QxpromSampleThreads, ScrapesNeverSeeHalfASample) {
    qxprom::sampleConfigure(testSettings());
    qxprom::sampleReset("LinuxAgent");
    std::atomic<bool> done{false};
    std::atomic<long> checked{0}, torn{0};
    auto reader = [&] {
        while (!done) {
            std::shared_ptr<const qxprom::Exposition> e = qxprom::latestSample();
            std::set<std::string> values;
            for (size_t at = e->text.find("cadmeter_network_received_bytes_total{"); at != std::string::npos;
                 at = e->text.find("cadmeter_network_received_bytes_total{", at + 1)) {
                size_t space = e->text.find(' ', at);
                values.insert(e->text.substr(space + 1, e->text.find('\n', space) - space - 1));
            }
            if (values.size() > 1)
                ++torn;
            ++checked;
        }
    };
    std::thread readers[] = {std::thread(reader), std::thread(reader)};
    for (int pass = 1; pass <= 200; ++pass) {
        std::string m;
        for (int i = 0; i < 300; ++i)
            m += observation("C10081_if" + std::to_string(i), std::to_string(pass), std::to_string(pass));
        // In batches of a little over 10240 bytes, as the agent hands them over.
        for (size_t at = 0; at < m.size();) {
            size_t newline = m.find('\n', std::min(m.size() - 1, at + 10240));
            size_t end = newline == std::string::npos ? m.size() : newline + 1;
            qxprom::sampleMessage(m.data() + at, end - at, true);
            at = end;
        }
    }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_GT(checked.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(has(latest(), "cadmeter_network_received_bytes_total{interface=\"if299\"} 200"));
}

} // namespace

namespace {

// The value of one series line ("name{labels}") in a text, -1 when absent.
double valueOf(const std::string &text, const std::string &series) {
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

const long page = sysconf(_SC_PAGESIZE);

// A process's group counters in one observation text (resident size in
// pages, virtual size in bytes, as the collector sends them).
std::string process(int pid, const std::string &time, long cpuMs, long startMs, long rssPages = 100,
                    long threads = 1) {
    std::string p = std::to_string(pid);
    return observation("C30042_" + p, time, std::to_string(cpuMs)) +
           observation("C10060_" + p, time, std::to_string(rssPages)) +
           observation("C10049_" + p, time, std::to_string(rssPages * 4096)) +
           observation("C10072_" + p, time, "7") + observation("C30056_" + p, time, std::to_string(threads)) +
           observation("C30057_" + p, time, std::to_string(startMs));
}

std::string named(int pid, const std::string &comm) {
    std::string p = std::to_string(pid);
    return descriptor("10050", "10040_" + p, comm + " [" + p + "]", "");
}

class QxpromGroups : public testing::Test {
  protected:
    void start(qxprom::ExportSettings s) {
        qxprom::sampleConfigure(s);
        qxprom::sampleReset("LinuxAgent");
    }
    void SetUp() override {
        qxprom::ExportSettings s = testSettings(qxprom::ProcessMode::group);
        std::string why;
        ASSERT_TRUE(qxprom::parseGroupRules("web=nginx*|httpd,db=postgres*", &s.groups, &why)) << why;
        start(s);
    }
};

TEST_F(QxpromGroups, MembersAreSummedUnderTheirGroup) {
    send(named(10, "nginx") + named(11, "httpd") + named(12, "postgres: writer") + named(13, "cron"));
    send(process(10, "1000", 1500, 5000, 100, 2) + process(11, "1000", 500, 4000, 50, 3) +
         process(12, "1000", 250, 9000) + process(13, "1000", 10, 7000));
    std::string t = latest();
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"web\"}"), 2) << t;
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_threads{group=\"web\"}"), 5);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_cpu_seconds_total{group=\"web\"}"), 2.0);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_resident_bytes{group=\"web\"}"), 150 * page);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_virtual_bytes{group=\"web\"}"), 150 * 4096);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_minor_page_faults_total{group=\"web\"}"), 14);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_oldest_start_time_seconds{group=\"web\"}"), 4.0);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"db\"}"), 1);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"cron\"}"), 1) << "its own name";
    EXPECT_EQ(t.find("pid=\""), std::string::npos) << "no per-pid series in group mode";
}

// With per-pid series as well, a group's sizes come from the counters
// those series are made of.
TEST_F(QxpromGroups, BothModesServeGroupsAndPids) {
    start(testSettings(qxprom::ProcessMode::both));
    send(named(30, "nginx"));
    send(observation("C10064_30", "1000", "100") + observation("C10063_30", "1000", "400") +
         observation("C30042_30", "1000", "2500"));
    std::string t = latest();
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_resident_bytes{group=\"nginx\"}"), 100 * 1024) << t;
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_virtual_bytes{group=\"nginx\"}"), 400 * 1024);
    EXPECT_EQ(valueOf(t, "cadmeter_process_resident_size_bytes{pid=\"30\",comm=\"nginx\"}"), 100 * 1024);
    EXPECT_EQ(valueOf(t, "cadmeter_process_cpu_seconds_total{pid=\"30\",comm=\"nginx\"}"), 2.5);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_cpu_seconds_total{group=\"nginx\"}"), 2.5);
}

// The CPU seconds of a group never go down: members that end, and a new
// process under an old pid, leave what they used in it.
TEST_F(QxpromGroups, GroupCpuIsATrueCounterThroughChurn) {
    send(named(10, "nginx") + named(11, "nginx"));
    const struct {
        std::string pass;
        double cpu; // the group's CPU seconds after the pass
        int processes;
    } steps[] = {
        {process(10, "1000", 1000, 5000) + process(11, "1000", 2000, 5000), 3.0, 2},
        {process(10, "2000", 1500, 5000), 3.5, 1}, // 11 ended
        {process(10, "3000", 1600, 5000), 3.6, 1}, // 11 still held
        {process(10, "4000", 1700, 5000), 3.7, 1}, // 11 handed to the group
        {process(10, "5000", 1800, 5000), 3.8, 1},
        {process(10, "6000", 100, 6000) + process(11, "6000", 50, 6000), 3.95, 2}, // new processes, old pids
        {process(10, "7000", 200, 6000) + process(11, "7000", 60, 6000), 4.06, 2},
    };
    double last = 0;
    for (const auto &step : steps) {
        send(step.pass);
        std::string t = latest();
        double cpu = valueOf(t, "cadmeter_process_group_cpu_seconds_total{group=\"web\"}");
        EXPECT_NEAR(cpu, step.cpu, 1e-9) << t;
        EXPECT_GE(cpu, last);
        last = cpu;
        EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"web\"}"), step.processes);
    }
    // 11 ended, and 10 was followed by another process; the new 11 came
    // after the old one had been forgotten.
    EXPECT_EQ(valueOf(latest(), "cadmeter_exporter_processes_ended_total"), 2);
}

// A process that takes another name moves to that name's group; the old
// group keeps what it had used there.
TEST_F(QxpromGroups, RenamedProcessMovesWithoutTheOldGroupDipping) {
    send(named(20, "httpd"));
    send(process(20, "1000", 4000, 5000));
    send(named(20, "postgres"));
    send(process(20, "2000", 4500, 5000));
    std::string t = latest();
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_cpu_seconds_total{group=\"web\"}"), 4.0) << t;
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"web\"}"), 0);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_cpu_seconds_total{group=\"db\"}"), 4.5);
}

TEST_F(QxpromGroups, CapKeepsTheHostFirstAndSaysWhatItDropped) {
    qxprom::ExportSettings s = testSettings(qxprom::ProcessMode::group);
    s.maxSeries = 20;
    start(s);
    std::string m;
    for (int pid = 100; pid < 110; ++pid)
        m += named(pid, "worker" + std::to_string(pid));
    send(m);
    std::string pass = observation("C10030", "1000", "2048") + observation("C30030", "1000", "1024");
    for (int pid = 100; pid < 110; ++pid)
        pass += process(pid, "1000", 10, 5000);
    qxc::setLogStyle(qxc::LogStyle::logfmt);
    testing::internal::CaptureStderr();
    send(pass);
    send(std::string(pass).replace(pass.find("\"1000\""), 6, "\"1001\""));
    for (size_t at; (at = pass.find("\"1000\"")) != std::string::npos;)
        pass.replace(at, 6, "\"2000\"");
    send(pass);
    std::string err = testing::internal::GetCapturedStderr();
    qxc::setLogStyle(qxc::LogStyle::plain);
    std::string t = latest();
    EXPECT_LE(qxprom::latestSample()->series, 20u);
    EXPECT_NE(t.find("\ncadmeter_memory_total_bytes 2097152\n"), std::string::npos) << t;
    // Two whole groups of eight series fit beside the two host series.
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"worker100\"}"), 1) << t;
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"worker101\"}"), 1);
    EXPECT_EQ(valueOf(t, "cadmeter_process_group_processes{group=\"worker102\"}"), -1);
    EXPECT_EQ(valueOf(t, "cadmeter_exporter_series_dropped"), 8 * 8) << t;
    EXPECT_EQ(valueOf(t, "cadmeter_exporter_series_limit"), 20);
    size_t first = err.find("level=warn msg=\"series limit reached; series left out\" limit=20");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("level=", first + 1), std::string::npos) << "warned once: " << err;
}

// The cap holds whatever it is set to: the processors' CPU time too goes
// when it does not fit, and values no count can have are left out.
TEST_F(QxpromGroups, CapHoldsBelowTheCpuSeriesAndOddValuesAreLeftOut) {
    // A /proc/stat of one processor, removed however the test ends.
    struct StatFile {
        std::string path;
        StatFile() {
            const char *tmp = std::getenv("TMPDIR");
            path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxprom-stat-XXXXXX";
            int fd = mkstemp(&path[0]);
            if (fd >= 0)
                close(fd);
            std::ofstream(path) << "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
        }
        ~StatFile() { unlink(path.c_str()); }
    } file;
    const std::string &path = file.path;
    for (size_t cap : {1u, 16u, 17u}) {
        qxprom::ExportSettings s = testSettings(qxprom::ProcessMode::group);
        s.procStat = path;
        s.maxSeries = cap;
        start(s);
        send(named(5, "odd"));
        // A CPU counter in the pass brings the raw CPU seconds with it.
        send(observation("C10030", "1000", "2048") + observation("C11020", "1000", "5.000000") +
             observation("C30042_5", "1000", "inf") + observation("C30056_5", "1000", "nan") +
             observation("C10072_5", "1000", "-3") + observation("C30057_5", "1000", "1e400"));
        std::string t = latest();
        EXPECT_LE(qxprom::latestSample()->series, cap) << t;
        EXPECT_EQ(t.find("cadmeter_cpu_seconds_total{") == std::string::npos, cap < 16) << cap << t;
        EXPECT_EQ(t.find(" nan\n"), std::string::npos) << t;
        EXPECT_EQ(t.find(" inf\n"), std::string::npos) << t;
    }
}

// The busiest processes get per-pid series on top of their groups, and a
// process that falls a little behind keeps its place.
TEST_F(QxpromGroups, TopProcessesDoNotFlap) {
    qxprom::ExportSettings s = testSettings(qxprom::ProcessMode::group);
    s.topProcesses = 2;
    start(s);
    send(named(1, "a") + named(2, "b") + named(3, "c") + named(4, "d"));
    long cpu[5] = {0, 0, 0, 0, 0};
    std::set<std::string> shown;
    for (int p = 1; p <= 12; ++p) {
        // 1 is busiest; 2 and 3 swap second place every pass; 4 idles.
        cpu[1] += 1000;
        cpu[2] += p % 2 ? 500 : 450;
        cpu[3] += p % 2 ? 450 : 500;
        std::string m;
        for (int pid = 1; pid <= 4; ++pid)
            m += process(pid, std::to_string(p * 1000), cpu[pid], 5000);
        send(m);
        std::string t = latest();
        std::string pids;
        for (int pid = 1; pid <= 4; ++pid)
            if (t.find("cadmeter_process_cpu_seconds_total{pid=\"" + std::to_string(pid) + "\"") !=
                std::string::npos)
                pids += std::to_string(pid);
        EXPECT_EQ(pids.size(), 2u) << t;
        if (p > 1)
            shown.insert(pids);
    }
    EXPECT_EQ(shown.size(), 1u) << "the top set changed";
    EXPECT_NE(latest().find("cadmeter_process_cpu_seconds_total{pid=\"1\",comm=\"a\"} 12.000"),
              std::string::npos)
        << latest();
}

TEST_F(QxpromGroups, CountersGroupsDoNotUseAreNotAskedFor) {
    const struct {
        qxprom::ProcessMode mode;
        const char *id;
        bool unused;
    } cases[] = {
        {qxprom::ProcessMode::group, "C10043_5", true}, {qxprom::ProcessMode::group, "C30042_5", false},
        {qxprom::ProcessMode::group, "C10064_5", true}, {qxprom::ProcessMode::group, "10059_5", true},
        {qxprom::ProcessMode::group, "10041_5", false}, {qxprom::ProcessMode::pid, "10059_5", false},
        {qxprom::ProcessMode::group, "C10056_5", true}, {qxprom::ProcessMode::group, "C10030", false},
        {qxprom::ProcessMode::group, "10050", false},   {qxprom::ProcessMode::both, "C10043_5", false},
        {qxprom::ProcessMode::pid, "C10043_5", false},  {qxprom::ProcessMode::off, "10050", true},
        {qxprom::ProcessMode::off, "C10030", false},
    };
    for (const auto &c : cases) {
        start(testSettings(c.mode));
        EXPECT_EQ(qxprom::sampleUnused(c.id), c.unused) << c.id << " in mode " << static_cast<int>(c.mode);
    }
    // Sizes from the stat file, asked for by id: the statm file is not read.
    std::string ids[4];
    start(testSettings(qxprom::ProcessMode::group));
    ASSERT_EQ(qxprom::sampleExtra("10040_77", ids, 4), 2u);
    EXPECT_EQ(ids[0], "C10049_77");
    EXPECT_EQ(ids[1], "C10060_77");
    EXPECT_EQ(qxprom::sampleExtra("10041_77", ids, 4), 0u);
    start(testSettings(qxprom::ProcessMode::pid));
    EXPECT_EQ(qxprom::sampleExtra("10040_77", ids, 4), 0u);
}

// After a burst of processes has ended, the builder holds about what it
// held before it.
TEST_F(QxpromGroups, ProcessesThatEndedAreForgotten) {
    int pid = 1000;
    for (int p = 1; p <= 100; ++p) {
        std::string names, m;
        for (int i = 0; i < 50; ++i, ++pid) {
            names += named(pid, "burst" + std::to_string(pid % 7));
            m += process(pid, std::to_string(p), 10, 5000);
        }
        send(names);
        send(m);
    }
    for (int p = 101; p <= 140; ++p)
        send(process(1, std::to_string(p), 10, 5000));
    EXPECT_LT(qxprom::sampleProcessesKept(), 200u) << "of 5000 seen";
    EXPECT_EQ(valueOf(latest(), "cadmeter_process_group_processes{group=\"unknown\"}"), 1) << latest();
    EXPECT_EQ(latest().find("group=\"burst"), std::string::npos) << "groups without members go too";
}

} // namespace

// Messages of the agent become whole samples: descriptors give help texts
// and process names, observations the series, and a pass is published only
// once all of it is in.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "cadmeter_build_info.h"
#include "qxprom_internal.h"

namespace {

std::string observation(const std::string &id, const std::string &time, const std::string &value) {
    return "<ContiguousObservation memberDescriptor=\"" + id + "\" time=\"" + time + "\" value=\"" + value +
           "\" />\n";
}

std::string descriptor(const std::string &parent, const std::string &id, const std::string &name,
                       const std::string &description) {
    std::string kind = id[0] == 'C' ? "CounterDescriptor" : "Descriptor";
    return "<" + kind + " parent=\"" + parent + "\" id=\"" + id + "\" name=\"" + name +
           "\" >\n<description>" + description + "</description>\n</" + kind + ">\n";
}

void send(const std::string &m, bool counts = true) {
    qxprom::sampleMessage(m.data(), m.size(), counts);
}

std::string latest() {
    return qxprom::latestSample()->text;
}

bool has(const std::string &text, const std::string &line) {
    return text.find(line + "\n") != std::string::npos;
}

class QxpromSample : public testing::Test {
  protected:
    void SetUp() override {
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
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/a\tb\"} 75",
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/a b\"} 70",
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/q\\\"uote\"} 1",
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/q_uote\"} 2",
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/caf\xc3\xa9\"} 3",
        "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/n/100%25\"} 4",
        "cadmeter_network_received_bytes_total{counter=\"C10081\",interface=\"it's\"} 9",
        "cadmeter_process_cpu_user_mode_usage_percent{counter=\"C10044\",pid=\"43\",comm=\"it's "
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
        std::string line =
            "cadmeter_process_cpu_user_mode_usage_percent{counter=\"C10044\",pid=\"44\",comm=\"" +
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
    EXPECT_TRUE(has(t, "# HELP cadmeter_memory_total_bytes Total physical memory, in KB\n"
                       "# TYPE cadmeter_memory_total_bytes gauge\n"
                       "cadmeter_memory_total_bytes{counter=\"C10030\"} 2097152"))
        << t;
    EXPECT_TRUE(
        has(t, "cadmeter_process_cpu_user_mode_usage_percent{counter=\"C10044\",pid=\"42\",comm=\"a<b\"} "
               "7"))
        << t;
    EXPECT_TRUE(has(t, "# TYPE cadmeter_system_interrupts_total counter"));
    EXPECT_TRUE(has(t, "cadmeter_system_interrupts_total{counter=\"C10010\"} 30"));
    EXPECT_TRUE(has(t, "cadmeter_exporter_samples_total 1"));
    EXPECT_TRUE(has(t, "cadmeter_exporter_series 3"));
    EXPECT_EQ(qxprom::latestSample()->series, 3u);

    send(observation("C10010", "2000", "12"));
    EXPECT_TRUE(has(latest(), "cadmeter_system_interrupts_total{counter=\"C10010\"} 42"));
    EXPECT_EQ(latest().find("cadmeter_memory_total_bytes{"), std::string::npos) << "only the latest pass";
}

TEST_F(QxpromSample, PassSplitOverMessagesIsPublishedWhole) {
    // A first batch over 10240 bytes: the pass goes on.
    std::string big;
    for (int i = 0; big.size() <= 10240; ++i)
        big += observation("C10081_if" + std::to_string(i), "5000", std::to_string(i));
    int first = static_cast<int>(std::count(big.begin(), big.end(), '\n'));
    auto before = qxprom::latestSample();
    send(big);
    EXPECT_EQ(qxprom::latestSample(), before) << "published before its end";
    send(observation("C10030", "5000", "1"));
    std::string t = latest();
    EXPECT_TRUE(has(t, "cadmeter_exporter_series " + std::to_string(first + 1))) << t;
    // The sample held by a scrape stays as it was while the next is built.
    auto held = qxprom::latestSample();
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
    EXPECT_TRUE(has(latest(), "cadmeter_memory_total_bytes{counter=\"C10030\"} 2048"));
}

TEST_F(QxpromSample, OneLinePerSeriesWhateverTheIdsRepeat) {
    send(observation("C10102_/data", "1000", "10.000000") + observation("C10102_/data", "1000", "20.000000") +
         observation("C10102_/a&amp;b", "1000", "30.000000") +
         observation("C10102_/a&b", "1000", "40.000000") + observation("C10102_/x", "1000", "garbage"));
    std::string t = latest();
    EXPECT_TRUE(has(t, "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/data\"} 10")) << t;
    EXPECT_TRUE(has(t, "cadmeter_mount_usage_percent{counter=\"C10102\",mountpoint=\"/a&b\"} 30")) << t;
    EXPECT_TRUE(has(t, "cadmeter_exporter_series 2")) << t;
    // Without a description the family's HELP is the counter's name.
    EXPECT_TRUE(has(t, "# HELP cadmeter_mount_usage_percent Counter C10102"));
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
            EXPECT_TRUE(has(t, "cadmeter_process_id{counter=\"C10056\",pid=\"" + id.substr(7) +
                                   "\",comm=\"\"} " + id.substr(7) + "0"))
                << time << "\n"
                << t;
        EXPECT_TRUE(has(t, "cadmeter_exporter_series " + std::to_string(ids.size()))) << t;
        time += 1000;
    }
}

TEST_F(QxpromSample, NewProcessUnderAnOldPidGetsItsOwnName) {
    send(observation("C10056_42", "1000", "42"));
    EXPECT_TRUE(has(latest(), "cadmeter_process_id{counter=\"C10056\",pid=\"42\",comm=\"a<b\"} 42"));
    send(descriptor("10050", "10040_42", "cron [42]", ""));
    send(observation("C10056_42", "2000", "42"));
    EXPECT_TRUE(has(latest(), "cadmeter_process_id{counter=\"C10056\",pid=\"42\",comm=\"cron\"} 42"))
        << latest();
}

TEST_F(QxpromSample, SeriesOfProcessesThatLeftAreForgotten) {
    // Every pass a hundred new processes, none of them seen again.
    int pid = 1000;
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
    EXPECT_TRUE(
        has(latest(), "cadmeter_network_received_bytes_total{counter=\"C10081\",interface=\"if299\"} 200"));
}

} // namespace

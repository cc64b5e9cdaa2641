// Scrape latency of an HTTP exporter on 127.0.0.1:PORT from 127.0.0.1, first
// unloaded (the baseline), then while 300 connections from 127.0.0.2 stay
// idle, 300 from 127.0.0.3-12 send a request a byte every 5 s, and 20 from
// 127.0.0.13 ask for the exposition and never read it, each opened again
// once it is cut. Prints the median, 99th percentile and worst scrape of
// both phases and their ratio, and the share answered within 100 ms.
//   bench_qxprom_starve PORT [SCRAPES] [PID]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h" // connectFrom, residentKb: the tests' clients

namespace {

using Clock = std::chrono::steady_clock;

// One whole scrape with a 10 s limit; its time in ms, or -1.
double scrape(int port) {
    // The clock starts before connecting, so both the reported time and the 10 s limit include
    // connection setup.
    auto start = Clock::now();
    int fd = connectFrom("127.0.0.1", port, false);
    if (fd < 0)
        return -1;
    const char req[] =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
    send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string got;
    char buf[65536];
    // The request asks for "Connection: close", so the end of the response shows as recv returning
    // 0. Each poll gets only what is left of the 10 s: after 3 s it waits at most 7000 ms, so a
    // response that trickles in cannot stretch the limit.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left =
            10000 - static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // An empty or shorter answer compares unequal too, so a refused or silent scrape counts as
    // failed.
    if (got.compare(0, 12, "HTTP/1.1 200") != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Outcome of one run of scrapes: ms holds the successful times, in ascending order once scrapes()
// returns, and failed counts the others, which have no entry in ms.
struct Phase {
    std::vector<double> ms;
    int failed = 0;
};

Phase scrapes(int port, int count) {
    Phase p;
    for (int i = 0; i < count; ++i) {
        double ms = scrape(port);
        if (ms < 0)
            ++p.failed;
        else
            p.ms.push_back(ms);
        // Scrapes run one after another with this pause between, so they never compete with each
        // other.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(p.ms.begin(), p.ms.end());
    return p;
}

// Picks the value at rank q of the sorted times, or -1 when none succeeded. With 200 times, q =
// 0.5 gives index 100, and q = 1 gives 200, which the min brings back to 199, the worst.
double at(const Phase &p, double q) {
    return p.ms.empty() ? -1 : p.ms[std::min(p.ms.size() - 1, static_cast<size_t>(q * p.ms.size()))];
}

// Set by main and read by starve() once per pass; atomic because they run in different threads.
std::atomic<bool> stop{false};

// Drives all 620 connections from one thread, in passes about 50 ms apart. The slot number fixes
// the role: 0-299 stay idle, 300-599 send the request a byte at a time, 600-619 ask and do not
// read.
void starve(int port) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Slot {
        int fd = -1;
        size_t sent = 0;
        // When the connection was opened or, for the slow senders, when the last byte went out.
        Clock::time_point last;
    };
    std::vector<Slot> slots(620);
    while (!stop) {
        auto now = Clock::now();
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot &s = slots[i];
            bool reader = i >= 600;
            // Readers are left out because the recv below would take the response off the socket,
            // and theirs has to stay unread.
            if (s.fd >= 0 && !reader) {
                pollfd p{s.fd, POLLIN, 0};
                char buf[4096];
                // The zero timeout keeps one quiet connection from holding up the others. Bytes
                // that arrive are dropped; a result of 0 or less means the connection is gone, and
                // the slot is reopened just below.
                if (poll(&p, 1, 0) > 0 && recv(s.fd, buf, sizeof buf, 0) <= 0) {
                    close(s.fd);
                    s.fd = -1;
                }
            }
            if (s.fd < 0) {
                std::string from = "127.0.0." + std::to_string(i < 300 ? 2 : reader ? 13 : 3 + i % 10);
                s.fd = connectFrom(from.c_str(), port, true);
                // A new connection has to begin the request at its first byte. If connecting
                // failed, fd stays negative and the next pass tries again.
                s.sent = 0;
                s.last = now;
                if (reader && s.fd >= 0) {
                    int small = 4096;
                    // A small receive buffer fills early, so the unread response soon backs up to
                    // the server.
                    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                }
            } else if (reader && s.sent == 0 && now - s.last > std::chrono::milliseconds(100)) {
                // Marks the whole request as sent so that it goes out once; a failed send leaves 0
                // and is tried again on the next pass.
                s.sent = send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 ? request.size() : 0;
            } else if (!reader && i >= 300 && now - s.last >= std::chrono::seconds(5) &&
                       s.sent < request.size()) {
                // The request has 34 bytes, so at one every 5 s a connection needs about 170 s to
                // complete it.
                send(s.fd, request.data() + s.sent++, 1, MSG_NOSIGNAL);
                s.last = now;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Slot &s : slots)
        if (s.fd >= 0)
            close(s.fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [SCRAPES] [PID]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = argc > 2 ? std::atoi(argv[2]) : 200;
    const char *pid = argc > 3 ? argv[3] : nullptr;
    long rssBefore = pid ? residentKb(static_cast<pid_t>(std::atol(pid))) : -1;
    Phase base = scrapes(port, count);
    std::thread attacker(starve, port);
    // Gives the other thread time to open its connections before the loaded phase is measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Phase loaded = scrapes(port, count);
    // Taken before stop is set, while the connections are still held, so that it shows the memory
    // they cost.
    long rssLoaded = pid ? residentKb(static_cast<pid_t>(std::atol(pid))) : -1;
    stop = true;
    attacker.join();
    // Failed scrapes count in the total but not as answered: 190 of 196 successes within 100 ms
    // plus 4 failures give 190 / 200 = 95%.
    auto within = [](const Phase &p) {
        return p.ms.empty() ? 0.0
                            : 100.0 *
                                  static_cast<double>(std::count_if(p.ms.begin(), p.ms.end(),
                                                                    [](double ms) { return ms <= 100; })) /
                                  static_cast<double>(p.ms.size() + static_cast<size_t>(p.failed));
    };
    std::printf("%-28s %12s %12s %8s\n", "", "unloaded", "starved", "ratio");
    std::printf("%-28s %12.2f %12.2f %8.2f\n", "median scrape (ms)", at(base, 0.5), at(loaded, 0.5),
                at(loaded, 0.5) / at(base, 0.5));
    std::printf("%-28s %12.2f %12.2f %8.2f\n", "99th percentile (ms)", at(base, 0.99), at(loaded, 0.99),
                at(loaded, 0.99) / at(base, 0.99));
    std::printf("%-28s %12.2f %12.2f %8.2f\n", "worst (ms)", at(base, 1), at(loaded, 1),
                at(loaded, 1) / at(base, 1));
    std::printf("%-28s %12d %12d\n", "failed or > 10 s", base.failed, loaded.failed);
    std::printf("%-28s %11.1f%% %11.1f%%\n", "answered within 100 ms", within(base), within(loaded));
    if (pid)
        std::printf("%-28s %12ld %12ld\n", "resident memory (kB)", rssBefore, rssLoaded);
    return 0;
}

// The hash table on the agent's key shapes (per-process counter ids such
// as C10042_1234 and group ids such as 10040_1234) against
// std::unordered_map<std::string, int64_t> in the same run. The table takes
// its mutex on every call; the map is measured bare and behind a
// std::mutex, the fair comparison for a shared table.
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashtable.h"
#include "timing.h"

namespace {

// The ids one process contributes to the tree and the filter table.
const char *const prefixes[] = {"10040", "10041", "C10042", "C10043", "C10044", "C10045", "C10046", "C10047",
                                "C10048", "10059",  "C10075", "C10063", "C10064", "C10070", "C10065", "C10066",
                                "C10067", "C10068", "C10069", "C10073", "C10072", "C10074", "C10071", "C10061",
                                "C10062", "10055",  "C10056", "C10057", "C10058"};

// Builds one key per prefix for each simulated process, with pids seven apart. With 1000 processes
// and a first pid of 1000 the pids run 1000, 1007, 1014 and so on, and the 29 prefixes give 29000
// keys.
std::vector<std::string> agentKeys(int processes, int firstPid) {
    std::vector<std::string> keys;
    for (int p = 0; p < processes; ++p)
        for (const char *prefix : prefixes)
            keys.push_back(std::string(prefix) + "_" + std::to_string(firstPid + p * 7));
    return keys;
}

// Each figure is the nanoseconds of a whole run over the key set, not of one call; main divides by
// the key count when it prints.
struct Figures {
    double insert, hit, miss;
};

// The insert figure covers creating, filling and deleting a new table in each round, so no round
// finds keys left by the previous one. Hits and misses share one table that is filled outside the
// timing, because lookups leave its key set unchanged.
Figures timeTable(const std::vector<std::string> &keys, const std::vector<std::string> &absent, int rounds) {
    Figures f;
    f.insert = bestNanos(rounds, [&] {
        HashTable *t = tableCreate();
        for (const std::string &k : keys)
            tablePut(t, k.c_str(), 1);
        keep(t->count);
        tableDelete(t);
    });
    HashTable *t = tableCreate();
    for (const std::string &k : keys)
        tablePut(t, k.c_str(), 1);
    f.hit = bestNanos(rounds, [&] {
        int64_t sum = 0;
        for (const std::string &k : keys)
            sum += tableGet(t, k.c_str());
        keep(sum);
    });
    f.miss = bestNanos(rounds, [&] {
        int64_t sum = 0;
        // Misses go through containsKey, whereas hits fetch the stored value with tableGet.
        for (const std::string &k : absent)
            sum += containsKey(t, k.c_str());
        keep(sum);
    });
    tableDelete(t);
    return f;
}

// One body serves both baselines, so the bare and the locked figures differ only in the mutex
// work. As in timeTable, building and destroying the map is part of the insert time.
template <bool Locked>
Figures timeMap(const std::vector<std::string> &keys, const std::vector<std::string> &absent, int rounds) {
    std::mutex m;
    // Both branches must yield the same type. The default-constructed unique_lock owns no mutex,
    // so in the bare variant its destructor unlocks nothing.
    auto guard = [&m] { return Locked ? std::unique_lock<std::mutex>(m) : std::unique_lock<std::mutex>(); };
    Figures f;
    f.insert = bestNanos(rounds, [&] {
        std::unordered_map<std::string, int64_t> map;
        for (const std::string &k : keys) {
            // The lock needs a name: an unnamed temporary would be released at the end of this
            // statement, before the map is touched. Taking it inside the loop costs one lock per
            // operation, as the table pays.
            auto g = guard();
            map[k] = 1;
        }
        keep(map.size());
    });
    std::unordered_map<std::string, int64_t> map;
    for (const std::string &k : keys)
        map[k] = 1;
    f.hit = bestNanos(rounds, [&] {
        int64_t sum = 0;
        for (const std::string &k : keys) {
            auto g = guard();
            auto it = map.find(k);
            sum += it == map.end() ? 0 : it->second;
        }
        keep(sum);
    });
    f.miss = bestNanos(rounds, [&] {
        int64_t sum = 0;
        for (const std::string &k : absent) {
            auto g = guard();
            sum += map.count(k);
        }
        keep(sum);
    });
    return f;
}

// Longest chain and mean chain length over the occupied buckets: how well
// the position-weighted hash spreads these keys.
void chainFigures(const std::vector<std::string> &keys) {
    HashTable *t = tableCreate();
    for (const std::string &k : keys)
        tablePut(t, k.c_str(), 1);
    int longest = 0, used = 0;
    // The chains are walked directly through the table's own fields. The table is local to this
    // function, so no other thread can change it meanwhile.
    for (int32_t b = 0; b < t->bucketCount; ++b) {
        int n = 0;
        for (HashEntry *e = t->buckets[b]; e; e = e->next)
            ++n;
        longest = std::max(longest, n);
        // Adds one for a non-empty bucket and nothing for an empty one. Chains of 1, 2 and 3
        // entries therefore give a mean of 6 / 3 = 2.00, however many buckets stay empty.
        used += n > 0;
    }
    std::printf("  %d keys in %d buckets: %d occupied, mean chain %.2f, longest %d\n", t->count, t->bucketCount,
                used, static_cast<double>(t->count) / used, longest);
    tableDelete(t);
}

} // namespace

int main(int argc, char **argv) {
    int processes = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = 7;
    std::vector<std::string> keys = agentKeys(processes, 1000);
    // Starting three higher keeps the two sets disjoint: pids within a set differ by multiples of
    // 7, and 3 is not one. A new step or offset must preserve this, or misses would turn into
    // hits.
    std::vector<std::string> absent = agentKeys(processes, 1003); // other pids, never stored
    double n = static_cast<double>(keys.size());

    Figures table = timeTable(keys, absent, rounds);
    Figures bare = timeMap<false>(keys, absent, rounds);
    Figures locked = timeMap<true>(keys, absent, rounds);

    std::printf("hash table vs std::unordered_map, %zu agent-shaped keys (%d processes), best of %d\n",
                keys.size(), processes, rounds);
    chainFigures(keys);
    std::printf("  %-8s %12s %12s %12s %10s %10s\n", "op", "table ns", "map ns", "map+mutex", "vs map",
                "vs locked");
    // Pointers to members let one loop print the same operation from all three results. The ratios
    // use undivided times, since the key count cancels out: 120 ns against 100 ns prints as 1.20x.
    const struct {
        const char *name;
        double Figures::*field;
    } ops[] = {{"insert", &Figures::insert}, {"hit", &Figures::hit}, {"miss", &Figures::miss}};
    for (const auto &op : ops)
        std::printf("  %-8s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", op.name, table.*op.field / n, bare.*op.field / n,
                    locked.*op.field / n, table.*op.field / bare.*op.field, table.*op.field / locked.*op.field);
    std::printf("  (ratio = table time / baseline time; below 1 means the table is faster)\n");
    return 0;
}

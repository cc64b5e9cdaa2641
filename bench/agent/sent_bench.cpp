// The agent's sent table on a tree pass's work, against the same work done
// with a shared HashTable in the same run (the way the sent table was kept
// before it became a set of its own): every id of the tree met, one process
// in twenty ended and replaced by a new one, then the sweep that forgets the
// ids the pass did not meet. Also the heap the two hold for the ids.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Cadmeter.h"
#include "timing.h"

namespace {

const int idsPerProcess = 32;

std::vector<std::string> treeIds(int processes, int firstPid) {
    std::vector<std::string> ids;
    for (int p = 0; p < processes; ++p)
        for (int k = 0; k < idsPerProcess; ++k)
            ids.push_back((k < 5 ? "100" : "C100") + std::to_string(40 + k) + "_" +
                          std::to_string(firstPid + p));
    return ids;
}

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void forgetNothing(const char *, void *) {}

// One pass: every id marked (added when new), then the sweep.
void setPass(SentIds *s, const std::vector<std::string> &ids) {
    for (const std::string &id : ids)
        sentMark(s, id.c_str(), 1);
    sentSweep(s, forgetNothing, nullptr);
}

// The same with a HashTable: 2 marks an id met, the sweep lists the keys,
// resets the met ones to 1 and removes the rest.
void tablePass(HashTable *t, const std::vector<std::string> &ids) {
    std::vector<char *> keys(128);
    for (const std::string &id : ids)
        tablePut(t, id.c_str(), 2);
    int32_t capacity = static_cast<int32_t>(keys.size()), n;
    while ((n = tableKeysAsList(t, keys.data(), capacity)) >= capacity) {
        capacity *= 2;
        keys.resize(static_cast<size_t>(capacity));
    }
    for (int32_t i = 0; i < n; ++i)
        if (tablePut(t, keys[static_cast<size_t>(i)], 1) != 2)
            tableRemove(t, keys[static_cast<size_t>(i)]);
}

struct Figures {
    double nsPerId;
    size_t bytes;
};

// The heap a container holds after one pass over the first tree, and the
// time of the passes that alternate between the two trees.
template <typename Container, typename Pass>
Figures measure(Container *c, Pass pass, const std::vector<std::string> &first,
                const std::vector<std::string> &second, size_t before) {
    Figures f;
    pass(c, first);
    f.bytes = heapInUse() - before;
    f.nsPerId = bestNanos(7,
                          [&] {
                              pass(c, second);
                              pass(c, first);
                          }) /
                (2.0 * static_cast<double>(first.size()));
    return f;
}

void print(const char *what, const Figures &f, size_t ids) {
    std::printf("  %-15s %.1f ns per id and pass, %zu bytes held (%.1f per id)\n", what, f.nsPerId, f.bytes,
                static_cast<double>(f.bytes) / static_cast<double>(ids));
}

} // namespace

int main(int argc, char **argv) {
    int processes = argc > 1 ? std::atoi(argv[1]) : 4000;
    std::vector<std::string> first = treeIds(processes, 1000), second = first;
    // One process in twenty ended; as many new ones.
    for (int p = 0; p < processes; p += 20)
        for (int k = 0; k < idsPerProcess; ++k)
            second[static_cast<size_t>(p * idsPerProcess + k)] += "9";

    size_t before = heapInUse();
    SentIds *s = sentCreate();
    Figures set = measure(s, setPass, first, second, before);
    sentDelete(s);
    before = heapInUse();
    HashTable *t = tableCreate();
    Figures table = measure(t, tablePass, first, second, before);
    tableDelete(t);

    std::printf("sent table, %d processes of %d ids, one in twenty replaced per pass:\n", processes,
                idsPerProcess);
    print("set of its own:", set, first.size());
    print("HashTable:", table, first.size());
    std::printf("  ratio set / table: time %.2f, memory %.2f\n", set.nsPerId / table.nsPerId,
                static_cast<double>(set.bytes) / static_cast<double>(table.bytes));
    return 0;
}

// Each table operation is atomic under the table's mutex: threads that
// write and read one table at once leave it consistent, with growth
// happening while others read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hashtable.h"

// Each writer uses its own key prefix, so the final contents do not depend on how the threads
// interleave.
TEST(HashTableThreads, ConcurrentPutsGetsAndRemovesStayConsistent) {
    HashTable *t = tableCreate();
    const int writers = 4, perWriter = 2000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([t, w] {
            for (int i = 0; i < perWriter; ++i) {
                std::string k = "C" + std::to_string(w) + "_" + std::to_string(i);
                // Storing i + 1 keeps every value nonzero, so a 0 from tableGet can only mean an
                // absent key.
                tablePut(t, k.c_str(), i + 1);
                if (i % 3 == 0)
                    tableRemove(t, k.c_str());
            }
        });
    threads.emplace_back([t, &stop] {
        std::vector<char *> keys(16);
        while (!stop) {
            tableGet(t, "C0_10");
            containsKey(t, "C1_11");
            // The listed pointers are never followed, because a writer may remove their entries as
            // soon as the call returns.
            tableKeysAsList(t, keys.data(), 16);
        }
    });
    // The writers are joined before stop is set, so the reader, last in the vector, keeps running
    // until all writes are done.
    for (int w = 0; w < writers; ++w)
        threads[w].join();
    stop = true;
    threads.back().join();

    int expected = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < perWriter; ++i) {
            std::string k = "C" + std::to_string(w) + "_" + std::to_string(i);
            // Of 2000 keys per writer, 667 have i divisible by 3 and were removed, leaving 1333
            // each and 5332 in all.
            bool kept = i % 3 != 0;
            EXPECT_EQ(tableGet(t, k.c_str()), kept ? i + 1 : 0);
            expected += kept;
        }
    EXPECT_EQ(tableSize(t), expected);
    tableDelete(t);
}

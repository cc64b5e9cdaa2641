#include "qvioco.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Eight threads each add 20000 times under the lock: a lost update would show
// in the total (and in ThreadSanitizer).
TEST(Mutex, SerialisesUpdatesFromManyThreads) {
    qx_mutex_t mutex;
    ASSERT_EQ(qx_mutexCreate(&mutex), 0);
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                qx_mutexEnter(&mutex);
                ++total;
                qx_mutexExit(&mutex);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(total, 8 * 20000);
    pthread_mutex_destroy(&mutex);
}

TEST(Mutex, NullMutexFails) {
    EXPECT_EQ(qx_mutexCreate(nullptr), -1);
    EXPECT_EQ(qx_mutexEnter(nullptr), -1);
    EXPECT_EQ(qx_mutexExit(nullptr), -1);
}

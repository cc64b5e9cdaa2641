/*
 * Checks the generator wrappers against rand() itself and against the known shape of the normal
 * distribution. All draws share the one system generator, so each test seeds it first and depends
 * on the exact order of the draws that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "random.h"

TEST(Random, SeedSkipsFirstHundredNumbers) {
    std::srand(77);
    for (int i = 0; i < 100; ++i)
        std::rand();
    int expected[5];
    for (int &e : expected)
        e = std::rand();
    XRandomSeed(77);
    for (int e : expected)
        EXPECT_DOUBLE_EQ(XRandomUniform(), e / 2147483647.0);
}

TEST(Random, UniformStaysInUnitInterval) {
    XRandomSeed(1);
    for (int i = 0; i < 10000; ++i) {
        double u = XRandomUniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LE(u, 1.0);
    }
}

// The sign comes from the first uniform number of the call.
TEST(Random, NormalIsNegativeExactlyWhenFirstNumberAboveHalf) {
    for (unsigned seed = 1; seed < 2000; ++seed) {
        XRandomSeed(seed);
        double first = std::rand() / 2147483647.0;
        // Seeding again rewinds the generator, so XRandomNormal starts from the same number that
        // was just read into first.
        XRandomSeed(seed);
        double y = XRandomNormal();
        if (first > 0.5)
            EXPECT_LT(y, 0.0) << seed;
        else
            EXPECT_GE(y, 0.0) << seed;
    }
}

TEST(Random, NormalHasUnitMoments) {
    XRandomSeed(4242);
    const int n = 200000;
    double sum = 0, squares = 0, tail = 0;
    for (int i = 0; i < n; ++i) {
        double y = XRandomNormal();
        ASSERT_TRUE(std::isfinite(y));
        sum += y;
        squares += y * y;
        // About 5% of a standard normal lies beyond 1.96 on the two sides together, hence the 0.05
        // expected below.
        tail += std::fabs(y) > 1.96;
    }
    double mean = sum / n;
    double variance = squares / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(variance, 1.0, 0.02);
    EXPECT_NEAR(tail / n, 0.05, 0.005); // the tail branch is exercised too
}

#include "geo/fractions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(ApproximateFractionTest, SternBrocotDescent) {
    struct Case {
        double x;
        double eps;
        int p;
        int q;
        double err;  // negative: not checked exactly
    } cases[] = {
        {0.75, 1e-9, 3, 4, 0},
        {3.141592653589793, 1e-3, 201, 64, -1},  // 22/7 is passed: its error is 0.00126
        {2.5, 1e-9, 5, 2, 0},
        {1.0 / 3.0, 1e-9, 1, 3, -1},
        {-1.0, 1e-9, 1, 101, -1},  // walks the left edge for 100 steps
        {0.0, 1e-9, 1, 101, -1},
        // The root 1/1 is an answer too: 1 (and anything within eps of it)
        // must not descend to 100/101 or 101/100.
        {1.0, 1e-9, 1, 1, 0},
        {1.0000001, 1e-3, 1, 1, -1},
        {0.9999999, 1e-3, 1, 1, -1},
    };
    for (const auto& c : cases) {
        int p = 0, q = 0;
        double err = -1;
        EXPECT_EQ(ApproximateFraction(c.x, c.eps, &p, &q, &err), 1);
        EXPECT_EQ(p, c.p) << c.x;
        EXPECT_EQ(q, c.q) << c.x;
        EXPECT_NEAR(err, std::fabs(c.x - static_cast<double>(p) / q), 1e-15) << c.x;
        if (c.err >= 0) {
            EXPECT_EQ(err, c.err) << c.x;
        }
    }
    int p, q;
    double err;
    ApproximateFraction(3.141592653589793, 1e-3, &p, &q, &err);
    EXPECT_NEAR(err, 0.000967654, 1e-9);
}

TEST(ApproximateFractionTest, StaysWithinIntRange) {
    // The golden ratio zigzags through Fibonacci fractions, which would pass
    // 2^31 long before 100 steps.
    const double phi = (1 + std::sqrt(5.0)) / 2;
    int p = 0, q = 0;
    double err = 1;
    ApproximateFraction(phi, 0, &p, &q, &err);
    EXPECT_GT(p, 0);
    EXPECT_GT(q, 0);
    EXPECT_LT(err, 1e-15);
    EXPECT_NEAR(static_cast<double>(p) / q, phi, 1e-15);
}

TEST(PrimeTableTest, SieveBelowN) {
    HxPrimeTable t = SievePrimes(30);
    EXPECT_EQ(t.primes, (std::vector<unsigned>{2, 3, 5, 7, 11, 13, 17, 19, 23, 29}));
    struct Case {
        unsigned v;
        int prime;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 0}, {25, 0}, {29, 1}, {30, 0}, {31, 0}};
    for (const auto& c : cases) EXPECT_EQ(IsPrime(t, c.v), c.prime) << c.v;

    EXPECT_EQ(SievePrimes(2).primes.size(), 0u);
    EXPECT_EQ(SievePrimes(3).primes, (std::vector<unsigned>{2}));
    EXPECT_EQ(SievePrimes(0).primes.size(), 0u);
    EXPECT_EQ(SievePrimes(1000).primes.size(), 168u);
}

TEST(PrimeTableTest, Factorize) {
    struct Case {
        unsigned v;
        std::vector<unsigned> factors;
    } cases[] = {
        {12, {2, 2, 3}},
        {13, {}},
        {1, {}},
        {360, {2, 2, 2, 3, 3, 5}},
        {26, {2, 13}},
        {1001, {7, 11, 13}},
        {1024, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned> factors = {99};
        EXPECT_EQ(Factorize(c.v, factors), static_cast<int>(c.factors.size())) << c.v;
        EXPECT_EQ(factors, c.factors) << c.v;
    }
}

TEST(PrimeTableTest, FactorByPrimesOfASmallTable) {
    HxPrimeTable t = SievePrimes(10);  // 2, 3, 5, 7
    std::vector<unsigned> factors;
    EXPECT_EQ(FactorByPrimes(t, 7, factors), 1);
    EXPECT_TRUE(factors.empty());
    // 77 = 7 * 11: the cofactor 11 lies beyond the table and is left out.
    EXPECT_EQ(FactorByPrimes(t, 77, factors), 0);
    EXPECT_EQ(factors, (std::vector<unsigned>{7}));
    EXPECT_EQ(FactorByPrimes(t, 121, factors), -1);
    EXPECT_TRUE(factors.empty());
    EXPECT_EQ(FactorByPrimes(t, 90, factors), 0);
    EXPECT_EQ(factors, (std::vector<unsigned>{2, 3, 3, 5}));
}

TEST(InterpolationTest, BilinearCorners) {
    const double c[4] = {1, 2, 3, 4};
    struct Case {
        double u, v, expected;
    } cases[] = {{0.5, 0.5, 2.5}, {0, 0, 1}, {1, 0, 4}, {1, 1, 3}, {0, 1, 2}, {0.25, 0, 1.75}};
    for (const auto& k : cases) EXPECT_DOUBLE_EQ(BilinearInterpolate(k.u, k.v, c), k.expected) << k.u << "," << k.v;
}

TEST(InterpolationTest, LineIntersectionParams) {
    double t = -9, u = -9;
    // Lines meet beyond the end of ab: no box test here.
    ASSERT_EQ(LineIntersectionParams({0, 0}, {1, 0}, {3, 1}, {3, -3}, &t, &u), 1);
    EXPECT_DOUBLE_EQ(t, 3);
    EXPECT_DOUBLE_EQ(u, 0.75);  // 0 at d, 1 at c
    // Collinear: the positions of c and d along ab.
    ASSERT_EQ(LineIntersectionParams({0, 0}, {2, 0}, {1, 0}, {4, 0}, &t, &u), 1);
    EXPECT_DOUBLE_EQ(t, 0.5);
    EXPECT_DOUBLE_EQ(u, 2);
    ASSERT_EQ(LineIntersectionParams({0, 0}, {0, 2}, {0, 3}, {0, 1}, &t, &u), 1);
    EXPECT_DOUBLE_EQ(t, 1.5);
    EXPECT_DOUBLE_EQ(u, 0.5);
    t = u = -9;
    EXPECT_EQ(LineIntersectionParams({0, 0}, {1, 0}, {0, 1}, {1, 1}, &t, &u), 0);  // parallel
    EXPECT_EQ(LineIntersectionParams({0, 0}, {0, 0}, {0, 1}, {1, 1}, &t, &u), 0);  // degenerate
    EXPECT_EQ(t, -9);
}

TEST(InterpolationTest, TriangleHeights) {
    // The plane z = x + 2y.
    const _FPOINT a(0, 0, 0), b(3, 0, 3), c(0, 3, 6);
    struct Case {
        _FPOINT p;
        double z;
    } cases[] = {{{1, 1}, 3}, {{2, 0.5}, 3}, {{0.5, 0.25}, 1}, {{1.5, 1.5}, 4.5}, {{0, 1}, 2}};
    for (const auto& k : cases)
        EXPECT_NEAR(TriangleInterpolateZ(k.p, a, b, c, 1e-9), k.z, 1e-12) << k.p.x << "," << k.p.y;
    // Near a vertex: that vertex's height.
    EXPECT_EQ(TriangleInterpolateZ({2.95, 0.04}, a, b, c, 0.1), 3);
    // A flat triangle.
    EXPECT_EQ(TriangleInterpolateZ({1, 1}, {0, 0, 7}, {3, 0, 7}, {0, 3, 7}, 1e-9), 7);
}

TEST(InterpolationTest, DegenerateTriangles) {
    // a and b together: along a-c by x.
    EXPECT_DOUBLE_EQ(TriangleInterpolateZ({1, 0}, {0, 0, 0}, {0, 0, 5}, {4, 0, 8}, 1e-9), 2);
    // a and c together: along a-b.
    EXPECT_DOUBLE_EQ(TriangleInterpolateZ({3, 0}, {0, 0, 0}, {4, 0, 8}, {0, 0, 5}, 1e-9), 6);
    // The remaining side is vertical: along it by y instead of dividing by 0.
    EXPECT_DOUBLE_EQ(TriangleInterpolateZ({0, 1}, {0, 0, 0}, {0, 0, 1}, {0, 4, 8}, 1e-9), 2);
}

}  // namespace

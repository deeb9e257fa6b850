#include "geo/solve.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct GaussCase {
    const char* name;
    std::vector<double> augmented;  // n rows of n + 1
    int n;
    int result;
    std::vector<double> solution;
};

TEST(GaussJordanTest, SolvesSmallSystemsAndFlagsTinyPivots) {
    const GaussCase cases[] = {
        {"1x1", {2, 4}, 1, 1, {2}},
        // x + y + z = 6, 2y + 5z = -4, 2x + 5y - z = 27
        {"3x3 needing a row swap", {1, 1, 1, 6, 0, 2, 5, -4, 2, 5, -1, 27}, 3, 1, {5, 3, -2}},
        {"2x2 zero on the diagonal", {0, 1, 2, 1, 0, 3}, 2, 1, {3, 2}},
        // Solved all the same, but reported as unsound.
        {"only pivot 1e-13", {1e-13, 2e-13}, 1, 0, {2}},
        {"second pivot tiny", {1, 0, 1, 0, 5e-13, 1e-12}, 2, 0, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<double> a = c.augmented;
        EXPECT_EQ(GaussJordan(a.data(), c.n), c.result) << c.name;
        for (int i = 0; i < c.n; ++i)
            EXPECT_NEAR(a[i * (c.n + 1) + c.n], c.solution[i], 1e-12) << c.name << " x" << i;
    }
}

TEST(GaussJordanTest, ZeroColumnStopsEarly) {
    std::vector<double> a = {0, 1, 1, 0, 2, 2};
    EXPECT_EQ(GaussJordan(a.data(), 2), 0);
    // Nothing was eliminated: the first column was zero.
    EXPECT_EQ(a, (std::vector<double>{0, 1, 1, 0, 2, 2}));
}

TEST(GaussJordanTest, FirstOfEqualPivotCandidatesWins) {
    // Column 0 holds 1 and -1; the second column vanishes after the first
    // step, so the matrix shows which row became the pivot row.
    std::vector<double> a = {1, 1, 2, -1, -1, 5};
    EXPECT_EQ(GaussJordan(a.data(), 2), 0);
    EXPECT_EQ(a, (std::vector<double>{1, 1, 2, 0, 0, 7}));
}

// A = [[4,-2,1],[-2,4,-2],[1,-2,4]]; with x1 = (1,2,3) and x2 = (1,0,-1)
// the right-hand sides are (3,0,9) and (3,0,-3).
const double kA[9] = {4, -2, 1, -2, 4, -2, 1, -2, 4};

void ExpectInverseOfA(const double* inv) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += kA[i * 3 + k] * inv[k * 3 + j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
}

TEST(FullPivotTest, SolvesTwoRightHandSidesAndInverts) {
    std::vector<double> a(kA, kA + 9);
    std::vector<double> b = {3, 3, 0, 0, 9, -3};  // row-major 3 x 2
    ASSERT_EQ(SolveFullPivot(a.data(), 3, b.data(), 2), 1);
    const double expected[6] = {1, 1, 2, 0, 3, -1};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[i], expected[i], 1e-12) << i;
    ExpectInverseOfA(a.data());
}

TEST(FullPivotTest, OneBasedLayout) {
    // [[0,1],[1,0]] x = (2,3): element (i,j) at i*n + j, b(i) at i*1 + 1.
    double a[7] = {-9, -9, -9, 0, 1, 1, 0};
    double b[4] = {-9, -9, 2, 3};
    ASSERT_EQ(GaussJordanFullPivot(a, 2, b, 1), 1);
    EXPECT_DOUBLE_EQ(b[2], 3);
    EXPECT_DOUBLE_EQ(b[3], 2);
    // The inverse of a permutation is itself.
    EXPECT_DOUBLE_EQ(a[3], 0);
    EXPECT_DOUBLE_EQ(a[4], 1);
    EXPECT_DOUBLE_EQ(a[5], 1);
    EXPECT_DOUBLE_EQ(a[6], 0);
}

TEST(FullPivotTest, SingularMatricesFail) {
    const std::vector<std::vector<double>> singular = {
        {1, 2, 2, 4},  // dependent rows
        {0, 0, 0, 0},  // nothing to pivot on
        {1, 0, 0, 0},  // a zero row
    };
    for (const auto& m : singular) {
        std::vector<double> a = m;
        std::vector<double> b = {1, 1};
        EXPECT_EQ(SolveFullPivot(a.data(), 2, b.data(), 1), 0);
    }
}

struct RowMatrix {
    std::vector<double> storage;
    std::vector<double*> rows;
    RowMatrix(std::initializer_list<double> values, int n) : storage(values), rows(n) {
        for (int i = 0; i < n; ++i) rows[i] = storage.data() + i * n;
    }
};

TEST(LuTest, DecomposeAndSolve) {
    RowMatrix m({1, 1, 1, 0, 2, 5, 2, 5, -1}, 3);
    int indx[3];
    double d = 0;
    ASSERT_EQ(LuDecompose(m.rows.data(), 3, indx, &d), 1);
    double b[3] = {6, -4, 27};
    LuBackSubstitute(m.rows.data(), 3, indx, b);
    EXPECT_NEAR(b[0], 5, 1e-12);
    EXPECT_NEAR(b[1], 3, 1e-12);
    EXPECT_NEAR(b[2], -2, 1e-12);
}

TEST(LuTest, LastOfEqualScaledPivotsWinsAndFlipsParity) {
    // Both rows have scale 1/2 and measure 1 in column 0.
    RowMatrix m({2, 1, -2, 1}, 2);
    int indx[2] = {-1, -1};
    double d = 0;
    ASSERT_EQ(LuDecompose(m.rows.data(), 2, indx, &d), 1);
    EXPECT_EQ(indx[0], 1);
    EXPECT_EQ(d, -1.0);
}

TEST(LuTest, ZeroRowFailsAndZeroPivotIsReplaced) {
    RowMatrix zeroRow({1, 2, 0, 0}, 2);
    int indx[2];
    double d = 0;
    EXPECT_EQ(LuDecompose(zeroRow.rows.data(), 2, indx, &d), 0);

    // Singular without a zero row: the decomposition goes on with 1e-20.
    RowMatrix dependent({1, 2, 2, 4}, 2);
    ASSERT_EQ(LuDecompose(dependent.rows.data(), 2, indx, &d), 1);
    EXPECT_EQ(dependent.rows[1][1], 1e-20);
}

TEST(InvertMatrixTest, RowPointerAndArrayForms) {
    RowMatrix m({1, 2, 3, 4}, 2);
    ASSERT_EQ(InvertMatrix(m.rows.data(), 2), 1);
    const double expected[4] = {-2, 1, 1.5, -0.5};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.storage[i], expected[i], 1e-12) << i;

    CArray<double, double> a;
    for (double v : kA) a.Add(v);
    ASSERT_EQ(InvertMatrix(a, 3), 1);
    ExpectInverseOfA(a.GetData());
}

TEST(InvertMatrixTest, FailuresLeaveTheMatrixAlone) {
    RowMatrix m({1, 2, 0, 0}, 2);
    EXPECT_EQ(InvertMatrix(m.rows.data(), 2), 0);
    EXPECT_EQ(m.storage, (std::vector<double>{1, 2, 0, 0}));

    CArray<double, double> tooSmall;
    tooSmall.Add(1);
    tooSmall.Add(2);
    tooSmall.Add(3);
    EXPECT_EQ(InvertMatrix(tooSmall, 2), 0);
    EXPECT_EQ(tooSmall[0], 1);
}

}  // namespace

/*
 * Solves dense linear systems and inverts matrices in the caller's storage. One elimination works
 * on an augmented matrix with row swaps; another searches rows and columns for its pivots and
 * builds the inverse as it goes, with a wrapper that shifts 0-based arrays to its 1-based layout.
 * The LU pair must be used in order: the decomposition leaves factors and a row permutation that
 * the substitution needs together. Matrix inversion decomposes once and then substitutes one unit
 * vector per column.
 */
#include "geo/solve.h"

#include <cmath>
#include <utility>
#include <vector>

namespace {
// A pivot below this marks the result as doubtful without stopping the elimination.
constexpr double kTinyPivot = 1e-12;
// Stands in for an exactly zero LU pivot so that later divisions have a nonzero divisor.
constexpr double kLuTiny = 1e-20;
}  // namespace

int GaussJordan(double* a, int n) {
    const int w = n + 1;
    int flag = 1;
    for (int k = 0; k < n; ++k) {
        double largest = 0;
        int pivotRow = k;
        for (int r = k; r < n; ++r) {
            double v = std::fabs(a[r * w + k]);
            // The strict comparison keeps the first of equal candidates, and skips NaN.
            if (v > largest) {
                largest = v;
                pivotRow = r;
            }
        }
        // Written as a negation so that a column of nothing but NaN, which leaves largest at 0,
        // stops here like a zero column.
        if (!(largest > 0)) return 0;
        if (largest < kTinyPivot) flag = 0;
        if (pivotRow != k)
            for (int j = 0; j <= n; ++j) std::swap(a[k * w + j], a[pivotRow * w + j]);
        double pivot = a[k * w + k];
        if (pivot == 0) return 0;
        if (std::fabs(pivot) < kTinyPivot) flag = 0;
        // Columns left of k are already zero in this row, so the work starts at k.
        for (int j = k; j <= n; ++j) a[k * w + j] /= pivot;
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            // Saved first, because the loop below overwrites this very element. Clearing the
            // column above the diagonal as well as below is what makes back-substitution
            // unnecessary.
            double f = a[i * w + k];
            for (int j = k; j <= n; ++j) a[i * w + j] -= f * a[k * w + j];
        }
    }
    return flag;
}

int GaussJordanFullPivot(double* a, int n, double* b, int m) {
    // Sized n + 1 for 1-based use. ipiv marks finished columns, and since a pivot row is moved to
    // the row of the same number, it marks finished rows too.
    std::vector<int> indxc(n + 1, 0), indxr(n + 1, 0), ipiv(n + 1, 0);
    auto A = [&](int i, int j) -> double& { return a[i * n + j]; };
    auto B = [&](int i, int j) -> double& { return b[i * m + j]; };
    for (int i = 1; i <= n; ++i) {
        double big = 0;
        int irow = 0, icol = 0;
        for (int j = 1; j <= n; ++j) {
            if (ipiv[j] == 1) continue;
            for (int k = 1; k <= n; ++k) {
                if (ipiv[k] == 0) {
                    if (std::fabs(A(j, k)) > big) {
                        big = std::fabs(A(j, k));
                        irow = j;
                        icol = k;
                    }
                } else if (ipiv[k] > 1) {
                    return 0;
                }
            }
        }
        // Nothing above zero left to pivot on: the matrix is singular.
        if (icol == 0) return 0;
        ++ipiv[icol];
        // Moves the pivot onto the diagonal. Swapping b alongside keeps the equations intact and
        // leaves the solution for unknown icol in row icol.
        if (irow != icol) {
            for (int l = 1; l <= n; ++l) std::swap(A(irow, l), A(icol, l));
            for (int l = 1; l <= m; ++l) std::swap(B(irow, l), B(icol, l));
        }
        indxr[i] = irow;
        indxc[i] = icol;
        if (A(icol, icol) == 0) return 0;
        double pivinv = 1.0 / A(icol, icol);
        // Puts the identity's 1 in the pivot's place before scaling, so the inverse grows inside
        // a: a 1 x 1 matrix holding 4 becomes 1, then 0.25.
        A(icol, icol) = 1.0;
        for (int l = 1; l <= n; ++l) A(icol, l) *= pivinv;
        for (int l = 1; l <= m; ++l) B(icol, l) *= pivinv;
        for (int ll = 1; ll <= n; ++ll) {
            if (ll == icol) continue;
            double dum = A(ll, icol);
            // Zeroed before the subtraction so that this column receives the inverse's entry, -dum
            // times the scaled pivot row's.
            A(ll, icol) = 0;
            for (int l = 1; l <= n; ++l) A(ll, l) -= A(icol, l) * dum;
            for (int l = 1; l <= m; ++l) B(ll, l) -= B(icol, l) * dum;
        }
    }
    // Row swaps made on the way show up as swapped columns in the inverse, so they are undone last
    // to first. For [[0,1],[1,0]] the elimination ends with the identity, and swapping columns 1
    // and 2 gives the true inverse. The solutions in b need no such step.
    for (int l = n; l >= 1; --l) {
        if (indxr[l] != indxc[l])
            for (int k = 1; k <= n; ++k) std::swap(A(k, indxr[l]), A(k, indxc[l]));
    }
    return 1;
}

int SolveFullPivot(double* a, int n, double* b, int m) {
    // With n = 0 there is nothing to copy, and the solver's loops do not run, so the result is 1.
    if (n <= 0) return GaussJordanFullPivot(a, n, b, m);
    std::vector<double> a1(static_cast<std::size_t>(n) * n + n + 1, 0.0);
    std::vector<double> b1(static_cast<std::size_t>(n) * m + m + 1, 0.0);
    for (int i = 0; i < n; ++i) {
        // Shifts both indices by one: for n = 3, element (0, 0) goes to slot 4 and (2, 2) to slot
        // 12, the last of 13.
        for (int j = 0; j < n; ++j) a1[(i + 1) * n + (j + 1)] = a[i * n + j];
        for (int j = 0; j < m; ++j) b1[(i + 1) * m + (j + 1)] = b[i * m + j];
    }
    int result = GaussJordanFullPivot(a1.data(), n, b1.data(), m);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a[i * n + j] = a1[(i + 1) * n + (j + 1)];
        for (int j = 0; j < m; ++j) b[i * m + j] = b1[(i + 1) * m + (j + 1)];
    }
    return result;
}

// Works column by column. Afterwards the upper factor lies on and above the diagonal and the
// multipliers of the lower one below it, whose diagonal of ones is not stored.
int LuDecompose(double** a, int n, int* indx, double* d) {
    std::vector<double> vv(n > 0 ? n : 0);
    *d = 1.0;
    for (int i = 0; i < n; ++i) {
        double big = 0;
        for (int j = 0; j < n; ++j) {
            double temp = std::fabs(a[i][j]);
            if (temp > big) big = temp;
        }
        // Leaves before a has been changed; the scale 1 / big would not exist for a zero row.
        if (big == 0) return 0;
        vv[i] = 1.0 / big;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        double big = 0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            // Compares candidates relative to the largest element of their own row, so multiplying
            // an equation by a constant does not make it a better pivot.
            double dum = vv[i] * std::fabs(sum);
            // On a tie the last row wins, unlike in GaussJordan.
            if (dum >= big) {
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            // Swaps whole rows, so the multipliers already stored move with their equation.
            for (int k = 0; k < n; ++k) std::swap(a[imax][k], a[j][k]);
            *d = -*d;
            // One-way copy: the scale of row j is not read again once its column is done.
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        // Rows (1, 2) and (2, 4) get here: after the swap the last pivot is 2 - 0.5 * 4 = 0.
        if (a[j][j] == 0) a[j][j] = kLuTiny;
        if (j != n - 1) {
            double dum = 1.0 / a[j][j];
            for (int i = j + 1; i < n; ++i) a[i][j] *= dum;
        }
    }
    return 1;
}

void LuBackSubstitute(double** a, int n, const int* indx, double* b) {
    // Index of the first nonzero value met in b, or -1 until then. Earlier terms would add
    // nothing, which saves work on the unit vectors InvertMatrix passes.
    int ii = -1;
    for (int i = 0; i < n; ++i) {
        int ip = indx[i];
        // Replays the row swaps in the order they were made, while solving forwards; the unit
        // diagonal needs no division.
        double sum = b[ip];
        b[ip] = b[i];
        if (ii >= 0) {
            for (int j = ii; j < i; ++j) sum -= a[i][j] * b[j];
        } else if (sum != 0) {
            ii = i;
        }
        b[i] = sum;
    }
    // Solves backwards with the upper factor, each unknown using those already found after it.
    for (int i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < n; ++j) sum -= a[i][j] * b[j];
        b[i] = sum / a[i][i];
    }
}

int InvertMatrix(double** a, int n) {
    if (n <= 0) return 1;
    // Decompose a copy so that a failure leaves the caller's matrix alone.
    std::vector<double> lu(static_cast<std::size_t>(n) * n);
    std::vector<double*> rows(n);
    for (int i = 0; i < n; ++i) {
        rows[i] = lu.data() + static_cast<std::size_t>(i) * n;
        for (int j = 0; j < n; ++j) rows[i][j] = a[i][j];
    }
    std::vector<int> indx(n);
    double d = 0;
    if (!LuDecompose(rows.data(), n, indx.data(), &d)) return 0;
    std::vector<double> inverse(static_cast<std::size_t>(n) * n);
    std::vector<double> col(n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) col[i] = 0;
        // Solving for unit vector j yields column j of the inverse; the factors and permutation
        // are reused unchanged.
        col[j] = 1;
        LuBackSubstitute(rows.data(), n, indx.data(), col.data());
        for (int i = 0; i < n; ++i) inverse[static_cast<std::size_t>(i) * n + j] = col[i];
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i][j] = inverse[static_cast<std::size_t>(i) * n + j];
    return 1;
}

int InvertMatrix(CArray<double, double>& a, int n) {
    // A negative n is tested separately because its square is positive and could pass the size
    // check.
    if (n < 0 || a.GetSize() < static_cast<INT_PTR>(n) * n) return 0;
    if (n == 0) return 1;
    std::vector<double*> rows(n);
    // The row pointers lead into the array's own storage, so the inverse lands there; values
    // beyond n * n are left as they are.
    for (int i = 0; i < n; ++i) rows[i] = a.GetData() + static_cast<std::size_t>(i) * n;
    return InvertMatrix(rows.data(), n);
}

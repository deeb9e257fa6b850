// Dense linear-equation solvers: Gauss-Jordan elimination of an augmented
// matrix with partial pivoting, Gauss-Jordan elimination with full pivoting
// that also inverts the matrix, and LU decomposition with back-substitution
// and the matrix inverse built on it. No state is kept between calls.
#pragma once

#include "platform/afxcoll.h"

// `a` holds n rows of n + 1 doubles, row-major: element (i, j) at
// i * (n + 1) + j, the right-hand side in column n. On return column n holds
// the solution. 1 solved; 0 when a column is zero from the diagonal down
// (the elimination stops, the matrix partly reduced) or when a pivot fell
// below 1e-12 (the elimination is finished, so column n holds a solution).
int GaussJordan(double* a, int n);

// 1-based flat matrices: a (n x n) has element (i, j), 1 <= i, j <= n, at
// i * n + j (room for n * n + n + 1 doubles); b (n x m) has element (i, j)
// at i * m + j (room for n * m + m + 1). On success a holds the inverse and
// b the solutions; 0 when the matrix is singular.
int GaussJordanFullPivot(double* a, int n, double* b, int m);
// The same on 0-based row-major arrays (a: n * n, b: n * m); both are
// written back also after a failure.
int SolveFullPivot(double* a, int n, double* b, int m);

// Crout's LU decomposition in place, with implicit row scaling and partial
// pivoting. indx receives the row permutation, d the parity (+1 / -1).
// 0 only when a row is all zero; a zero pivot becomes 1e-20.
int LuDecompose(double** a, int n, int* indx, double* d);
// Solves with a matrix from LuDecompose; b is replaced by the solution.
void LuBackSubstitute(double** a, int n, const int* indx, double* b);

// In-place inverse; 0 (a untouched) when LuDecompose fails.
int InvertMatrix(double** a, int n);
// An n x n row-major matrix in an array; 0 also when the array holds fewer
// than n * n values.
int InvertMatrix(CArray<double, double>& a, int n);

// Small numeric tools: the rational approximation of a number by descending
// the Stern-Brocot tree, a prime table from the sieve of Eratosthenes with
// factorisation by trial division, bilinear interpolation in a unit square
// and the height of a point inside a triangle. The tree and the table live
// only as long as the call or the value that holds them.
#pragma once

#include <memory>
#include <vector>

#include "geo/bitset.h"
#include "geo/points.h"

// Walks down the Stern-Brocot tree from 1/1 (left when x <= the current
// fraction, else right) for at most 100 steps, stopping as soon as
// |x - p/q| < eps, or before a fraction would leave the int range. Writes
// p, q and |x - p/q|; always returns 1. A non-positive x walks the left
// edge 1/2, 1/3, ... 1/101.
int ApproximateFraction(double x, double eps, int* p, int* q, double* err);

// The primes below n in ascending order and the composites below n marked
// in a bit set. Tables cover n up to 2^31 - 1; a larger n is cut to that.
struct HxPrimeTable {
    std::vector<unsigned> primes;
    std::unique_ptr<HxBitSet> composite;
    unsigned n = 0;
};

HxPrimeTable SievePrimes(unsigned n);
// 1 when v < n and v is not marked composite (so 0 and 1 count as prime).
int IsPrime(const HxPrimeTable& table, unsigned v);
// Clears `factors`; 1 when IsPrime(v) (nothing written); otherwise divides
// v by the table's primes in ascending order, appending each factor, until
// v is no larger than the prime just tried: 0 when a factor was found, -1
// when none. A cofactor above the table's primes is not appended.
int FactorByPrimes(const HxPrimeTable& table, unsigned v, std::vector<unsigned>& factors);
// FactorByPrimes over the primes below v: the number of factors (0 for a
// prime v).
int Factorize(unsigned v, std::vector<unsigned>& factors);

// (1 - v)((1 - u)c0 + u c3) + v((1 - u)c1 + u c2): c0 at (0, 0), c3 at
// (1, 0), c2 at (1, 1), c1 at (0, 1).
double BilinearInterpolate(double u, double v, const double c[4]);

// Positions on the infinite lines through a-b (t from a toward b) and c-d
// (u: 0 at d, 1 at c) of their meeting point; collinear lines give the
// projections of c and d onto ab. 0 for a degenerate or parallel,
// non-collinear pair.
int LineIntersectionParams(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                           const _FPOINT& d, double* t, double* u);

// The z of p in the plane of a, b, c: a shared z; a vertex's z when p lies
// within tol of it; along the longer side of a triangle with two vertices
// within tol (by x, or by y when those x are equal); else through the point
// where the line from a through p meets bc. When that line does not meet
// bc, a's z.
double TriangleInterpolateZ(const _FPOINT& p, const _FPOINT& a, const _FPOINT& b,
                            const _FPOINT& c, double tol);

/*
 * Approximates numbers by fractions, sieves and factors integers, and interpolates heights;
 * nothing is kept between calls except in the values returned. The fraction search grows its tree
 * one pair of children at a time, each computed from the ancestors above it. Factorising builds a
 * prime table first and then divides by its entries. The triangle height reduces to a line
 * intersection followed by two linear interpolations.
 */
#include "geo/fractions.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace {

// A node m/n of the Stern-Brocot tree; it owns its children.
struct SbNode {
    int p;
    int q;
    SbNode* left = nullptr;
    SbNode* right = nullptr;
    SbNode* parent = nullptr;

    SbNode(int p, int q, SbNode* parent) : p(p), q(q), parent(parent) {}
    // Deletion recurses, so a root on the caller's stack frees the whole tree.
    ~SbNode() {
        delete left;
        delete right;
    }
    SbNode(const SbNode&) = delete;
    SbNode& operator=(const SbNode&) = delete;
};

// The nearest ancestor whose right (rightSide) or left subtree holds node.
const SbNode* Bound(const SbNode* node, bool rightSide) {
    // For rightSide this is the greatest ancestor below node, otherwise the least one above it;
    // from 3/2 they are 1/1 and 2/1.
    for (const SbNode* child = node; child->parent; child = child->parent) {
        const SbNode* parent = child->parent;
        if (rightSide ? parent->right == child : parent->left == child) return parent;
    }
    return nullptr;
}

bool FitsInt(std::int64_t v) { return v <= INT_MAX; }

// Creates both children of node; false (nothing created) when a child's
// terms would leave the int range.
bool Expand(SbNode* node) {
    std::int64_t lp, lq, rp, rq;
    if (node->p == 1) {
        lp = 1;
        lq = static_cast<std::int64_t>(node->q) + 1;
    } else {
        // A child is node and its bound added term by term: the left child of 3/2 is (3+1)/(2+1) =
        // 4/3, the right one (3+2)/(2+1) = 5/3.
        const SbNode* a = Bound(node, true);
        lp = static_cast<std::int64_t>(node->p) + (a ? a->p : 0);
        lq = static_cast<std::int64_t>(node->q) + (a ? a->q : 1);
    }
    if (node->q == 1) {
        rp = static_cast<std::int64_t>(node->p) + 1;
        rq = 1;
    } else {
        const SbNode* c = Bound(node, false);
        rp = static_cast<std::int64_t>(node->p) + (c ? c->p : 1);
        rq = static_cast<std::int64_t>(node->q) + (c ? c->q : 0);
    }
    if (!FitsInt(lp) || !FitsInt(lq) || !FitsInt(rp) || !FitsInt(rq)) return false;
    node->left = new SbNode(static_cast<int>(lp), static_cast<int>(lq), node);
    node->right = new SbNode(static_cast<int>(rp), static_cast<int>(rq), node);
    return true;
}

}  // namespace

int ApproximateFraction(double x, double eps, int* p, int* q, double* err) {
    SbNode root(1, 1, nullptr);
    SbNode* node = &root;
    double v = 1.0;
    // The root is a candidate like any node: an x within eps of 1 stops
    // there instead of creeping towards 1 as 100/101 or 101/100.
    if (!(std::fabs(x - v) < eps) && Expand(node)) {
        for (int step = 0; step < 100; ++step) {
            SbNode* next = x <= v ? node->left : node->right;
            // Expanding before moving keeps two children under node for the next step; on failure
            // node and v still match.
            if (!Expand(next)) break;
            node = next;
            v = static_cast<double>(node->p) / node->q;
            if (std::fabs(x - v) < eps) break;
        }
    }
    *p = node->p;
    *q = node->q;
    *err = std::fabs(x - v);
    return 1;
}

HxPrimeTable SievePrimes(unsigned n) {
    HxPrimeTable table;
    if (n > static_cast<unsigned>(INT_MAX)) n = INT_MAX;
    table.n = n;
    table.composite = std::make_unique<HxBitSet>(static_cast<int>(n));
    // A composite below n has a prime factor no larger than this root. For n = 30 it is 5, and the
    // second loop collects 7 to 29.
    const unsigned limit = static_cast<unsigned>(std::sqrt(static_cast<double>(n)));
    for (unsigned i = 2; i <= limit; ++i) {
        if (table.composite->Test(i)) continue;
        table.primes.push_back(i);
        // Smaller multiples of i have a smaller prime factor and are marked already.
        for (std::uint64_t j = static_cast<std::uint64_t>(i) * i; j < n; j += i)
            table.composite->Set(static_cast<unsigned>(j), true);
    }
    for (std::uint64_t i = static_cast<std::uint64_t>(limit) + 1; i < n; ++i)
        if (!table.composite->Test(static_cast<unsigned>(i))) table.primes.push_back(static_cast<unsigned>(i));
    return table;
}

int IsPrime(const HxPrimeTable& table, unsigned v) {
    return v < table.n && table.composite && !table.composite->Test(v) ? 1 : 0;
}

int FactorByPrimes(const HxPrimeTable& table, unsigned v, std::vector<unsigned>& factors) {
    factors.clear();
    if (IsPrime(table, v)) return 1;
    for (unsigned prime : table.primes) {
        while (v != 0 && v % prime == 0) {
            factors.push_back(prime);
            v /= prime;
        }
        // No factor up to prime is left in v, so a v this small is 1 or 0: 12 yields 2, 2, 3 and
        // ends at 1.
        if (v <= prime) break;
    }
    return factors.empty() ? -1 : 0;
}

int Factorize(unsigned v, std::vector<unsigned>& factors) {
    // The table ends below v, so a prime v finds no divisor: 13 is tried by 2 to 11 and gives 0.
    HxPrimeTable table = SievePrimes(v);
    FactorByPrimes(table, v, factors);
    return static_cast<int>(factors.size());
}

double BilinearInterpolate(double u, double v, const double c[4]) {
    // Blends along u at both v edges, then along v; values outside 0 to 1 extrapolate.
    return (1 - v) * ((1 - u) * c[0] + u * c[3]) + v * ((1 - u) * c[1] + u * c[2]);
}

int LineIntersectionParams(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                           const _FPOINT& d, double* t, double* u) {
    if ((a.x == b.x && a.y == b.y) || (c.x == d.x && c.y == d.y)) return 0;
    double den = (b.x - a.x) * (d.y - c.y) - (b.y - a.y) * (d.x - c.x);
    double tNum = (d.y - c.y) * (d.x - a.x) - (d.x - c.x) * (d.y - a.y);
    double uNum = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
    // The directions are parallel; zero numerators then put d on line ab. Since a and b differ,
    // one axis gives a nonzero divisor.
    if (den == 0) {
        if (tNum != 0 || uNum != 0) return 0;  // parallel, apart
        // Collinear: where c and d lie along ab.
        if (b.x != a.x) {
            *t = (c.x - a.x) / (b.x - a.x);
            *u = (d.x - a.x) / (b.x - a.x);
        } else {
            *t = (c.y - a.y) / (b.y - a.y);
            *u = (d.y - a.y) / (b.y - a.y);
        }
        return 1;
    }
    *t = tNum / den;
    *u = uNum / den;
    return 1;
}

double TriangleInterpolateZ(const _FPOINT& p, const _FPOINT& a, const _FPOINT& b,
                            const _FPOINT& c, double tol) {
    if (a.z == b.z && b.z == c.z) return a.z;
    if (PointsNearlyEqual(p, a, tol)) return a.z;
    if (PointsNearlyEqual(p, b, tol)) return b.z;
    if (PointsNearlyEqual(p, c, tol)) return c.z;
    const _FPOINT* other = nullptr;
    if (PointsNearlyEqual(a, b, tol) || PointsNearlyEqual(b, c, tol)) {
        other = &c;
    } else if (PointsNearlyEqual(a, c, tol)) {
        other = &b;
    }
    if (other) {
        double t;
        if (other->x != a.x) {
            t = (p.x - a.x) / (other->x - a.x);
        } else if (other->y != a.y) {
            t = (p.y - a.y) / (other->y - a.y);
        } else {
            return a.z;
        }
        return (1 - t) * a.z + t * other->z;
    }
    double s = 0, u = 0;
    if (!LineIntersectionParams(a, p, b, c, &s, &u) || s == 0) return a.z;
    // sp is the weight of a. With a (0, 0, 0), b (3, 0, 3), c (0, 3, 6) and p (1, 1), s is 1.5, u
    // is 0.5, bc gives 4.5 and the result is 2/3 of that, 3.
    double sp = (s - 1) / s;
    return (1 - sp) * ((1 - u) * c.z + u * b.z) + sp * a.z;
}

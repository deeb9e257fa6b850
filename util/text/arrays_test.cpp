/*
 * Checks sorting, duplicate removal, set algebra, comparators and rotation on small literal
 * arrays. The helpers turn vectors into framework arrays and back, so whole contents can be
 * compared in one expectation. Set operations run from tables whose op string selects the method
 * to call on the first array with the second as argument. Results whose order is not promised are
 * sorted before the comparison, while the order-keeping forms are compared exactly as they come.
 */
#include "util/text/arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using V = std::vector<std::u16string>;
using D = std::vector<double>;

HxStringArray Strs(const V& v) {
    HxStringArray a;
    for (const auto& s : v) a.Add(CString(s));
    return a;
}

V Items(const HxStringArray& a) {
    V v;
    for (INT_PTR i = 0; i < a.GetSize(); ++i) v.push_back(a[i].Str());
    return v;
}

// Orders by code unit, not by locale. That is enough here, as it only brings two lists into the
// same order before they are compared.
V Sorted(V v) {
    std::sort(v.begin(), v.end());
    return v;
}

HxArray<double, double> Dbls(const D& v) {
    HxArray<double, double> a;
    for (double d : v) a.Add(d);
    return a;
}

D Items(const HxArray<double, double>& a) {
    D v;
    for (INT_PTR i = 0; i < a.GetSize(); ++i) v.push_back(a[i]);
    return v;
}

// Needs input without NaNs, because the plain < used by std::sort gives no valid ordering with
// them.
D Sorted(D v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- string arrays ----

TEST(HxStringArraySort, AscendingUnlessTheFlagIsExactlyOne) {
    HxStringArray a = Strs({u"b", u"a", u"c"});
    // The same array is sorted three times, so each call starts from the order the previous one
    // left. After the descending result, flag 2 has to turn the array round again, which shows
    // that a nonzero flag alone does not mean descending.
    a.Sort(1);
    EXPECT_EQ(Items(a), (V{u"c", u"b", u"a"}));
    a.Sort(2);
    EXPECT_EQ(Items(a), (V{u"a", u"b", u"c"}));
    // The array is already ascending here, so this expects -1 to leave that order standing.
    a.Sort(-1);
    EXPECT_EQ(Items(a), (V{u"a", u"b", u"c"}));
}

TEST(HxStringArraySort, UsesTheLinguisticOrderNotTheOrdinalOne) {
    // Chosen so that the two orders differ: by code unit the result would be 10, 9, B, _x, a, b.
    // The digits are compared as characters and not as numbers, which puts 10 before 9.
    HxStringArray a = Strs({u"b", u"_x", u"B", u"a", u"10", u"9"});
    a.Sort();
    // Symbols before digits before letters; a letter's cases together, the
    // lower first.
    EXPECT_EQ(Items(a), (V{u"_x", u"10", u"9", u"a", u"b", u"B"}));
}

// Each row gives the two inputs and the expected elements. The inputs repeat elements on purpose,
// so that a result which kept duplicates would differ in length.
TEST(HxStringArraySets, DistinctResultsInAnyOrder) {
    struct Case {
        const char* op;
        V a, b, result;
    } cases[] = {
        {"Intersect", {u"a", u"a", u"x"}, {u"a"}, {u"a"}},
        {"Intersect", {u"a", u"b", u"b", u"c"}, {u"c", u"b", u"d"}, {u"b", u"c"}},
        {"Intersect", {u"A"}, {u"a"}, {}},   // case-sensitive
        {"Union", {u"a", u"b", u"a"}, {u"b", u"c", u"c"}, {u"a", u"b", u"c"}},
        {"Union", {}, {}, {}},
        {"Subtract", {u"a", u"b", u"a", u"c"}, {u"b"}, {u"a", u"c"}},
        {"SymmetricDifference", {u"a", u"b", u"a"}, {u"b", u"c", u"c"}, {u"a", u"c"}},
    };
    for (const Case& c : cases) {
        HxStringArray a = Strs(c.a);
        HxStringArray b = Strs(c.b);
        std::string op = c.op;
        if (op == "Intersect") a.Intersect(b);
        if (op == "Union") a.Union(b);
        if (op == "Subtract") a.Subtract(b);
        if (op == "SymmetricDifference") a.SymmetricDifference(b);
        // Both sides are sorted, so the rows fix which elements appear and how often, but not
        // where.
        EXPECT_EQ(Sorted(Items(a)), Sorted(c.result)) << op;
        EXPECT_EQ(Items(b), c.b) << op << " must not change its argument";
    }
}

// The order inside each group is left open, but the boundary between the groups is tested: m is
// common and drops out, the first two places hold y and z, the last two a and b.
TEST(HxStringArraySets, SymmetricDifferenceGroupsThisArraysElementsFirst) {
    HxStringArray a = Strs({u"z", u"y", u"m"});
    a.SymmetricDifference(Strs({u"m", u"b", u"a"}));
    V got = Items(a);
    // An ASSERT, because the iterator arithmetic below would run past the end of a shorter result.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(Sorted(V(got.begin(), got.begin() + 2)), (V{u"y", u"z"}));
    EXPECT_EQ(Sorted(V(got.begin() + 2, got.end())), (V{u"a", u"b"}));
}

// Compared without sorting, so position and repetition both count. In the union row with {b, c,
// c}, b is already present and is skipped, while both copies of c are appended.
TEST(HxStringArraySets, KeepOrderFormsKeepOrderAndDuplicates) {
    struct Case {
        const char* op;
        V a, b, result;
    } cases[] = {
        {"IntersectKeepOrder", {u"a", u"a", u"x"}, {u"a"}, {u"a", u"a"}},
        {"IntersectKeepOrder", {u"c", u"b", u"a"}, {u"a", u"c"}, {u"c", u"a"}},
        {"UnionKeepOrder", {u"a", u"b"}, {u"b", u"c", u"c"}, {u"a", u"b", u"c", u"c"}},
        {"UnionKeepOrder", {u"b", u"b"}, {u"a"}, {u"b", u"b", u"a"}},
        {"SubtractKeepOrder", {u"c", u"a", u"b", u"a"}, {u"b"}, {u"c", u"a", u"a"}},
        {"SymmetricDifferenceKeepOrder", {u"c", u"a", u"c", u"b"}, {u"b", u"d", u"d"},
         {u"c", u"a", u"c", u"d", u"d"}},
    };
    for (const Case& c : cases) {
        HxStringArray a = Strs(c.a);
        HxStringArray b = Strs(c.b);
        std::string op = c.op;
        if (op == "IntersectKeepOrder") a.IntersectKeepOrder(b);
        if (op == "UnionKeepOrder") a.UnionKeepOrder(b);
        if (op == "SubtractKeepOrder") a.SubtractKeepOrder(b);
        if (op == "SymmetricDifferenceKeepOrder") a.SymmetricDifferenceKeepOrder(b);
        EXPECT_EQ(Items(a), c.result) << op;
    }
}

TEST(HxStringArraySets, AnArrayCombinedWithItself) {
    HxStringArray a = Strs({u"b", u"a", u"b"});
    // Source and destination are the same object. Each element is found in the set built from the
    // array itself, so nothing is appended and the duplicate b stays.
    a.UnionKeepOrder(a);
    EXPECT_EQ(Items(a), (V{u"b", u"a", u"b"}));
    // Works on the array left by the union: each element has an equal in the argument, so all are
    // removed.
    a.SubtractKeepOrder(a);
    EXPECT_TRUE(Items(a).empty());
    // A fresh array is needed, since the previous one is now empty and would pass trivially.
    HxStringArray c = Strs({u"b", u"a", u"b"});
    c.SymmetricDifference(c);
    EXPECT_TRUE(Items(c).empty());
}

TEST(HxStringArraySets, UniqueSortsTheDistinctElements) {
    HxStringArray a = Strs({u"pear", u"Apple", u"pear", u"apple", u"fig"});
    // Only the second pear is a duplicate. Apple and apple differ ordinally and both survive; the
    // locale sort then puts them side by side, lower case first.
    a.Unique();
    EXPECT_EQ(Items(a), (V{u"apple", u"Apple", u"fig", u"pear"}));
}

// ---- double arrays ----

TEST(HxArrayDouble, SortUniqueReverse) {
    HxArray<double, double> a = Dbls({3, 1, 3, 2});
    a.Unique();
    EXPECT_EQ(Items(a), (D{1, 2, 3}));
    a.Reverse();
    EXPECT_EQ(Items(a), (D{3, 2, 1}));
    // Five elements cover the odd case, in which the middle one, 2.5, keeps its place.
    HxArray<double, double> b = Dbls({5, -1, 2.5, 4, 0});
    b.Reverse();
    EXPECT_EQ(Items(b), (D{0, 4, 2.5, -1, 5}));
    b.Sort();
    EXPECT_EQ(Items(b), (D{-1, 0, 2.5, 4, 5}));
}

TEST(HxArrayDouble, ZeroesAreOneValueAndNaNsEqualNothing) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    HxArray<double, double> a = Dbls({0.0, -0.0, 1.0});
    // Only the size is checked: 0.0 and -0.0 compare equal, so an expectation on the values could
    // not tell which of them was kept.
    a.Unique();
    EXPECT_EQ(a.GetSize(), 2);

    HxArray<double, double> n = Dbls({nan, 2.0, nan, 1.0});
    n.Sort();   // NaNs gather at the end
    EXPECT_EQ(n[0], 1.0);
    EXPECT_EQ(n[1], 2.0);
    // NaNs have to be tested with isnan, because an equality check on them fails even when they
    // are in the right place.
    EXPECT_TRUE(std::isnan(n[2]) && std::isnan(n[3]));

    HxArray<double, double> i = Dbls({nan, 1.0});
    // The NaN is dropped although both arrays hold one: a lookup compares with == and finds no
    // match for it.
    i.IntersectKeepOrder(Dbls({nan, 1.0}));
    EXPECT_EQ(Items(i), (D{1.0}));
    HxArray<double, double> z = Dbls({-0.0});
    // The signs differ but the values are equal, so the subtraction empties the array.
    z.SubtractKeepOrder(Dbls({0.0}));
    EXPECT_EQ(z.GetSize(), 0);
}

TEST(HxArrayDouble, SetOperations) {
    struct Case {
        const char* op;
        D a, b, result;
        // True for the KeepOrder rows. Where it is false only the actual result gets sorted, so
        // the expected list in such a row must be written in ascending order.
        bool ordered;
    } cases[] = {
        {"Intersect", {1, 1, 2, 3}, {3, 1, 4}, {1, 3}, false},
        {"Union", {1, 2, 2}, {2, 5}, {1, 2, 5}, false},
        {"Subtract", {1, 2, 3, 1}, {2}, {1, 3}, false},
        {"SymmetricDifference", {1, 2}, {2, 3, 3}, {1, 3}, false},
        {"IntersectKeepOrder", {3, 1, 3, 2}, {3}, {3, 3}, true},
        {"UnionKeepOrder", {1, 2}, {2, 3, 3}, {1, 2, 3, 3}, true},
        {"SubtractKeepOrder", {3, 1, 3, 2}, {3}, {1, 2}, true},
        {"SymmetricDifferenceKeepOrder", {3, 1, 2}, {2, 7, 7}, {3, 1, 7, 7}, true},
    };
    for (const Case& c : cases) {
        HxArray<double, double> a = Dbls(c.a);
        HxArray<double, double> b = Dbls(c.b);
        std::string op = c.op;
        if (op == "Intersect") a.Intersect(b);
        if (op == "Union") a.Union(b);
        if (op == "Subtract") a.Subtract(b);
        if (op == "SymmetricDifference") a.SymmetricDifference(b);
        if (op == "IntersectKeepOrder") a.IntersectKeepOrder(b);
        if (op == "UnionKeepOrder") a.UnionKeepOrder(b);
        if (op == "SubtractKeepOrder") a.SubtractKeepOrder(b);
        if (op == "SymmetricDifferenceKeepOrder") a.SymmetricDifferenceKeepOrder(b);
        if (c.ordered) {
            EXPECT_EQ(Items(a), c.result) << op;
        } else {
            EXPECT_EQ(Sorted(Items(a)), c.result) << op;
        }
    }
}

TEST(HxArrayDouble, GetMinMax) {
    // Two different starting values, neither of them 0, so that an empty array which cleared or
    // swapped the outputs would be noticed.
    double lo = 42;
    double hi = 43;
    HxArray<double, double> empty;
    empty.GetMinMax(lo, hi);
    EXPECT_EQ(lo, 42);
    EXPECT_EQ(hi, 43);
    HxArray<double, double> a = Dbls({2, -7.5, 9, 0});
    // The outputs still hold 42 and 43 from before. The expected maximum of 9 is below both, so it
    // can only come out if the old values take no part.
    a.GetMinMax(lo, hi);
    EXPECT_EQ(lo, -7.5);
    EXPECT_EQ(hi, 9);
    EXPECT_EQ(Items(a), (D{2, -7.5, 9, 0}));
}

// ---- comparators ----

TEST(ArrayComparators, ReturnMinusOneZeroOrOne) {
    // By code unit Banana would come first, as capital letters precede small ones; the expected -1
    // therefore depends on the linguistic comparison.
    LPCWSTR a = u"apple";
    LPCWSTR b = u"Banana";
    LPCWSTR a2 = u"apple";
    EXPECT_EQ(CompareStringItems(&a, &b), -1);
    EXPECT_EQ(CompareStringItems(&b, &a), 1);
    EXPECT_EQ(CompareStringItems(&a, &a2), 0);

    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        int r;
    } cases[] = {{1, 2, -1}, {2, 1, 1}, {0.0, -0.0, 0}, {nan, 1, 0}, {1, nan, 0}};
    for (const Case& c : cases) EXPECT_EQ(CompareDoubleItems(&c.x, &c.y), c.r) << c.x << " " << c.y;
}

// ---- rotation ----

struct Pt {
    double x, y, z;
    bool operator==(const Pt&) const = default;
};

TEST(RotateArray, LeftAndRight) {
    HxArray<Pt, const Pt&> a;
    for (double i : {1.0, 2.0, 3.0}) a.Add(Pt{i, i, 0});
    // {1, 2, 3} becomes {2, 3, 1}. The first right rotation below restores {1, 2, 3} and the
    // second gives {3, 1, 2}.
    RotateArrayLeft(a);
    EXPECT_EQ(a[0].x, 2);
    EXPECT_EQ(a[1].x, 3);
    EXPECT_EQ(a[2].x, 1);
    RotateArrayRight(a);
    RotateArrayRight(a);
    EXPECT_EQ(a[0].x, 3);
    EXPECT_EQ(a[1].x, 1);
    EXPECT_EQ(a[2].x, 2);

    HxArray<Pt, const Pt&> one;
    one.Add(Pt{5, 6, 7});
    // With one element the array is briefly empty between removal and re-adding, and must end up
    // unchanged.
    RotateArrayLeft(one);
    ASSERT_EQ(one.GetSize(), 1);
    EXPECT_EQ(one[0], (Pt{5, 6, 7}));

    HxArray<Pt, const Pt&> empty;
    // The exception comes from the element access, which reads index 0 for the left rotation and
    // index -1 for the right one.
    EXPECT_THROW(RotateArrayLeft(empty), CInvalidArgException);
    EXPECT_THROW(RotateArrayRight(empty), CInvalidArgException);
}

}  // namespace

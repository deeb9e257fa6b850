/*
 * Sorts, deduplicates and combines string and double arrays in place. A set operation goes through
 * Combine: both arrays are copied into vectors, a SetAlgebra function builds the result from the
 * copies, and Assign writes it back over the receiving array. The string and double versions share
 * that template and differ in hash and equality alone. Sorting is separate: strings follow the
 * user's locale through CompareStringItems, while the set operations compare them ordinally, and
 * Unique uses both, one after the other.
 */
#include "util/text/arrays.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/nls.h"

namespace {

// Hashes the text itself, so two CStrings with the same units land in the same bucket. Hash and
// equality must agree: a case-blind hash or comparison on one side alone would break the lookups.
struct CStringHash {
    std::size_t operator()(const CString& s) const noexcept { return std::hash<std::u16string>{}(s.Str()); }
};

// Doubles are equal by ==: 0.0 and -0.0 are one key (the standard hash gives
// both the same value) and a NaN is never found again.
struct DoubleEqual {
    bool operator()(double a, double b) const noexcept { return a == b; }
};

// Hash sets here answer membership questions and are not iterated for output. Results are built by
// walking the input vectors, so the order of the output comes from the inputs and not from the
// hash table.
template <class T, class Hash, class Eq = std::equal_to<T>>
struct SetAlgebra {
    using Set = std::unordered_set<T, Hash, Eq>;
    using Vec = std::vector<T>;

    static Set SetOf(const Vec& v) { return Set(v.begin(), v.end()); }

    // The distinct elements of `v` (in the order they first occur) that pass
    // `keep`.
    template <class Keep>
    static void AppendDistinct(Vec& out, const Vec& v, Keep keep) {
        // The set remembers what was already taken from this one vector, and insert reports
        // whether the element was new. With {a, b, a} and a filter that passes everything, the
        // second a fails to insert and the output is {a, b}. A NaN equals nothing, so each one
        // inserts as new and is kept.
        Set seen;
        for (const T& e : v)
            if (keep(e) && seen.insert(e).second) out.push_back(e);
    }

    static Vec Intersect(const Vec& a, const Vec& b) {
        Set inB = SetOf(b);
        Vec out;
        // The order follows a and not b: {a, b, b, c} with {c, b, d} gives {b, c}.
        AppendDistinct(out, a, [&](const T& e) { return inB.count(e) != 0; });
        return out;
    }
    static Vec Union(const Vec& a, const Vec& b) {
        // Joining the inputs first lets one pass remove duplicates both within and across them.
        Vec both = a;
        both.insert(both.end(), b.begin(), b.end());
        Vec out;
        AppendDistinct(out, both, [](const T&) { return true; });
        return out;
    }
    static Vec Subtract(const Vec& a, const Vec& b) {
        Set inB = SetOf(b);
        Vec out;
        AppendDistinct(out, a, [&](const T& e) { return inB.count(e) == 0; });
        return out;
    }
    static Vec SymmetricDifference(const Vec& a, const Vec& b) {
        Set inA = SetOf(a);
        Set inB = SetOf(b);
        Vec out;
        // Each pass has its own record of seen elements. The two passes cannot emit equal
        // elements, because an element passes only if the opposite input lacks it.
        AppendDistinct(out, a, [&](const T& e) { return inB.count(e) == 0; });
        AppendDistinct(out, b, [&](const T& e) { return inA.count(e) == 0; });
        return out;
    }
    static Vec Distinct(const Vec& a) {
        Vec out;
        AppendDistinct(out, a, [](const T&) { return true; });
        return out;
    }

    static Vec IntersectKeepOrder(const Vec& a, const Vec& b) {
        Set inB = SetOf(b);
        Vec out;
        for (const T& e : a)
            if (inB.count(e)) out.push_back(e);
        return out;
    }
    static Vec UnionKeepOrder(const Vec& a, const Vec& b) {
        // The set is built from a alone and does not grow while b is appended, so repeats within b
        // survive: {a, b} with {b, c, c} gives {a, b, c, c}.
        Set inA = SetOf(a);
        Vec out = a;
        for (const T& e : b)
            if (!inA.count(e)) out.push_back(e);
        return out;
    }
    static Vec SubtractKeepOrder(const Vec& a, const Vec& b) {
        Set inB = SetOf(b);
        Vec out;
        for (const T& e : a)
            if (!inB.count(e)) out.push_back(e);
        return out;
    }
    static Vec SymmetricDifferenceKeepOrder(const Vec& a, const Vec& b) {
        Set inA = SetOf(a);
        Set inB = SetOf(b);
        Vec out;
        // No record of seen elements is kept here, so duplicates on either side stay: {c, a, c, b}
        // with {b, d, d} gives {c, a, c, d, d}.
        for (const T& e : a)
            if (!inB.count(e)) out.push_back(e);
        for (const T& e : b)
            if (!inA.count(e)) out.push_back(e);
        return out;
    }
};

using StringAlgebra = SetAlgebra<CString, CStringHash>;
using DoubleAlgebra = SetAlgebra<double, std::hash<double>, DoubleEqual>;

template <class T, class A>
std::vector<T> ToVector(const CArray<T, A>& array) {
    std::vector<T> v;
    v.reserve(static_cast<std::size_t>(array.GetSize()));
    for (INT_PTR i = 0; i < array.GetSize(); ++i) v.push_back(array[i]);
    return v;
}

template <class T, class A>
void Assign(CArray<T, A>& array, const std::vector<T>& v) {
    // Resizing first both makes room for a longer result and cuts off old elements beyond a
    // shorter one.
    array.SetSize(static_cast<INT_PTR>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) array[static_cast<INT_PTR>(i)] = v[i];
}

// Runs `f` with the standard library's allocation failures turned into the
// framework's memory exception. Both arrays are read into copies first, so
// an array may be combined with itself.
template <class F>
void WithMemoryException(F f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    } catch (const std::length_error&) {
        // A vector asked for more than its maximum size throws length_error instead of bad_alloc;
        // callers see one exception type for both.
        AfxThrowMemoryException();
    }
}

template <class Arr, class Op>
void Combine(Arr& self, const Arr& other, Op op) {
    WithMemoryException([&] {
        auto a = ToVector(self);
        auto b = ToVector(other);
        // The result is complete before self is touched, so running out of memory inside op leaves
        // the array as it was.
        Assign(self, op(a, b));
    });
}

// Ascending; NaNs, unordered against everything, gather at the end so that
// the order stays a strict weak one.
bool DoubleLess(double a, double b) {
    // This test must come first: for two NaNs it returns false both ways, which makes them
    // equivalent. Testing b first would make a NaN less than another NaN and break the sort's
    // ordering contract.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

// ---- comparators ----

int CompareStringItems(const void* a, const void* b) {
    // The arguments point at array slots holding string pointers, as in a qsort callback, hence
    // the extra dereference.
    LPCWSTR sa = *static_cast<const LPCWSTR*>(a);
    LPCWSTR sb = *static_cast<const LPCWSTR*>(b);
    int r = CompareStringW(LOCALE_USER_DEFAULT, 0, sa, -1, sb, -1);
    // CompareStringW returns 1, 2 or 3 for less, equal or greater, and 0 on failure. Subtracting 2
    // gives -1, 0 or 1, but a failure would become -2 and read as less, so it is mapped to 0
    // separately.
    return r == 0 ? 0 : r - 2;
}

int CompareDoubleItems(const void* a, const void* b) {
    double x = *static_cast<const double*>(a);
    double y = *static_cast<const double*>(b);
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
}

// ---- HxStringArray ----

void HxStringArray::Sort(int descending) {
    WithMemoryException([&] {
        // Sorting moves bare pointers instead of strings. They point into this array's own
        // elements, which must stay unchanged until the copies below exist.
        std::vector<LPCWSTR> items;
        items.reserve(static_cast<std::size_t>(GetSize()));
        for (INT_PTR i = 0; i < GetSize(); ++i) items.push_back(GetAt(i).GetString());
        std::stable_sort(items.begin(), items.end(),
                         [](LPCWSTR x, LPCWSTR y) { return CompareStringItems(&x, &y) < 0; });
        // Reversing the ascending result also reverses the order of strings that compare equal.
        if (descending == 1) std::reverse(items.begin(), items.end());
        // Owning copies are needed here, since Assign overwrites the very elements the pointers
        // refer to.
        std::vector<CString> sorted(items.begin(), items.end());
        Assign(*this, sorted);
    });
}

void HxStringArray::Unique() {
    // Duplicates are removed by ordinal equality before the locale sort, so strings that differ
    // only in case both remain.
    WithMemoryException([&] { Assign(*this, StringAlgebra::Distinct(ToVector(*this))); });
    Sort(0);
}

void HxStringArray::Intersect(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::Intersect);
}
void HxStringArray::Union(const HxStringArray& other) { Combine(*this, other, StringAlgebra::Union); }
void HxStringArray::Subtract(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::Subtract);
}
void HxStringArray::SymmetricDifference(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::SymmetricDifference);
}
void HxStringArray::IntersectKeepOrder(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::IntersectKeepOrder);
}
void HxStringArray::UnionKeepOrder(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::UnionKeepOrder);
}
void HxStringArray::SubtractKeepOrder(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::SubtractKeepOrder);
}
void HxStringArray::SymmetricDifferenceKeepOrder(const HxStringArray& other) {
    Combine(*this, other, StringAlgebra::SymmetricDifferenceKeepOrder);
}

// ---- HxArray<double, double> ----

void HxArray<double, double>::Sort() {
    // Nothing to order below two elements, and an empty array's data pointer stays out of the
    // arithmetic below.
    if (GetSize() < 2) return;
    std::stable_sort(GetData(), GetData() + GetSize(), DoubleLess);
}

void HxArray<double, double>::Unique() {
    WithMemoryException([&] { Assign(*this, DoubleAlgebra::Distinct(ToVector(*this))); });
    Sort();
}

void HxArray<double, double>::Reverse() {
    INT_PTR n = GetSize();
    // Stops at the middle: with 5 elements it swaps 0 with 4 and 1 with 3, and element 2 stays.
    // With 0 or 1 elements the loop does not run.
    for (INT_PTR i = 0; i < n / 2; ++i) std::swap(ElementAt(i), ElementAt(n - 1 - i));
}

void HxArray<double, double>::GetMinMax(double& min, double& max) const {
    if (GetSize() == 0) return;
    // Both start from the first element, not from the caller's values: {2, -7.5, 9, 0} ends with
    // -7.5 and 9.
    min = max = GetAt(0);
    for (INT_PTR i = 1; i < GetSize(); ++i) {
        double e = GetAt(i);
        if (e <= min) min = e;
        if (e >= max) max = e;
    }
}

void HxArray<double, double>::Intersect(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::Intersect);
}
void HxArray<double, double>::Union(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::Union);
}
void HxArray<double, double>::Subtract(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::Subtract);
}
void HxArray<double, double>::SymmetricDifference(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::SymmetricDifference);
}
void HxArray<double, double>::IntersectKeepOrder(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::IntersectKeepOrder);
}
void HxArray<double, double>::UnionKeepOrder(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::UnionKeepOrder);
}
void HxArray<double, double>::SubtractKeepOrder(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::SubtractKeepOrder);
}
void HxArray<double, double>::SymmetricDifferenceKeepOrder(const HxArray& other) {
    Combine(*this, other, DoubleAlgebra::SymmetricDifferenceKeepOrder);
}

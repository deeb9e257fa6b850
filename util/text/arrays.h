// The framework's arrays with sorting, removal of duplicates and set algebra:
// HxStringArray (strings) and HxArray (typed; the operations exist for
// HxArray<double, double>).
//
// Elements are equal when they are equal unit by unit (strings, ordinal and
// case-sensitive) or compare equal with == (doubles: 0.0 equals -0.0, a NaN
// equals nothing). The set operations replace the array's contents; the
// plain forms give distinct elements in no defined order, the KeepOrder forms
// keep order and duplicates. Element access outside the array throws
// CInvalidArgException, running out of memory CMemoryException.
#pragma once

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

class HxStringArray : public CStringArray {
public:
    // Sorted by CompareStringItems; descending only when the flag is exactly 1.
    void Sort(int descending = 0);
    // Distinct elements, sorted ascending.
    void Unique();

    void Intersect(const HxStringArray& other);
    void Union(const HxStringArray& other);
    void Subtract(const HxStringArray& other);
    // Distinct elements of this not in other, then those of other not in this.
    void SymmetricDifference(const HxStringArray& other);

    // This array without elements that have no equal in other.
    void IntersectKeepOrder(const HxStringArray& other);
    // This array, then each element of other with no equal among this
    // array's elements as they stood before the call.
    void UnionKeepOrder(const HxStringArray& other);
    // This array without elements that have an equal in other.
    void SubtractKeepOrder(const HxStringArray& other);
    // Elements of this with no equal in other, then those of other with no
    // equal in this, each in order.
    void SymmetricDifferenceKeepOrder(const HxStringArray& other);
};

// The typed array. Other element types are plain containers.
template <class TYPE, class ARG_TYPE = const TYPE&>
class HxArray : public CArray<TYPE, ARG_TYPE> {};

template <>
class HxArray<double, double> : public CArray<double, double> {
public:
    // Ascending by CompareDoubleItems (NaNs, which compare with nothing, go last).
    void Sort();
    void Unique();
    void Reverse();
    // Smallest and largest element; an empty array leaves both untouched.
    void GetMinMax(double& min, double& max) const;

    void Intersect(const HxArray& other);
    void Union(const HxArray& other);
    void Subtract(const HxArray& other);
    void SymmetricDifference(const HxArray& other);
    void IntersectKeepOrder(const HxArray& other);
    void UnionKeepOrder(const HxArray& other);
    void SubtractKeepOrder(const HxArray& other);
    void SymmetricDifferenceKeepOrder(const HxArray& other);
};

// Sort comparator of HxStringArray: `a` and `b` point to string pointers
// (LPCWSTR). CompareStringW in the user's default locale, no flags, minus 2:
// -1, 0 or 1; a failed comparison counts as equal.
int CompareStringItems(const void* a, const void* b);
// Sort comparator of HxArray<double, double>: `a` and `b` point to doubles.
// -1 less, 1 greater, 0 equal or unordered.
int CompareDoubleItems(const void* a, const void* b);

// The first element moved to the end, the others shifted down by one; an
// empty array throws CInvalidArgException. Meant for arrays of points.
template <class TYPE, class ARG_TYPE>
void RotateArrayLeft(CArray<TYPE, ARG_TYPE>& array) {
    TYPE first = array.GetAt(0);
    array.RemoveAt(0);
    array.Add(first);
}

// The last element moved to the front, the others shifted up by one.
template <class TYPE, class ARG_TYPE>
void RotateArrayRight(CArray<TYPE, ARG_TYPE>& array) {
    INT_PTR last = array.GetUpperBound();
    TYPE element = array.GetAt(last);
    array.RemoveAt(last);
    array.InsertAt(0, element);
}

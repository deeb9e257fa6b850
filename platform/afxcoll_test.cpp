/*
 * Drives CArray and its typed relatives through growing, shrinking, access, removal, insertion and
 * copying. Items copies an array into a std::vector, so that a whole content can be compared with
 * a literal list and printed on failure. Misuse is checked by the type of the exception and, for
 * removal, also by the array being left as it was. The tests share no state; each one builds its
 * own arrays.
 */
#include "platform/afxcoll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Has no constructor, so the zeros expected of new elements can only come from SetSize
// value-initialising them.
struct Point3 {
    double x, y, z;
};

template <class A>
auto Items(const A& a) {
    // The expression a[0] is only inspected for its type and not run, so an empty array does not
    // throw here. Its const reference is stripped to get a type a vector can hold.
    std::vector<std::remove_cvref_t<decltype(a[0])>> out;
    for (INT_PTR i = 0; i < a.GetSize(); ++i) out.push_back(a[i]);
    return out;
}

using Ints = std::vector<int>;

TEST(CArray, SetSizeZeroFillsNewElements) {
    CArray<int, int> a;
    a.Add(1);
    a.Add(2);
    a.Add(3);
    a.SetSize(1);
    // The grow increment of 16 must not show: the size becomes 4.
    a.SetSize(4, 16);
    // Elements that come back after shrinking are fresh zeros, not old values.
    EXPECT_EQ(Items(a), (Ints{1, 0, 0, 0}));
    EXPECT_EQ(a.GetUpperBound(), 3);

    CArray<Point3, const Point3&> points;
    points.SetSize(3);
    for (INT_PTR i = 0; i < points.GetSize(); ++i) {
        const Point3& p = points.ElementAt(i);
        EXPECT_EQ(p.x, 0.0);
        EXPECT_EQ(p.y, 0.0);
        EXPECT_EQ(p.z, 0.0);
    }
    points.ElementAt(1).y = 2.5;
    EXPECT_EQ(points[1].y, 2.5);

    EXPECT_THROW(a.SetSize(-1), CInvalidArgException);
}

TEST(CArray, OutOfRangeAccessThrows) {
    CArray<int, int> a;
    EXPECT_THROW(a.GetAt(0), CInvalidArgException);  // empty
    a.SetSize(2);
    // Selects the const overloads, which have a range check of their own to prove.
    const auto& ca = a;
    // With two elements, -1 and 2 lie just outside either end. The last index would turn into the
    // valid 0 if it were cut to 32 bits.
    for (INT_PTR bad : {INT_PTR(-1), INT_PTR(2), INT_PTR(1) << 40}) {
        EXPECT_THROW(a.GetAt(bad), CInvalidArgException) << bad;
        EXPECT_THROW(ca.GetAt(bad), CInvalidArgException) << bad;
        EXPECT_THROW(a.ElementAt(bad), CInvalidArgException) << bad;
        EXPECT_THROW(a[bad], CInvalidArgException) << bad;
        EXPECT_THROW(ca[bad], CInvalidArgException) << bad;
        EXPECT_THROW(a.SetAt(bad, 1), CInvalidArgException) << bad;
    }
    EXPECT_NO_THROW(a.GetAt(1));
    // The exception is also a std::exception with a text.
    try {
        a.GetAt(5);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STRNE(e.what(), "");
    }
}

TEST(CArray, RemoveAtChecksTheRange) {
    // The array holds 1 to 5. For {4, 2} the start 4 is greater than 5 - 2 = 3, so it throws,
    // while {2, 0} is a valid removal of nothing. Throwing cases list all five values because the
    // check comes before the erase.
    struct {
        INT_PTR index, count;
        bool throws;
        Ints after;
    } cases[] = {
        {0, 1, false, {2, 3, 4, 5}},
        {1, 3, false, {1, 5}},
        {3, 2, false, {1, 2, 3}},
        {4, 1, false, {1, 2, 3, 4}},
        {0, 5, false, {}},
        {2, 0, false, {1, 2, 3, 4, 5}},
        {4, 2, true, {1, 2, 3, 4, 5}},
        {5, 1, true, {1, 2, 3, 4, 5}},
        {-1, 1, true, {1, 2, 3, 4, 5}},
        {1, -1, true, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        CArray<int, int> a;
        for (int v = 1; v <= 5; ++v) a.Add(v);
        if (c.throws) EXPECT_THROW(a.RemoveAt(c.index, c.count), CInvalidArgException);
        else a.RemoveAt(c.index, c.count);
        EXPECT_EQ(Items(a), c.after) << c.index << "," << c.count;
    }
}

TEST(CArray, AddInsertAndGrow) {
    CArray<int, int> a;
    EXPECT_EQ(a.Add(7), 0);
    EXPECT_EQ(a.Add(8), 1);
    a.InsertAt(1, 5, 2);
    EXPECT_EQ(Items(a), (Ints{7, 5, 5, 8}));
    a.InsertAt(6, 9);  // past the end: grows with zeros first
    EXPECT_EQ(Items(a), (Ints{7, 5, 5, 8, 0, 0, 9}));
    // The size is 7 here, so the array grows to 9 and index 7 is left as a zero.
    a.SetAtGrow(8, 1);
    EXPECT_EQ(Items(a), (Ints{7, 5, 5, 8, 0, 0, 9, 0, 1}));
    a.SetAtGrow(0, 2);
    EXPECT_EQ(a[0], 2);
    EXPECT_THROW(a.SetAtGrow(-1, 0), CInvalidArgException);
    EXPECT_THROW(a.InsertAt(-1, 0), CInvalidArgException);

    CArray<int, int> b;
    b.Add(1);
    b.Add(2);
    // The source is copied before the insertion, so {1, 2} goes in whole at index 1, between the
    // old 1 and 2.
    b.InsertAt(1, &b);  // an array inserted into itself
    EXPECT_EQ(Items(b), (Ints{1, 1, 2, 2}));
    // The result is the size before appending, which is the index of the first new element.
    EXPECT_EQ(b.Append(b), 4);
    EXPECT_EQ(Items(b), (Ints{1, 1, 2, 2, 1, 1, 2, 2}));
}

TEST(CArray, SelfReferencingElement) {
    CStringArray a;
    a.Add(u"first");
    // The argument refers into the array while it reallocates.
    for (int i = 0; i < 20; ++i) a.Add(a[0]);
    // The 21 strings become 24, and SetAtGrow then makes 41. Indexes 24 to 39 are filler, which is
    // why a[30] is empty.
    a.InsertAt(0, a[20], 3);
    a.SetAtGrow(40, a[1]);
    EXPECT_EQ(a.GetSize(), 41);
    EXPECT_EQ(a[40], u"first");
    EXPECT_EQ(a[0], u"first");
    EXPECT_TRUE(a[30].IsEmpty());
}

TEST(CArray, CopyDataAndTypedArrays) {
    CByteArray bytes;
    EXPECT_EQ(bytes.GetData(), nullptr);
    bytes.SetSize(3);
    bytes[1] = 0xAB;
    const BYTE* data = bytes.GetData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0xAB);

    CByteArray copy;
    copy.Add(9);
    copy.Copy(bytes);
    EXPECT_EQ(Items(copy), (std::vector<BYTE>{0, 0xAB, 0}));
    // Copying an array onto itself must leave its three elements in place.
    copy.Copy(copy);
    EXPECT_EQ(copy.GetCount(), 3);
    copy.RemoveAll();
    EXPECT_TRUE(copy.IsEmpty());

    CStringArray names;
    names.Add(u"a");
    names.Add(CString(u"b"));
    names.SetSize(3);
    EXPECT_EQ(names[1], u"b");
    EXPECT_TRUE(names[2].IsEmpty());

    CDWordArray dw;
    dw.SetSize(2);
    dw[1] = 0xFFFFFFFFu;
    EXPECT_EQ(dw[0], 0u);
    CPtrArray ptrs;
    ptrs.SetSize(1);
    EXPECT_EQ(ptrs[0], nullptr);
}

}  // namespace

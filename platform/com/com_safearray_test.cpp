#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/com/safearray.h"
#include "platform/com/com_testobjects.h"
#include "platform/winerror.h"

namespace {

TEST(SafeArray, BoundsAndShape) {
    struct Case { LONG lbound; ULONG count; LONG ubound; };
    const Case cases[] = {{0, 0, -1}, {0, 1, 0}, {1, 3, 3}, {-5, 10, 4}, {100, 2, 101}};
    for (const Case& c : cases) {
        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, c.lbound, c.count);
        ASSERT_NE(sa, nullptr);
        LONG lo = 12345, hi = 12345;
        EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
        EXPECT_EQ(lo, c.lbound);
        EXPECT_EQ(hi, c.ubound);
        EXPECT_EQ(SafeArrayGetDim(sa), 1u);
        EXPECT_EQ(SafeArrayGetLBound(sa, 0, &lo), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetUBound(sa, 2, &hi), DISP_E_BADINDEX);
        // Indices just outside the bounds are refused.
        BYTE b = 7;
        LONG below = c.lbound - 1, above = c.ubound + 1;
        EXPECT_EQ(SafeArrayPutElement(sa, &below, &b), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(sa, &above, &b), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetElement(sa, &above, &b), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
}

TEST(SafeArray, ElementSizesAndRefusedShapes) {
    struct Case { VARTYPE vt; UINT size; };
    const Case cases[] = {{VT_UI1, 1}, {VT_I2, 2}, {VT_I4, 4}, {VT_R8, 8}, {VT_VARIANT, sizeof(VARIANT)},
                          {VT_BSTR, sizeof(BSTR)}};
    for (const Case& c : cases) {
        SAFEARRAY* sa = SafeArrayCreateVector(c.vt, 0, 4);
        ASSERT_NE(sa, nullptr) << c.vt;
        EXPECT_EQ(SafeArrayGetElemsize(sa), c.size);
        EXPECT_EQ(sa->cbElements, c.size);
        VARTYPE vt = 0;
        EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
        SafeArrayDestroy(sa);
    }
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, two), nullptr);
}

TEST(SafeArray, ByteDataThroughElementsAndAccess) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 1, 4);
    for (LONG i = 1; i <= 4; ++i) {
        BYTE v = static_cast<BYTE>(i * 10);
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
    }
    BYTE* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)), S_OK);
    // Index 1 (the lower bound) is the first byte.
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[3], 40);
    data[2] = 99;
    ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
    LONG three = 3;
    BYTE got = 0;
    ASSERT_EQ(SafeArrayGetElement(sa, &three, &got), S_OK);
    EXPECT_EQ(got, 99);
    SafeArrayDestroy(sa);
}

// An array made for filling leaves bytes as they come, but elements that own
// something start empty: memory that held other data is reused here.
TEST(SafeArray, UnzeroedArraysStillStartOwningElementsEmpty) {
    const VARTYPE types[] = {VT_VARIANT, VT_BSTR, VT_DISPATCH};
    for (VARTYPE vt : types) {
        const ULONG count = 6;
        const std::size_t bytes = count * (vt == VT_VARIANT ? sizeof(VARIANT) : sizeof(void*));
        void* used = std::malloc(bytes);
        std::memset(used, 0xA5, bytes);
        std::free(used);
        SAFEARRAY* sa = SafeArrayCreateVectorUnzeroed(vt, 0, count);
        ASSERT_NE(sa, nullptr) << vt;
        const auto* data = static_cast<const BYTE*>(sa->pvData);
        EXPECT_TRUE(std::all_of(data, data + bytes, [](BYTE b) { return b == 0; })) << vt;
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
    SAFEARRAY* sa = SafeArrayCreateVectorUnzeroed(VT_UI1, 3, 5);
    ASSERT_NE(sa, nullptr);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 7);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(SafeArrayCreateVectorUnzeroed(VT_EMPTY, 0, 1), nullptr);
}

TEST(SafeArray, LockedArrayCannotBeDestroyed) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 8);
    void* data;
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    ASSERT_EQ(SafeArrayLock(sa), S_OK);
    EXPECT_EQ(sa->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnlock(sa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayUnlock(sa), E_UNEXPECTED);  // one unlock too many
    EXPECT_EQ(sa->cLocks, 0u);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, VariantElementsAreOwned) {
    Probe* p = new Probe;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    {
        ComVariant obj(static_cast<IUnknown*>(p));
        ComVariant text(u"abc");
        LONG i = 0;
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &obj), S_OK);
        i = 1;
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &text), S_OK);
        EXPECT_EQ(p->Refs(), 3u);  // ours, the variant's, the element's
    }
    EXPECT_EQ(p->Refs(), 2u);
    // Getting an element hands out a copy of its own.
    VARIANT out;
    LONG i = 1;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(BstrView(out.bstrVal), u"abc");
    VariantClear(&out);
    i = 2;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    // Overwriting an element frees its old value.
    ComVariant n(LONG(5));
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &n), S_OK);
    EXPECT_EQ(p->Refs(), 1u);
    ComVariant again(static_cast<IUnknown*>(p));
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &again), S_OK);
    again.Clear();
    EXPECT_EQ(p->Refs(), 2u);
    // A copy takes references of its own; destroying gives them back.
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    EXPECT_EQ(p->Refs(), 3u);
    ASSERT_EQ(SafeArrayDestroy(copy), S_OK);
    ASSERT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(p->Refs(), 1u);
    p->Release();
    EXPECT_EQ(Probe::alive, 0);
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 1);
    BSTR mine = SysAllocString(u"hello");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK);
    mine[0] = u'J';
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
    EXPECT_EQ(BstrView(got), u"hello");
    EXPECT_NE(got, mine);
    SysFreeString(got);
    SysFreeString(mine);
    SafeArrayDestroy(sa);
}

}  // namespace

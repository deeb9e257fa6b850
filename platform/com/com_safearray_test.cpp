#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <thread>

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

// An array made for filling may take the memory of one the thread
// destroyed: whatever it held before, each array has its own shape and
// bytes, also one made while another is in use.
TEST(SafeArray, ArraysMadeForFillingOneAfterAnotherOrInsideEachOtherKeepTheirBytes) {
    const auto make = [](VARTYPE vt, LONG lbound, ULONG count, BYTE fill) {
        SAFEARRAY* sa = SafeArrayCreateVectorUnzeroed(vt, lbound, count);
        EXPECT_NE(sa, nullptr);
        if (sa) std::memset(sa->pvData, fill, std::size_t(count) * sa->cbElements);
        return sa;
    };
    const auto holds = [](SAFEARRAY* sa, VARTYPE vt, LONG lbound, ULONG count, BYTE fill) {
        VARTYPE got = 0;
        LONG lo = 0, hi = 0;
        EXPECT_EQ(SafeArrayGetVartype(sa, &got), S_OK);
        EXPECT_EQ(got, vt);
        EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
        EXPECT_EQ(lo, lbound);
        EXPECT_EQ(std::int64_t(hi), std::int64_t(lbound) + count - 1);
        EXPECT_EQ(sa->cLocks, 0u);
        BYTE* data = nullptr;
        if (SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)) != S_OK) return false;
        const std::size_t bytes = std::size_t(count) * SafeArrayGetElemsize(sa);
        const bool same = std::all_of(data, data + bytes, [&](BYTE b) { return b == fill; });
        SafeArrayUnaccessData(sa);
        return same;
    };
    for (ULONG count : {4096u, 200000u}) {  // kept, and beyond what is kept
        SCOPED_TRACE(count);
        // One after another, the second smaller and with another lower bound.
        SAFEARRAY* first = make(VT_UI1, 0, count, 0x11);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(holds(first, VT_UI1, 0, count, 0x11));
        ASSERT_EQ(SafeArrayDestroy(first), S_OK);
        SAFEARRAY* second = make(VT_UI1, 2, count / 2, 0x22);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(holds(second, VT_UI1, 2, count / 2, 0x22));
        ASSERT_EQ(SafeArrayDestroy(second), S_OK);

        // One inside the other's use: each its own memory, and the outer one
        // keeps its bytes through the inner ones coming and going.
        SAFEARRAY* outer = make(VT_UI1, 0, count, 0x33);
        ASSERT_NE(outer, nullptr);
        for (BYTE fill : {0x44, 0x55}) {
            SAFEARRAY* inner = make(VT_UI1, 0, count, fill);
            ASSERT_NE(inner, nullptr);
            EXPECT_NE(inner->pvData, outer->pvData);
            EXPECT_TRUE(holds(inner, VT_UI1, 0, count, fill));
            EXPECT_TRUE(holds(outer, VT_UI1, 0, count, 0x33));
            ASSERT_EQ(SafeArrayDestroy(inner), S_OK);
        }
        EXPECT_TRUE(holds(outer, VT_UI1, 0, count, 0x33));
        ASSERT_EQ(SafeArrayDestroy(outer), S_OK);
    }

    // Memory a byte array left serves another scalar type with its own
    // element size; arrays to be zeroed, and elements that own something,
    // never see the old bytes.
    SAFEARRAY* bytes = make(VT_UI1, 0, 4096, 0xA5);
    ASSERT_EQ(SafeArrayDestroy(bytes), S_OK);
    SAFEARRAY* longs = make(VT_I4, 0, 10, 0x00);
    ASSERT_NE(longs, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(longs), 4u);
    EXPECT_TRUE(holds(longs, VT_I4, 0, 10, 0x00));
    LONG nine = 9, value = 123456, back = 0;
    ASSERT_EQ(SafeArrayPutElement(longs, &nine, &value), S_OK);
    ASSERT_EQ(SafeArrayGetElement(longs, &nine, &back), S_OK);
    EXPECT_EQ(back, 123456);
    ASSERT_EQ(SafeArrayDestroy(longs), S_OK);
    for (int zeroed = 0; zeroed < 2; ++zeroed) {
        bytes = make(VT_UI1, 0, 4096, 0xA5);
        ASSERT_EQ(SafeArrayDestroy(bytes), S_OK);
        SAFEARRAY* fresh = zeroed ? SafeArrayCreateVector(VT_UI1, 0, 4096) : SafeArrayCreateVectorUnzeroed(VT_BSTR, 0, 512);
        ASSERT_NE(fresh, nullptr);
        EXPECT_TRUE(holds(fresh, zeroed ? VT_UI1 : VT_BSTR, 0, zeroed ? 4096 : 512, 0x00)) << zeroed;
        ASSERT_EQ(SafeArrayDestroy(fresh), S_OK);
    }

    // A thread of its own keeps its own memory, and gives it back when it
    // ends; an array it made may outlive it.
    SAFEARRAY* fromThread = nullptr;
    std::thread([&] {
        SAFEARRAY* once = make(VT_UI1, 0, 4096, 0x66);
        SafeArrayDestroy(once);
        fromThread = make(VT_UI1, 0, 4096, 0x77);
    }).join();
    ASSERT_NE(fromThread, nullptr);
    EXPECT_TRUE(holds(fromThread, VT_UI1, 0, 4096, 0x77));
    EXPECT_EQ(SafeArrayDestroy(fromThread), S_OK);
}

}  // namespace

// Reading a page's request body: the total byte count and BinaryRead's
// pieces, counts and arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/web/memorypage.h"
#include "platform/web/pagerequest.h"
#include "platform/web/web_testvariants.h"
#include "platform/winerror.h"

namespace {

// Bytes run 3, 10, 17 and so on, wrapping at 256. The first 256 are all different, so a piece
// taken from the wrong offset cannot match by chance.
std::vector<BYTE> Sequence(std::size_t n) {
    std::vector<BYTE> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 7 + 3);
    return v;
}

// The range must lie within v, as nothing checks it. A start equal to the size is fine when n is
// 0, which the last read below needs.
std::vector<BYTE> Slice(const std::vector<BYTE>& v, std::size_t from, std::size_t n) {
    return std::vector<BYTE>(v.begin() + from, v.begin() + from + n);
}

TEST(PageRequest, BinaryReadHandsOutConsecutivePiecesUpToTheEnd) {
    const std::vector<BYTE> body = Sequence(10);
    MemoryPage page(body);
    IRequest* req = page.Request();

    struct Step {
        LONG ask;
        std::size_t from;
        LONG got;
    };
    // Each start is the sum of the pieces before it: 0, 4, 4, 7, 10. Asking for 0 moves nothing,
    // asking for 100 gets the 3 bytes left, and a read at the end still succeeds with an empty
    // array.
    const Step steps[] = {{4, 0, 4}, {0, 4, 0}, {3, 4, 3}, {100, 7, 3}, {5, 10, 0}};
    for (const Step& s : steps) {
        ComVariant count(s.ask);
        VARIANT result;  // an out parameter arrives uninitialised
        // A type that means nothing: BinaryRead has to fill the result without first clearing or
        // reading it.
        result.vt = 0xFFFF;
        ASSERT_EQ(req->BinaryRead(&count, &result), S_OK) << s.ask;
        ComVariant owned;
        owned.Out();
        // The plain VARIANT is copied bit by bit, so owned takes over the array and frees it each
        // round. Clearing result as well would free it twice.
        static_cast<VARIANT&>(owned) = result;

        EXPECT_EQ(count.vt, VT_I4);
        EXPECT_EQ(count.lVal, s.got) << s.ask;
        ASSERT_EQ(owned.vt, VT_ARRAY | VT_UI1);
        EXPECT_EQ(SafeArrayGetDim(owned.parray), 1u);
        LONG lb = -1;
        SafeArrayGetLBound(owned.parray, 1, &lb);
        EXPECT_EQ(lb, 0);
        EXPECT_EQ(ArrayBytes(owned.parray), Slice(body, s.from, s.got)) << s.ask;
    }
    LONG total = 0;
    ASSERT_EQ(req->get_TotalBytes(&total), S_OK);
    EXPECT_EQ(total, 10);  // reading does not change the total
    EXPECT_EQ(page.RequestBytesRead(), 10);
}

TEST(PageRequest, TheCountIsConvertedAndCheckedBeforeAnythingIsRead) {
    struct Case {
        const char* what;
        ComVariant count;
        HRESULT expected;
        LONG got;
    };
    // The text with blanks converts to 3, 2.5 rounds to the even 2, and an empty variant counts as
    // 0. The value -1 converts but is refused as a count, while 1 << 40 does not fit a LONG and
    // fails in the conversion.
    const Case cases[] = {
        {"text", ComVariant(u" 3 "), S_OK, 3},
        {"short", ComVariant(SHORT(2)), S_OK, 2},
        {"real", ComVariant(2.5), S_OK, 2},
        {"empty", ComVariant(), S_OK, 0},
        {"negative", ComVariant(LONG(-1)), E_INVALIDARG, 0},
        {"not a number", ComVariant(u"many"), DISP_E_TYPEMISMATCH, 0},
        {"too big", ComVariant(LONGLONG(1) << 40), DISP_E_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
        MemoryPage page(Sequence(8));
        // A copy, because a successful read writes to the count and the table's value is needed
        // for comparison.
        ComVariant count = c.count;
        ComVariant result;
        EXPECT_EQ(page.Request()->BinaryRead(&count, result.Out()), c.expected) << c.what;
        EXPECT_EQ(page.RequestBytesRead(), c.got) << c.what;
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(count.vt, VT_I4) << c.what;
            EXPECT_EQ(count.lVal, c.got) << c.what;
            ASSERT_EQ(result.vt, VT_ARRAY | VT_UI1) << c.what;
            EXPECT_EQ(ArrayBytes(result.parray), Slice(Sequence(8), 0, c.got)) << c.what;
        } else {
            EXPECT_EQ(count.vt, c.count.vt) << c.what;  // left as it was
            EXPECT_EQ(result.vt, VT_EMPTY) << c.what;
        }
    }
}

TEST(PageRequest, ACountPassedByReferenceReceivesTheCountRead) {
    MemoryPage page(Sequence(5));

    LONG plain = 3;
    VARIANT byRefLong;
    VariantInit(&byRefLong);
    byRefLong.vt = VT_BYREF | VT_I4;
    byRefLong.plVal = &plain;
    ComVariant r1;
    ASSERT_EQ(page.Request()->BinaryRead(&byRefLong, r1.Out()), S_OK);
    // Three bytes were asked for and five were there, so the caller's variable still holds 3, and
    // the variant remains a reference to it.
    EXPECT_EQ(plain, 3);
    EXPECT_EQ(byRefLong.vt, VT_BYREF | VT_I4);

    ComVariant inner(LONG(9));
    VARIANT byRefVariant;
    VariantInit(&byRefVariant);
    byRefVariant.vt = VT_BYREF | VT_VARIANT;
    byRefVariant.pvarVal = &inner;
    ComVariant r2;
    ASSERT_EQ(page.Request()->BinaryRead(&byRefVariant, r2.Out()), S_OK);
    // The result goes through the reference into the inner variant: 9 asked for, 5 - 3 = 2
    // delivered.
    EXPECT_EQ(inner.vt, VT_I4);
    EXPECT_EQ(inner.lVal, 2);  // only two bytes were left
    EXPECT_EQ(ArrayBytes(r2.parray), Slice(Sequence(5), 3, 2));
}

// A source that delivers a little at a time, then fails.
class TricklingSource final : public PageRequestSource {
public:
    HRESULT ReadBody(BYTE* into, ULONG size, ULONG* read) override {
        // The calls that see 0 and 1 deliver; the third sees 2 and fails without touching the
        // buffer or the size read.
        if (calls++ == 2) return E_ABORT;
        ULONG n = size < 2 ? size : 2;
        for (ULONG i = 0; i < n; ++i) into[i] = next++;
        *read = n;
        return S_OK;
    }
    int calls = 0;
    // Runs on from call to call, so the pieces are 1, 2 and then 3, 4.
    BYTE next = 1;
};

TEST(PageRequestCore, ShortPiecesAreHandedOutAsTheyComeAndAFailureKeepsTheCount) {
    TricklingSource source;
    // The total is simply what the core is told; it need not agree with what the source delivers.
    PageRequestCore core(source, 100);
    for (BYTE first : {1, 3}) {
        ComVariant count(LONG(50));
        ComVariant result;
        ASSERT_EQ(core.BinaryRead(&count, result.Out()), S_OK);
        EXPECT_EQ(count.lVal, 2);
        EXPECT_EQ(ArrayBytes(result.parray), (std::vector<BYTE>{first, BYTE(first + 1)}));
    }
    ComVariant count(LONG(50));
    ComVariant result;
    EXPECT_EQ(core.BinaryRead(&count, result.Out()), E_ABORT);
    EXPECT_EQ(count.lVal, 50);
    EXPECT_EQ(result.vt, VT_EMPTY);
    // Two pieces of two bytes were taken, and the failed read adds nothing.
    EXPECT_EQ(core.Consumed(), 4);
    EXPECT_EQ(core.TotalBytes(), 100);
}

}  // namespace

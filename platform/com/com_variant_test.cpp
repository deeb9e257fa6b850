/*
 * Checks how VARIANT values are converted, copied and cleared, and how DATE values turn into
 * calendar times and back. Most conversion tests are tables of source, target type and expected
 * result, which RunTable works through; it also checks that a failed conversion leaves the
 * destination alone. Short builder functions make the values, and SameValue compares them by type
 * and content. Ownership is checked by comparing pointers, by changing the original after a copy,
 * and by watching a Probe's reference count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/com/com_testobjects.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

ComVariant Str(std::u16string_view s) { return ComVariant(s); }
// Each of these helpers fixes the C++ type of its argument and with it the ComVariant constructor
// that runs; a bare literal in a table could pick another one.
ComVariant I2(SHORT v) { return ComVariant(v); }
ComVariant I4(LONG v) { return ComVariant(v); }
ComVariant I8(LONGLONG v) { return ComVariant(v); }
ComVariant R8(double v) { return ComVariant(v); }
ComVariant Bool(bool v) { return ComVariant(v); }
// Builds types by hand: vt is set first, then the callback has to fill the union member that
// belongs to it. VT_NULL needs no callback, as it has no payload.
ComVariant Of(VARTYPE vt, std::function<void(VARIANT&)> set = {}) {
    ComVariant v;
    v.vt = vt;
    if (set) set(v);
    return v;
}

std::string Show(const VARIANT& v) {
    ComVariant text;
    if (v.vt == VT_EMPTY) return "EMPTY";
    if (v.vt == VT_NULL) return "NULL";
    // Used for failure messages only, so VARIANT_NOVALUEPROP keeps it from calling into an object
    // to get its value. What has no text form is shown by its type number.
    if (SUCCEEDED(VariantChangeType(&text, &v, VARIANT_NOVALUEPROP, VT_BSTR)))
        return "vt " + std::to_string(v.vt) + " '" + Utf16ToUtf8(BstrView(text.bstrVal)) + "'";
    return "vt " + std::to_string(v.vt);
}

// Same type and same value (strings by their characters).
bool SameValue(const VARIANT& a, const VARIANT& b) {
    // A right number in the wrong type counts as a difference, so the tables check the resulting
    // vt as well.
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    case VT_R8: case VT_DATE: return a.dblVal == b.dblVal;
    case VT_R4: return a.fltVal == b.fltVal;
    // Compares all 16 bits of a BOOL, so a true stored as 1 would differ from the expected -1.
    case VT_BOOL: case VT_I2: return a.iVal == b.iVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_UI1: return a.bVal == b.bVal;
    // Compares eight bytes, which suits I8 and UI8. For ERROR it also takes in the four bytes
    // after scode, so these have to match too.
    default: return a.llVal == b.llVal;
    }
}

// One table row. Rows that expect a failure leave expected as {}, since it is read only for S_OK.
struct Conversion {
    const char* what;
    ComVariant from;
    VARTYPE to;
    HRESULT hr;
    ComVariant expected;  // when hr is S_OK
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the row's
// text names it in the message. The same flags go to every row.
void RunTable(const std::vector<Conversion>& table, USHORT flags = 0) {
    for (const Conversion& c : table) {
        ComVariant dest = I4(12345);  // must stay as it is when the coercion fails
        HRESULT hr = VariantChangeType(&dest, &c.from, flags, c.to);
        EXPECT_EQ(hr, c.hr) << c.what;
        if (c.hr == S_OK) EXPECT_TRUE(SameValue(dest, c.expected)) << c.what << ": got " << Show(dest);
        else EXPECT_TRUE(SameValue(dest, I4(12345))) << c.what << ": dest changed to " << Show(dest);
    }
}

TEST(VariantChangeType, TextToIntegers) {
    // Blanks around a number are allowed, but the rest has to be a number from end to end. Text
    // that is a number yet does not fit overflows (2147483648 into I4), while text that is none
    // mismatches (12abc). The NUL row splits its literal because \0 followed by 2 would be read as
    // the single octal escape \02; the length 3 keeps the NUL inside the view.
    RunTable({
        {"plain", Str(u"12"), VT_I4, S_OK, I4(12)},
        {"blanks around", Str(u" 12 "), VT_I4, S_OK, I4(12)},
        {"tab and sign", Str(u"\t-7 "), VT_I4, S_OK, I4(-7)},
        {"plus sign", Str(u"+3"), VT_I4, S_OK, I4(3)},
        {"largest I4", Str(u"2147483647"), VT_I4, S_OK, I4(2147483647)},
        {"smallest I4", Str(u"-2147483648"), VT_I4, S_OK, I4(std::numeric_limits<LONG>::min())},
        {"one above I4", Str(u"2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
        {"one below I4", Str(u"-2147483649"), VT_I4, DISP_E_OVERFLOW, {}},
        {"far too many digits", Str(u"99999999999999999999999999999999999999"), VT_I4, DISP_E_OVERFLOW, {}},
        {"I2 range", Str(u"32768"), VT_I2, DISP_E_OVERFLOW, {}},
        {"exact I8", Str(u"-9223372036854775808"), VT_I8, S_OK, I8(std::numeric_limits<LONGLONG>::min())},
        {"fraction rounds to even down", Str(u"2.5"), VT_I4, S_OK, I4(2)},
        {"fraction rounds to even up", Str(u"3.5"), VT_I4, S_OK, I4(4)},
        {"exponent", Str(u"1e3"), VT_I4, S_OK, I4(1000)},
        {"letters", Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"empty text", Str(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"only blanks", Str(u"   "), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"inner blank", Str(u"1 2"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"trailing letters", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"lone sign", Str(u"-"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"exponent without digits", Str(u"1e"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"infinity is no number", Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"embedded NUL", Str(std::u16string_view(u"1\0" "2", 3)), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"real", Str(u" -0.25 "), VT_R8, S_OK, R8(-0.25)},
    });
}

TEST(VariantChangeType, TextBeyondTheRealsOverflows) {
    // The largest R8 is about 1.8e308, so 1e400 is a well-formed number without a value to hold
    // it. It overflows even for BOOL, where being nonzero might seem enough. Too small is no
    // error: 1e-400 becomes 0.
    RunTable({
        {"above R8", Str(u"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
        {"below R8", Str(u"-1e400"), VT_R8, DISP_E_OVERFLOW, {}},
        {"above R8 into R4", Str(u"1e400"), VT_R4, DISP_E_OVERFLOW, {}},
        {"above R8 into BOOL", Str(u"1e400"), VT_BOOL, DISP_E_OVERFLOW, {}},
        {"huge exponent", Str(u"1e99999999999999999999"), VT_R8, DISP_E_OVERFLOW, {}},
        {"largest R8", Str(u"1.7976931348623157e308"), VT_R8, S_OK, R8(1.7976931348623157e308)},
        {"tiny goes to zero", Str(u"1e-400"), VT_R8, S_OK, R8(0.0)},
    });
}

TEST(VariantChangeType, RealsToIntegersRoundHalfToEven) {
    // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The range counts after
    // rounding: 2147483647.4 rounds down and fits, while 2147483647.5 ties to 2147483648, one more
    // than I4 holds. NaN is reported as an overflow, not as a type mismatch.
    RunTable({
        {"2.5", R8(2.5), VT_I4, S_OK, I4(2)},
        {"3.5", R8(3.5), VT_I4, S_OK, I4(4)},
        {"-2.5", R8(-2.5), VT_I4, S_OK, I4(-2)},
        {"-3.5", R8(-3.5), VT_I4, S_OK, I4(-4)},
        {"0.5", R8(0.5), VT_I4, S_OK, I4(0)},
        {"1.5", R8(1.5), VT_I4, S_OK, I4(2)},
        {"2.4999", R8(2.4999), VT_I4, S_OK, I4(2)},
        {"2.5001", R8(2.5001), VT_I4, S_OK, I4(3)},
        {"just inside I4", R8(2147483647.4), VT_I4, S_OK, I4(2147483647)},
        {"rounds out of I4", R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, {}},
        {"NaN", R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, {}},
        {"huge", R8(1e300), VT_I8, DISP_E_OVERFLOW, {}},
        {"negative into unsigned", R8(-1.0), VT_UI1, DISP_E_OVERFLOW, {}},
        {"R8 too big for R4", R8(1e39), VT_R4, DISP_E_OVERFLOW, {}},
    });
}

TEST(VariantChangeType, IntegerWidths) {
    // Values are carried over, not bits: a narrower type refuses what it cannot hold instead of
    // cutting it off. I4 256 would otherwise become 0 in UI1, and -1 would become 255.
    RunTable({
        {"I4 to I8", I4(-5), VT_I8, S_OK, I8(-5)},
        {"I8 max I4 to I4", I8(2147483647), VT_I4, S_OK, I4(2147483647)},
        {"I8 min I4 to I4", I8(-2147483648LL), VT_I4, S_OK, I4(std::numeric_limits<LONG>::min())},
        {"I8 above I4", I8(2147483648LL), VT_I4, DISP_E_OVERFLOW, {}},
        {"I2 to I4", I2(-300), VT_I4, S_OK, I4(-300)},
        {"I4 to I2 overflow", I4(40000), VT_I2, DISP_E_OVERFLOW, {}},
        {"I4 255 to UI1", I4(255), VT_UI1, S_OK, Of(VT_UI1, [](VARIANT& v) { v.bVal = 255; })},
        {"I4 256 to UI1", I4(256), VT_UI1, DISP_E_OVERFLOW, {}},
        {"I4 -1 to UI1", I4(-1), VT_UI1, DISP_E_OVERFLOW, {}},
        {"I4 to R8", I4(-7), VT_R8, S_OK, R8(-7.0)},
    });
}

TEST(VariantChangeType, Booleans) {
    // True is -1, all bits set, and so becomes 255 in UI1, although the I4 value -1 overflows
    // there. Text may be a number or the word True or False in any case, but those words count
    // only when the target is BOOL.
    RunTable({
        {"nonzero I4", I4(5), VT_BOOL, S_OK, Bool(true)},
        {"zero I4", I4(0), VT_BOOL, S_OK, Bool(false)},
        {"small real", R8(0.1), VT_BOOL, S_OK, Bool(true)},
        {"true to I4", Bool(true), VT_I4, S_OK, I4(-1)},
        {"false to R8", Bool(false), VT_R8, S_OK, R8(0)},
        {"true to UI1 sets every bit", Bool(true), VT_UI1, S_OK, Of(VT_UI1, [](VARIANT& v) { v.bVal = 255; })},
        {"true to text", Bool(true), VT_BSTR, S_OK, Str(u"-1")},
        {"text True", Str(u"True"), VT_BOOL, S_OK, Bool(true)},
        {"text false", Str(u"false"), VT_BOOL, S_OK, Bool(false)},
        {"text TRUE with blanks", Str(u" TRUE "), VT_BOOL, S_OK, Bool(true)},
        {"text -1", Str(u"-1"), VT_BOOL, S_OK, Bool(true)},
        {"text 0", Str(u"0"), VT_BOOL, S_OK, Bool(false)},
        {"text 2", Str(u"2"), VT_BOOL, S_OK, Bool(true)},
        {"text yes", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {"text True is no number", Str(u"True"), VT_I4, DISP_E_TYPEMISMATCH, {}},
    });
    // Only the flag turns a BOOL into a word; without it the table above expects "-1".
    RunTable({{"alphabetic", Bool(true), VT_BSTR, S_OK, Str(u"True")},
              {"alphabetic false", Bool(false), VT_BSTR, S_OK, Str(u"False")}},
             VARIANT_ALPHABOOL);
}

TEST(VariantChangeType, NumbersToText) {
    // R8 is written with at most 15 significant digits and R4 with 7, which hides binary noise:
    // 0.1 + 0.2 is 0.30000000000000004 but gives "0.3". A DATE leaves out the part that is zero:
    // 36526.0 has no time and prints the date alone, 0.25 lies on day zero and prints only 6:00:00
    // AM.
    RunTable({
        {"negative I4", I4(-42), VT_BSTR, S_OK, Str(u"-42")},
        {"I8 min", I8(std::numeric_limits<LONGLONG>::min()), VT_BSTR, S_OK, Str(u"-9223372036854775808")},
        {"UI8 max", Of(VT_UI8, [](VARIANT& v) { v.ullVal = ~0ull; }), VT_BSTR, S_OK, Str(u"18446744073709551615")},
        {"R8 0.1", R8(0.1), VT_BSTR, S_OK, Str(u"0.1")},
        {"R8 sum has 15 digits", R8(0.1 + 0.2), VT_BSTR, S_OK, Str(u"0.3")},
        {"R8 third", R8(1.0 / 3), VT_BSTR, S_OK, Str(u"0.333333333333333")},
        {"R8 small", R8(1e-5), VT_BSTR, S_OK, Str(u"1E-05")},
        {"R8 16 digits round", R8(1234567890123456.0), VT_BSTR, S_OK, Str(u"1.23456789012346E+15")},
        {"R4 7 digits", Of(VT_R4, [](VARIANT& v) { v.fltVal = 1.0f / 3; }), VT_BSTR, S_OK, Str(u"0.3333333")},
        {"R8 negative zero", R8(-0.0), VT_BSTR, S_OK, Str(u"0")},
        {"R8 large", R8(1e20), VT_BSTR, S_OK, Str(u"1E+20")},
        {"R8 integral", R8(1234.0), VT_BSTR, S_OK, Str(u"1234")},
        {"R4", Of(VT_R4, [](VARIANT& v) { v.fltVal = 0.1f; }), VT_BSTR, S_OK, Str(u"0.1")},
        {"DATE noon", Of(VT_DATE, [](VARIANT& v) { v.date = 36526.5; }), VT_BSTR, S_OK, Str(u"1/1/2000 12:00:00 PM")},
        {"DATE midnight", Of(VT_DATE, [](VARIANT& v) { v.date = 36526.0; }), VT_BSTR, S_OK, Str(u"1/1/2000")},
        {"DATE time only", Of(VT_DATE, [](VARIANT& v) { v.date = 0.25; }), VT_BSTR, S_OK, Str(u"6:00:00 AM")},
    });
}

TEST(VariantChangeType, EmptyNullAndBadTypes) {
    // EMPTY converts to the zero value of the target, while NULL converts to nothing but itself.
    // The error tells where the trouble lies: DISP_E_BADVARTYPE when the target is no possible
    // target at all, DISP_E_TYPEMISMATCH when this source cannot become it.
    RunTable({
        {"EMPTY to I4", ComVariant(), VT_I4, S_OK, I4(0)},
        {"EMPTY to text", ComVariant(), VT_BSTR, S_OK, Str(u"")},
        {"EMPTY to BOOL", ComVariant(), VT_BOOL, S_OK, Bool(false)},
        {"NULL to I4", Of(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"NULL to text", Of(VT_NULL), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {"NULL to BOOL", Of(VT_NULL), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {"NULL stays NULL", Of(VT_NULL), VT_NULL, S_OK, Of(VT_NULL)},
        {"anything to EMPTY", Str(u"x"), VT_EMPTY, S_OK, ComVariant()},
        {"unknown target type", I4(1), 0x47, DISP_E_BADVARTYPE, {}},
        {"by-reference target", I4(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
        {"VARIANT is no target", I4(1), VT_VARIANT, DISP_E_BADVARTYPE, {}},
        {"ERROR to I4", Of(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }), VT_I4, DISP_E_TYPEMISMATCH, {}},
    });
}

TEST(VariantChangeType, DereferencesFirst) {
    LONG seven = 7;
    BSTR text = SysAllocString(u" 12 ");
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BSTR;
    // inner and text are the same string, not copies, so it may be freed only once.
    inner.bstrVal = text;
    RunTable({
        {"BYREF I4", Of(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &seven; }), VT_BSTR, S_OK, Str(u"7")},
        {"BYREF BSTR", Of(VT_BYREF | VT_BSTR, [&](VARIANT& v) { v.pbstrVal = &text; }), VT_I4, S_OK, I4(12)},
        {"BYREF VARIANT", Of(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &inner; }), VT_I4, S_OK, I4(12)},
    });
    // The references still point at untouched values.
    EXPECT_EQ(seven, 7);
    EXPECT_EQ(BstrView(text), u" 12 ");
    // Frees text as well, so this has to come after the last look at it, and no SysFreeString
    // follows.
    VariantClear(&inner);
}

TEST(VariantChangeType, InPlaceReplacesTheValue) {
    ComVariant v = Str(u"41");
    // Source and destination are one variant, so the text has to be read before the destination is
    // cleared; the other way round "41" would be gone.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_TRUE(SameValue(v, I4(41)));
    ASSERT_EQ(v.ChangeType(VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(v.bstrVal), u"41");
}

// A value already of the type comes through as it is, into a destination
// that held anything (its string freed), in place too; a destination that
// cannot be cleared is left as it was.
TEST(VariantChangeType, ValuesAlreadyOfTheTypeComeThroughWhole) {
    // The smallest LONG is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit
    // integer and the minus sign applies only after the literal is read.
    RunTable({
        {"I4", I4(-2147483647 - 1), VT_I4, S_OK, I4(-2147483647 - 1)},
        {"I8", I8(0x123456789ABCDEFLL), VT_I8, S_OK, I8(0x123456789ABCDEFLL)},
        {"R8", R8(-0.1), VT_R8, S_OK, R8(-0.1)},
        {"BOOL", Bool(true), VT_BOOL, S_OK, Bool(true)},
        {"UI1", Of(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), VT_UI1, S_OK, Of(VT_UI1, [](VARIANT& v) { v.bVal = 200; })},
        {"UI8", Of(VT_UI8, [](VARIANT& v) { v.ullVal = ~0ull; }), VT_UI8, S_OK, Of(VT_UI8, [](VARIANT& v) { v.ullVal = ~0ull; })},
        {"DATE", Of(VT_DATE, [](VARIANT& v) { v.date = 45000.75; }), VT_DATE, S_OK, Of(VT_DATE, [](VARIANT& v) { v.date = 45000.75; })},
        {"ERROR", Of(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }), VT_ERROR, S_OK, Of(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; })},
        {"EMPTY", ComVariant(), VT_EMPTY, S_OK, ComVariant()},
        {"BSTR", Str(u"text"), VT_BSTR, S_OK, Str(u"text")},
    });
    ComVariant held = Str(u"the destination's own string");
    const ComVariant seven = I4(7);
    ASSERT_EQ(VariantChangeType(&held, &seven, 0, VT_I4), S_OK);
    EXPECT_TRUE(SameValue(held, I4(7)));
    // Same variant and same type at once: clearing the destination first would lose the 7 that is
    // to be kept.
    ASSERT_EQ(VariantChangeType(&held, &held, 0, VT_I4), S_OK);
    EXPECT_TRUE(SameValue(held, I4(7)));

    ComVariant locked;
    locked.vt = VT_ARRAY | VT_UI1;
    locked.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    // The lock makes the array impossible to destroy, and so the destination impossible to clear.
    ASSERT_EQ(SafeArrayLock(locked.parray), S_OK);
    EXPECT_EQ(VariantChangeType(&locked, &seven, 0, VT_I4), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(locked.vt, VT_ARRAY | VT_UI1);
    // Has to happen before locked goes out of scope, or its array could not be destroyed then
    // either.
    ASSERT_EQ(SafeArrayUnlock(locked.parray), S_OK);
}

TEST(VariantChangeType, ArraysOnlyAsThemselves) {
    ComVariant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    ComVariant out;
    // An array converts only to exactly its own array type: not to a scalar, not to an array of
    // another element type, and a scalar does not become an array of one.
    EXPECT_EQ(VariantChangeType(&out, &bytes, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &bytes, 0, VT_ARRAY | VT_VARIANT), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&out, &bytes, 0, VT_ARRAY | VT_UI1), S_OK);
    EXPECT_NE(out.parray, bytes.parray);  // a copy of its own
    ComVariant one = I4(1);
    EXPECT_EQ(VariantChangeType(&out, &one, 0, VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH);
}

// An object whose value (DISPID_VALUE) is a number.
class Valued : public DispatchObject<Valued> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Valued>(u"IValued", GUID{1, 2, 3, {4}})
            .PropertyGet(DISPID_VALUE, u"Value", VT_I4, [](Valued&) { return LONG(77); })
            .Build();
    }
};

TEST(VariantChangeType, ObjectsGiveTheirValueProperty) {
    auto obj = MakeCom<Valued>();
    ComVariant v(static_cast<IDispatch*>(obj.Get()));
    ComVariant out;
    // Takes two steps: the object's value property gives the LONG 77, which is then converted to
    // text.
    ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(out.bstrVal), u"77");
    // The flag forbids asking for the value property, and without that an object has no number to
    // give.
    EXPECT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    // To IUnknown the object itself goes, one more reference held.
    ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_UNKNOWN), S_OK);
    // The cast goes by way of IDispatch because that is the pointer v was made from.
    EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(static_cast<IDispatch*>(obj.Get())));
    // An object without IDispatch has no value.
    Probe* probe = new Probe;
    ComVariant unk(static_cast<IUnknown*>(probe));
    // Gives up the reference from new, so unk is the only owner and the probe goes away with it.
    probe->Release();
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(Variant, CopyIsDeep) {
    ComVariant a = Str(u"text");
    ComVariant b;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    ASSERT_NE(a.bstrVal, b.bstrVal);
    // Changes the original in place; b would show the capital T if the two shared one string.
    a.bstrVal[0] = u'T';
    EXPECT_EQ(BstrView(b.bstrVal), u"text");

    ComVariant arr;
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    BYTE* data;
    ASSERT_EQ(SafeArrayAccessData(arr.parray, reinterpret_cast<void**>(&data)), S_OK);
    data[0] = 1, data[1] = 2, data[2] = 3;
    SafeArrayUnaccessData(arr.parray);
    // Goes through the copy constructor, where the string above went through VariantCopy. The copy
    // is taken while the array holds 1, 2, 3, so index 1 has to stay 2 in it whatever happens to
    // the original.
    ComVariant arrCopy(arr);
    ASSERT_NE(arrCopy.parray, arr.parray);
    data[1] = 99;
    BYTE got = 0;
    LONG idx = 1;
    ASSERT_EQ(SafeArrayGetElement(arrCopy.parray, &idx, &got), S_OK);
    EXPECT_EQ(got, 2);
}

TEST(Variant, InterfaceReferencesFollowCopiesAndClears) {
    Probe* p = new Probe;
    // The count is shared by all tests in the process, so a probe left over from an earlier test
    // would show here.
    ASSERT_EQ(Probe::alive, 1);
    {
        // The variant adds its own reference to the one from new, giving 2; the copy in w makes it
        // 3, and clearing w brings it back to 2.
        ComVariant v(static_cast<IUnknown*>(p));
        EXPECT_EQ(p->Refs(), 2u);
        ComVariant w;
        ASSERT_EQ(VariantCopy(&w, &v), S_OK);
        EXPECT_EQ(p->Refs(), 3u);
        ASSERT_EQ(VariantClear(&w), S_OK);
        EXPECT_EQ(w.vt, VT_EMPTY);
        EXPECT_EQ(p->Refs(), 2u);
        // Copying over a variant that holds the object releases the old hold.
        ASSERT_EQ(VariantCopy(&w, &v), S_OK);
        ComVariant one = I4(1);
        // w held a third reference until now. If the copy only overwrote the pointer, the count
        // would stay at 3.
        ASSERT_EQ(VariantCopy(&w, &one), S_OK);
        EXPECT_EQ(w.vt, VT_I4);
        EXPECT_EQ(p->Refs(), 2u);
    }
    // v released its reference at the end of the block, which leaves the one from new.
    EXPECT_EQ(p->Refs(), 1u);
    p->Release();
    EXPECT_EQ(Probe::alive, 0);
}

TEST(Variant, CopyIndReadsThroughReferences) {
    BSTR s = SysAllocString(u"ref");
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_BSTR;
    byref.pbstrVal = &s;
    ComVariant plain;
    ASSERT_EQ(VariantCopy(&plain, &byref), S_OK);
    EXPECT_EQ(plain.vt, VT_BYREF | VT_BSTR);  // the reference itself
    ComVariant deep;
    ASSERT_EQ(VariantCopyInd(&deep, &byref), S_OK);
    EXPECT_EQ(deep.vt, VT_BSTR);
    EXPECT_NE(deep.bstrVal, s);
    EXPECT_EQ(BstrView(deep.bstrVal), u"ref");
    // byref and plain only point at s and do not own it, so it has to be freed by hand; deep has a
    // string of its own.
    SysFreeString(s);

    VARIANT self;
    VariantInit(&self);
    self.vt = VT_BYREF | VT_VARIANT;
    VARIANT loop = self;
    // loop took only its type from self; now each refers to the other, and following the
    // references would never reach a value. The copy has to notice this and return an error.
    loop.pvarVal = &self;
    self.pvarVal = &loop;
    EXPECT_EQ(VariantCopyInd(&deep, &loop), E_INVALIDARG);
}

TEST(Variant, ClearRefusesWhatItCannotFree) {
    VARIANT odd;
    VariantInit(&odd);
    // A type number that VariantClear does not know. It cannot tell what the value owns, so it has
    // to leave the variant untouched instead of marking it EMPTY.
    odd.vt = 0x47;
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(odd.vt, 0x47);

    // A plain VARIANT has no destructor, so the clear that succeeds at the end is also what frees
    // the array.
    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 1);
    ASSERT_EQ(SafeArrayLock(arr.parray), S_OK);
    EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(arr.vt, VT_ARRAY | VT_UI1);
    SafeArrayUnlock(arr.parray);
    EXPECT_EQ(VariantClear(&arr), S_OK);
    EXPECT_EQ(arr.vt, VT_EMPTY);
}

TEST(VariantTime, ConvertsBothWays) {
    struct Case { DATE date; SYSTEMTIME st; };
    // SYSTEMTIME has the day of the week third, before the day: {1899, 12, 6, 30} is Saturday, 30
    // December 1899, day zero. The last two rows are the ends of the range, 31 December 9999 and 1
    // January 100.
    const Case cases[] = {
        {0.0, {1899, 12, 6, 30, 0, 0, 0, 0}},
        {36526.5, {2000, 1, 6, 1, 12, 0, 0, 0}},
        {-1.25, {1899, 12, 5, 29, 6, 0, 0, 0}},  // the fraction counts forward from midnight
        {60.0, {1900, 2, 3, 28, 0, 0, 0, 0}},
        {61.0, {1900, 3, 4, 1, 0, 0, 0, 0}},     // 1900 has no 29 February
        {2958465.0, {9999, 12, 5, 31, 0, 0, 0, 0}},
        {-657434.0, {100, 1, 5, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        // Seconds and milliseconds are not compared; all cases fall on whole minutes.
        EXPECT_EQ(std::make_tuple(st.wYear, st.wMonth, st.wDay, st.wDayOfWeek, st.wHour, st.wMinute),
                  std::make_tuple(c.st.wYear, c.st.wMonth, c.st.wDay, c.st.wDayOfWeek, c.st.wHour, c.st.wMinute))
            << c.date;
        // Far outside the range of dates, so a call that reports success without writing a result
        // is caught.
        DATE back = -1e9;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &back));
        EXPECT_DOUBLE_EQ(back, c.date);
    }
    // 2001 is not a leap year, so this day does not exist and has to be refused, not carried over
    // to 1 March.
    SYSTEMTIME feb29{2001, 2, 0, 29, 0, 0, 0, 0};
    DATE d;
    EXPECT_FALSE(SystemTimeToVariantTime(&feb29, &d));
    SYSTEMTIME st;
    // One day past 31 December 9999, the last date accepted above.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));
}

}  // namespace

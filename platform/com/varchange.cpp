// VariantChangeType: the coercions automation applies to arguments and
// results.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// A number on its way between types. Integers keep their exact value.
struct Num {
    // Tells which of i and d holds the value; the other stays 0.
    enum Kind { Int, Real } kind = Int;
    // Wide enough for both INT64_MIN and UINT64_MAX, so one signed type carries each integer type
    // exactly and range checks compare without wrapping.
    __int128 i = 0;
    double d = 0;
    // Set for VT_BOOL, whose true is stored as -1. Without it NumberTo would refuse True for the
    // unsigned types as out of range.
    bool fromBool = false;
};

bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Besides naming valid targets, this tells VariantChangeTypeEx which values own no memory or
// reference and can be copied by plain assignment.
bool IsNumericType(VARTYPE vt) {
    return IsIntegerType(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_BOOL;
}

// A type that is not listed gets the VT_UI8 range, so callers must pass integer types only.
// NumberTo deals with BOOL, the reals and DATE before it calls this.
void IntegerRange(VARTYPE vt, __int128& lo, __int128& hi) {
    switch (vt) {
    case VT_I1: lo = INT8_MIN, hi = INT8_MAX; break;
    case VT_UI1: lo = 0, hi = UINT8_MAX; break;
    case VT_I2: lo = INT16_MIN, hi = INT16_MAX; break;
    case VT_UI2: lo = 0, hi = UINT16_MAX; break;
    case VT_I4: case VT_INT: lo = INT32_MIN, hi = INT32_MAX; break;
    case VT_UI4: case VT_UINT: lo = 0, hi = UINT32_MAX; break;
    case VT_I8: lo = INT64_MIN, hi = INT64_MAX; break;
    default: lo = 0, hi = UINT64_MAX; break;  // VT_UI8
    }
}

// EMPTY counts as integer 0. An unlisted type would read as 0 too, so callers have to sort those
// out first, as ToText does with IsIntegerType.
Num NumberOf(const VARIANT& v) {
    Num n;
    switch (v.vt) {
    case VT_EMPTY: break;
    // The cast reads the byte as signed whatever the signedness of CHAR: 0xFF gives -1.
    case VT_I1: n.i = static_cast<signed char>(v.cVal); break;
    case VT_UI1: n.i = v.bVal; break;
    case VT_I2: n.i = v.iVal; break;
    case VT_UI2: n.i = v.uiVal; break;
    case VT_I4: n.i = v.lVal; break;
    case VT_INT: n.i = v.intVal; break;
    case VT_UI4: n.i = v.ulVal; break;
    case VT_UINT: n.i = v.uintVal; break;
    case VT_I8: n.i = v.llVal; break;
    case VT_UI8: n.i = v.ullVal; break;
    case VT_BOOL: n.i = v.boolVal, n.fromBool = true; break;
    case VT_R4: n.kind = Num::Real, n.d = v.fltVal; break;
    case VT_R8: n.kind = Num::Real, n.d = v.dblVal; break;
    case VT_DATE: n.kind = Num::Real, n.d = v.date; break;
    default: break;
    }
    return n;
}

double AsDouble(const Num& n) { return n.kind == Num::Real ? n.d : static_cast<double>(n.i); }

// Only narrows and stores. The value must already lie within the type's range, which NumberTo
// checks; a larger one would lose its high bits silently.
HRESULT StoreInteger(VARTYPE vt, __int128 value, VARIANT& out) {
    out.vt = vt;
    switch (vt) {
    case VT_I1: out.cVal = static_cast<CHAR>(value); break;
    case VT_UI1: out.bVal = static_cast<BYTE>(value); break;
    case VT_I2: out.iVal = static_cast<SHORT>(value); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(value); break;
    case VT_I4: out.lVal = static_cast<LONG>(value); break;
    case VT_INT: out.intVal = static_cast<INT>(value); break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(value); break;
    case VT_UINT: out.uintVal = static_cast<UINT>(value); break;
    case VT_I8: out.llVal = static_cast<LONGLONG>(value); break;
    default: out.ullVal = static_cast<ULONGLONG>(value); break;
    }
    return S_OK;
}

// A number into a numeric type (integers, reals, DATE, BOOL).
HRESULT NumberTo(const Num& n, VARTYPE vt, VARIANT& out) {
    if (vt == VT_BOOL) {
        // Tested without rounding, so 0.5 is True although it would become 0 as an integer.
        bool nonzero = n.kind == Num::Real ? n.d != 0.0 : n.i != 0;
        out.vt = VT_BOOL;
        out.boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (vt == VT_R8) {
        out.vt = VT_R8, out.dblVal = AsDouble(n);
        return S_OK;
    }
    if (vt == VT_R4) {
        double d = AsDouble(n);
        // Only a finite value that float cannot hold is an overflow, such as 1e39. Infinities and
        // NaN pass through, as float has them too.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out.vt = VT_R4, out.fltVal = static_cast<float>(d);
        return S_OK;
    }
    if (vt == VT_DATE) {
        // The test below is a negated "inside the range" so that NaN, for which both comparisons
        // are false, is refused as well.
        double d = AsDouble(n);
        // 0100-01-01 .. 9999-12-31 23:59:59
        if (!(d > -657435.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
        out.vt = VT_DATE, out.date = d;
        return S_OK;
    }
    __int128 lo, hi;
    IntegerRange(vt, lo, hi);
    __int128 value;
    if (n.kind == Num::Real) {
        // Half way goes to the even neighbour: 2.5 -> 2, 3.5 -> 4, -2.5 -> -2.
        double r = std::nearbyint(n.d);
        // Refuses NaN and infinities, and keeps the cast below within __int128, where a larger
        // double would be undefined behaviour. The exact limits of the target type are checked
        // further down.
        if (!std::isfinite(r) || std::fabs(r) >= 0x1p100) return DISP_E_OVERFLOW;
        value = static_cast<__int128>(r);
    } else if (n.fromBool && lo == 0) {
        // VARIANT_TRUE into an unsigned type: every bit set.
        value = n.i == 0 ? 0 : hi;
    } else {
        // True going into a signed type also takes this way and stays -1.
        value = n.i;
    }
    // Checked after rounding: 255.4 into VT_UI1 becomes 255 and fits, while 255.5 becomes 256 and
    // overflows.
    if (value < lo || value > hi) return DISP_E_OVERFLOW;
    return StoreInteger(vt, value, out);
}

// Returns a view into the caller's text, without a copy. Besides the ASCII blanks it drops U+3000,
// the ideographic space.
std::u16string_view Trim(std::u16string_view s) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x3000; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal text: [+|-] digits [. digits] [e|E [+|-] digits], at least one
// digit before the exponent. Integers are read exactly. A number beyond the
// range of a double reads as an infinity (the caller reports the overflow).
bool ParseNumber(std::u16string_view text, Num& n) {
    text = Trim(text);
    // Collects only characters the grammar accepted, so strtod never sees forms it would take by
    // itself, such as "inf", "nan" or hexadecimal.
    std::string ascii;
    std::size_t i = 0;
    auto digits = [&] {
        // Returns how many digits were consumed, which lets the caller notice a part that has
        // none.
        std::size_t start = i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') ascii.push_back(static_cast<char>(text[i++]));
        return i - start;
    };
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
    std::size_t mantissa = digits();
    bool integral = true;
    if (i < text.size() && text[i] == u'.') {
        ascii.push_back('.');
        ++i;
        mantissa += digits();
        integral = false;
    }
    // Digits on one side of the point are enough: "5." and ".5" are read, "." and "+" are not.
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
        // An exponent without digits spoils the text: "1e" is refused and not read as 1.
        if (digits() == 0) return false;
        integral = false;
    }
    // Whatever is left over refuses the whole text, so "1,000" and "12 kg" are no numbers.
    if (i != text.size()) return false;
    if (integral) {
        bool negative = ascii[0] == '-';
        __int128 v = 0;
        bool huge = false;
        for (char c : ascii) {
            if (c < '0' || c > '9') continue;
            // With v at most 2^100, the next step stays far below the limit of __int128. Longer
            // numbers go on as a double: integer targets then report an overflow, while VT_R8
            // still gets a rounded value.
            if (v > (__int128(1) << 100)) huge = true;
            else v = v * 10 + (c - '0');
        }
        if (!huge) {
            n.kind = Num::Int;
            n.i = negative ? -v : v;
            return true;
        }
    }
    n.kind = Num::Real;
    n.d = std::strtod(ascii.c_str(), nullptr);  // LC_NUMERIC is "C"
    return true;
}

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Automation writes reals with 15 significant digits (7 for R4), trailing
// zeros dropped, as "%G" would: 0.1 + 0.2 reads "0.3", 1e20 "1E+20".
std::u16string RealText(double d, bool single) {
    if (d == 0) return u"0";  // also -0
    char buf[64];
    auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::general, 7)
                    : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
    // to_chars writes no terminating null, so the end of the text comes from r.ptr.
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return Ascii(s);
}

// en-US short form: "M/D/YYYY h:mm:ss AM"; the date alone at midnight, the
// time alone on day 0.
bool DateText(DATE date, std::u16string& out) {
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(date, &st)) return false;
    char buf[64];
    std::string s;
    bool hasTime = st.wHour || st.wMinute || st.wSecond;
    // trunc gives 0 between -1 and 1, so 0.5 reads "12:00:00 PM" alone. Exactly 0 has no time
    // either and shows its date, "12/30/1899", so the text is never empty.
    bool hasDate = std::trunc(date) != 0 || !hasTime;
    if (hasDate) {
        std::snprintf(buf, sizeof buf, "%u/%u/%u", st.wMonth, st.wDay, st.wYear);
        s = buf;
    }
    if (hasTime) {
        // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 shows as 1.
        unsigned h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        std::snprintf(buf, sizeof buf, "%s%u:%02u:%02u %s", hasDate ? " " : "", h12, st.wMinute, st.wSecond,
                      st.wHour < 12 ? "AM" : "PM");
        s += buf;
    }
    out = Ascii(s);
    return true;
}

HRESULT ToText(const VARIANT& v, USHORT flags, VARIANT& out) {
    std::u16string text;
    switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
        if (flags & VARIANT_ALPHABOOL) text = v.boolVal ? u"True" : u"False";
        else text = v.boolVal ? u"-1" : u"0";
        break;
    case VT_R4: text = RealText(v.fltVal, true); break;
    case VT_R8: text = RealText(v.dblVal, false); break;
    case VT_DATE:
        if (!DateText(v.date, text)) return DISP_E_OVERFLOW;
        break;
    default: {
        // Must come before NumberOf, which would turn an unknown type into 0.
        if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
        Num n = NumberOf(v);
        bool negative = n.i < 0;
        unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(n.i) : n.i;
        // Digits come lowest first and each goes to the front: 120 builds "0", "20", "120". The
        // body runs at least once, so 0 gives "0".
        do {
            text.insert(text.begin(), static_cast<char16_t>(u'0' + static_cast<int>(mag % 10)));
            mag /= 10;
        } while (mag);
        if (negative) text.insert(text.begin(), u'-');
    }
    }
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocStringView(text);
    return out.bstrVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT FromText(BSTR s, VARTYPE vt, VARIANT& out) {
    std::u16string_view text = BstrView(s);
    // The two words are tried first, in any case and with blanks around them. Other text goes on
    // as a number, so "2" is True and "yes" is a type mismatch.
    if (vt == VT_BOOL) {
        std::u16string_view t = Trim(text);
        if (WStrCompareNoCase(t, u"True") == 0 || WStrCompareNoCase(t, u"False") == 0) {
            out.vt = VT_BOOL;
            out.boolVal = WStrCompareNoCase(t, u"True") == 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    if (!IsNumericType(vt)) return DISP_E_TYPEMISMATCH;  // text to DATE is not read
    if (vt == VT_DATE) return DISP_E_TYPEMISMATCH;
    Num n;
    if (!ParseNumber(text, n)) return DISP_E_TYPEMISMATCH;
    // Text holds no infinities: one here is a number too large for any type.
    if (n.kind == Num::Real && !std::isfinite(n.d)) return DISP_E_OVERFLOW;
    // The usual numeric rules apply from here: "2.5" into VT_I4 gives 2, "300" into VT_UI1
    // overflows.
    return NumberTo(n, vt, out);
}

// VT_VARIANT is left out on purpose of single values: VariantChangeTypeEx accepts it only as the
// element type of an array.
bool IsTargetType(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN ||
           vt == VT_ERROR || IsNumericType(vt);
}

// Declared ahead because Convert and ValueOfObject call each other.
HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT& out);

// An object's value: its DISPID_VALUE property.
HRESULT ValueOfObject(IDispatch* obj, USHORT flags, VARTYPE vt, VARIANT& out) {
    if (!obj || (flags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ComVariant value;
    HRESULT hr = obj->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    // The object's own error is replaced, so callers see one code for any object without a usable
    // value.
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // The added flag ends the recursion after one step: an object whose value is itself an object
    // yields DISP_E_TYPEMISMATCH and cannot loop.
    return Convert(value, flags | VARIANT_NOVALUEPROP, vt, out);
}

// Expects out empty and zeroed, since the branches for null objects set only vt and leave the
// pointer as it came. VT_EMPTY as target likewise returns out untouched.
HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT& out) {
    if (in.vt == vt) return VariantCopy(&out, &in);
    if (vt == VT_EMPTY) return S_OK;
    if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;  // arrays only as themselves
    if (in.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
    switch (in.vt) {
    case VT_NULL:
        return DISP_E_TYPEMISMATCH;
    case VT_ERROR:
        return DISP_E_TYPEMISMATCH;
    case VT_DISPATCH:
        if (vt == VT_UNKNOWN) {
            out.vt = VT_UNKNOWN;
            // A null object stays null under the new type and succeeds, whereas asking a null
            // object for its value fails in ValueOfObject.
            if (!in.pdispVal) return S_OK;
            return in.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out.punkVal));
        }
        return ValueOfObject(in.pdispVal, flags, vt, out);
    case VT_UNKNOWN:
        // Only IDispatch offers a default value, so a bare IUnknown can become nothing but
        // VT_DISPATCH.
        if (vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        out.vt = VT_DISPATCH;
        if (!in.punkVal) return S_OK;
        if (FAILED(in.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out.pdispVal)))) {
            // Reset without a release, because the failed query gave no reference that could be
            // released.
            VariantInit(&out);
            return DISP_E_TYPEMISMATCH;
        }
        return S_OK;
    case VT_BSTR:
        return FromText(in.bstrVal, vt, out);
    default:
        break;
    }
    // in is EMPTY or numeric from here on.
    switch (vt) {
    case VT_NULL:
        if (in.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    case VT_BSTR:
        return ToText(in, flags, out);
    case VT_DISPATCH:
    case VT_UNKNOWN:
        if (in.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        out.vt = vt;  // a null object
        return S_OK;
    case VT_ERROR:
        return DISP_E_TYPEMISMATCH;
    default:
        // EMPTY arrives here as integer 0 and becomes 0, 0.0 or False, depending on the target.
        return NumberTo(NumberOf(in), vt, out);
    }
}

}  // namespace

// Checks the requested type, converts into a local variant and touches dest last.
// DISP_E_BADVARTYPE means that vt is no possible target at all; DISP_E_TYPEMISMATCH means that
// this value cannot become vt.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    VARTYPE base = vt & VT_TYPEMASK;
    bool known = (vt & VT_ARRAY) ? base == VT_VARIANT || (IsTargetType(base) && base != VT_EMPTY && base != VT_NULL)
                                 : IsTargetType(vt);
    if (!known || (vt & VT_BYREF) || (vt & ~(VT_TYPEMASK | VT_ARRAY))) return DISP_E_BADVARTYPE;
    if (src->vt == vt && (IsNumericType(vt) || vt == VT_EMPTY || vt == VT_NULL || vt == VT_ERROR)) {
        // Already of the type, and owning nothing (the common argument):
        // the value as it is, without a copy on the way.
        if (dest == src) return S_OK;
        // Taken before dest is cleared, because src may lie in memory that dest owns and the clear
        // would free.
        const VARIANT value = *src;
        HRESULT hr = VariantClear(dest);
        if (FAILED(hr)) return hr;
        *dest = value;
        return S_OK;
    }
    // A value that owns nothing is read where it is; others are copied
    // first (dereferenced), as dest may be src or hold it.
    const bool plain = IsNumericType(src->vt) || src->vt == VT_EMPTY || src->vt == VT_NULL || src->vt == VT_ERROR;
    ComVariant in;
    HRESULT hr = plain ? S_OK : VariantCopyInd(&in, src);
    if (FAILED(hr)) return hr;
    ComVariant out;
    hr = Convert(plain ? *src : in, flags, vt, out);
    if (FAILED(hr)) return hr;
    // Cleared only once the result is ready, so a failed conversion leaves dest with its old
    // value.
    hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    return out.Detach(dest);
}

// The locale handed on has no effect, as VariantChangeTypeEx does not read that parameter.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, 0x0409, flags, vt);
}

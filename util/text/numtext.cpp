/*
 * Turns colours, numbers, fractions, angles and dates into text and back. The formatters that
 * write to a buffer finish in Store, which uses the caller's buffer or a static one of the
 * function, while the CString forms pass a local buffer and so leave the static ones alone.
 * Degrees, minutes and seconds are split by SplitDms, which needs the same decimals and width as
 * the format that prints them. The angle parsers copy their text first, into AngleFields for the
 * fields of one angle or TwoTokens for a pair, because tokenizing cuts the text up. Longitude and
 * latitude texts put a hemisphere letter in place of the sign.
 */
#include "util/text/numtext.h"

#include <climits>
#include <cmath>
#include <string>

#include "geo/angles.h"
#include "geo/points.h"
#include "geo/rounding.h"
#include "platform/datetime.h"
#include "platform/format.h"
#include "platform/utf16.h"
#include "util/text/textutil.h"
#include "util/text/textutil_runtime.h"

namespace {

// Field delimiters of degrees and minutes: . ; : , * / space and the
// full-width colon, semicolon and middle dot.
constexpr char16_t kDmsDelimiters[] = u".;:,*/* \xFF1A\xFF1B\x30FB";

// The results of the formatters whose caller passes no buffer, one buffer
// each, valid until the next call of the same function; not guarded, so
// those forms are used from one thread at a time.
WCHAR g_dmsBuffer[kNumTextBufferSize];
WCHAR g_dmBuffer[kNumTextBufferSize];
WCHAR g_commasBuffer[kNumTextBufferSize];
WCHAR g_lonBuffer[kNumTextBufferSize];
WCHAR g_latBuffer[kNumTextBufferSize];
WCHAR g_lonLatDmsBuffer[kNumTextBufferSize];
WCHAR g_lonLatDmBuffer[kNumTextBufferSize];

// The result goes into format strings built at run time, where a negative count would put a stray
// minus sign after the point.
int ClampDecimals(int d) { return d < 0 ? 0 : (d > 20 ? 20 : d); }

// Whole degrees or minutes of a non-negative value; values past the int
// range (and NaN) saturate instead of overflowing the conversion.
int WholePart(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(v >= 0)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

// Copies the text to `out`, or to `fallback` when `out` is null, and returns the buffer used. Text
// longer than kNumTextBufferSize - 1 units is cut, and the result is terminated in either case. A
// caller's buffer needs room for the text and its NUL, up to kNumTextBufferSize units.
LPWSTR Store(const std::u16string& text, LPWSTR out, WCHAR* fallback) {
    LPWSTR dst = out ? out : fallback;
    std::size_t n = text.size() < static_cast<std::size_t>(kNumTextBufferSize) ? text.size()
                                                                                  : kNumTextBufferSize - 1;
    text.copy(dst, n);
    dst[n] = 0;
    return dst;
}

struct Dms {
    int degrees;
    int minutes;
    double seconds;
};

// Degrees, minutes and seconds of a = |x|, with seconds that would print as
// 60 carried into the minutes and the minutes into the degrees.
Dms SplitDms(double a, int decimals, int width) {
    Dms r;
    // The 1e-30 vanishes in the sum unless a is itself tiny, so it does not lift 1.9999999999 to
    // 2.
    r.degrees = WholePart(a + 1e-30);
    // For a = 35.51 the degrees are 35, m is 30.6, the minutes are 30 and the seconds 36.
    double m = (a - r.degrees) * 60;
    r.minutes = WholePart(m + 1e-30);
    r.seconds = (m - r.minutes) * 60;
    if (r.seconds < 0) r.seconds = 0;
    // Only seconds this close to 60 can round up to it, so other values skip the trial formatting.
    if (r.seconds > 59.0) {
        std::u16string fmt = FormatString(u"%%0%d.%df", width, decimals);
        std::u16string text = FormatString(fmt.c_str(), r.seconds + 1e-30);
        // Asks whether the printed text starts with 60, so the carry agrees with the rounding of
        // the final output. With one decimal 59.96 prints as 60.0 and carries, while 59.94 prints
        // as 59.9 and does not. An angle of 35 degrees 59 minutes 59.96 seconds thus becomes
        // 36:00:00.0 and not 35:59:60.0.
        if (text.rfind(u"60", 0) == 0) {
            ++r.minutes;
            r.seconds = 0;
            if (r.minutes > 59) {
                r.minutes = 0;
                if (r.degrees < INT_MAX) ++r.degrees;
            }
        }
    }
    return r;
}

// Field width of the seconds: two digits, plus the point and the decimals when there are any. One
// decimal gives 4, as in 05.0, and none gives 2.
int SecondsWidth(int decimals) { return decimals >= 1 ? decimals + 3 : decimals + 2; }

// Leading sign or hemisphere letter of a degrees text: the rest of the text
// after it, and whether the angle is negative.
LPCWSTR StripSign(LPCWSTR text, bool& negative) {
    negative = false;
    WCHAR c = text[0];
    if (c == u'-' || c == u'S' || c == u'W') {
        negative = true;
        return text + 1;
    }
    if (c == u'+' || c == u'N' || c == u'E') return text + 1;
    return text;
}

// An angle text after its sign or hemisphere letter, copied for splitting
// into fields, with its degrees field split off (null when there is none).
struct AngleFields {
    // `degrees` and `context` point into this array, so an object is used where it was made and
    // not copied.
    WCHAR buffer[200];
    LPWSTR context = nullptr;
    LPWSTR degrees = nullptr;
    bool negative = false;

    explicit AngleFields(LPCWSTR text) {
        LPCWSTR rest = StripSign(text, negative);
        buffer[0] = 0;
        SetStringN(buffer, rest, 200);
        degrees = WcsTokR(buffer, kDmsDelimiters, &context);
    }
    // The field after `previous` up to one of `delimiters`; null after a
    // missing field.
    LPWSTR Next(LPCWSTR previous, LPCWSTR delimiters) {
        return previous ? WcsTokR(nullptr, delimiters, &context) : nullptr;
    }
    // The sign is applied to the finished angle, not to the degrees field: in "-0:30" that field
    // reads as 0 and could not carry it.
    double Signed(double value) const { return negative ? -value : value; }
};

// A field led by a hemisphere letter or '-': the angle after it, positive
// only after the letter `positive`.
double HemisphereField(LPCWSTR field, WCHAR positive, double (*parse)(LPCWSTR)) {
    // The lead character is skipped before parsing, otherwise the parser would apply the sign too
    // and the two would cancel out. With `positive` E, "W139:30" is parsed as 139.5 and returned
    // as -139.5.
    double v = parse(field + 1);
    return field[0] == positive ? v : -v;
}

// Splits "first second" at blanks into two tokens (null when missing).
struct TwoTokens {
    WCHAR buffer[1000];
    LPWSTR first = nullptr;
    LPWSTR second = nullptr;
    // Anything after the second token is ignored. The tokens point into `buffer`, so they live
    // only as long as this object.
    explicit TwoTokens(LPCWSTR text) {
        buffer[0] = 0;
        SetStringN(buffer, text, 1000);
        LPWSTR context = nullptr;
        first = WcsTokR(buffer, u" ", &context);
        if (first) second = WcsTokR(nullptr, u" ", &context);
    }
};

}  // namespace

// ---- Colours ----

COLORREF ParseColor(LPCWSTR text) {
    if (!text || !*text) return 0;
    if (text[0] != u'#') return static_cast<COLORREF>(HexToInt(text));
    DWORD v = static_cast<DWORD>(HexToInt(text + 1));
    // Swaps the lowest and third bytes and keeps green and the top byte: #ff0000 gives 0x000000FF
    // and #80ff0000 gives 0x800000FF.
    return (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
}

COLORREF ParseColorArgb(LPCWSTR text) {
    COLORREF color = ParseColor(text);
    // An empty text stays 0 here and does not get the opaque alpha added below.
    if (!text || !*text) return color;
    LPCWSTR digits = text[0] == u'#' ? text + 1 : text;
    // Six digits or fewer carry no alpha, so the colour is made opaque: #ff0000 gives 0xFF0000FF.
    // With seven or more the alpha comes from the text.
    if (WStrLen(digits) < 7) color |= 0xFF000000u;
    return color;
}

CString FormatColor(COLORREF color) {
    unsigned r = color & 0xFF;
    unsigned g = (color >> 8) & 0xFF;
    unsigned b = (color >> 16) & 0xFF;
    unsigned a = (color >> 24) & 0xFF;
    CString s;
    // A top byte of 0 is left out of the text. ParseColor reads the six digits back with 0 there,
    // but ParseColorArgb reads them as opaque.
    if (a == 0) {
        s.Format(u"#%02x%02x%02x", r, g, b);
    } else {
        s.Format(u"#%02x%02x%02x%02x", a, r, g, b);
    }
    return s;
}

// ---- Numbers ----

double ParseNumberOrRatio(LPCWSTR text) {
    if (!text || !*text) return 0.0;
    std::u16string copy;
    // Reads at most 990 units, dropped commas included, so that "1/25,000" is understood as
    // 1/25000.
    for (int i = 0; i < 990 && text[i]; ++i)
        if (text[i] != u',') copy.push_back(text[i]);
    std::size_t slash = copy.find(u'/');
    if (slash == std::u16string::npos) return WcsToD(copy.c_str());
    double numerator = WcsToD(copy.substr(0, slash).c_str());
    double denominator = WcsToD(copy.c_str() + slash + 1);
    // A zero or negative denominator is ignored: "5/0" gives 5.
    return denominator > 0.0 ? numerator / denominator : numerator;
}

LONGLONG ParseClampedInt64(LPCWSTR text) {
    if (!text) return 0;
    while (*text == u' ' || *text == u'\t') ++text;
    bool negative = false;
    // The sign is consumed whichever it is, and only '-' sets the flag.
    if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
    unsigned long long value = 0;
    // The largest magnitude allowed, which is one greater on the negative side.
    const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
    while (*text >= u'0' && *text <= u'9') {
        const unsigned digit = static_cast<unsigned>(*text++ - u'0');
        // Tests before multiplying, so the product cannot overflow. Once the value has reached the
        // limit the test holds for each further digit, so it stays there while the remaining
        // digits are consumed.
        value = (value > (limit - digit) / 10) ? limit : value * 10 + digit;
    }
    // The magnitude of LLONG_MIN does not fit a LONGLONG and cannot be cast and negated like the
    // others.
    if (negative) return value == 0x8000000000000000ULL ? LLONG_MIN : -static_cast<LONGLONG>(value);
    return static_cast<LONGLONG>(value);
}

int ParseClampedInt(LPCWSTR text) {
    // Parsing in 64 bits first leaves room to see the excess: "3000000000" gives INT_MAX.
    const LONGLONG v = ParseClampedInt64(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

HxFraction ParseFraction(LPCWSTR text) {
    HxFraction f{0, 0};
    if (!text || !*text) return f;
    WCHAR buffer[200];
    buffer[0] = 0;
    SetStringN(buffer, text, 200);
    LPWSTR context = nullptr;
    LPWSTR first = WcsTokR(buffer, u"/", &context);
    LPWSTR second = first ? WcsTokR(nullptr, u"/", &context) : nullptr;
    // Without two fields the result is 0/0, so "5" alone is not read as 5/1. A zero denominator
    // can also come from the text, so callers check it before dividing.
    if (!second) return f;
    f.numerator = WcsToI(first);
    f.denominator = WcsToI(second);
    // Moves the sign to the numerator: "3/-4" becomes -3/4.
    if (f.denominator < 0) {
        // INT_MIN has no positive counterpart; it stays as it is.
        if (f.denominator != INT_MIN) f.denominator = -f.denominator;
        if (f.numerator != INT_MIN) f.numerator = -f.numerator;
    }
    return f;
}

CString FormatDouble(double x, int digits) {
    x = SnapDoubleToDecimal(x);
    double a = std::fabs(x);
    // Very large and very small magnitudes use exponent form. Values nearer to zero than 1e-100
    // are excluded and end up as "0" below.
    if (a > 1e15 || (a > 1e-100 && a < 1e-10)) {
        int precision = digits < 0 ? 0 : (digits > 40 ? 40 : digits);
        std::u16string fmt = FormatString(u"%%.%de", precision);
        return CString(FormatString(fmt.c_str(), x));
    }
    int d = digits > 0 ? digits : 0;
    std::u16string whole = FormatString(u"%.0f", x);
    int length = static_cast<int>(whole.size());
    int n = d < 15 ? d : 15;
    // `length` counts a minus sign too, so a negative number may get one decimal less from this
    // step.
    if (n + length > 17) n = 17 - length > 0 ? 17 - length : 0;
    // At most 15 significant digits in all: a 16th or 17th digit shows
    // nothing but the binary representation error (and the snap's nudge
    // when the decimal conversions are not loaded), and a value written
    // with it would drift each time it is read back and written again.
    int integerDigits = 0;
    for (char16_t ch : whole)
        if (ch >= u'0' && ch <= u'9') ++integerDigits;
    // A lone zero before the point is not a significant digit, so 0.25 may use 15 decimals. The
    // count is taken from the rounded whole: 0.75 gives "1" and may use 14.
    if (whole == u"0" || whole == u"-0") integerDigits = 0;
    // For 1234.5678 with 15 digits asked, the step above leaves 13 decimals and this one 11. The
    // zeros trimmed below then leave "1234.5678".
    if (n > 15 - integerDigits) n = 15 - integerDigits > 0 ? 15 - integerDigits : 0;
    x = RoundToDigitsNearest(x, n);
    std::u16string fmt = FormatString(u"%%.%df", n);
    std::u16string text = FormatString(fmt.c_str(), x);
    // Only a text with decimals is trimmed; otherwise the zeros belong to the integer and 100
    // would turn into 1.
    if (n > 0) {
        while (text.size() > 1) {
            char16_t last = text.back();
            if (last == u'0') {
                text.pop_back();
            } else {
                if (last == u'.') text.pop_back();
                break;
            }
        }
    }
    // Avoids "-0" when a small negative value rounds away, such as -0.001 with two digits.
    if (WcsToD(text.c_str()) == 0.0) text.assign(1, u'0');
    return CString(text);
}

// Unlike FormatDouble this keeps trailing zeros, so 2.5 with two decimals gives "2.50".
CString FormatFixed(double x, int decimals) {
    int d = ClampDecimals(decimals);
    x = RoundToDigitsNearest(SnapDoubleToDecimal(x), d);
    std::u16string fmt = FormatString(u"%%.%df", d);
    return CString(FormatString(fmt.c_str(), x));
}

LPWSTR FormatNumberWithCommasBuf(LPWSTR out, double x, int decimals) {
    x = SnapDoubleToDecimal(x);
    // Beyond 1e15 the number is written in exponent form without commas, and `decimals` has no
    // effect.
    if (std::fabs(x) > 1e15) return Store(FormatString(u"%20.15e", x), out, g_commasBuffer);
    if (std::fabs(x) < 1e-10) x = 0;
    int d = ClampDecimals(decimals);
    x = RoundToDigitsNearest(x, d);
    std::u16string fmt = FormatString(u"%%.%df", d);
    std::u16string plain = FormatString(fmt.c_str(), x);
    std::size_t point = plain.find(u'.');
    if (point == std::u16string::npos) point = plain.size();
    std::u16string text;
    for (std::size_t i = 0; i < point; ++i) {
        text.push_back(plain[i]);
        std::size_t remaining = point - 1 - i;
        // A comma follows a digit when a multiple of three digits remains before the point:
        // 1234567.5 gives "1,234,567.5". The digit test keeps one from following the minus sign,
        // as in "-,123".
        if (remaining > 0 && remaining % 3 == 0 && plain[i] >= u'0' && plain[i] <= u'9') text.push_back(u',');
    }
    text.append(plain, point, std::u16string::npos);
    if (!text.empty() && (text.back() == u'.' || text.back() == u',')) text.pop_back();
    return Store(text, out, g_commasBuffer);
}

CString FormatNumberWithCommas(double x, int decimals) {
    WCHAR buffer[kNumTextBufferSize];
    return CString(FormatNumberWithCommasBuf(buffer, x, decimals));
}

// ---- Degrees, minutes, seconds ----

LPWSTR FormatDMSBuf(double x, int decimals, LPWSTR out) {
    int d = ClampDecimals(decimals);
    int w = SecondsWidth(d);
    // The sign is a text of its own because the degrees may be 0: -0.5 gives "-0:30:00" with no
    // decimals.
    const char16_t* sign = x < 0 ? u"-" : u"";
    Dms v = SplitDms(std::fabs(x), d, w);
    // The doubled percent signs survive this pass as the format for the next one. One decimal
    // gives "%d:%02d:%04.1f", which prints -35.51 as "-35:30:36.0" after the sign is put in front.
    std::u16string fmt = FormatString(u"%s%%d:%%02d:%%0%d.%df", sign, w, d);
    return Store(FormatString(fmt.c_str(), v.degrees, v.minutes, v.seconds + 1e-30), out, g_dmsBuffer);
}

CString FormatDMS(double x, int decimals) {
    WCHAR buffer[kNumTextBufferSize];
    return CString(FormatDMSBuf(x, decimals, buffer));
}

// Fills nine texts, three styles of degrees, minutes and seconds: zero-padded, space-padded and
// unpadded. For 1 degree 2 minutes 3 seconds with one decimal, the seconds are "03.0", " 3.0" and
// "3.0". The sign of x is in none of them, so the caller has to add it.
CStringArray& FormatDMSParts(double x, int decimals, CStringArray& parts) {
    int d = ClampDecimals(decimals);
    int w = SecondsWidth(d);
    int narrow = d >= 1 ? d + 2 : d + 1;
    Dms v = SplitDms(std::fabs(x), d, w);
    std::u16string zeroPadded = FormatString(u"%%0%d.%df", w, d);
    std::u16string spacePadded = FormatString(u"%%%d.%df", w, d);
    std::u16string narrowPadded = FormatString(u"%%%d.%df", narrow, d);
    parts.SetSize(9);
    parts[0] = CString(FormatString(u"%d", v.degrees));
    parts[1] = CString(FormatString(u"%02d", v.minutes));
    parts[2] = CString(FormatString(zeroPadded.c_str(), v.seconds));
    parts[3] = CString(FormatString(u"%d", v.degrees));
    parts[4] = CString(FormatString(u"%2d", v.minutes));
    parts[5] = CString(FormatString(spacePadded.c_str(), v.seconds));
    parts[6] = CString(FormatString(u"%d", v.degrees));
    parts[7] = CString(FormatString(u"%d", v.minutes));
    parts[8] = CString(FormatString(narrowPadded.c_str(), v.seconds));
    return parts;
}

LPWSTR FormatDMBuf(double x, int decimals, LPWSTR out) {
    int d = ClampDecimals(decimals);
    const char16_t* sign = x < 0 ? u"-" : u"";
    double a = std::fabs(x);
    int degrees = WholePart(a + 1e-30);
    double m = (a - degrees) * 60;
    int minutes = 0;
    double f = 0;
    std::u16string fractionFormat = FormatString(u"%%.%df", d);
    // m is outside this range when the degrees were capped at INT_MAX, and fails both tests when x
    // is NaN. The minutes then print as 00.
    if (m >= 0 && m < 60) {
        minutes = WholePart(m + 1e-30);
        f = m - minutes + 1e-30;
        std::u16string t = FormatString(fractionFormat.c_str(), f);
        // A fraction that prints with a first digit other than 0 has rounded up to a whole minute.
        // With two decimals 59.999 minutes prints its fraction as 1.00, so 35 degrees 59.999
        // minutes becomes "36:00.00".
        if (!t.empty() && t[0] != u'0') {
            ++minutes;
            f = 0;
            if (minutes > 59) {
                minutes = 0;
                if (degrees < INT_MAX) ++degrees;
            }
        }
    } else if (m >= 60) {
        if (degrees < INT_MAX) ++degrees;
    }
    // Drops the leading 0 to leave ".50", or nothing when there are no decimals. The carry above
    // reset f, so the first character is that 0.
    std::u16string fraction = FormatString(fractionFormat.c_str(), f).substr(1);
    return Store(FormatString(u"%s%d:%02d%s", sign, degrees, minutes, fraction.c_str()), out, g_dmBuffer);
}

CString FormatDM(double x, int decimals) {
    WCHAR buffer[kNumTextBufferSize];
    return CString(FormatDMBuf(x, decimals, buffer));
}

namespace {

// A hemisphere letter followed by the DMS or DM text of |x|.
std::u16string HemisphereText(double x, WCHAR negative, WCHAR positive, int decimals, bool dm) {
    WCHAR buffer[kNumTextBufferSize];
    std::u16string text(1, x < 0 ? negative : positive);
    // The letter already tells the sign, so the magnitude is formatted and no minus follows it:
    // -0.5 as a latitude without decimals gives "S0:30:00".
    text += dm ? FormatDMBuf(std::fabs(x), decimals, buffer) : FormatDMSBuf(std::fabs(x), decimals, buffer);
    return text;
}

}  // namespace

LPWSTR FormatLonDMSBuf(double x, int decimals, LPWSTR out) {
    // The letter is chosen from the normalised longitude, whose sign can differ from that of x.
    return Store(HemisphereText(NormalizeDeg180(x), u'W', u'E', decimals, false), out, g_lonBuffer);
}

CString FormatLonDMS(double x, int decimals) {
    WCHAR buffer[kNumTextBufferSize];
    return CString(FormatLonDMSBuf(x, decimals, buffer));
}

LPWSTR FormatLatDMSBuf(double x, int decimals, LPWSTR out) {
    return Store(HemisphereText(FoldDeg90(x), u'S', u'N', decimals, false), out, g_latBuffer);
}

CString FormatLatDMS(double x, int decimals) {
    WCHAR buffer[kNumTextBufferSize];
    return CString(FormatLatDMSBuf(x, decimals, buffer));
}

LPWSTR FormatLonLatDMS(const _FPOINT& point, int flags, LPWSTR out) {
    // The low four bits hold the decimals, 0 to 15. kLonLatRaw keeps the coordinates as given.
    int decimals = flags & 0x0F;
    double lon = point.x;
    double lat = point.y;
    if (!(flags & kLonLatRaw)) {
        lon = NormalizeDeg180(lon);
        lat = FoldDeg90(lat);
    }
    std::u16string text = HemisphereText(lon, u'W', u'E', decimals, false);
    text += u' ';
    text += HemisphereText(lat, u'S', u'N', decimals, false);
    return Store(text, out, g_lonLatDmsBuffer);
}

LPWSTR FormatLonLatDM(const _FPOINT& point, int decimals, LPWSTR out) {
    // Latitude comes first here, while FormatLonLatDMS writes the longitude first.
    std::u16string text = HemisphereText(FoldDeg90(point.y), u'S', u'N', decimals, true);
    text += u' ';
    text += HemisphereText(NormalizeDeg180(point.x), u'W', u'E', decimals, true);
    return Store(text, out, g_lonLatDmBuffer);
}

double ParseAngle(LPCWSTR text) {
    if (!text || !*text) return 0.0;
    WCHAR c = text[0];
    if (c == u'S' || c == u'W' || c == u'N' || c == u'E') return ParseDMS(text);
    // Only these separators mark degrees and minutes. A text with just a point is a decimal
    // number: "35.5" gives 35.5, whereas ParseDMS would split at the point and read 35 degrees 5
    // minutes.
    for (LPCWSTR p = text; *p; ++p)
        if (*p == u':' || *p == u';' || *p == 0xFF1A) return ParseDMS(text);
    return WcsToD(text);
}

// A minutes field is read by its first two characters: "35:3036" is 35
// degrees 30 minutes, not packed minutes and seconds.
double ParseDMS(LPCWSTR text) {
    if (!text || !*text) return 0.0;
    AngleFields f(text);
    LPWSTR minutesField = f.Next(f.degrees, kDmsDelimiters);
    // The seconds end only at a blank, so a decimal point stays inside them.
    LPWSTR secondsField = f.Next(minutesField, u" ");
    double degrees = f.degrees ? WcsToI(f.degrees) : 0;
    double minutes = 0;
    if (minutesField) {
        WCHAR two[3] = {minutesField[0], minutesField[0] ? minutesField[1] : u'\0', 0};
        minutes = WcsToI(two);
    }
    double seconds = secondsField ? WcsToD(secondsField) : 0.0;
    // Sums in seconds and divides once: 35:30:36 is 127836 / 3600 = 35.51.
    return f.Signed((minutes * 60 + degrees * 3600 + seconds) / 3600);
}

double ParseDM(LPCWSTR text) {
    if (!text || !*text) return 0.0;
    AngleFields f(text);
    // The minutes run to the next blank and keep their decimals, so "35:30.6" gives 35.51.
    LPWSTR minutesField = f.Next(f.degrees, u" ");
    double degrees = f.degrees ? WcsToI(f.degrees) : 0;
    double minutes = minutesField ? WcsToD(minutesField) : 0.0;
    return f.Signed(minutes / 60 + degrees);
}

// The order is fixed, longitude then latitude. A letter sets only the sign, and a missing token
// leaves its output at 0.
void ParseLonLatDMSPair(LPCWSTR text, double& longitude, double& latitude) {
    longitude = 0;
    latitude = 0;
    if (!text || !*text) return;
    TwoTokens t(text);
    if (t.first) {
        WCHAR c = t.first[0];
        if (c == u'E' || c == u'W' || c == u'-')
            longitude = HemisphereField(t.first, u'E', ParseDMS);
        else
            longitude = ParseDMS(t.first);
    }
    if (t.second) {
        WCHAR c = t.second[0];
        if (c == u'S' || c == u'N' || c == u'-')
            latitude = HemisphereField(t.second, u'N', ParseDMS);
        else
            latitude = ParseDMS(t.second);
    }
}

// Here a hemisphere letter decides which coordinate a token sets. A token with neither letter nor
// minus sign is the latitude when first and the longitude when second, the order FormatLonLatDM
// writes.
void ParseLonLatDMPair(LPCWSTR text, double& longitude, double& latitude) {
    longitude = 0;
    latitude = 0;
    if (!text || !*text) return;
    TwoTokens t(text);
    if (t.first) {
        WCHAR c = t.first[0];
        if (c == u'E' || c == u'W' || c == u'-')
            longitude = HemisphereField(t.first, u'E', ParseDM);
        else if (c == u'S' || c == u'N')
            latitude = HemisphereField(t.first, u'N', ParseDM);
        else
            latitude = ParseDM(t.first);
    }
    if (t.second) {
        WCHAR c = t.second[0];
        if (c == u'S' || c == u'N' || c == u'-')
            latitude = HemisphereField(t.second, u'N', ParseDM);
        else if (c == u'E' || c == u'W')
            longitude = HemisphereField(t.second, u'E', ParseDM);
        else
            longitude = ParseDM(t.second);
    }
}

_FPOINT ParseLonLatDMS(LPCWSTR text) {
    _FPOINT p;
    // Both members are set to 0 before anything is parsed, so p is defined even for a null text.
    ParseLonLatDMSPair(text, p.x, p.y);
    return p;
}

_FPOINT ParseLonLatDM(LPCWSTR text) {
    _FPOINT p;
    ParseLonLatDMPair(text, p.x, p.y);
    return p;
}

// ---- Dates ----

CString FormatDateTime(DWORD seconds) {
    // 0 stands for the current time, so the epoch itself cannot be formatted.
    CTime t = seconds == 0 ? CTime::GetCurrentTime() : CTime(static_cast<__time64_t>(seconds));
    CString s;
    s.Format(u"%4d/%2d/%2d %2d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(),
             t.GetSecond());
    return s;
}

DWORD ParseDateTime(LPCWSTR text) {
    CTime now = CTime::GetCurrentTime();
    if (!text || !*text) return static_cast<DWORD>(now.GetTime());
    // Fields absent from the text keep their current values, so a date alone is combined with the
    // present time of day.
    int fields[6] = {now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(), now.GetSecond()};
    // Tokenizing writes into its text, so it works on a copy.
    std::u16string copy(text);
    LPWSTR context = nullptr;
    constexpr char16_t kDelimiters[] = u"/ :\\;,.";
    LPWSTR token = WcsTokR(copy.data(), kDelimiters, &context);
    for (int i = 0; i < 6 && token; ++i) {
        fields[i] = WcsToI(token);
        token = WcsTokR(nullptr, kDelimiters, &context);
    }
    // Short years below 40 fall in the 2000s and the rest up to 100 count from 1900: 39 gives
    // 2039, 40 gives 1940 and 100 gives 2000.
    if (fields[0] < 101) fields[0] += fields[0] < 40 ? 2000 : 1900;
    // The -1 leaves it to the runtime to decide whether daylight saving time applies.
    CTime t(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], -1);
    return static_cast<DWORD>(t.GetTime());
}

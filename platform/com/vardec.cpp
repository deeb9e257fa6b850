/*
 * Converts in both directions through decimal text, so rounding is decided on decimal digits and
 * not by floating-point arithmetic. VarDecFromR8 prints the double, gathers the kept digits into a
 * 128-bit integer and passes it with its scale to Store, which fills the DECIMAL. VarR8FromDec
 * rebuilds the 96-bit integer, writes it as digits with an exponent and lets from_chars round
 * once. An error return leaves the output unwritten.
 */
#include "platform/com/vardec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/libloader.h"
#include "platform/winerror.h"

namespace {

using u128 = unsigned __int128;

constexpr int kSignificantDigits = 15;
constexpr int kMaxScale = 28;
constexpr u128 kMax96 = (static_cast<u128>(1) << 96) - 1;

u128 PowerOfTen(int n) {
    u128 p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

void Store(u128 magnitude, int scale, bool negative, DECIMAL* out) {
    out->wReserved = 0;
    out->scale = static_cast<BYTE>(scale);
    // Covers negatives that round to zero: -3e-29 ends with magnitude 0 and gets sign 0.
    out->sign = (negative && magnitude != 0) ? DECIMAL_NEG : 0;
    out->Hi32 = static_cast<ULONG>(magnitude >> 64);
    out->Lo64 = static_cast<ULONGLONG>(magnitude);
}

}  // namespace

HRESULT VarDecFromR8(double value, DECIMAL* out) {
    if (!out) return E_POINTER;
    if (!std::isfinite(value)) return DISP_E_OVERFLOW;
    if (value == 0) {
        Store(0, 0, false, out);
        return S_OK;
    }
    // The exact decimal expansion of the double: no double has more than
    // 767 significant digits, so this precision loses nothing.
    char text[900];
    int length = std::snprintf(text, sizeof text, "%.800e", std::fabs(value));
    if (length <= 0 || length >= static_cast<int>(sizeof text)) return DISP_E_OVERFLOW;
    std::string digits;
    const char* p = text;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits.push_back(*p);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is skipped first.
    if (*p == 'e') std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), text + length, exponent);
    // value = d0.d1d2... x 10^exponent; 10^29 and above do not fit 96 bits.
    if (exponent > kMaxScale) return DISP_E_OVERFLOW;
    // Digits kept: 15 significant ones, none below the 28th decimal.
    int keep = kSignificantDigits;
    // 6e-29 has exponent -29, so keep is 0: no digit is kept, and the first one only decides the
    // rounding, giving 1 at scale 28.
    if (exponent + kMaxScale + 1 < keep) keep = exponent + kMaxScale + 1;
    if (keep < 0) {
        Store(0, 0, false, out);
        return S_OK;
    }
    u128 mantissa = 0;
    for (int i = 0; i < keep; ++i) mantissa = mantissa * 10 + static_cast<unsigned>(digits[i] - '0');
    if (digits[keep] >= '5') ++mantissa;
    int power = exponent - keep + 1;  // place value of the last kept digit
    int scale = 0;
    if (power >= 0) {
        // At most 10^15 times 10^14, so the product fits 128 bits. The 96-bit check must follow:
        // 8e28 passes the exponent test and is refused there.
        mantissa *= PowerOfTen(power);
    } else {
        scale = -power;
    }
    if (mantissa > kMax96) return DISP_E_OVERFLOW;
    // 0.1 + 0.2 arrives as 300000000000000 at scale 15 and leaves as 3 at scale 1.
    while (scale > 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        --scale;
    }
    Store(mantissa, scale, value < 0, out);
    return S_OK;
}

HRESULT VarR8FromDec(const DECIMAL* in, double* out) {
    if (!in || !out) return E_POINTER;
    if (in->scale > kMaxScale || (in->sign != 0 && in->sign != DECIMAL_NEG)) return E_INVALIDARG;
    u128 magnitude = (static_cast<u128>(in->Hi32) << 64) | in->Lo64;
    std::string text;
    // Runs at least once, so a zero magnitude still gives the digit 0.
    do {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    text += "e-" + std::to_string(in->scale);
    double value = 0;
    // Correctly rounded: the nearest double to the exact decimal value.
    std::from_chars(text.data(), text.data() + text.size(), value);
    *out = in->sign == DECIMAL_NEG ? -value : value;
    return S_OK;
}

ZELSV_SYSTEM_EXPORT(u"oleaut32", "VarDecFromR8", &VarDecFromR8);
ZELSV_SYSTEM_EXPORT(u"oleaut32", "VarR8FromDec", &VarR8FromDec);

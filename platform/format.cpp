/*
 * Expands printf-style directives in a UTF-16 format string into a UTF-16 result. FormatStringV
 * walks the format once, fills a fresh Spec for each directive from flags, width, precision and
 * size prefix, then lets the conversion letter choose how the argument is read. Text and pointers
 * are padded here by AppendPadded, while numbers go through the C library with a narrow format
 * that CSpec rebuilds. Arguments must be taken from the va_list in format order, star widths and
 * precisions before the value, because each read moves the shared list on.
 */
#include "platform/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/codepage.h"

namespace {

// Size of an integer argument as the prefix gives it.
enum class IntSize { Char, Short, Int32, Int64 };

// Which kind of text a %s / %c directive reads.
enum class TextWidth { Default, Narrow, Wide };

// One parsed directive. Both intSize and text are recorded because the prefix is read before the
// conversion letter shows which of them counts. Precision 0 differs from -1: "%.0s" prints no
// text, a missing precision prints all of it.
struct Spec {
    bool left = false;      // '-'
    bool plus = false;      // '+'
    bool space = false;     // ' '
    bool alt = false;       // '#'
    bool zero = false;      // '0'
    int width = 0;
    int precision = -1;     // -1: none given
    IntSize intSize = IntSize::Int32;
    TextWidth text = TextWidth::Default;
};

void Pad(std::u16string& out, std::size_t count, char16_t fill) { out.append(count, fill); }

// Appends `body` padded to the directive's width (strings and characters: the '0'
// flag pads with zeros on the left, as the framework's runtime does).
void AppendPadded(std::u16string& out, std::u16string_view body, const Spec& spec) {
    std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    // The comparison comes first because the sizes are unsigned: a body of 7 units in a width of 5
    // gets no fill instead of a huge wrapped count. Text is never cut to the width.
    std::size_t fill = width > body.size() ? width - body.size() : 0;
    if (spec.left) {
        out.append(body);
        Pad(out, fill, u' ');
    } else {
        Pad(out, fill, spec.zero ? u'0' : u' ');
        out.append(body);
    }
}

// Bytes of the terminated-or-not ANSI text `s` that make its first `units`
// UTF-16 units (fewer at a 0 byte). Walks whole characters, so it never
// reads past the character that holds the last unit asked for.
std::size_t AnsiBytesForUnits(const char* s, std::size_t units) {
    const UINT acp = GetACP();
    std::size_t pos = 0, got = 0;
    while (got < units && s[pos] != 0) {
        auto b = static_cast<unsigned char>(s[pos]);
        std::size_t len = 1, width = 1;
        if (acp == CP_UTF8) {
            // The lead byte tells how many bytes to expect, and only real continuation bytes are
            // taken. A 0 byte is not one, so a sequence cut short ends before the terminator and
            // counts as one unit.
            std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            while (len < want && (static_cast<unsigned char>(s[pos + len]) & 0xC0) == 0x80) ++len;
            if (want == 4 && len == 4) width = 2;  // a surrogate pair
        } else if (IsDBCSLeadByteEx(acp, b) && s[pos + 1] != 0) {
            len = 2;
        }
        // For example, 'a' followed by a four-byte character has 3 units: asked for 2, the walk
        // stops after 'a' and returns 1 byte; asked for 3, it returns 5.
        if (got + width > units) break;  // half a pair does not fit
        pos += len;
        got += width;
    }
    return pos;
}

void AppendWideString(std::u16string& out, const WCHAR* s, const Spec& spec) {
    if (!s) s = u"(null)";
    // With a precision the text need not be terminated: never read past it.
    std::size_t len = 0;
    // The limit is tested before s[len] is read, so a precision of 3 looks at no more than three
    // units. The "(null)" text is cut the same way, to "(nu".
    std::size_t limit = spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : SIZE_MAX;
    while (len < limit && s[len] != 0) ++len;
    AppendPadded(out, std::u16string_view(s, len), spec);
}

void AppendNarrowString(std::u16string& out, const char* s, const Spec& spec) {
    if (!s) s = "(null)";
    std::size_t bytes = spec.precision >= 0
                            ? AnsiBytesForUnits(s, static_cast<std::size_t>(spec.precision))
                            : std::strlen(s);
    std::u16string wide = MultiByteToUtf16String(CP_ACP, std::string_view(s, bytes));
    // The byte count comes from a separate walk over the text, so the converted result is held to
    // the precision once more in case it came out longer.
    if (spec.precision >= 0 && wide.size() > static_cast<std::size_t>(spec.precision))
        wide.resize(static_cast<std::size_t>(spec.precision));
    AppendPadded(out, wide, spec);
}

void AppendNarrowChar(std::u16string& out, int value, const Spec& spec) {
    char byte = static_cast<char>(value);
    std::u16string wide = MultiByteToUtf16String(CP_ACP, std::string_view(&byte, 1));
    // A lone lead byte of a double-byte code page is no character.
    if (wide.size() != 1) wide = u"?";
    AppendPadded(out, wide, spec);
}

// The narrow printf spec for the C library: "%" flags width .precision.
std::string CSpec(const Spec& spec, bool withPrecision) {
    std::string s = "%";
    if (spec.left) s += '-';
    if (spec.plus) s += '+';
    if (spec.space) s += ' ';
    if (spec.alt) s += '#';
    if (spec.zero) s += '0';
    if (spec.width > 0) s += std::to_string(spec.width);
    if (withPrecision && spec.precision >= 0) s += '.' + std::to_string(spec.precision);
    return s;
}

// The type of value must match the length and letter that end cspec, since snprintf cannot check
// them: long long for "lld", unsigned long long for "ll" with u, o, x or X, double for the
// floating-point letters.
template <class T>
void AppendC(std::u16string& out, const std::string& cspec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, cspec.c_str(), value);
    if (n < 0) return;
    // The returned length leaves out the terminator, so 127 characters still fit and 128 need the
    // second pass, which formats again into a buffer of exactly the reported size plus one.
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, small + n);  // the C library's output here is ASCII
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), cspec.c_str(), value);
    out.append(big.data(), big.data() + n);
}

// Variadic calls promote char and short to int, so these are read as int and then narrowed: 200
// under "%hhd" becomes -56. The list is passed by reference so that the caller sees it advance.
long long SignedArg(va_list& ap, IntSize size) {
    switch (size) {
    case IntSize::Char: return static_cast<signed char>(va_arg(ap, int));
    case IntSize::Short: return static_cast<short>(va_arg(ap, int));
    case IntSize::Int32: return va_arg(ap, std::int32_t);
    case IntSize::Int64: return va_arg(ap, std::int64_t);
    }
    return 0;
}

// Widening from the unsigned type of the given size fills with zeros, so an Int32 argument of -1
// prints as ffffffff under "%x", not as sixteen digits.
unsigned long long UnsignedArg(va_list& ap, IntSize size) {
    switch (size) {
    case IntSize::Char: return static_cast<unsigned char>(va_arg(ap, int));
    case IntSize::Short: return static_cast<unsigned short>(va_arg(ap, int));
    case IntSize::Int32: return va_arg(ap, std::uint32_t);
    case IntSize::Int64: return va_arg(ap, std::uint64_t);
    }
    return 0;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads digits; saturates instead of overflowing.
int ReadNumber(const WCHAR*& p) {
    long long v = 0;
    while (IsDigit(*p)) {
        // Once v has nine significant digits the rest are skipped but still consumed, so the
        // result stays at or below 999999999 and fits an int. With no digits the result is 0,
        // which makes "%.f" a precision of zero.
        if (v < 100000000) v = v * 10 + (*p - u'0');
        ++p;
    }
    return static_cast<int>(v);
}

}  // namespace

std::u16string FormatStringV(const WCHAR* format, va_list args) {
    std::u16string out;
    if (!format) return out;
    va_list ap;
    // The work is done on a copy, so the caller's list is not advanced. The local va_list can also
    // be bound to the va_list& of SignedArg and UnsignedArg where the type is an array, which a
    // parameter could not.
    va_copy(ap, args);

    const WCHAR* p = format;
    while (*p) {
        if (*p != u'%') {
            const WCHAR* run = p;
            while (*p && *p != u'%') ++p;
            out.append(run, p);
            continue;
        }
        // Kept at the '%' so that an incomplete or unknown directive can be copied out as written.
        const WCHAR* start = p++;
        if (*p == u'%') {
            out += u'%';
            ++p;
            continue;
        }

        Spec spec;
        // Flags may come in any order and repeat. A leading '0' is taken here, so "%08d" gives the
        // zero flag and width 8.
        for (;; ++p) {
            if (*p == u'-') spec.left = true;
            else if (*p == u'+') spec.plus = true;
            else if (*p == u' ') spec.space = true;
            else if (*p == u'#') spec.alt = true;
            else if (*p == u'0') spec.zero = true;
            else break;
        }
        if (*p == u'*') {
            ++p;
            int w = va_arg(ap, int);
            if (w < 0) {
                spec.left = true;
                // A negative star width means left-aligned: -8 becomes width 8 with the left flag.
                // INT32_MIN has no positive counterpart, so it is clamped before negation could
                // overflow.
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            spec.width = w;
        } else {
            spec.width = ReadNumber(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                ++p;
                int prec = va_arg(ap, int);
                spec.precision = prec < 0 ? -1 : prec;
            } else {
                spec.precision = ReadNumber(p);
            }
        }

        // Size prefixes.
        if (*p == u'h') {
            ++p;
            spec.text = TextWidth::Narrow;
            spec.intSize = IntSize::Short;
            if (*p == u'h') {
                ++p;
                spec.intSize = IntSize::Char;
            }
        } else if (*p == u'l') {
            ++p;
            spec.text = TextWidth::Wide;
            spec.intSize = IntSize::Int32;  // Windows' long
            if (*p == u'l') {
                ++p;
                spec.intSize = IntSize::Int64;
            }
        } else if (*p == u'w') {
            ++p;
            spec.text = TextWidth::Wide;
        } else if (*p == u'I') {
            ++p;
            // p[1] is read only after p[0] matched, so the look-ahead cannot pass the terminator.
            // A bare 'I' takes the size of a pointer.
            if (p[0] == u'6' && p[1] == u'4') {
                p += 2;
                spec.intSize = IntSize::Int64;
            } else if (p[0] == u'3' && p[1] == u'2') {
                p += 2;
                spec.intSize = IntSize::Int32;
            } else {
                spec.intSize = sizeof(void*) == 8 ? IntSize::Int64 : IntSize::Int32;
            }
        } else if (*p == u'z' || *p == u't' || *p == u'j') {
            ++p;
            spec.intSize = IntSize::Int64;
        } else if (*p == u'L') {
            ++p;  // long double is double in the framework's runtime
        }

        const WCHAR conv = *p;
        if (conv == 0) {
            out.append(start, p);  // a directive cut off by the end of the format
            break;
        }
        ++p;
        switch (conv) {
        case u's':
        case u'S': {
            // A prefix wins over the case of the letter: "%hs" and "%hS" are narrow, "%ls" and
            // "%lS" wide. Without one, 's' is wide and 'S' narrow.
            bool narrow = spec.text == TextWidth::Narrow ||
                          (spec.text == TextWidth::Default && conv == u'S');
            if (narrow) AppendNarrowString(out, va_arg(ap, const char*), spec);
            else AppendWideString(out, va_arg(ap, const WCHAR*), spec);
            break;
        }
        case u'c':
        case u'C': {
            bool narrow = spec.text == TextWidth::Narrow ||
                          (spec.text == TextWidth::Default && conv == u'C');
            int value = va_arg(ap, int);
            if (narrow) {
                AppendNarrowChar(out, value, spec);
            } else {
                // The view has a fixed length of 1, so a zero character is appended too instead of
                // ending the text.
                char16_t ch = static_cast<char16_t>(value);
                AppendPadded(out, std::u16string_view(&ch, 1), spec);
            }
            break;
        }
        case u'd':
        case u'i':
            // The argument is already widened to long long, so "lld" fits whatever the size prefix
            // was.
            AppendC(out, CSpec(spec, true) + "lld", SignedArg(ap, spec.intSize));
            break;
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            std::string cspec = CSpec(spec, true) + "ll" + static_cast<char>(conv);
            AppendC(out, cspec, UnsignedArg(ap, spec.intSize));
            break;
        }
        case u'p': {
            // Two hex digits for each byte of a pointer, plus the terminator. With 8-byte pointers
            // 0x1A becomes 000000000000001A.
            char digits[2 * sizeof(void*) + 1];
            std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                          static_cast<unsigned long long>(
                              reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
            std::u16string body(digits, digits + std::strlen(digits));
            Spec padding = spec;
            // The digits are already zero-filled to full length, so any wider field is padded with
            // spaces.
            padding.zero = false;
            AppendPadded(out, body, padding);
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            AppendC(out, CSpec(spec, true) + static_cast<char>(conv), va_arg(ap, double));
            break;
        // No value is read for an unknown letter, so the next directive gets that argument;
        // arguments taken by a star stay consumed.
        default:
            // Not a directive of the framework: the text stays as written.
            out.append(start, p);
            break;
        }
    }
    va_end(ap);
    return out;
}

std::u16string FormatString(const WCHAR* format, ...) {
    va_list ap;
    va_start(ap, format);
    // FormatStringV ends only its own copy, so the list started here still needs its va_end.
    std::u16string out = FormatStringV(format, ap);
    va_end(ap);
    return out;
}

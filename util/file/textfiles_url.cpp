// URL escaping and unescaping.
#include <cstring>

#include "util/file/textfiles.h"

namespace {

// Escapes every byte as "%XX" into `dest` while a whole group and the
// terminator fit; returns the number of bytes of `bytes`.
template <class Char>
SIZE_T EscapeInto(const std::string& bytes, Char* dest, SIZE_T size) {
    static const char digits[] = "0123456789ABCDEF";
    // A null destination asks for the size to allocate, terminator included, while the returns
    // below give the plain byte count: 10 against 3 for "a b".
    if (!dest) return 3 * bytes.size() + 1;
    if (size == 0) return bytes.size();
    SIZE_T pos = 0;
    // The bytes are read as unsigned so that b >> 4 stays within 0 to 15; a negative char would
    // index before the digit table.
    for (unsigned char b : bytes) {
        // pos + 3 is where the terminator would go after this group, so it must lie inside the
        // buffer. For the second group pos is 3: 6 is below a size of 7, but not below 6.
        if (pos + 3 >= size) break;
        dest[pos++] = static_cast<Char>('%');
        dest[pos++] = static_cast<Char>(digits[b >> 4]);
        dest[pos++] = static_cast<Char>(digits[b & 15]);
    }
    dest[pos] = 0;
    return bytes.size();
}

template <class Str>
Str Escaped(const std::string& bytes) {
    // The extra character takes the terminator that EscapeInto writes, and resize then removes it.
    Str out(3 * bytes.size() + 1, 0);
    EscapeInto(bytes, out.data(), out.size());
    out.resize(3 * bytes.size());
    return out;
}

std::string NarrowOf(LPCWSTR text, int codePage) { return WideToMultiByteString(text, codePage); }
std::string NarrowExOf(LPCWSTR text, int codePage) {
    return WideToMultiByteStringEx(text, codePage);
}

}  // namespace

// ---- URL escaping ------------------------------------------------------------------------------

int UrlEscapeToBuffer(LPCWSTR text, LPSTR dest, int size, int codePage) {
    // A negative size becomes 0, which stores nothing; a bare cast would turn -1 into a huge size.
    SIZE_T r = EscapeInto(NarrowOf(text, codePage), dest, size < 0 ? 0 : static_cast<SIZE_T>(size));
    return static_cast<int>(r);
}

int UrlEscapeToBufferW(LPCWSTR text, LPWSTR dest, int size, int codePage) {
    SIZE_T r = EscapeInto(NarrowOf(text, codePage), dest, size < 0 ? 0 : static_cast<SIZE_T>(size));
    return static_cast<int>(r);
}

SIZE_T UrlEscapeToBufferEx(LPCWSTR text, LPSTR dest, SIZE_T size, int codePage) {
    return EscapeInto(NarrowExOf(text, codePage), dest, size);
}

SIZE_T UrlEscapeToBufferWEx(LPCWSTR text, LPWSTR dest, SIZE_T size, int codePage) {
    return EscapeInto(NarrowExOf(text, codePage), dest, size);
}

std::string UrlEscape(LPCWSTR text, int codePage) {
    return Escaped<std::string>(NarrowOf(text, codePage));
}

std::u16string UrlEscapeW(LPCWSTR text, int codePage) {
    return Escaped<std::u16string>(NarrowOf(text, codePage));
}

std::string UrlEscapeEx(LPCWSTR text, int codePage) {
    return Escaped<std::string>(NarrowExOf(text, codePage));
}

std::u16string UrlEscapeWEx(LPCWSTR text, int codePage) {
    return Escaped<std::u16string>(NarrowExOf(text, codePage));
}

int HexDigitValue(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return 0;
}

std::u16string UrlUnescape(LPCSTR text, int codePage) {
    if (!text) return {};
    const SIZE_T n = std::strlen(text);
    std::string bytes;
    bytes.reserve(n);
    for (SIZE_T i = 0; i < n;) {
        char c = text[i];
        if (c == '%') {
            // In "%41+%4" the last '%' is at index 4 and n is 6, so 4 + 2 >= 6 ends the loop
            // before any read past the text.
            if (i + 2 >= n) break;  // fewer than two characters follow: dropped with them
            bytes.push_back(static_cast<char>(HexDigitValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                              HexDigitValue(static_cast<unsigned char>(text[i + 2]))));
            i += 3;
        } else {
            bytes.push_back(c == '+' ? ' ' : c);
            ++i;
        }
    }
    // Conversion waits until all bytes are collected, since one character can span several
    // escapes, as in %E3%81%82.
    return MultiByteToWideStringEx(bytes.c_str(), codePage);
}

// For the tests: byte strings to write into files or compare with, in the
// forms the system's files and digests take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// The UTF-16 code units as little-endian bytes, no byte-order mark.
inline std::string Utf16LeBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// A UTF-16 text file as Windows writes one: the mark FF FE, then the text.
inline std::string Utf16LeFile(std::u16string_view text) { return "\xFF\xFE" + Utf16LeBytes(text); }

// Lower-case hexadecimal digits of `size` bytes, two a byte.
inline std::string HexOf(const void* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace testsupport

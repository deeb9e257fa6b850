/*
 * Picks apart HTTP header, query and cookie text without keeping any state. Trim returns a view
 * into the caller's characters, so that buffer must outlive it, while decoded and looked-up values
 * come back as strings of their own. The list, query and cookie searches share one loop: cut off
 * the piece before the next separator, test it, then drop it with its separator.
 */
#include "host/httptext.h"

#include <algorithm>
#include <cstdio>

namespace httptext {

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

namespace {
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
}  // namespace

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ListHas(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (SameText(Trim(list.substr(0, comma)), token)) return true;
        // Without this exit, npos + 1 would wrap to 0 and the last piece would be tested forever.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string DecodeQueryPart(std::string_view part) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < part.size() && HexDigit(part[i + 1]) >= 0 && HexDigit(part[i + 2]) >= 0) {
            // For "%6a" this is 6 * 16 + 10 = 106, 'j'.
            out += static_cast<char>(HexDigit(part[i + 1]) * 16 + HexDigit(part[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // The split comes before decoding, so an encoded %26 or %3D stays data instead of ending
        // the field or name.
        if (SameText(DecodeQueryPart(pair.substr(0, eq)), name))
            return eq == std::string_view::npos ? std::string() : DecodeQueryPart(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view pair = Trim(header.substr(0, semi));
        const std::size_t eq = pair.find('=');
        // Cookie names must match in case, unlike query names, and a piece without '=' is passed
        // over.
        if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) {
            std::string_view value = Trim(pair.substr(eq + 1));
            // A lone quote is both front and back, so the length test keeps it as the value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    // HRESULT is signed and %X takes an unsigned; ten characters and the NUL fit the buffer.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

}  // namespace httptext

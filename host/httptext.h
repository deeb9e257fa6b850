// Small text helpers of the host's HTTP side: header names compared without
// case, tokens, optional whitespace, query and cookie values, and the one way
// the host prints an HRESULT. Written once for the whole host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace httptext {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII comparison without case, as header names and page names are compared.
bool SameText(std::string_view a, std::string_view b);

// A token of RFC 9110 (header names, methods, codings).
bool IsToken(std::string_view s);

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

// Leading and trailing spaces and tabs taken off (HTTP's optional whitespace).
std::string_view Trim(std::string_view s);

// Whether the comma-separated list holds the token (without case).
bool ListHas(std::string_view list, std::string_view token);

// One part of a query string with '+' and %XX decoded; a '%' without two
// hex digits stays as it is.
std::string DecodeQueryPart(std::string_view part);

// The first value of the named query field (the name compared without case
// after decoding), or nothing.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The named cookie of a Cookie header, quotes taken off, or nothing.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// "0x8007000E": how the host shows an HRESULT in its texts.
std::string Hex(HRESULT hr);

}  // namespace httptext

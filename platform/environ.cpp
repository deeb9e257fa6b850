/*
 * Expands %NAME% references in one pass from left to right, building the whole result in a local
 * string first. Each name goes through UTF-8 to the C environment, and the value found comes back
 * as UTF-16. Values are appended without being scanned again, so a '%' inside a value never opens
 * a reference. The caller's buffer is touched only at the end.
 */
#include "platform/environ.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

extern char** environ;

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::optional<std::u16string> LookUp(std::u16string_view name) {
    const std::string key = Utf16ToUtf8(name);
    // Entries are split at their first '=', so a name that contains one counts as not found.
    if (key.find('=') != std::string::npos) return std::nullopt;
    if (const char* value = std::getenv(key.c_str())) return Utf8ToUtf16(value);
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        const char* eq = std::strchr(entry, '=');
        // Equal lengths keep entry[i] inside the name and stop "PA" from matching "PATH".
        if (!eq || static_cast<size_t>(eq - entry) != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) same = AsciiUpper(entry[i]) == AsciiUpper(key[i]);
        if (same) return Utf8ToUtf16(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR dest, DWORD size) {
    if (!source || (!dest && size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view text = WStrView(source);
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t close = text.find(u'%', i + 1);
        if (close == std::u16string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        // For "x%AB%y", i is 1 and close is 4, so the name is the 2 characters from index 2. For
        // "%%" it is empty, is not looked up, and both signs stay.
        const std::u16string_view name = text.substr(i + 1, close - i - 1);
        std::optional<std::u16string> value;
        if (!name.empty()) value = LookUp(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // The closing '%' may open the next reference.
            out.push_back(u'%');
            out.append(name);
            i = close;
        }
    }
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (dest && size >= needed) {
        out.copy(dest, out.size());
        dest[out.size()] = u'\0';
    }
    return needed;
}

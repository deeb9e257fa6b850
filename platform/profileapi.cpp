// The Windows profile functions over ini files.
//
// A file is held as lines, each with its own bytes and line end as they
// were read; a write re-encodes only the lines it changes, so bytes that the
// code page cannot decode and the line ends of untouched lines survive.

#include "platform/profileapi.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// The permission bits of a settings file made by a write: read by anyone,
// written by its owner alone.
constexpr mode_t kSettingsFileMode = 0644;

struct Line {
    std::u16string text;  // decoded, without the line end
    std::string raw;      // the line's bytes as stored (without the line end)
    std::string eol;      // its line end as stored: "\r\n", "\n", "\r" or ""
    bool dirty = false;   // re-encode on writing
};

struct IniFile {
    bool utf16 = false;
    std::vector<Line> lines;
    std::string tail;  // an odd last byte of a UTF-16 file
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && WStrCompareNoCase(a, b) == 0;
}

IniFile Parse(const std::string& bytes) {
    IniFile ini;
    std::size_t pos = 0;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        ini.utf16 = true;
        pos = 2;
        const std::size_t end = bytes.size() - ((bytes.size() - pos) % 2);
        ini.tail = bytes.substr(end);
        auto unit = [&](std::size_t at) {
            return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                         (static_cast<unsigned char>(bytes[at + 1]) << 8));
        };
        while (pos < end) {
            Line line;
            std::size_t p = pos;
            while (p < end && unit(p) != u'\r' && unit(p) != u'\n') {
                line.text += unit(p);
                p += 2;
            }
            line.raw = bytes.substr(pos, p - pos);
            std::size_t q = p;
            if (q < end && unit(q) == u'\r') q += 2;
            if (q < end && unit(q) == u'\n' && (q == p || unit(p) == u'\r')) q += 2;
            line.eol = bytes.substr(p, q - p);
            ini.lines.push_back(std::move(line));
            pos = q;
        }
        return ini;
    }
    // CR and LF never occur inside a character of the ANSI code pages.
    while (pos < bytes.size()) {
        Line line;
        std::size_t p = bytes.find_first_of("\r\n", pos);
        if (p == std::string::npos) p = bytes.size();
        line.raw = bytes.substr(pos, p - pos);
        line.text = MultiByteToUtf16String(CP_ACP, line.raw);
        std::size_t q = p;
        if (q < bytes.size() && bytes[q] == '\r') ++q;
        if (q < bytes.size() && bytes[q] == '\n') ++q;
        line.eol = bytes.substr(p, q - p);
        ini.lines.push_back(std::move(line));
        pos = q;
    }
    return ini;
}

std::string Encode(const IniFile& ini) {
    std::string out;
    if (ini.utf16) out = "\xFF\xFE";
    for (const Line& line : ini.lines) {
        if (!line.dirty) {
            out += line.raw;
            out += line.eol;
            continue;
        }
        if (ini.utf16) {
            for (char16_t c : line.text) {
                out += static_cast<char>(c & 0xFF);
                out += static_cast<char>(c >> 8);
            }
        } else if (!line.text.empty()) {
            const int n = WideCharToMultiByte(CP_ACP, 0, line.text.data(),
                                              static_cast<int>(line.text.size()), nullptr, 0,
                                              nullptr, nullptr);
            std::string narrow(static_cast<std::size_t>(std::max(n, 0)), '\0');
            if (n > 0)
                WideCharToMultiByte(CP_ACP, 0, line.text.data(), static_cast<int>(line.text.size()),
                                    narrow.data(), n, nullptr, nullptr);
            out += narrow;
        }
        out += line.eol;
    }
    out += ini.tail;
    return out;
}

// The line is a section header: its name.
bool SectionName(const Line& line, std::u16string_view& name) {
    std::u16string_view t = Trim(line.text);
    if (t.empty() || t.front() != u'[') return false;
    t.remove_prefix(1);
    const std::size_t close = t.find(u']');
    name = Trim(close == std::u16string_view::npos ? t : t.substr(0, close));
    return true;
}

// The line is an entry: its key and value (both trimmed).
bool Entry(const Line& line, std::u16string_view& key, std::u16string_view& value) {
    const std::u16string_view t = Trim(line.text);
    if (t.empty() || t.front() == u';' || t.front() == u'[') return false;
    const std::size_t eq = t.find(u'=');
    if (eq == std::u16string_view::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return true;
}

// Lines [first, last) of the section's body; false when it is missing.
bool FindSection(const IniFile& ini, std::u16string_view section, std::size_t& header,
                 std::size_t& first, std::size_t& last) {
    const std::u16string_view wanted = Trim(section);
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        std::u16string_view name;
        if (!SectionName(ini.lines[i], name) || !SameName(name, wanted)) continue;
        header = i;
        first = i + 1;
        last = first;
        std::u16string_view other;
        while (last < ini.lines.size() && !SectionName(ini.lines[last], other)) ++last;
        return true;
    }
    return false;
}

// The whole file; false with the last error set when it cannot be read.
bool ReadWhole(HANDLE h, std::string& bytes) {
    bytes.clear();
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) return false;
        if (got == 0) return true;
        bytes.append(buffer, got);
    }
}

bool Load(LPCWSTR fileName, IniFile& ini) {
    HANDLE h = CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    const bool ok = ReadWhole(h, bytes);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    ini = Parse(bytes);
    return true;
}

// Copies a list of names (each ending in a terminator, the list in another)
// into the caller's buffer.
DWORD CopyList(const std::u16string& list, LPWSTR buffer, DWORD size) {
    // `list` holds every name with its terminator; the closing one is added here.
    if (size == 0) return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::copy(list.begin(), list.end(), buffer);
        buffer[list.size()] = 0;
        if (list.empty()) return 0;
        return static_cast<DWORD>(list.size());  // without the list's own terminator
    }
    std::copy_n(list.begin(), size - 2, buffer);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
}

DWORD CopyValue(std::u16string_view value, LPWSTR buffer, DWORD size) {
    if (size == 0) return 0;
    const DWORD n = std::min<DWORD>(static_cast<DWORD>(value.size()), size - 1);
    std::copy_n(value.begin(), n, buffer);
    buffer[n] = 0;
    if (n < value.size()) SetLastError(ERROR_MORE_DATA);
    return n;
}

std::u16string_view Unquote(std::u16string_view v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
    if (!buffer || size == 0 || !fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view fallback = def ? std::u16string_view(def) : std::u16string_view();
    while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);

    IniFile ini;
    const bool loaded = Load(fileName, ini);
    const DWORD loadError = GetLastError();

    if (!section) {
        std::u16string list;
        for (const Line& line : ini.lines) {
            std::u16string_view name;
            if (SectionName(line, name)) {
                list += name;
                list += u'\0';
            }
        }
        const DWORD n = CopyList(list, buffer, size);
        if (!loaded) SetLastError(loadError);
        return n;
    }
    std::size_t header = 0, first = 0, last = 0;
    const bool found = loaded && FindSection(ini, section, header, first, last);
    if (!key) {
        std::u16string list;
        for (std::size_t i = first; found && i < last; ++i) {
            std::u16string_view k, v;
            if (Entry(ini.lines[i], k, v)) {
                list += k;
                list += u'\0';
            }
        }
        const DWORD n = CopyList(list, buffer, size);
        if (!loaded) SetLastError(loadError);
        return n;
    }
    const std::u16string_view wanted = Trim(key);
    for (std::size_t i = first; found && i < last; ++i) {
        std::u16string_view k, v;
        if (Entry(ini.lines[i], k, v) && SameName(k, wanted)) return CopyValue(Unquote(v), buffer, size);
    }
    const DWORD n = CopyValue(fallback, buffer, size);
    SetLastError(loaded ? ERROR_SUCCESS : loadError);
    return n;
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
    if (!section || !buffer || size == 0 || !fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    IniFile ini;
    const bool loaded = Load(fileName, ini);
    const DWORD loadError = GetLastError();
    std::size_t header = 0, first = 0, last = 0;
    std::u16string list;
    if (loaded && FindSection(ini, section, header, first, last)) {
        for (std::size_t i = first; i < last; ++i) {
            const std::u16string_view t = Trim(ini.lines[i].text);
            if (t.empty() || t.front() == u';') continue;
            list += t;
            list += u'\0';
        }
    }
    const DWORD n = CopyList(list, buffer, size);
    if (!loaded) SetLastError(loadError);
    return n;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
    if (!section) {
        if (!key && !value) return TRUE;  // nothing is cached, so nothing to flush
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A settings file that is made here is written by its owner alone,
    // whatever the umask; one that exists keeps its mode.
    HANDLE h = CreateFileWithMode(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, kSettingsFileMode);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    struct Closer {
        HANDLE h;
        ~Closer() {
            if (h) CloseHandle(h);
        }
    } closer{h};

    std::string bytes;
    if (!ReadWhole(h, bytes)) return FALSE;
    IniFile ini = Parse(bytes);

    auto newLine = [](std::u16string text) {
        Line line;
        line.text = std::move(text);
        line.eol = "\r\n";
        line.dirty = true;
        return line;
    };
    std::size_t header = 0, first = 0, last = 0;
    const bool found = FindSection(ini, section, header, first, last);
    bool changed = false;
    if (!key) {
        if (found) {
            ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(header),
                            ini.lines.begin() + static_cast<std::ptrdiff_t>(last));
            changed = true;
        }
    } else {
        const std::u16string_view wanted = Trim(key);
        std::size_t at = last;
        for (std::size_t i = first; found && i < last; ++i) {
            std::u16string_view k, v;
            if (Entry(ini.lines[i], k, v) && SameName(k, wanted)) {
                at = i;
                break;
            }
        }
        const bool hasKey = found && at < last;
        if (!value) {
            if (hasKey) {
                ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(at));
                changed = true;
            }
        } else {
            std::u16string text(wanted);
            text += u'=';
            text += value;
            if (hasKey) {
                ini.lines[at].text = text;
                ini.lines[at].dirty = true;
            } else {
                if (!found) {
                    // The new section goes on a line of its own.
                    if (!ini.lines.empty() && ini.lines.back().eol.empty())
                        ini.lines.back().eol = ini.utf16 ? std::string("\r\0\n\0", 4) : "\r\n";
                    ini.lines.push_back(newLine(u"[" + std::u16string(Trim(section)) + u"]"));
                    ini.lines.push_back(newLine(text));
                } else {
                    // After the section's last entry, before its closing blank lines.
                    std::size_t insert = last;
                    while (insert > first && Trim(ini.lines[insert - 1].text).empty()) --insert;
                    ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(insert),
                                     newLine(text));
                    // A section at the end of a file without a closing line end.
                    if (insert > 0 && ini.lines[insert - 1].eol.empty())
                        ini.lines[insert - 1].eol = ini.utf16 ? std::string("\r\0\n\0", 4) : "\r\n";
                }
            }
            changed = true;
        }
    }
    if (!changed) {
        if (!existed) {
            CloseHandle(h);
            closer.h = nullptr;
            DeleteFileW(fileName);
        }
        return TRUE;
    }
    if (ini.utf16)
        for (Line& line : ini.lines)
            if (line.dirty) line.eol = std::string("\r\0\n\0", 4);

    const std::string out = Encode(ini);
    auto writeAt = [h, &out](std::size_t from, std::size_t to) {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(from);
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return false;
        while (from < to) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(to - from, 1u << 20));
            if (!WriteFile(h, out.data() + from, chunk, &wrote, nullptr) || wrote == 0) return false;
            from += wrote;
        }
        return true;
    };
    // A file that grows gets its new end first: when the disk is full the
    // write fails before a byte of the old text is overwritten, and the file
    // is cut back to what it was.
    const std::size_t old = bytes.size();
    if (out.size() > old && !writeAt(old, out.size())) {
        const DWORD error = GetLastError();
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(old);
        if (SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) SetEndOfFile(h);
        SetLastError(error);
        return FALSE;
    }
    if (!writeAt(0, std::min(old, out.size()))) return FALSE;
    if (out.size() < old) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(out.size());
        if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

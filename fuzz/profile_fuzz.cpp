// The settings file reader on a file of any content: the profile functions
// list its sections and keys and read its values within the buffers they
// are given, the settings store reads through them, and after a value is
// written into the file, reading it back gives that value. The line stream that the conversion of a settings file to UTF-16 reads
// through takes any content within its line buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "platform/pathmap.h"
#include "platform/profileapi.h"
#include "util/file/textstream.h"
#include "util/sys/profile.h"

namespace {

// The names of a list ("a\0b\0\0"), at most `max`.
std::vector<std::u16string> Names(const std::vector<WCHAR>& list, size_t max) {
    std::vector<std::u16string> names;
    for (size_t i = 0; i < list.size() && list[i] && names.size() < max;) {
        std::u16string name(&list[i]);
        i += name.size() + 1;
        names.push_back(std::move(name));
    }
    return names;
}

// A call into a buffer of `size` characters guarded by a canary after it.
template <class Call>
DWORD Bounded(DWORD size, std::vector<WCHAR>& out, Call call) {
    std::vector<WCHAR> buffer(size + 8, 0xBEEF);
    const DWORD n = call(buffer.data(), size);
    for (DWORD i = size; i < size + 8; ++i) FUZZ_CHECK(buffer[i] == 0xBEEF, "written past a buffer of %u", size);
    FUZZ_CHECK(n < size || size == 0, "returned %u for a buffer of %u", n, size);
    buffer.resize(size);
    out = std::move(buffer);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    const DWORD small = 1 + in.Byte() % 40;
    const uint8_t flags = in.Byte();
    const std::string content = in.Rest();

    const std::string linux = fuzz::ScratchFolder() + "/settings.ini";
    fuzz::WriteFile(linux, content);
    const CString path(WindowsPathFromLinux(linux));

    std::vector<WCHAR> list;
    Bounded(small, list, [&](LPWSTR b, DWORD n) { return GetPrivateProfileStringW(nullptr, nullptr, u"", b, n, path); });
    Bounded(32768, list, [&](LPWSTR b, DWORD n) { return GetPrivateProfileStringW(nullptr, nullptr, u"", b, n, path); });
    const std::vector<std::u16string> sections = Names(list, 4);
    for (const std::u16string& section : sections) {
        std::vector<WCHAR> entries, keys, value;
        Bounded(small, entries, [&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionW(section.c_str(), b, n, path); });
        Bounded(32768, keys,
                [&](LPWSTR b, DWORD n) { return GetPrivateProfileStringW(section.c_str(), nullptr, u"", b, n, path); });
        for (const std::u16string& key : Names(keys, 4)) {
            Bounded(small, value, [&](LPWSTR b, DWORD n) {
                return GetPrivateProfileStringW(section.c_str(), key.c_str(), u"def", b, n, path);
            });
            HxProfile::GetProfileString(section.c_str(), key.c_str(), u"def", path);
            HxProfile::GetProfileInt(section.c_str(), key.c_str(), 7, path);
        }
    }

    // A value written into the file reads back as written: into a fixed
    // section, or into the first one the file has.
    const std::u16string section = (flags & 1) && !sections.empty() ? sections[0] : u"Fuzz";
    if (WritePrivateProfileStringW(section.c_str(), u"FuzzKey", u"written value", path)) {
        std::vector<WCHAR> back;
        const DWORD n = Bounded(256, back, [&](LPWSTR b, DWORD s) {
            return GetPrivateProfileStringW(section.c_str(), u"FuzzKey", u"", b, s, path);
        });
        FUZZ_CHECK(std::u16string(back.data(), n) == u"written value", "[%s] FuzzKey reads back as \"%s\"",
                   CString(section).ToUtf8().c_str(), CString(std::u16string(back.data(), n)).ToUtf8().c_str());
    }

    // The line stream that converting a settings file reads it with, into
    // a line buffer of the small size.
    std::string bytes = content;
    HxTextStream stream(new CMemFile(reinterpret_cast<BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
    std::vector<WCHAR> line(small + 8, 0xBEEF);
    size_t lines = 0;
    while (stream.ReadLine(line.data(), static_cast<int>(small))) {
        FUZZ_CHECK(++lines <= content.size() + 1, "%zu lines from %zu bytes", lines, content.size());
        for (DWORD i = small; i < small + 8; ++i) FUZZ_CHECK(line[i] == 0xBEEF, "line written past %u", small);
    }
    return 0;
}

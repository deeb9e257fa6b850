// A module's version resource, declared in its source and built at compile
// time into the ELF section that GetFileVersionInfoW reads (platform/version.h):
//
//   #include "platform/versionres.h"
//   ZELSV_VERSION_RESOURCE({
//       .fileVersion = {8, 0, 0, 2},
//       .productVersion = {8, 0, 0, 2},
//       .strings = {.companyName = u"...", .productName = u"...", .fileVersion = u"8.0.0.2"},
//   })
//
// One declaration per module (program or shared object), in a source file
// that is linked into it directly: the linker concatenates the section of
// every object, and readers take the first block of the section.
// Strings left empty are not written into the string table, so the readers
// find no value for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/version.h"
#include "platform/wintypes.h"

namespace zelsv::versionres {

// The twelve standard strings of a string table.
struct VersionStrings {
    std::u16string_view comments = {};
    std::u16string_view companyName = {};
    std::u16string_view fileDescription = {};
    std::u16string_view fileVersion = {};
    std::u16string_view internalName = {};
    std::u16string_view legalCopyright = {};
    std::u16string_view legalTrademarks = {};
    std::u16string_view originalFilename = {};
    std::u16string_view privateBuild = {};
    std::u16string_view productName = {};
    std::u16string_view productVersion = {};
    std::u16string_view specialBuild = {};
};

struct VersionResource {
    WORD fileVersion[4] = {0, 0, 0, 0};     // 8.0.0.2 is {8, 0, 0, 2}
    WORD productVersion[4] = {0, 0, 0, 0};
    DWORD fileFlagsMask = VS_FFI_FILEFLAGSMASK;
    DWORD fileFlags = 0;
    DWORD fileOS = VOS_NT_WINDOWS32;
    DWORD fileType = VFT_DLL;
    DWORD fileSubtype = 0;
    DWORD fileDateMS = 0;
    DWORD fileDateLS = 0;
    WORD language = 0x0409;                 // U.S. English
    WORD codePage = 1200;                   // Unicode
    VersionStrings strings{};
};

namespace detail {

// Sinks: the first pass counts the bytes, the second writes them.
struct CountSink {
    std::size_t n = 0;
    constexpr void Put(std::uint8_t) { ++n; }
    constexpr std::size_t Pos() const { return n; }
    constexpr void Patch16(std::size_t, std::uint16_t) {}
};

template <std::size_t N>
struct WriteSink {
    std::array<unsigned char, N> bytes{};
    std::size_t n = 0;
    constexpr void Put(std::uint8_t b) { bytes[n++] = b; }
    constexpr std::size_t Pos() const { return n; }
    constexpr void Patch16(std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<unsigned char>(v & 0xFF);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    }
};

template <class S>
constexpr void Word(S& s, std::uint16_t v) {
    s.Put(static_cast<std::uint8_t>(v & 0xFF));
    s.Put(static_cast<std::uint8_t>(v >> 8));
}

template <class S>
constexpr void DWord(S& s, std::uint32_t v) {
    Word(s, static_cast<std::uint16_t>(v & 0xFFFF));
    Word(s, static_cast<std::uint16_t>(v >> 16));
}

template <class S>
constexpr void Align(S& s) {
    while (s.Pos() % 4 != 0) s.Put(0);
}

template <class S>
constexpr void Text(S& s, std::u16string_view text) {
    for (char16_t c : text) Word(s, static_cast<std::uint16_t>(c));
    Word(s, 0);
}

// Starts a node; returns where its length field lies.
template <class S>
constexpr std::size_t Begin(S& s, std::uint16_t valueLength, std::uint16_t type,
                            std::u16string_view key) {
    Align(s);
    std::size_t at = s.Pos();
    Word(s, 0);
    Word(s, valueLength);
    Word(s, type);
    Text(s, key);
    Align(s);
    return at;
}

template <class S>
constexpr void End(S& s, std::size_t at) {
    s.Patch16(at, static_cast<std::uint16_t>(s.Pos() - at));
}

constexpr char16_t HexDigit(unsigned v) {
    return static_cast<char16_t>(v < 10 ? u'0' + v : u'a' + (v - 10));
}

template <class S>
constexpr void Emit(S& s, const VersionResource& r) {
    const std::size_t root = Begin(s, sizeof(VS_FIXEDFILEINFO), 0, u"VS_VERSION_INFO");
    DWord(s, VS_FFI_SIGNATURE);
    DWord(s, VS_FFI_STRUCVERSION);
    DWord(s, (std::uint32_t{r.fileVersion[0]} << 16) | r.fileVersion[1]);
    DWord(s, (std::uint32_t{r.fileVersion[2]} << 16) | r.fileVersion[3]);
    DWord(s, (std::uint32_t{r.productVersion[0]} << 16) | r.productVersion[1]);
    DWord(s, (std::uint32_t{r.productVersion[2]} << 16) | r.productVersion[3]);
    DWord(s, r.fileFlagsMask);
    DWord(s, r.fileFlags);
    DWord(s, r.fileOS);
    DWord(s, r.fileType);
    DWord(s, r.fileSubtype);
    DWord(s, r.fileDateMS);
    DWord(s, r.fileDateLS);

    const std::size_t sfi = Begin(s, 0, 1, u"StringFileInfo");
    char16_t table[9] = {};
    const std::uint32_t key = (std::uint32_t{r.language} << 16) | r.codePage;
    for (int i = 0; i < 8; ++i) table[i] = HexDigit((key >> (28 - 4 * i)) & 0xF);
    const std::size_t tab = Begin(s, 0, 1, std::u16string_view(table, 8));
    const std::pair<std::u16string_view, std::u16string_view> entries[] = {
        {u"Comments", r.strings.comments},
        {u"CompanyName", r.strings.companyName},
        {u"FileDescription", r.strings.fileDescription},
        {u"FileVersion", r.strings.fileVersion},
        {u"InternalName", r.strings.internalName},
        {u"LegalCopyright", r.strings.legalCopyright},
        {u"LegalTrademarks", r.strings.legalTrademarks},
        {u"OriginalFilename", r.strings.originalFilename},
        {u"PrivateBuild", r.strings.privateBuild},
        {u"ProductName", r.strings.productName},
        {u"ProductVersion", r.strings.productVersion},
        {u"SpecialBuild", r.strings.specialBuild},
    };
    for (const auto& [name, value] : entries) {
        if (value.empty()) continue;
        const std::size_t str =
            Begin(s, static_cast<std::uint16_t>(value.size() + 1), 1, name);
        Text(s, value);
        End(s, str);
    }
    End(s, tab);
    End(s, sfi);

    const std::size_t vfi = Begin(s, 0, 1, u"VarFileInfo");
    const std::size_t var = Begin(s, 4, 0, u"Translation");
    Word(s, r.language);
    Word(s, r.codePage);
    End(s, var);
    End(s, vfi);
    End(s, root);
}

template <std::size_t N>
struct alignas(4) Block {
    std::array<unsigned char, N> bytes;
};

}  // namespace detail

// Bytes of the version block of `r` (a node may hold at most 65535 bytes).
constexpr std::size_t BlockSize(const VersionResource& r) {
    detail::CountSink s;
    detail::Emit(s, r);
    return s.n;
}

template <std::size_t N>
constexpr detail::Block<N> Build(const VersionResource& r) {
    detail::WriteSink<N> s;
    detail::Emit(s, r);
    return detail::Block<N>{s.bytes};
}

}  // namespace zelsv::versionres

// Declares the module's version resource; the argument is a braced
// VersionResource initialiser.
#define ZELSV_VERSION_RESOURCE(...)                                                    \
    namespace {                                                                        \
    constexpr ::zelsv::versionres::VersionResource zelsv_version_resource_ = __VA_ARGS__; \
    [[gnu::section(ZELSV_VERSION_SECTION), gnu::used]] constexpr auto                 \
        zelsv_version_block_ =                                                         \
            ::zelsv::versionres::Build<::zelsv::versionres::BlockSize(                 \
                zelsv_version_resource_)>(zelsv_version_resource_);                    \
    }

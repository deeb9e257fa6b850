/*
 * Tests the version-information calls end to end, from a block built at compile time to the values
 * a query returns. The program embeds one block in its own executable and reads it back from
 * there, while a second, Japanese one is either queried in memory or wrapped by MakeElf into a
 * small file in a temporary directory. ReadBlock follows the order callers need, size first and
 * then the copy, and QueryText turns a lookup into a string that can be compared. The later tests
 * cut or corrupt a block to check that lookups stay within the lengths its nodes declare.
 */
#include "platform/version.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/versionres.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

// This test program carries a version resource of its own.
ZELSV_VERSION_RESOURCE({
    .fileVersion = {7, 0, 12, 345},
    .productVersion = {7, 1, 0, 0},
    .fileOS = VOS_NT_WINDOWS32,
    .fileType = VFT_APP,
    .strings = {.companyName = u"Plotwise", .fileVersion = u"7.0.12.345",
                .productName = u"版本テスト"},
})

namespace {

// The table is named from language and code page, here "041104b0", so a query that names 0409 has
// to miss. Only two strings are set; the others stay empty and get no node.
constexpr zelsv::versionres::VersionResource kJapanese = {
    .fileVersion = {1, 2, 3, 4},
    .language = 0x0411,
    .codePage = 0x04B0,
    .strings = {.comments = u"c", .productName = u"P"},
};
// The size has to be a constant because it is a template argument: Emit runs once to count the
// bytes and again to write them. This resource comes to 284 bytes.
constexpr auto kJapaneseBlock =
    zelsv::versionres::Build<zelsv::versionres::BlockSize(kJapanese)>(kJapanese);

// Each block size is a type of its own, so the bytes go into a vector, which tests can compare
// with a block read from a file, or damage without touching the constant.
std::vector<unsigned char> Bytes(const auto& block) {
    return std::vector<unsigned char>(block.bytes.begin(), block.bytes.end());
}

// A minimal 64-bit ELF file: the section-name table and, when `name` is not
// empty, one section `name` holding `data`.
std::string MakeElf(const std::string& name, const std::vector<unsigned char>& data) {
    // The explicit length 11 keeps the embedded NULs; without it the string would end at the first
    // one and be empty. Offset 0 is the empty name, ".shstrtab" starts at 1, and an added name
    // starts at 11.
    std::string strtab = std::string("\0.shstrtab\0", 11);
    const std::size_t nameAt = strtab.size();
    if (!name.empty()) strtab += name + '\0';
    const std::size_t strtabOff = sizeof(Elf64_Ehdr);
    // Rounds up to a multiple of 8. With the name "zelsv_version" the table takes 25 bytes after
    // the 64-byte header, so it ends at 89 and the data starts at 96.
    const std::size_t dataOff = (strtabOff + strtab.size() + 7) & ~std::size_t{7};
    const std::size_t shOff = (dataOff + data.size() + 7) & ~std::size_t{7};
    // ELF reserves section 0 as a null entry, so a file without a named section still has two
    // headers: the null one and the name table.
    const int count = name.empty() ? 2 : 3;

    std::string file(shOff + count * sizeof(Elf64_Shdr), '\0');
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = static_cast<Elf64_Half>(count);
    // Index of the name table in the section headers, where readers look up every sh_name.
    eh.e_shstrndx = 1;
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + strtabOff, strtab.data(), strtab.size());
    if (!data.empty()) std::memcpy(file.data() + dataOff, data.data(), data.size());

    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = strtabOff;
    sh[1].sh_size = strtab.size();
    sh[2].sh_name = static_cast<Elf64_Word>(nameAt);
    sh[2].sh_type = SHT_PROGBITS;
    sh[2].sh_offset = dataOff;
    sh[2].sh_size = data.size();
    // Copies `count` headers, so without a name the third one, whose sh_name would point past the
    // table, stays out of the file.
    std::memcpy(file.data() + shOff, sh, count * sizeof(Elf64_Shdr));
    return file;
}

std::u16string OwnPath() {
    char16_t path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    return std::u16string(path, n);
}

std::vector<unsigned char> ReadBlock(const std::u16string& path) {
    // Starts at 1 so that the check for 0 proves the call wrote it.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size);
    // Size 0 means failure; the result is then an empty vector, which no real block equals.
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    }
    return block;
}

std::u16string QueryText(const void* block, const char16_t* path) {
    LPVOID value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block, path, &value, &len)) return u"<missing>";
    // The length of a text value counts its terminator, which is dropped here; the test for 0
    // keeps the unsigned subtraction from wrapping around.
    return std::u16string(static_cast<const char16_t*>(value), len ? len - 1 : 0);
}

TEST(VersionResource, ProgramReadsTheBlockItCarries) {
    const std::vector<unsigned char> block = ReadBlock(OwnPath());
    // Compares size as well as content, and stops the test on a mismatch because the queries below
    // rely on the block.
    ASSERT_EQ(block, Bytes(zelsv_version_block_));

    LPVOID value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each half packs two version parts, the first in the high word: 7, 0 gives 0x00070000, and
    // 12, 345 gives 0x000C0159, since 345 is 0x159.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00070000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x000C0159u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00070001u);
    EXPECT_EQ(fixed->dwFileOS, VOS_NT_WINDOWS32);
    EXPECT_EQ(fixed->dwFileType, VFT_APP);
    EXPECT_EQ(QueryText(block.data(), u"\\StringFileInfo\\040904B0\\ProductName"), u"版本テスト");
}

TEST(VersionResource, QueriesFindNodesWithoutRegardToCase) {
    const auto block = Bytes(kJapaneseBlock);
    struct Case {
        const char16_t* path;
        std::u16string text;
    } cases[] = {
        {u"\\StringFileInfo\\041104b0\\ProductName", u"P"},
        {u"\\StringFileInfo\\041104B0\\productname", u"P"},
        {u"\\stringfileinfo\\041104B0\\Comments", u"c"},
        {u"StringFileInfo\\041104B0\\Comments", u"c"},
        {u"\\StringFileInfo\\040904B0\\ProductName", u"<missing>"},   // other table
        {u"\\StringFileInfo\\041104B0\\CompanyName", u"<missing>"},   // left empty
        {u"\\StringFileInfo\\041104B0\\ProductName\\More", u"<missing>"},
        {u"\\NoSuchNode", u"<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.path));
        EXPECT_EQ(QueryText(block.data(), c.path), c.text);
    }

    LPVOID value = nullptr;
    // Starts at a wrong value so that the 0 expected below must come from the failing call. The
    // last error is cleared for the same reason.
    UINT len = 99;
    SetLastError(0);
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904E4\\ProductName", &value, &len));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &len));
    // Binary values are measured in bytes, not characters: one pair of two 16-bit words is 4.
    ASSERT_EQ(len, 4u);
    DWORD translation = 0;
    std::memcpy(&translation, value, 4);
    EXPECT_EQ(translation, 0x04B00411u);  // language in the low half, code page in the high

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &len));
    EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileVersionLS, 0x00030004u);
}

TEST(VersionResource, FilesWithoutAVersionBlock) {
    testsupport::TempDir dir("version");
    ASSERT_TRUE(dir.ok());
    const std::string text = dir.path() + "/notes.txt";
    const std::string bare = dir.path() + "/bare.so";
    // Longer than the 64-byte ELF header, so the file must be refused for its content and not for
    // its size.
    testsupport::WriteAll(text, "just some text that is long enough to hold an ELF header..........");
    testsupport::WriteAll(bare, MakeElf("", {}));
    const std::string other = dir.path() + "/other.so";
    // The name is one character short of the real section's and the data is a valid block, so a
    // reader that matched only a prefix would wrongly succeed.
    testsupport::WriteAll(other, MakeElf("zelsv_versio", Bytes(kJapaneseBlock)));

    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir.path() + "/missing.so", ERROR_FILE_NOT_FOUND},
        {text, ERROR_BAD_EXE_FORMAT},
        {bare, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {other, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::u16string path = U16(c.path);
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        unsigned char buffer[64];
        EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, sizeof buffer, buffer));
    }
}

TEST(VersionResource, BlockOfAModuleFileThroughAWindowsPath) {
    testsupport::TempDir dir("version");
    ASSERT_TRUE(dir.ok());
    const auto block = Bytes(kJapaneseBlock);
    testsupport::WriteAll(dir.path() + "/Module.so", MakeElf(ZELSV_VERSION_SECTION, block));

    // The file was written as "Module.so" and is asked for as "module.so", so the drive map must
    // also find names that differ in case. A directory /tmp/x becomes Z:\tmp\x\module.so.
    std::u16string windowsPath = u"Z:" + U16(dir.path()) + u"\\module.so";
    for (auto& c : windowsPath)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(ReadBlock(windowsPath), block);
}

TEST(VersionResource, ShortBufferKeepsQueriesInsideIt) {
    testsupport::TempDir dir("version");
    ASSERT_TRUE(dir.ok());
    const auto full = Bytes(kJapaneseBlock);
    const std::string path = dir.path() + "/m.so";
    testsupport::WriteAll(path, MakeElf(ZELSV_VERSION_SECTION, full));

    // Only the root's header and fixed part fit; the string tables are cut off.
    const DWORD keep = 92;
    std::vector<unsigned char> block(keep);
    ASSERT_TRUE(GetFileVersionInfoW(U16(path).c_str(), 0, keep, block.data()));
    // The full block's length is 284 (0x011C), so both bytes of the root's length must have been
    // rewritten to give 92.
    EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(keep));
    LPVOID value = nullptr;
    UINT len = 0;
    EXPECT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &len));
    EXPECT_EQ(QueryText(block.data(), u"\\StringFileInfo\\041104B0\\ProductName"), u"<missing>");
}

TEST(VersionResource, DamagedNodesAreNotFollowed) {
    auto block = Bytes(kJapaneseBlock);
    // The string table's first node is the root's first child; make its
    // length run past the root.
    const std::size_t child = 92;  // 6 + "VS_VERSION_INFO\0" (32) + pad (2) + 52
    ASSERT_EQ(block[child + 6], 'S');
    // Little-endian 0x7FFF, a length of 32767 inside a root of 284 bytes.
    block[child] = 0xFF;
    block[child + 1] = 0x7F;
    EXPECT_EQ(QueryText(block.data(), u"\\StringFileInfo\\041104B0\\ProductName"), u"<missing>");

    auto noTerminator = Bytes(kJapaneseBlock);
    // 20 bytes leave 14 after the three header words, which is 7 of the key's 16 characters, so
    // its terminator lies outside the node.
    noTerminator[0] = 20;  // the root ends inside its own key
    noTerminator[1] = 0;
    LPVOID value = nullptr;
    UINT len = 0;
    EXPECT_FALSE(VerQueryValueW(noTerminator.data(), u"\\", &value, &len));
}

TEST(VersionResource, LanguageNames) {
    struct Case {
        DWORD lang;
        std::u16string name;
    } cases[] = {
        {0x0409, u"English (United States)"},
        {0x0411, u"Japanese (Japan)"},
        {0x04B00411, u"Japanese (Japan)"},  // only the low half is the language
        {0x0000, u"Language Neutral"},
        {0x7777, u"Language Neutral"},
    };
    for (const Case& c : cases) {
        char16_t buffer[64];
        const DWORD n = VerLanguageNameW(c.lang, buffer, 64);
        EXPECT_EQ(std::u16string(buffer, n), c.name) << c.lang;
        // The returned count leaves out the terminator, so it is also the terminator's index.
        EXPECT_EQ(buffer[n], u'\0');
    }
    // Room for four characters and the terminator; the name is cut instead of the call failing.
    char16_t small[5];
    EXPECT_EQ(VerLanguageNameW(0x0409, small, 5), 4u);
    EXPECT_EQ(std::u16string(small), u"Engl");
}

}  // namespace

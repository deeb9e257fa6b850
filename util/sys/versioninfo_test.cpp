/*
 * Checks the version reader against two sources: the resource built into this test program, and
 * small ELF files made on the fly. For the latter, a resource block is built at compile time,
 * copied, given another translation entry where a case needs it, wrapped in a minimal ELF image
 * and written to a temporary directory. The reader then loads it by path like any other module.
 * The operating system text is tested without a file, by setting the public members directly.
 */
#include "util/sys/versioninfo.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/utf16.h"
#include "platform/versionres.h"
#include "tests/support/tempdir.h"

// This program's own resource: Japanese, Unicode.
ZELSV_VERSION_RESOURCE({
    .fileVersion = {7, 0, 12, 345},
    .productVersion = {7, 0, 0, 0},
    .fileOS = VOS_NT_WINDOWS32,
    .language = 0x0411,
    .codePage = 0x04B0,
    .strings = {.companyName = u"Plotwise", .fileVersion = u"7.0.12.345",
                .productName = u"ZelSv2 テスト", .specialBuild = u"s"},
})

namespace {

std::string U8(const CString& s) { return s.ToUtf8(); }

// A 64-bit ELF file holding `block` in the version section.
std::string ElfWith(const std::vector<unsigned char>& block) {
    // The explicit length keeps the embedded zeros, at which a plain C string would end. The
    // leading zero is the empty name; ".shstrtab" starts at offset 1 and the version section's
    // name at 1 + 9 + 1 = 11, the offsets used in the section headers below.
    const std::string names = std::string("\0.shstrtab\0" ZELSV_VERSION_SECTION "\0", 12 + sizeof(ZELSV_VERSION_SECTION));
    const std::size_t namesOff = sizeof(Elf64_Ehdr);
    // Rounds up to a multiple of 8, so 90 becomes 96. The block and the section headers thus start
    // aligned, and the zero-filled string supplies the padding.
    const std::size_t dataOff = (namesOff + names.size() + 7) & ~std::size_t{7};
    const std::size_t shOff = (dataOff + block.size() + 7) & ~std::size_t{7};
    std::string file(shOff + 3 * sizeof(Elf64_Shdr), '\0');
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // Three headers: the null section that ELF reserves at index 0, the name table at index 1,
    // which e_shstrndx points to, and the version data at index 2.
    eh.e_shnum = 3;
    eh.e_shstrndx = 1;
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + namesOff, names.data(), names.size());
    std::memcpy(file.data() + dataOff, block.data(), block.size());
    Elf64_Shdr sh[3]{};
    // The fields run name offset, type, flags, address, file offset, size, link, info, alignment,
    // entry size. A change to the name string must be matched in the first field of both entries.
    sh[1] = {1, SHT_STRTAB, 0, 0, namesOff, names.size(), 0, 0, 1, 0};
    sh[2] = {11, SHT_PROGBITS, 0, 0, dataOff, block.size(), 0, 0, 4, 0};
    std::memcpy(file.data() + shOff, sh, sizeof sh);
    return file;
}

// Copies a compile-time block into a vector that a test can alter without touching the constant.
template <class Block>
std::vector<unsigned char> Bytes(const Block& b) {
    return {b.bytes.begin(), b.bytes.end()};
}

// The block's last four bytes are the first translation entry.
void SetTranslation(std::vector<unsigned char>& block, WORD language, WORD codePage) {
    // Both words are stored low byte first, language before code page: 0x0409 and 0x04B0 become 09
    // 04 B0 04, which the reader turns into 0x040904B0.
    const std::size_t at = block.size() - 4;
    block[at] = language & 0xFF;
    block[at + 1] = language >> 8;
    block[at + 2] = codePage & 0xFF;
    block[at + 3] = codePage >> 8;
}

// Language and code page together name the table 040904E4, the one the reader falls back on. The
// case without a translation depends on that match.
constexpr zelsv::versionres::VersionResource kLatin1 = {
    .fileVersion = {1, 2, 3, 4},
    .fileOS = VOS__WINDOWS32,
    .language = 0x0409,
    .codePage = 0x04E4,
    .strings = {.comments = u"latin", .productName = u"L"},
};
// The block size is a template argument, so it has to be computed at compile time from the same
// resource.
constexpr auto kLatin1Block = zelsv::versionres::Build<zelsv::versionres::BlockSize(kLatin1)>(kLatin1);

class VersionInfoFiles : public ::testing::Test {
protected:
    // Returns the full path in UTF-16, the form LoadVersionResource takes.
    std::u16string Put(const std::string& name, const std::string& bytes) {
        testsupport::WriteAll(m_dir.path() + "/" + name, bytes);
        return U16(m_dir.path() + "/" + name);
    }
    testsupport::TempDir m_dir{"verinfo"};
};

TEST(VersionInfo, ReadsTheProgramsOwnResource) {
    char16_t self[1024];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, 1024), 0u);
    // The explicit path, null and the empty string must all lead to the same file.
    for (LPCWSTR path : {static_cast<LPCWSTR>(self), static_cast<LPCWSTR>(nullptr), u""}) {
        COXVersionInfo info;
        ASSERT_TRUE(info.LoadVersionResource(path));
        EXPECT_TRUE(info.HasVersionData());
        EXPECT_EQ(info.m_dwSignature, VS_FFI_SIGNATURE);
        EXPECT_EQ(info.m_dwFileVersionMS, 0x00070000u);
        EXPECT_EQ(info.m_dwFileVersionLS, 0x000C0159u);
        EXPECT_EQ(info.m_dwProductVersionMS, 0x00070000u);
        EXPECT_EQ(info.m_dwLanguageCountryID, 0x041104B0u);
        EXPECT_EQ(U8(info.m_sLanguageCountry), "Japanese (Japan)");
        EXPECT_EQ(U8(info.m_sProductName), "ZelSv2 テスト");
        EXPECT_EQ(U8(info.m_sCompanyName), "Plotwise");
        EXPECT_EQ(U8(info.m_sFileVersion), "7.0.12.345");
        EXPECT_EQ(U8(info.m_sSpecialBuild), "s");
        // The resource sets no comments, so the member stays empty while the load succeeds.
        EXPECT_EQ(U8(info.m_sComments), "");
        EXPECT_EQ(U8(info.FormatTargetOS()), "Win32- Windows NT");
    }
}

TEST(VersionInfo, IsRunTimeTyped) {
    COXVersionInfo info;
    // Going through the base class shows that GetRuntimeClass is virtual and reports the derived
    // class.
    const CObject& object = info;
    const CRuntimeClass* rc = object.GetRuntimeClass();
    EXPECT_EQ(rc, RUNTIME_CLASS(COXVersionInfo));
    EXPECT_STREQ(rc->m_lpszClassName, "COXVersionInfo");
    EXPECT_EQ(rc->m_wSchema, 0xFFFFu);
    EXPECT_EQ(rc->m_pfnCreateObject, nullptr);  // not creatable by name
    EXPECT_EQ(rc->m_pBaseClass, RUNTIME_CLASS(CObject));
    EXPECT_TRUE(object.IsKindOf(RUNTIME_CLASS(COXVersionInfo)));
}

// The strings stay under 040904E4 in all three blocks; only the translation entry differs. The
// last case shows that a translation naming an absent table gives empty strings, with no fallback
// to the default, while the fixed part is still read.
TEST_F(VersionInfoFiles, TranslationChoosesTheStringTable) {
    ASSERT_TRUE(m_dir.ok());
    auto none = Bytes(kLatin1Block);
    SetTranslation(none, 0, 0);  // no translation: the U.S. English Latin-1 table
    auto other = Bytes(kLatin1Block);
    SetTranslation(other, 0x0409, 0x04B0);  // strings kept under another table

    const struct {
        std::vector<unsigned char> block;
        DWORD translation;
        const char* comments;
    } cases[] = {
        {Bytes(kLatin1Block), 0x040904E4, "latin"},
        {none, 0, "latin"},
        {other, 0x040904B0, ""},
    };
    // Numbers the files so that each case loads one of its own.
    int n = 0;
    for (const auto& c : cases) {
        const std::u16string path = Put("m" + std::to_string(n++) + ".so", ElfWith(c.block));
        COXVersionInfo info;
        ASSERT_TRUE(info.LoadVersionResource(path.c_str()));
        EXPECT_EQ(info.m_dwLanguageCountryID, c.translation);
        EXPECT_EQ(U8(info.m_sComments), c.comments);
        EXPECT_EQ(info.m_dwFileVersionLS, 0x00030004u);
    }
}

TEST_F(VersionInfoFiles, FileWithoutResourceClearsEverything) {
    ASSERT_TRUE(m_dir.ok());
    const std::u16string text = Put("readme.txt", std::string(200, 'x'));
    COXVersionInfo info;
    // A successful load comes first, so that the failed one has values to clear; on a fresh object
    // the checks below would prove nothing.
    ASSERT_TRUE(info.LoadVersionResource(nullptr));
    EXPECT_FALSE(info.LoadVersionResource(text.c_str()));
    EXPECT_FALSE(info.HasVersionData());
    EXPECT_EQ(info.m_dwFileVersionMS, 0u);
    EXPECT_EQ(info.m_dwLanguageCountryID, 0u);
    EXPECT_EQ(U8(info.m_sProductName), "");
    EXPECT_EQ(U8(info.m_sLanguageCountry), "");
    EXPECT_EQ(U8(info.FormatTargetOS()), "");
    EXPECT_FALSE(info.LoadVersionResource(U16(m_dir.path() + "/missing.so").c_str()));
}

TEST_F(VersionInfoFiles, LongPathsAreReadWhole) {
    ASSERT_TRUE(m_dir.ok());
    std::string folder = m_dir.path();
    // Each round adds 61 characters, which takes the path well past the classic 260-character
    // limit while each folder name stays short. CreateDirectoryW makes only the last folder of a
    // path, hence one call per level.
    while (folder.size() < 600) {
        folder += "/" + std::string(60, 'd');
        ASSERT_TRUE(CreateDirectoryW(U16(folder).c_str(), nullptr));
    }
    testsupport::WriteAll(folder + "/m.so", ElfWith(Bytes(kLatin1Block)));
    COXVersionInfo info;
    EXPECT_TRUE(info.LoadVersionResource(U16(folder + "/m.so").c_str()));
    // The product name shows that the intended file was read, not merely some file.
    EXPECT_EQ(U8(info.m_sProductName), "L");
}

TEST(VersionInfo, TargetOperatingSystemText) {
    const struct {
        DWORD os;
        const char* text;
    } cases[] = {
        {0x00040004, "Win32- Windows NT"},
        {0x00000004, "Win32"},
        {0x00000003, "32-bit PM"},
        {0x00000001, "16-bit Windows"},
        {0x00010001, "16-bit Windows- MS-DOS"},
        {0x00030000, "32-bit OS/2"},
        {0x00020002, "16-bit PM- 16-bit OS/2"},
        {0x00000000, "None"},
        {0x80000000, "Unknown"},
        {0x00040104, "Win32- Windows NT- Unknown"},
    };
    for (const auto& c : cases) {
        COXVersionInfo info;
        // Without this flag FormatTargetOS returns an empty text whatever the bits are.
        info.m_bValid = TRUE;
        info.m_dwFileOS = c.os;
        EXPECT_EQ(U8(info.FormatTargetOS()), c.text) << std::hex << c.os;
    }
}

}  // namespace

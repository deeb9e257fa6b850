// Version resources read from the ELF section of a module file.

#include "platform/version.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// An open file, closed when the reader is done with it.
class FileReader {
public:
    explicit FileReader(LPCWSTR name)
        : m_h(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileReader() {
        if (ok()) CloseHandle(m_h);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool ok() const { return m_h != INVALID_HANDLE_VALUE; }

    long long Size() const {
        LARGE_INTEGER size{};
        return GetFileSizeEx(m_h, &size) ? size.QuadPart : -1;
    }

    // Exactly `count` bytes at `offset`, or false.
    bool ReadAt(unsigned long long offset, void* buffer, DWORD count) const {
        LARGE_INTEGER pos{};
        pos.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(m_h, pos, nullptr, FILE_BEGIN)) return false;
        auto* out = static_cast<unsigned char*>(buffer);
        DWORD done = 0;
        // ReadFile may deliver less than asked, so the rest is requested again; zero bytes means
        // the file ended before `count` was reached.
        while (done < count) {
            DWORD got = 0;
            if (!ReadFile(m_h, out + done, count - done, &got, nullptr)) return false;
            if (got == 0) return false;
            done += got;
        }
        return true;
    }

private:
    HANDLE m_h;
};

struct SectionSpan {
    unsigned long long offset = 0;
    DWORD size = 0;
};

// Finds the version section; sets the last error and returns false when the
// file has none.
bool FindVersionSection(const FileReader& file, SectionSpan& span) {
    // A failed size query gives -1 and fails the first test below, so the unsigned casts in
    // `inFile` never see a negative size.
    const long long fileSize = file.Size();
    Elf64_Ehdr eh{};
    if (fileSize < static_cast<long long>(sizeof eh) || !file.ReadAt(0, &eh, sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    // Subtracts instead of adding `off` and `len`, which come from the file and whose sum could
    // wrap around in 64 bits.
    auto inFile = [fileSize](unsigned long long off, unsigned long long len) {
        return off <= static_cast<unsigned long long>(fileSize) &&
               len <= static_cast<unsigned long long>(fileSize) - off;
    };
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
        !inFile(eh.e_shoff, static_cast<unsigned long long>(eh.e_shnum) * sizeof(Elf64_Shdr))) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!file.ReadAt(eh.e_shoff, sections.data(),
                     static_cast<DWORD>(sections.size() * sizeof(Elf64_Shdr)))) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    // The 64 MiB ceiling bounds the allocation and keeps the cast of the size to DWORD exact. A
    // section without bytes in the file cannot supply names.
    const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
    if (strtab.sh_type == SHT_NOBITS || !inFile(strtab.sh_offset, strtab.sh_size) ||
        strtab.sh_size > (64u << 20)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    // The extra zero byte ends the last name even if the table lacks its terminator, so the
    // string_view built below stays inside the vector.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (strtab.sh_size && !file.ReadAt(strtab.sh_offset, names.data(),
                                       static_cast<DWORD>(strtab.sh_size))) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    const std::string_view wanted = ZELSV_VERSION_SECTION;
    // The first section with the wanted name decides: when it is unusable, the search ends instead
    // of trying another.
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_name >= strtab.sh_size) continue;
        if (std::string_view(names.data() + sh.sh_name) != wanted) continue;
        // A node cannot be longer than 65535 bytes, so neither can the root.
        if (sh.sh_type == SHT_NOBITS || sh.sh_size < 6 || !inFile(sh.sh_offset, sh.sh_size)) break;
        span.offset = sh.sh_offset;
        span.size = static_cast<DWORD>(std::min<unsigned long long>(sh.sh_size, 0xFFFF));
        return true;
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

// Little-endian and byte by byte, so `p` needs no alignment.
WORD ReadWord(const unsigned char* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. It is applied to offsets within the
// block, not to addresses.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One node of the block: [begin, end) in bytes from the block's start.
struct Node {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Counted in UTF-16 units when `type` is 1, otherwise in bytes.
    WORD valueLength = 0;
    WORD type = 0;
    // Points into the block, which must outlive the node.
    std::u16string_view key;
    std::size_t value = 0;      // offset of the value
    std::size_t children = 0;   // offset of the first child
};

// Parses the node at `at` inside [0, limit); false when it is damaged.
bool ParseNode(const unsigned char* block, std::size_t at, std::size_t limit, Node& node) {
    if (at + 6 > limit) return false;
    // The header is three words: length, value length and type. The length covers the whole node,
    // children included; a length of 0 would keep the walk over siblings in VerQueryValueW from
    // moving on.
    const WORD length = ReadWord(block + at);
    if (length < 6 || at + length > limit) return false;
    node.begin = at;
    node.end = at + length;
    node.valueLength = ReadWord(block + at + 2);
    node.type = ReadWord(block + at + 4);
    std::size_t p = at + 6;
    const auto* keyStart = reinterpret_cast<const char16_t*>(block + p);
    std::size_t chars = 0;
    while (true) {
        // The key's terminator must lie inside the node as well. For a key "AB" in a node at
        // offset 0, `p` stops at 10 and the value starts at Align4(12) = 12.
        if (p + 2 > node.end) return false;
        if (ReadWord(block + p) == 0) break;
        p += 2;
        ++chars;
    }
    node.key = std::u16string_view(keyStart, chars);
    node.value = Align4(p + 2);
    const std::size_t valueBytes =
        node.type == 1 ? std::size_t{node.valueLength} * 2 : std::size_t{node.valueLength};
    if (node.value + valueBytes > node.end) {
        // A value that runs past its node: accept only an empty one.
        if (node.valueLength != 0) return false;
        // Padding after the key may carry the offset past a node that ends right there, so it is
        // pulled back to the end.
        node.value = std::min(node.value, node.end);
    }
    node.children = Align4(node.value + valueBytes);
    return true;
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && WStrCompareNoCase(a, b) == 0;
}

bool FailQuery(LPVOID* buffer, UINT* len) {
    if (buffer) *buffer = nullptr;
    if (len) *len = 0;
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

struct LanguageName {
    WORD id;
    const char16_t* name;
};

// The first entry doubles as the answer for identifiers that are not listed.
constexpr LanguageName kLanguageNames[] = {
    {0x0000, u"Language Neutral"},
    {0x0404, u"Chinese (Traditional, Taiwan)"},
    {0x0407, u"German (Germany)"},
    {0x0409, u"English (United States)"},
    {0x040C, u"French (France)"},
    {0x0410, u"Italian (Italy)"},
    {0x0411, u"Japanese (Japan)"},
    {0x0412, u"Korean (Korea)"},
    {0x0804, u"Chinese (Simplified, PRC)"},
    {0x0809, u"English (United Kingdom)"},
    {0x0C0A, u"Spanish (Spain, International Sort)"},
};

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    FileReader file(fileName);
    if (!file.ok()) return 0;  // the open's error stands
    SectionSpan span;
    if (!FindVersionSection(file, span)) return 0;
    return span.size;
}

// `len` may be smaller than the section: the block is then cut short and still returned as a
// success, provided the 6-byte node header fits. The section is looked up anew; the handle plays
// no part.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD /*handle*/, DWORD len, LPVOID data) {
    if (!fileName || !*fileName || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileReader file(fileName);
    if (!file.ok()) return FALSE;
    SectionSpan span;
    if (!FindVersionSection(file, span)) return FALSE;
    const DWORD count = std::min(len, span.size);
    if (count < 6) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<unsigned char*>(data);
    if (!file.ReadAt(span.offset, out, count)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    // Keep every later query inside what the caller's buffer holds.
    const WORD rootLength = ReadWord(out);
    if (rootLength > count) {
        // Stored low byte first, as ReadWord reads it; `count` is at most 0xFFFF, so two bytes
        // hold it. A count of 0x0204 becomes 04 02.
        out[0] = static_cast<unsigned char>(count & 0xFF);
        out[1] = static_cast<unsigned char>(count >> 8);
    }
    return TRUE;
}

// Walks down from the root, one path segment at a time; a lone backslash or an empty path names
// the root itself. Apart from the static empty string, `*buffer` points into `block`, so it is not
// to be freed and lasts no longer than the block.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len) {
    if (!block || !subBlock || !buffer || !len) {
        if (buffer) *buffer = nullptr;
        if (len) *len = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* bytes = static_cast<const unsigned char*>(block);
    Node node;
    // No size is passed in, so the root's own length is the limit too; GetFileVersionInfoW has
    // made sure that it does not exceed the bytes it read.
    if (!ParseNode(bytes, 0, ReadWord(bytes), node)) return FailQuery(buffer, len);

    std::u16string_view path(subBlock);
    std::size_t pos = 0;
    while (true) {
        while (pos < path.size() && path[pos] == u'\\') ++pos;
        if (pos >= path.size()) break;
        std::size_t stop = path.find(u'\\', pos);
        if (stop == std::u16string_view::npos) stop = path.size();
        const std::u16string_view name = path.substr(pos, stop - pos);
        pos = stop;

        bool found = false;
        Node child;
        // Siblings start on four-byte boundaries. Fewer than 6 bytes left cannot hold a header and
        // end the walk. A damaged sibling ahead of the match fails the whole query.
        for (std::size_t at = node.children; at + 6 <= node.end; at = Align4(child.end)) {
            if (!ParseNode(bytes, at, node.end, child)) return FailQuery(buffer, len);
            if (SameNoCase(child.key, name)) {
                found = true;
                break;
            }
        }
        if (!found) return FailQuery(buffer, len);
        node = child;
    }

    static const char16_t kEmpty[] = u"";
    // An empty text value may have no terminator in the block to point at, so a static empty
    // string stands in.
    if (node.valueLength == 0 && node.type == 1) {
        *buffer = const_cast<char16_t*>(kEmpty);
    } else {
        *buffer = const_cast<unsigned char*>(bytes + node.value);
    }
    *len = node.valueLength;
    return TRUE;
}

DWORD VerLanguageNameW(DWORD lang, LPWSTR buffer, DWORD size) {
    const char16_t* name = kLanguageNames[0].name;
    for (const LanguageName& entry : kLanguageNames)
        if (entry.id == (lang & 0xFFFF)) name = entry.name;
    if (!buffer || size == 0) return static_cast<DWORD>(std::u16string_view(name).size());
    const std::u16string_view text(name);
    // One place is kept for the terminator: with a size of 9, "Language Neutral" is cut to
    // "Language" and 8 is returned.
    const DWORD count = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = u'\0';
    return count;
}

/*
 * Reads a shortcut file into memory, parses it and offers the paths it names as candidates for the
 * target. Load reads the bytes and hands them to ParseLink, which walks the parts in file order
 * through a bounds-checked Reader and fills a LinkData. The object keeps that data and the
 * shortcut's folder. Resolve remembers the first candidate that exists, and GetPath prefers that
 * result, so GetPath can answer differently before and after Resolve.
 */
#include "platform/shelllink.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/environ.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace {

// Shortcut files are small; anything larger is not one.
constexpr DWORD kMaxLinkBytes = 1u << 20;

// Serves twice: as the value the file's first four bytes must hold, and as the offset where the
// optional parts begin.
constexpr DWORD kHeaderSize = 0x4C;
constexpr DWORD kHasIdList = 0x1;
constexpr DWORD kHasLinkInfo = 0x2;
constexpr DWORD kHasName = 0x4;
constexpr DWORD kHasRelativePath = 0x8;
constexpr DWORD kHasWorkingDir = 0x10;
constexpr DWORD kHasArguments = 0x20;
constexpr DWORD kHasIconLocation = 0x40;
constexpr DWORD kIsUnicode = 0x80;
constexpr DWORD kLocalPathFlag = 0x1;    // link information: volume and local base path
constexpr DWORD kNetworkPathFlag = 0x2;  // link information: network share and suffix
constexpr DWORD kEnvironmentBlock = 0xA0000001u;

// Bounds-checked little-endian reads over the file's bytes.
class Reader {
public:
    // Holds a reference, so the byte vector must outlive the Reader and keep its contents.
    explicit Reader(const std::vector<BYTE>& bytes) : b_(bytes) {}
    // Subtracts instead of adding, so a huge count from the file cannot wrap around. With 100
    // bytes, at 98 and count 4, the test is 4 <= 2 and fails.
    bool Has(size_t at, size_t count) const { return at <= b_.size() && count <= b_.size() - at; }
    // Out of range reads as 0, the same as a stored zero. A caller that must tell the two apart
    // asks Has first.
    DWORD U32(size_t at) const {
        return Has(at, 4) ? DWORD(b_[at]) | DWORD(b_[at + 1]) << 8 | DWORD(b_[at + 2]) << 16 | DWORD(b_[at + 3]) << 24
                          : 0;
    }
    WORD U16(size_t at) const { return Has(at, 2) ? WORD(b_[at] | b_[at + 1] << 8) : 0; }
    // A zero-terminated narrow string in the ANSI code page, within [at, end).
    std::u16string Ansi(size_t at, size_t end) const {
        // Refuses an end beyond the file, since strnlen below is bounded by end alone. A string
        // without its zero stops at end.
        if (end > b_.size() || at >= end) return {};
        const char* p = reinterpret_cast<const char*>(b_.data()) + at;
        const size_t n = strnlen(p, end - at);
        return MultiByteToUtf16String(CP_ACP, std::string_view(p, n));
    }
    // A zero-terminated UTF-16 string within [at, end).
    std::u16string Wide(size_t at, size_t end) const {
        std::u16string s;
        for (size_t i = at; i + 1 < end && i + 1 < b_.size(); i += 2) {
            const char16_t c = U16(i);
            if (!c) break;
            s.push_back(c);
        }
        return s;
    }

private:
    const std::vector<BYTE>& b_;
};

// What ParseLink keeps of a shortcut. An empty string means that the file lacks that part;
// environmentTarget is stored already expanded.
struct LinkData {
    std::u16string localPath;
    std::u16string networkPath;
    std::u16string environmentTarget;
    std::u16string relativePath;
    std::u16string arguments;
};

// All offsets in this block count from its start at `at`, and a zero offset means that the item is
// absent. A block that fails the size check leaves link untouched.
void ParseLinkInfo(const Reader& r, size_t at, LinkData& link) {
    const DWORD size = r.U32(at);
    const DWORD headerSize = r.U32(at + 4);
    const DWORD flags = r.U32(at + 8);
    if (size < 0x1C || !r.Has(at, size)) return;
    const size_t end = at + size;
    const DWORD localOffset = r.U32(at + 16);
    const DWORD networkOffset = r.U32(at + 20);
    const DWORD suffixOffset = r.U32(at + 24);
    std::u16string suffix;
    // The wide offsets sit at bytes 28 and 32, so they exist only when the header reaches 36 bytes
    // (0x24). A shorter header has other data there, hence the size test before the read.
    if (headerSize >= 0x24 && r.U32(at + 32)) {
        suffix = r.Wide(at + r.U32(at + 32), end);
    } else if (suffixOffset) {
        suffix = r.Ansi(at + suffixOffset, end);
    }
    if ((flags & kLocalPathFlag) && localOffset) {
        if (headerSize >= 0x24 && r.U32(at + 28))
            link.localPath = r.Wide(at + r.U32(at + 28), end);
        else
            link.localPath = r.Ansi(at + localOffset, end);
        link.localPath += suffix;
    }
    if ((flags & kNetworkPathFlag) && networkOffset) {
        // The offsets inside the network part count from its own start, not from the start of the
        // link information.
        const size_t net = at + networkOffset;
        const DWORD netNameOffset = r.U32(net + 8);
        std::u16string share;
        // The fixed fields take 20 bytes (0x14). A name that starts later leaves room for the wide
        // offset at byte 20; a name at exactly 0x14 occupies that place itself.
        if (netNameOffset > 0x14 && r.U32(net + 20))
            share = r.Wide(net + r.U32(net + 20), end);
        else if (netNameOffset)
            share = r.Ansi(net + netNameOffset, end);
        if (!share.empty()) {
            // Unlike the local base, a share may lack its closing separator: \\srv\share and
            // dir\x.txt need one between them.
            if (!suffix.empty() && share.back() != u'\\') share += u'\\';
            link.networkPath = share + suffix;
        }
    }
}

// The shell link binary format; false for bytes that are not a shortcut.
bool ParseLink(const std::vector<BYTE>& bytes, LinkData& link) {
    const Reader r(bytes);
    if (!r.Has(0, kHeaderSize) || r.U32(0) != kHeaderSize) return false;
    GUID clsid;
    std::memcpy(&clsid, bytes.data() + 4, sizeof clsid);
    if (!IsEqualGUID(clsid, CLSID_ShellLink)) return false;
    const DWORD flags = r.U32(20);
    size_t at = kHeaderSize;
    if (flags & kHasIdList) {
        if (!r.Has(at, 2)) return false;
        // The list is skipped, not read. Its length word does not count itself: at offset 76 a
        // length of 6 moves on to 84.
        at += 2 + r.U16(at);
    }
    if (flags & kHasLinkInfo) {
        const DWORD size = r.U32(at);
        // This size includes its own four bytes. A position past the end reads as 0 and is refused
        // here too.
        if (size < 4 || !r.Has(at, size)) return false;
        ParseLinkInfo(r, at, link);
        at += size;
    }
    const bool unicode = (flags & kIsUnicode) != 0;
    // Runs parallel to present, in the order the strings have in the file. A null target is still
    // stepped over, or the strings after it would be read from the wrong place.
    std::u16string* targets[] = {nullptr, &link.relativePath, nullptr, &link.arguments, nullptr};
    const DWORD present[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
    for (int i = 0; i < 5; ++i) {
        if (!(flags & present[i])) continue;
        if (!r.Has(at, 2)) return false;
        const size_t chars = r.U16(at);
        // The stored count is in characters: 5 characters take 10 bytes in UTF-16 and 5 in the
        // ANSI code page.
        const size_t bytesLong = unicode ? chars * 2 : chars;
        at += 2;
        if (!r.Has(at, bytesLong)) return false;
        if (targets[i]) {
            if (unicode) {
                targets[i]->assign(chars, u'\0');
                for (size_t k = 0; k < chars; ++k) (*targets[i])[k] = r.U16(at + 2 * k);
            } else {
                *targets[i] = MultiByteToUtf16String(
                    CP_ACP, std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, chars));
            }
        }
        at += bytesLong;
    }
    // Extra data blocks, up to the terminal block (size below 4).
    while (r.Has(at, 8)) {
        const DWORD size = r.U32(at);
        // The minimum of 8 covers size and signature and guarantees progress. A bad block ends the
        // walk without rejecting the shortcut, whose main parts are already read.
        if (size < 8 || !r.Has(at, size)) break;
        // 0x314 is 788 bytes: 8 of size and signature, 260 for the narrow target and 520 for the
        // wide one, which therefore starts at 268.
        if (r.U32(at + 4) == kEnvironmentBlock && size >= 0x314) {
            std::u16string target = r.Wide(at + 8 + 260, at + size);
            if (target.empty()) target = r.Ansi(at + 8, at + 8 + 260);
            if (!target.empty()) {
                // The first call asks for the length, terminator included. An expansion to 4
                // characters needs 5, and the resize below drops the zero again.
                const DWORD needed = ExpandEnvironmentStringsW(target.c_str(), nullptr, 0);
                std::u16string expanded(needed, u'\0');
                if (needed && ExpandEnvironmentStringsW(target.c_str(), expanded.data(), needed) == needed) {
                    expanded.resize(needed - 1);
                    link.environmentTarget = expanded;
                }
            }
        }
        at += size;
    }
    return true;
}

// Falls back to the path as given when the call fails or the result does not fit in 4096
// characters with its terminator.
std::u16string FullPath(const std::u16string& path) {
    std::u16string buf(4096, u'\0');
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return path;
    buf.resize(n);
    return buf;
}

// Copies into a caller's buffer of cch characters, cut to fit.
void CopyOut(const std::u16string& s, LPWSTR out, int cch) {
    // Also keeps cch - 1 from turning negative before its cast to an unsigned size.
    if (!out || cch <= 0) return;
    const size_t n = std::min(s.size(), static_cast<size_t>(cch - 1));
    s.copy(out, n);
    out[n] = u'\0';
}

class ShellLinkObject : public ComObject<IShellLinkW, IPersistFile> {
public:
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
        if (!pClassID) return E_POINTER;
        *pClassID = CLSID_ShellLink;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR fileName, DWORD) override {
        if (!fileName || !*fileName) return E_INVALIDARG;
        HANDLE h = CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
        LARGE_INTEGER size{};
        std::vector<BYTE> bytes;
        HRESULT hr = S_OK;
        if (!GetFileSizeEx(h, &size)) {
            hr = HRESULT_FROM_WIN32(GetLastError());
        } else if (size.QuadPart > kMaxLinkBytes) {
            hr = E_FAIL;
        } else {
            bytes.resize(static_cast<size_t>(size.QuadPart));
            DWORD got = 0;
            // An empty file skips the read and is refused by ParseLink, which finds no header.
            if (!bytes.empty() && (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                                   got != bytes.size()))
                hr = HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_READ_FAULT);
        }
        CloseHandle(h);
        if (FAILED(hr)) return hr;
        LinkData link;
        if (!ParseLink(bytes, link)) return E_FAIL;
        // Reached only after a successful parse, so a failed Load leaves the earlier shortcut and
        // its resolved target in place.
        link_ = std::move(link);
        // Made absolute first, so that a bare file name also yields a folder for the relative
        // path.
        const std::u16string full = FullPath(WStrView(fileName).data());
        const size_t slash = full.find_last_of(u"\\/");
        folder_ = slash == std::u16string::npos ? std::u16string() : full.substr(0, slash + 1);
        loaded_ = true;
        // Otherwise GetPath would go on returning the previous shortcut's target.
        resolved_.clear();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPath(LPWSTR file, int cch, WIN32_FIND_DATAW* pfd, DWORD flags) override {
        // A null buffer with cch 0 is allowed, for a caller that wants just the find record.
        if (!file && cch > 0) return E_POINTER;
        if (pfd) *pfd = WIN32_FIND_DATAW{};
        std::u16string path = resolved_;
        // A stored network path overrides even the resolved target when the caller asks for it.
        // Without one, the resolved target stands.
        if (path.empty() || ((flags & SLGP_UNCPRIORITY) && !link_.networkPath.empty())) {
            const std::vector<std::u16string> c = Candidates(flags);
            if (!c.empty()) path = c.front();
        }
        CopyOut(path, file, cch);
        if (path.empty()) return S_FALSE;
        if (pfd) {
            // Searches with the full path, even when the caller's copy was cut. A missing target
            // leaves a zeroed record and still S_OK.
            HANDLE find = FindFirstFileW(path.c_str(), pfd);
            if (find != INVALID_HANDLE_VALUE)
                FindClose(find);
            else
                *pfd = WIN32_FIND_DATAW{};
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR args, int cch) override {
        if (!args && cch > 0) return E_POINTER;
        CopyOut(link_.arguments, args, cch);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override {
        if (!loaded_) return E_FAIL;
        // The search ignores the caller's flags, so local paths come before the network path. If
        // nothing exists, resolved_ stays as it was.
        for (const std::u16string& c : Candidates(0)) {
            if (PathFileExistsW(c.c_str())) {
                resolved_ = c;
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }

private:
    // Returns the non-empty paths in order of preference, without checking the disk.
    std::vector<std::u16string> Candidates(DWORD flags) const {
        std::vector<std::u16string> c;
        auto add = [&c](const std::u16string& p) {
            if (!p.empty()) c.push_back(p);
        };
        if (flags & SLGP_UNCPRIORITY) {
            add(link_.networkPath);
            add(link_.localPath);
        } else {
            add(link_.localPath);
            add(link_.networkPath);
        }
        add(link_.environmentTarget);
        if (!link_.relativePath.empty()) add(FullPath(folder_ + link_.relativePath));
        return c;
    }

    LinkData link_;
    std::u16string folder_;   // the shortcut's own folder, with its closing separator
    std::u16string resolved_; // the target that Resolve found
    bool loaded_ = false;
};

}  // namespace

HRESULT CreateShellLinkObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* obj = new (std::nothrow) ShellLinkObject();
    if (!obj) return E_OUTOFMEMORY;
    // The smart pointer gives up its reference on return, so the object lives on through the one
    // QueryInterface hands to the caller; for an unknown riid it ends here.
    ComPtr<ShellLinkObject> owned = ComPtr<ShellLinkObject>::Adopt(obj);
    return owned->QueryInterface(riid, ppv);
}

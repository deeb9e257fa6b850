// The page component's smaller services: files held as locks, the 84-byte
// file-information record, texts, string ciphers, scrambled texts and paths.
#include <cstring>
#include <string>
#include <vector>

#include "platform/afxcoll.h"
#include "platform/find.h"
// Before server/settings.h, whose key-block setting has the struct's name.
#include "util/crypt/scramble.h"
#include "server/settings.h"
#include "server/log.h"
#include "server/status.h"
#include "server/transfer.h"
#include "server/zelsv20auto.h"
#include "util/crypt/base64.h"
#include "util/crypt/streamcipher.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/text/codepages.h"

namespace {

// Serves the page's smaller calls beside the file transfers. The lock calls work on LockFileList,
// the same list of held files that the downloads use. PutFileInfo and PutText build their bytes in
// a memory file and send them through PutFile, so they need the response that OnStartPage stored.
// Cipher and Decipher are mirror images: UTF-16LE bytes, cipher and base64 one way, the reverse
// the other, both with the key from NarrowKey. The string and path calls hand their result
// straight back and leave the response alone.
bool Verbose(LONG level) { return DebugLevel.load(std::memory_order_relaxed) > level; }

// Size of the narrow key buffer of Cipher and Decipher.
constexpr int kCipherKeyBufferSize = 255;

// Bytes of the record that PutFileInfo sends.
constexpr DWORD kFileInfoRecordSize = 84;

// Writes byte by byte, lowest first, so neither the machine's byte order nor the alignment of the
// target matters: 84 becomes 54 00 00 00 in hex.
void PutLittleEndian32(BYTE* at, DWORD value) {
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

// The UTF-16LE bytes of a text, with its NUL when asked for.
std::vector<BYTE> Utf16LeBytes(const CString& text, bool withNul) {
    std::vector<BYTE> bytes;
    bytes.reserve((text.GetLength() + 1) * 2);
    for (WCHAR unit : text.View()) {
        // Low byte first: "A" (0x0041) gives 41 00. A surrogate pair simply passes as two units.
        bytes.push_back(static_cast<BYTE>(unit));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    // Two zero bytes make one UTF-16 NUL. Cipher asks for it as an end mark; PutText does not, so
    // its output ends with the last character.
    if (withNul) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The cipher key of Cipher and Decipher: the key text's narrow bytes up to
// their NUL. Empty when the text does not convert or fit.
std::string NarrowKey(const CString& keyText) {
    // Zeroed first, so that the buffer reads as an empty string if nothing is written to it. It
    // has room for 254 key bytes and their NUL.
    char buffer[kCipherKeyBufferSize] = {};
    StringToAnsiBuf(keyText, buffer, kCipherKeyBufferSize);
    return std::string(buffer);
}

}  // namespace

// ---- locks ---------------------------------------------------------------------------

LONG CZelSv20Auto::LockFile(LPCOLESTR lpPath, LONG nFlag) {
    CString path(lpPath);
    // A place among the held files first: past the bound nothing is opened.
    HeldFileSlot slot;
    // The slot taken here is handed to Add together with the opened file, so the place is secured
    // before the open and not looked for after it.
    const HeldFileRoom room = TakeHeldFileSlot(LockFileList, slot);
    if (room != HeldFileRoom::Free) {
        LogPrint(u" File(%s) Lock refused: %s", path, HeldFileBoundText(room, LockFileList));
        LogPrint(u" LockFile:%s fail", path);
        SetStatus(PageStatusText(kStatusFileLockFailed));
        return 0;
    }
    BOOL testPassed = FALSE;
    // Two separate results: testPassed only chooses between the OK and NG log lines, while the
    // returned file decides whether the call succeeded.
    CFile* file = OpenFileLock(path, nFlag, &testPassed);
    LogPrint(testPassed ? u" File(%s) Lock OK" : u" File(%s) Lock NG", path);
    if (file) {
        // From here the list owns the file, which stays open until it is released or the component
        // ends.
        LockFileList.Add(file, slot);
        SetStatus(PageStatusText(kStatusOK));
        return 1;
    }
    LogPrint(u" LockFile:%s fail", path);
    SetStatus(PageStatusText(kStatusFileLockFailed));
    return 0;
}

// Returns 1 whether or not the path was held; a caller tells the two apart by the status line,
// which is the one for a missing file when nothing matched.
LONG CZelSv20Auto::UnlockFile(LPCOLESTR lpPath) {
    CString path(lpPath);
    INT_PTR index = FindHeldFile(LockFileList, path);
    if (index >= 0) {
        ReleaseHeldFile(LockFileList, index);
        LogPrint(u" UnLockFile:%s", path);
        SetStatus(PageStatusText(kStatusOK));
        return 1;
    }
    LogPrint(u" UnLockFile:%s no such file", path);
    for (INT_PTR i = 0; i < LockFileList.GetSize(); ++i) {
        // Numbered from 1 in the log, so index 0 shows as [1]. The cast is needed because %d reads
        // 32 bits and INT_PTR has 64 on a 64-bit build.
        LogPrint(u"  LockFileList[%d]:%s", static_cast<LONG>(i + 1), LockFileList[i]->GetFilePath());
    }
    SetStatus(PageStatusText(kStatusNoSuchFile));
    return 1;
}

// Returns 1 even when nothing was held, and sets no status.
LONG CZelSv20Auto::UnlockAllFile() {
    ReleaseAllHeldFiles(LockFileList);
    return 1;
}

LONG CZelSv20Auto::IsLocked(LPCOLESTR lpPath) {
    return IsFileLocked(CString(lpPath)) ? 1 : 0;
}

// ---- file information and text ---------------------------------------------------------

LONG CZelSv20Auto::PutFileInfo(LPCOLESTR lpPathName) {
    CString path(lpPathName);
    if (Verbose(2)) LogPrint(u" PutFileInfo %s", path);
    ByteRangeRequest range;
    // A byte-range name is reduced to the real file behind it, so the record describes the whole
    // file and not the range.
    if (ParseByteRangeName(path, range)) {
        path = range.realPath;
        if (Verbose(2)) LogPrint(u" == > PutFileInfo %s", path);
    }
    WIN32_FIND_DATAW found{};
    if (!GetFileFindData(path, &found)) {
        SetStatus(PageStatusText(kStatusNoSuchFile));
        return 0;
    }
    // Size high half first, time low half first.
    BYTE record[kFileInfoRecordSize] = {};
    // The record opens with its own length; bytes 20 to 83 stay zero. A file of 5,368,709,120
    // bytes (0x140000000) has 1 in the high half at offset 12 and 0x40000000 in the low half at
    // 16.
    PutLittleEndian32(record + 0, kFileInfoRecordSize);
    PutLittleEndian32(record + 4, found.ftLastWriteTime.dwLowDateTime);
    PutLittleEndian32(record + 8, found.ftLastWriteTime.dwHighDateTime);
    PutLittleEndian32(record + 12, found.nFileSizeHigh);
    PutLittleEndian32(record + 16, found.nFileSizeLow);

    HxFile memory(HXFILE_TYPE_MEMORY);
    memory.Write(record, kFileInfoRecordSize);
    // PutFile sends from the current position, and its length 0 means the file's full length.
    // Without the rewind the read would start at the end, come up short and fail.
    memory.Seek(0, CFile::begin);
    return PutFile(&memory, 0, FALSE);
}

LONG CZelSv20Auto::PutText(LPCOLESTR lpText, LONG iMode) {
    CString text(lpText);
    if (Verbose(1)) LogPrint(u" PutText <%-32.32s...> Mode[%d]", text, iMode);

    // The text goes out without a byte order mark: "hi" is sent as the four bytes 68 00 69 00.
    std::vector<BYTE> bytes = Utf16LeBytes(text, false);
    HxFile memory(HXFILE_TYPE_MEMORY);
    memory.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    memory.Seek(0, CFile::begin);
    // Modes 1 and 2 both send the compressed form, and the result then counts compressed bytes;
    // any other mode sends the text as it is.
    if (iMode == 1 || iMode == 2) {
        HxFile packed(HXFILE_TYPE_MEMORY);
        int code = 0;
        CompressFile(&memory, &packed, &code);
        packed.Seek(0, CFile::begin);
        return PutFile(&packed, 0, FALSE);
    }
    return PutFile(&memory, 0, FALSE);
}

// ---- ciphers and scrambled text -------------------------------------------------------------

std::u16string CZelSv20Auto::Cipher(LPCOLESTR lpStr, LPCOLESTR lpKey) {
    CString text(lpStr), keyText(lpKey);
    if (text.IsEmpty() || keyText.IsEmpty()) return std::u16string();
    std::string key = NarrowKey(keyText);
    // The NUL is enciphered along with the text, because Decipher looks for it to find the end:
    // "ab" makes 6 bytes, which become 8 base64 characters.
    std::vector<BYTE> bytes = Utf16LeBytes(text, true);
    // A key that gives no bytes would leave the text readable: nothing is
    // returned rather than the plain text in base64.
    if (key.empty() ||
        !EncipherBytes(bytes.data(), static_cast<DWORD>(bytes.size()), key.data(), static_cast<int>(key.size()))) {
        return std::u16string();
    }
    CByteArray encoded;
    Base64Encode(bytes.data(), static_cast<DWORD>(bytes.size()), encoded);
    std::u16string result;
    result.reserve(encoded.GetSize());
    // Base64 output is plain ASCII, so widening each byte gives the right character.
    for (INT_PTR i = 0; i < encoded.GetSize(); ++i) result.push_back(static_cast<char16_t>(encoded[i]));
    return result;
}

std::u16string CZelSv20Auto::Decipher(LPCOLESTR lpStr, LPCOLESTR lpKey) {
    CString text(lpStr), keyText(lpKey);
    if (text.IsEmpty() || keyText.IsEmpty()) return std::u16string();
    CByteArray bytes;
    Base64Decode(text, bytes);
    // Input that yields no bytes ends here with an empty string, before the key is even converted.
    if (bytes.GetSize() == 0) return std::u16string();
    std::string key = NarrowKey(keyText);
    if (key.empty() || !DecipherBytes(bytes.GetData(), static_cast<DWORD>(bytes.GetSize()), key.data(),
                                      static_cast<int>(key.size()))) {
        return std::u16string();
    }
    std::u16string result;
    // Takes whole pairs only, so an odd last byte is dropped: 7 bytes give at most 3 units. The
    // low byte comes first, as Utf16LeBytes wrote it, and the NUL that Cipher added ends the text.
    for (INT_PTR i = 0; i + 1 < bytes.GetSize(); i += 2) {
        char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        result.push_back(unit);
    }
    return result;
}

std::u16string CZelSv20Auto::CyriptoDecode(LPCOLESTR lpData) {
    CString data(lpData);
    if (data.IsEmpty()) return std::u16string();
    // Allows two narrow bytes for each UTF-16 unit and 256 spare: 10 units give 276.
    const int size = 2 * data.GetLength() + 256;
    std::vector<char> narrow(size, '\0');
    StringToAnsiBuf(data, narrow.data(), size);
    // The decoder is passed no output size, so the room must be provided here: three times the
    // input buffer, 828 bytes for those 276. Shrinking it could let the decoder write past the
    // end.
    std::vector<char> decoded(3 * static_cast<size_t>(size), '\0');
    const ScrambleKeyBlock key = ScrambleKey;
    if (!DecodeScrambledText(decoded.data(), narrow.data(), key, nullptr)) return std::u16string();
    return AnsiToString(decoded.data()).Str();
}

// ---- paths ---------------------------------------------------------------------------------

std::u16string CZelSv20Auto::getFilePath(LPCOLESTR lpFilePath, LPCOLESTR lpRefPath) {
    CString path(lpFilePath), ref(lpRefPath);
    CString result = ResolveRequestPath(path, ref);
    if (Verbose(2)) LogPrint(u" GetFilePath %s (%s) ==> %s", path, ref, result);
    return result.Str();
}

// The answer goes back as it is, with no log line or status, so the call also works when no page
// is held.
BOOL CZelSv20Auto::isInsideFolder(LPCOLESTR lpFilePath, LPCOLESTR lpFolderPath) {
    return IsPathInsideFolder(lpFilePath, lpFolderPath);
}

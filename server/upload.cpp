#include "server/upload.h"

#include <cstring>
#include <memory>

#include "platform/file.h"
#include "util/crypt/streamcipher.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/resolve.h"
#include "util/file/versions.h"

FILEINFO_HD ReadFileInfoHeader(const BYTE* body) {
    FILEINFO_HD header;
    std::memcpy(&header, body, sizeof header);
    return header;
}

BOOL GetHeaderInfoString(const FILEINFO_ENTRY& entry, CString& text, const BYTE* block,
                         INT blockLength) {
    if (entry.nExist == 0 || !block || blockLength <= 0) return FALSE;
    if (entry.nOffset < 0 || entry.nOffset >= blockLength) return FALSE;

    // Units are read byte by byte: a string may start at an odd offset.
    const BYTE* start = block + entry.nOffset;
    INT unitsLeft = (blockLength - entry.nOffset) / 2;
    std::u16string value;
    for (INT i = 0; i < unitsLeft; ++i) {
        char16_t unit = static_cast<char16_t>(start[2 * i] | (start[2 * i + 1] << 8));
        if (unit == 0) {
            text = CString(std::move(value));
            return TRUE;
        }
        if (i >= kInfoStringMaxChars) return FALSE;
        value.push_back(unit);
    }
    return FALSE;  // no NUL inside the block
}

BOOL CheckFileInfoHeader(BYTE* body, DWORD bodyLength, const BYTE* key, int keyLength,
                         FileInfoStrings& strings, CString& error) {
    if (!body || bodyLength < static_cast<DWORD>(kFileInfoHeaderSize)) {
        error.Format(u"body %u bytes < sizeof(FILEINFO_HD)", bodyLength);
        return FALSE;
    }
    FILEINFO_HD header = ReadFileInfoHeader(body);
    if (header.nSize != kFileInfoHeaderSize) {
        error = u"pHd->nSize != sizeof(FILEINFO_HD)";
        return FALSE;
    }
    if (header.nMagic != kFileInfoMagic) {
        error = u"pHd->nMagic";
        return FALSE;
    }
    if (header.nVer != kFileInfoVersion) {
        error = u"pHd->nVer";
        return FALSE;
    }
    // Nothing outside the received bytes is ever read.
    ULONGLONG needed = static_cast<ULONGLONG>(kFileInfoHeaderSize) +
                       static_cast<ULONGLONG>(header.nInfoLen < 0 ? 0 : header.nInfoLen) +
                       static_cast<ULONGLONG>(header.nDataLen < 0 ? 0 : header.nDataLen);
    if (header.nInfoLen < 0 || header.nDataLen < 0 || needed > bodyLength) {
        error.Format(u"body %u bytes < 304 + nInfoLen %d + nDataLen %d", bodyLength, header.nInfoLen,
                     header.nDataLen);
        return FALSE;
    }

    BYTE* block = body + kFileInfoHeaderSize;
    if (header.nInfoLen > 0 &&
        !DecipherBytes(block, static_cast<DWORD>(header.nInfoLen), key, keyLength)) {
        // Without a key the block stays enciphered; its sum cannot match
        // but must not be taken for plain text either.
        error = u"pHd->nSum (no key)";
        return FALSE;
    }
    UINT sum = 0;
    for (INT i = 0; i < header.nInfoLen; ++i) sum += block[i];
    if (sum != static_cast<UINT>(header.nSum)) {
        error.Format(u"pHd->nSum %d %d (%d)", static_cast<INT>(sum), header.nSum, header.nInfoLen);
        return FALSE;
    }

    CString fileName;
    if (!GetHeaderInfoString(header.lpInfo[kInfoFileName], fileName, block, header.nInfoLen)) {
        error = u"pHd->lpInfo[0]";
        return FALSE;
    }
    CString refPath;
    if (GetHeaderInfoString(header.lpInfo[kInfoRefPath], refPath, block, header.nInfoLen) &&
        !refPath.IsEmpty()) {
        fileName = ResolveFilePath(fileName, refPath);
    }
    CString user, password;
    GetHeaderInfoString(header.lpInfo[kInfoUserName], user, block, header.nInfoLen);
    GetHeaderInfoString(header.lpInfo[kInfoPassword], password, block, header.nInfoLen);

    strings.fileName = fileName;
    strings.user = user;
    strings.password = password;
    return TRUE;
}

CString MoveToNextGeneration(LPCWSTR path) {
    if (!path || !*path) return CString();
    UINT number = GetNextGeneration(path);
    CString older = MakeGenerationName(path, number, FALSE);
    if (older.IsEmpty() || !MoveFileReplace(path, older)) return CString();
    return older;
}

ReplaceOutcome WriteInPlaceOf(LPCWSTR target, BOOL keepVersion, BOOL removeIncomplete,
                              const std::function<bool(HxFile&)>& write) {
    const CString older = keepVersion ? MoveToNextGeneration(target) : CString();
    ReplaceOutcome outcome = ReplaceOutcome::CreateFailed;
    if (std::unique_ptr<HxFile> file{CreateFileForWrite(target)}) {
        outcome = write(*file) ? ReplaceOutcome::Written : ReplaceOutcome::WriteFailed;
        file.reset();  // closes the new file
        if (outcome == ReplaceOutcome::WriteFailed && removeIncomplete) DeleteFileW(target);
    }
    if (outcome != ReplaceOutcome::Written && !older.IsEmpty()) MoveFileReplace(older, target);
    return outcome;
}

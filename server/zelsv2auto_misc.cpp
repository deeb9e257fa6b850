// The handle component's locks, paths, string ciphers and uploads.
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/file.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "server/zelsv2auto.h"
#include "util/crypt/compress.h"
#include "util/crypt/cryptex.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/tempfiles.h"

namespace {

using FilePtr = std::unique_ptr<CFile>;
using HxFilePtr = std::unique_ptr<HxFile>;

// The UTF-16LE bytes of a text, without a terminator.
std::vector<BYTE> TextBytes(const CString& text) { return CZelSv2Auto::KeyBytes(text); }

std::u16string EncipherText(const CString& text, const CString& keyText) {
    if (text.IsEmpty()) return std::u16string();
    const std::vector<BYTE> key = CZelSv2Auto::KeyBytes(keyText);
    HxCryptEx cipher(key.data(), static_cast<DWORD>(key.size()));
    const std::vector<BYTE> bytes = TextBytes(text);
    CString result;
    cipher.EncryptToBase64(bytes.data(), static_cast<DWORD>(bytes.size()), result);
    return result.Str();
}

std::u16string DecipherText(const CString& text, const CString& keyText) {
    if (text.IsEmpty()) return std::u16string();
    const std::vector<BYTE> key = CZelSv2Auto::KeyBytes(keyText);
    HxCryptEx cipher(key.data(), static_cast<DWORD>(key.size()));
    // Base64 text decodes to fewer bytes than it has characters.
    const DWORD capacity = 4 * static_cast<DWORD>(text.GetLength());
    std::vector<BYTE> buffer(capacity);
    DWORD got = cipher.DecryptFromBase64(text, buffer.data(), capacity);
    if (got > capacity) got = capacity;
    std::u16string result;
    result.reserve(got / 2);
    for (DWORD i = 0; i + 1 < got; i += 2) result.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
    return result;
}

}  // namespace

// ---- locks ---------------------------------------------------------------------------

bool CZelSv2Auto::LockFile(LPCOLESTR lpPath, LONG uMode, LONG) {
    const CString path(lpPath);
    // A place among the held files first: past the bound nothing is opened.
    HeldFileSlot slot;
    const HeldFileRoom room = TakeHeldFileSlot(LockFileList, slot);
    if (room != HeldFileRoom::Free) {
        SessionLogPrint(1, u" File(%s) Lock refused: %s", path, HeldFileBoundText(room, LockFileList));
        SessionLogPrint(10, u" LockFile:%s fail", path);
        SetStatusCode(kStatusFileLockFailed);
        return false;
    }
    BOOL testPassed = FALSE;
    CFile* file = OpenFileLock(path, uMode, &testPassed);
    // The slot held the place while the file was opened; KeepLock's Add
    // counts a kept file itself, so the slot is given back either way.
    const bool kept = KeepLock(path, file, testPassed);
    slot.Release();
    return kept;
}

bool CZelSv2Auto::KeepLock(const CString& path, CFile* file, BOOL testPassed) {
    if (testPassed) {
        LogPrint(u" File(%s) Lock OK", path);
    } else {
        SessionLogPrint(10, u" File(%s) Lock NG", path);
    }
    if (file) {
        SetStatusCode(kHandleStatusOK);
        LockFileList.Add(file);
        return true;
    }
    SessionLogPrint(10, u" LockFile:%s fail", path);
    SetStatusCode(kStatusFileLockFailed);
    return false;
}

bool CZelSv2Auto::UnlockFile(LPCOLESTR lpPath, LONG nFlags) {
    const CString path(lpPath);
    const bool silent = (nFlags & kUnlockSilent) != 0;
    const INT_PTR index = FindHeldFile(LockFileList, path);
    if (index >= 0) {
        ReleaseHeldFile(LockFileList, index);
        if (!silent) {
            SessionLogPrint(20, u" UnLockFile:%s", path);
            SetStatusCode(kHandleStatusOK);
        }
        return true;
    }
    if (!silent) {
        SessionLogPrint(10, u" UnLockFile:%s no such file", path);
        for (INT_PTR i = 0; i < LockFileList.GetSize(); ++i) {
            SessionLogPrint(30, u"  LockFileList[%d]:%s", static_cast<LONG>(i + 1), LockFileList[i]->GetFilePath());
        }
    }
    return false;
}

void CZelSv2Auto::UnlockAllFiles(LONG) { ReleaseAllHeldFiles(LockFileList); }

bool CZelSv2Auto::IsLocked(LPCOLESTR lpPath, LONG) { return IsFileLocked(CString(lpPath)) != FALSE; }

// ---- paths ---------------------------------------------------------------------------

std::u16string CZelSv2Auto::getFilePath(LPCOLESTR lpOrgPath, LPCOLESTR lpRefPath, LONG) {
    const CString path(lpOrgPath), ref(lpRefPath);
    const CString result = ResolveRequestPath(path, ref);
    SessionLogPrint(20, u" GetFilePath %s (%s) ==> %s", path, ref, result);
    return result.Str();
}

bool CZelSv2Auto::isInsideFolder(LPCOLESTR lpFilePath, LPCOLESTR lpFolderPath) {
    return IsPathInsideFolder(lpFilePath, lpFolderPath) != FALSE;
}

// ---- string ciphers ---------------------------------------------------------------------

std::u16string CZelSv2Auto::EnCrypt(LPCOLESTR lpStr, LONG) { return EncipherText(CString(lpStr), SessionCryptKey); }

std::u16string CZelSv2Auto::DeCrypt(LPCOLESTR lpStr, LONG) { return DecipherText(CString(lpStr), SessionCryptKey); }

std::u16string CZelSv2Auto::EnCryptEx(LPCOLESTR lpStr, LPCOLESTR lpPasswd, LONG) {
    return EncipherText(CString(lpStr), CString(lpPasswd));
}

std::u16string CZelSv2Auto::DeCryptEx(LPCOLESTR lpStr, LPCOLESTR lpPasswd, LONG) {
    return DecipherText(CString(lpStr), CString(lpPasswd));
}

// ---- uploads ------------------------------------------------------------------------------

LONG CZelSv2Auto::ProcUpload(LPCOLESTR sfn, LPCOLESTR dfn, LONG nFlags) {
    const CString source(sfn), target(dfn);
    SetStatusCode(kHandleStatusOK);

    FilePtr s(OpenAnyForRead(source));
    if (!s) {
        LogPrint(u"OpenSrc %s FAILED!", source);
        SetStatusCode(kHandleStatusOpenSourceFailed);
        return 0;
    }
    const std::vector<BYTE> key = KeyBytes(SessionCryptKey);
    HxCryptEx cipher(key.data(), static_cast<DWORD>(key.size()));

    HxFilePtr t1(OpenTempFile(1));
    if (!t1) {
        LogPrint(u"OpenTempFile FAILED!");
        SetStatusCode(kStatusOpenTempFileFailed);
        return 0;
    }
    bool deciphered = true;
    try {
        cipher.DecryptFile(s.get(), t1.get(), 0);
    } catch (const CException&) {
        deciphered = false;  // taken as data that does not decompress
    }
    s.reset();
    t1->Seek(0, CFile::begin);

    HxFilePtr t2(OpenTempFile(1));
    if (!t2) {
        LogPrint(u"OpenTempFile FAILED!");
        SetStatusCode(kStatusOpenTempFileFailed);
        return 0;
    }
    // A whole zlib stream is an upload, also one that expands to nothing (an
    // empty file); anything else is not.
    int code = Z_DATA_ERROR;
    int expanded = 0;
    if (deciphered) {
        try {
            expanded = UncompressFile(t2.get(), t1.get(), nullptr, &code);
        } catch (const CException&) {
            expanded = 0;
            code = Z_ERRNO;
        }
    }
    if (expanded <= 0 && code != Z_OK) {
        LogPrint(u"UncompressFile %s > %s  FAILED!", t1->GetTempName(), t2->GetTempName());
        SetStatusCode(kHandleStatusUncompressFailed);
        return 0;
    }
    t2->Seek(0, CFile::begin);

    // This object's own lock on the target gives way to the upload only
    // where the file is replaced, in the update lock of its folder, and is
    // taken again right after; the process's lock requests wait from the one
    // to the other, so that nobody else takes the file in between. Anybody
    // else's lock keeps the target as it is; that test is made in the same
    // place, so that uploads of the same file do not take each other's turn
    // for a lock. A target that does not exist is refused before anything
    // is written.
    const INT_PTR own = FindHeldFile(LockFileList, target);
    const bool had = own >= 0;
    if (!had && GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES) {
        SetStatusCode(kStatusFileLocked);
        return 0;
    }
    std::unique_lock<std::mutex> turn;
    bool released = false;
    // The copy goes beside the target and takes its place whole or not at
    // all: the previous file is kept as its numbered version unless nFlags
    // says otherwise, and a failure changes nothing.
    ULONGLONG copied = 0;
    const ULONGLONG expected = t2->GetLength();
    const ReplaceOutcome outcome = WriteInPlaceOf(
        target, (nFlags & kUploadNoVersion) == 0,
        [&](HxFile& d) {
            bool whole = false;
            try {
                copied = HxFile::CopyData(t2.get(), &d, ~0ULL);
                whole = copied == expected;
            } catch (const CException&) {
                copied = 0;
            }
            // The upload is written when all of it is (an empty one, too); a
            // count whose low 32 bits happen to be 0 (a multiple of 4 GiB) is
            // no failure.
            return whole;
        },
        [&] {
            // Downloads of the target are waited for (WriteInPlaceOf); a
            // holder that keeps it as a lock, or writes it, refuses at once.
            if (!had) return QueryFileHolders(target) != FILE_HOLDERS_OTHER;
            turn = std::unique_lock<std::mutex>(LockRequestTurn());
            released = UnlockFile(target, kUnlockSilent);
            return true;
        },
        ReplaceOptions{true, had ? LockFileList[own]->m_hFile : INVALID_HANDLE_VALUE});
    t1.reset();
    t2.reset();
    if (turn.owns_lock() && !released) turn.unlock();
    const bool failed = outcome != ReplaceOutcome::Written;
    if (released) {
        // The file at the target, the new one or the old one after a
        // failure, is held for reading, also while another reader has it
        // open.
        CFile* lock = OpenFileForAccess(target, 1);
        if (!failed) {
            KeepLock(target, lock, lock != nullptr);  // as LockFile reports it
        } else if (lock) {
            LockFileList.Add(lock);  // the failure stays reported
        }
        turn.unlock();
    }
    if (outcome == ReplaceOutcome::Refused) {
        SetStatusCode(kStatusFileLocked);
        return 0;
    }
    if (outcome == ReplaceOutcome::Busy) {
        // Readers of the file or the folder's lock were waited for in vain;
        // the status is the one such a file gave before the wait (a file the
        // object held itself could not be written).
        LogPrint(u"ProcUpload %s busy.", target);
        if (had) SetStatusCode(kHandleStatusBinaryFileCopyFailed);
        else SetStatusCode(kStatusFileLocked);
        return 0;
    }
    if (failed) {
        SetStatusCode(kHandleStatusBinaryFileCopyFailed);
        copied = 0;
    }

    const DWORD written = static_cast<DWORD>(copied);
    return static_cast<LONG>(written);
}

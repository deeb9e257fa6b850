// The handle component's file delivery: getFileData with its two workers
// (whole file, byte range) and _WriteFile, which writes into the caller's
// Win32 handle.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/afxfile.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "server/transfer.h"
#include "server/zelsv2auto.h"
#include "util/crypt/cryptex.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

namespace {

// One block of a transfer into the caller's handle.
constexpr DWORD kTransferBlockSize = 4 * 1024 * 1024;

// Cipher selectors of _WriteFile.
constexpr int kNoCipher = 0;
constexpr int kCryptoApiCipher = 1;
constexpr int kOwnCipher = 2;

int CipherSelectorOf(LONG mode) {
    if (mode & kTransferEncipher) return kCryptoApiCipher;
    if (mode & kTransferOwnCipher) return kOwnCipher;
    return kNoCipher;
}

using FilePtr = std::unique_ptr<CFile>;

double Ratio(ULONGLONG part, ULONGLONG whole) {
    return whole ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}

// What a compressed send needs to know of its request.
struct CopyRequest {
    LPCWSTR path;         // the file (whole) or the real file (range)
    LPCWSTR requestPath;  // the path the copy's name is made from
    bool range = false;
    LONGLONG offset = 0;
    DWORD length = 0;
};

}  // namespace

// ---- getFileData ----------------------------------------------------------------

LONG CZelSv2Auto::getFileData(LONGLONG hFile, LPCOLESTR lpPath, LONG uMode, LONG) {
    const CString path(lpPath);
    if (path.IsEmpty()) return 0;
    SetStatusCode(kHandleStatusOK);

    const HANDLE handle = HandleFromValue(hFile);
    LONG result;
    ByteRangeRequest range;
    if (ParseByteRangeName(path, range)) {
        SessionLogPrint(20, u" PutData Partial %s => %s  %I64d %d", path, range.realPath, range.offset,
                        static_cast<LONG>(range.length));
        result = _getFileDataPartial(handle, range.realPath, path, static_cast<ULONGLONG>(range.offset),
                                     range.length, uMode);
    } else {
        result = _getFileData(handle, path, uMode);
    }
    return result > 0 ? result : 0;
}

namespace {

// The open step of both workers with its log lines and Status. FALSE with
// `result` set when the call ends here.
bool OpenSource(CZelSv2Auto& self, LPCWSTR path, LONG mode, bool partial, TransferSource& source,
                LONG& result) {
    const SourceOpen opened = OpenTransferSource(path, mode, source, self.LockFileList);
    if (opened == SourceOpen::NoSuchFile) {
        self.SetStatusCode(kStatusNoSuchFile);
        self.SessionLogPrint(10, u" File(%s) がみつかりません", path);
        result = 0;
        return false;
    }
    if (source.room != HeldFileRoom::Free) {
        self.SessionLogPrint(1, u" File(%s) Lock refused: %s", path, HeldFileBoundText(source.room, self.LockFileList));
    } else if (source.lockRequested) {
        if (!source.lockTestPassed) {
            self.SessionLogPrint(10, u" File(%s) Lock NG", path);
        } else if (partial) {
            LogPrint(u" File(%s) Lock OK", path);
        } else {
            self.SessionLogPrint(20, u" File(%s) Lock OK", path);
        }
    }
    if (opened == SourceOpen::LockFailed) {
        self.SessionLogPrint(10, u" File(%s) Lock[%d] fail : ロックできません", path, source.exclusive ? 2 : 1);
        self.SetStatusCode(kStatusFileLockFailed);
        result = -1;
        return false;
    }
    if (opened == SourceOpen::OpenFailed) {
        self.SessionLogPrint(10, u" File(%s) open fail : ロックされています", path);
        self.SetStatusCode(kStatusFileLocked);
        result = -1;
        return false;
    }
    return true;
}

// The handle component's log lines and Status of a send through a
// compressed copy.
class HandleCopySend : public CompressedSend {
public:
    HandleCopySend(CZelSv2Auto& self, HANDLE handle, const CopyRequest& request, LONG mode)
        : self_(self), handle_(handle), request_(request), selector_(CipherSelectorOf(mode)) {}

    LONG Send(CFile* copy, bool built) override {
        const LONG result = self_._WriteFile(handle_, copy, 0, selector_);
        if (built && !request_.range) self_.SessionLogPrint(20, u" _SendFile(%s) %d ", request_.path, result);
        return result;
    }
    void UsingCopy(LPCWSTR copyPath) override { self_.SessionLogPrint(20, u" Use Compress File(%s)", copyPath); }
    void CopyOpenFailed(LPCWSTR copyPath) override { self_.SessionLogPrint(1, u" File(%s) open failed", copyPath); }
    void Built(CFile* source, CFile* copy) override {
        const ULONGLONG copyLength = copy->GetLength();
        const ULONGLONG sourceLength = request_.range ? request_.length : source->GetLength();
        self_.SessionLogPrint(20, u" Compress(%s) %I64u --> %I64u (%.0f%%)", request_.path, sourceLength, copyLength,
                              Ratio(copyLength, sourceLength));
    }
    void Failed(CopyFailure failure, LPCWSTR path, int zlibCode) override {
        if (failure == CopyFailure::CompressFailed) {
            // The half-written copy is gone already.
            self_.SessionLogPrint(1, u" #Compress failed Code:%d", zlibCode);
            self_.SetStatusCode(kStatusCacheCompressionFailed);
            return;
        }
        self_.SessionLogPrint(1, u" Compressed File Cache (%s) OpenWrite failed", path);
        self_.SetStatusCode(kStatusCacheOpenWriteFailed);
    }

private:
    CZelSv2Auto& self_;
    HANDLE handle_;
    const CopyRequest& request_;
    int selector_;
};

// Sends through the compressed copy. A whole file's copy is always "-cpz";
// a range's follows the mode and serves this call only.
LONG SendThroughCopy(CZelSv2Auto& self, HANDLE handle, const CopyRequest& request, LONG mode,
                     TransferSource& source) {
    CompressedRequest compressed;
    compressed.requestPath = request.requestPath;
    compressed.suffix = request.range ? CompressedCopySuffix(mode) : u"cpz";
    compressed.range = request.range;
    compressed.offset = request.offset;
    compressed.length = request.length;
    compressed.rangeCopyForOneCall = true;
    HandleCopySend send(self, handle, request, mode);
    return SendThroughCompressedCopy(compressed, source, self.LockFileList, send);
}

}  // namespace

LONG CZelSv2Auto::_getFileData(HANDLE handle, LPCWSTR path, LONG mode) {
    SessionLogPrint(20, u" PutFileData %s Mode[%d]", path, mode);
    TransferSource source;
    LONG result = 0;
    if (!OpenSource(*this, path, mode, false, source, result)) return result;

    if ((mode & kTransferCompressMask) == 0) {
        result = _WriteFile(handle, source.file.get(), 0, CipherSelectorOf(mode));
        KeepOrCloseTransferSource(LockFileList, source);
        return result;
    }
    const CopyRequest request{path, path};
    return SendThroughCopy(*this, handle, request, mode, source);
}

LONG CZelSv2Auto::_getFileDataPartial(HANDLE handle, LPCWSTR realPath, LPCWSTR requestPath, ULONGLONG offset,
                                      DWORD length, LONG mode) {
    SessionLogPrint(20, u" _getFileDataPartial %s Mode[%d]", realPath, mode);
    TransferSource source;
    LONG result = 0;
    if (!OpenSource(*this, realPath, mode, true, source, result)) return result;

    const LONGLONG start = static_cast<LONGLONG>(offset);
    const bool compressed = (mode & kTransferCompressMask) != 0;
    // A range that cannot be written whole fails before anything is
    // written, as a short read: a negative offset; a plain range not all of
    // which lies in the file; a compressed one whose tail past the end of
    // the file, to be completed with zeros, is longer than a block read's.
    ULONGLONG available = 0;
    const ULONGLONG fileLength = source.file->GetLength();
    if (!IsRangeSendable(fileLength, start, length, compressed, &available) ||
        (!compressed && !SeekRangeStart(source.file.get(), start))) {
        const ULONGLONG count = length != 0 || compressed ? length : fileLength;
        const ULONGLONG block = std::min<ULONGLONG>(kTransferBlockSize, count);
        SessionLogPrint(1, u"_WriteFile  Read FAILED! at %u / %I64u ; %I64u / %I64u  POS:%d", 0u, count,
                        std::min(available, block), block, 0);
        SetStatusCode(kStatusBinaryReadFailed);
        KeepOrCloseTransferSource(LockFileList, source);
        return 0;
    }
    if (!compressed) {
        result = _WriteFile(handle, source.file.get(), length, CipherSelectorOf(mode));
        KeepOrCloseTransferSource(LockFileList, source);
        SessionLogPrint(20, u" _getFileDataPartial %s Mode[%d] returns %d bytes", realPath, mode, result);
        return result;
    }
    const CopyRequest request{realPath, requestPath, true, start, length};
    return SendThroughCopy(*this, handle, request, mode, source);
}

// ---- writing into the caller's handle ---------------------------------------------------

LONG CZelSv2Auto::_WriteFile(HANDLE handle, CFile* source, ULONGLONG length, int cipherSelector) {
    if (!source) return 0;
    const ULONGLONG count = length != 0 ? length : source->GetLength();

    std::unique_ptr<HxFile> enciphered;
    CFile* from = source;
    if (cipherSelector != kNoCipher) {
        const std::vector<BYTE> key = KeyBytes(SessionCryptKey);
        HxCryptEx cipher;
        const BOOL keyed = cipherSelector == kCryptoApiCipher
                               ? cipher.Init(key.data(), static_cast<DWORD>(key.size()))
                               : cipher.InitScramble(key.data(), static_cast<DWORD>(key.size()));
        if (!keyed) {
            // Without a key nothing could be enciphered, and plain bytes must
            // not go out in their place.
            SessionLogPrint(1, u"_WriteFile  cipher[%d] has no key: nothing sent", cipherSelector);
            SetStatusCode(kStatusBinaryReadFailed);
            return 0;
        }
        enciphered.reset(EncipherToTempFile(cipher, source, count));
        if (!enciphered) {
            LogPrint(u"OpenTempFile FAILED!");
            SetStatusCode(kStatusOpenTempFileFailed);
            return 0;
        }
        from = enciphered.get();
    }

    std::vector<BYTE> block(static_cast<std::size_t>(std::min<ULONGLONG>(kTransferBlockSize, std::max<ULONGLONG>(count, 1))));
    ULONGLONG done = 0;
    while (done < count) {
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kTransferBlockSize, count - done));
        UINT got = 0;
        try {
            got = from->Read(block.data(), n);
        } catch (const CException&) {
            got = 0;
        }
        if (got < n) {
            ULONGLONG position = 0;
            try {
                position = from->GetPosition();
            } catch (const CException&) {
            }
            SessionLogPrint(1, u"_WriteFile  Read FAILED! at %I64u / %I64u ; %u / %u  POS:%I64u", done, count, got,
                            n, position);
            SetStatusCode(kStatusBinaryReadFailed);
            return 0;
        }
        done += n;
        DWORD written = 0;
        if (!::WriteFile(handle, block.data(), n, &written, nullptr) || written != n) {
            SessionLogPrint(1, u"_WriteFile Write %I64u / %I64u  buf:%u FAILED!", done, count, n);
            SetStatusCode(kStatusBinaryWriteFailed);
            return 0;
        }
    }
    return TransferResult(done);
}

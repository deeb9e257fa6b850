// The page component's downloads: PutFileData with its two workers (whole
// file, byte range) and PutFile, through which every method of the
// component sends bytes into the response.
#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/web/asp.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/status.h"
#include "server/transfer.h"
#include "server/zelsv20auto.h"
#include "util/crypt/cryptex.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

namespace {

bool Verbose(LONG level) { return DebugLevel.load(std::memory_order_relaxed) > level; }

// The open step of both workers, with its log lines and status. FALSE with
// `result` set when the call ends here.
bool OpenSource(LPCWSTR path, LONG mode, bool partial, const LockedFileArray& held, TransferSource& source,
                CString& status, LONG& result) {
    if (Verbose(1)) {
        LogPrint(partial ? u" _PutFileDataPartial %s Mode[%d]" : u" PutFileData %s Mode[%d]", path, mode);
    }
    SourceOpen opened = OpenTransferSource(path, mode, source, held);
    if (opened == SourceOpen::NoSuchFile) {
        status = PageStatusText(kStatusNoSuchFile);
        LogPrint(u" File(%s) がみつかりません", path);
        result = 0;
        return false;
    }
    if (source.room != HeldFileRoom::Free) {
        LogPrint(u" File(%s) Lock refused: %s", path, HeldFileBoundText(source.room, held));
    } else if (source.lockRequested) {
        LogPrint(source.lockTestPassed ? u" File(%s) Lock OK" : u" File(%s) Lock NG", path);
    }
    if (opened == SourceOpen::LockFailed) {
        LogPrint(u" File(%s) Lock[%d] fail : ロックできません", path, source.exclusive ? 2 : 1);
        status = PageStatusText(kStatusFileLockFailed);
        result = -1;
        return false;
    }
    if (opened == SourceOpen::OpenFailed) {
        LogPrint(u" File(%s) open fail : ロックされています", path);
        status = PageStatusText(kStatusFileLocked);
        result = -1;
        return false;
    }
    return true;
}

// A byte array variant over a fresh SAFEARRAY of n bytes. Not cleared:
// every chunk is read in whole before it is sent, and a short read sends
// nothing.
struct ByteChunk {
    explicit ByteChunk(DWORD n) : array(SafeArrayCreateVectorUnzeroed(VT_UI1, 0, n)) {}
    ~ByteChunk() {
        if (array) SafeArrayDestroy(array);
    }
    ByteChunk(const ByteChunk&) = delete;
    ByteChunk& operator=(const ByteChunk&) = delete;
    SAFEARRAY* array;
};

// Reads n bytes into the chunk; the count read.
UINT ReadChunk(CFile* from, SAFEARRAY* array, DWORD n) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return 0;
    UINT got = 0;
    try {
        got = from->Read(data, n);
    } catch (const CException&) {
        got = 0;
    }
    SafeArrayUnaccessData(array);
    return got;
}

// A count in decimal, without a format to read.
struct DecimalText {
    explicit DecimalText(ULONGLONG value) {
        WCHAR* at = digits + sizeof digits / sizeof digits[0];
        do {
            *--at = static_cast<WCHAR>(u'0' + value % 10);
            value /= 10;
        } while (value != 0);
        first = at;
    }
    std::u16string_view View() const {
        return {first, static_cast<std::size_t>(digits + sizeof digits / sizeof digits[0] - first)};
    }
    WCHAR digits[20];  // 2^64 - 1 has 20 digits
    const WCHAR* first;
};

enum class Transmitted { Sent, NotTaken, Failed };

// The next `length` bytes of `from` handed to the web server to send from
// the file itself, where it can: no copy passes through the page, and a
// client that takes them slowly holds no page.
Transmitted TransmitFileBytes(IResponse* response, CFile* from, ULONGLONG length) {
    ComPtr<IResponseTransmit> transmit;
    if (FAILED(response->QueryInterface(IID_IResponseTransmit, reinterpret_cast<void**>(transmit.Put()))))
        return Transmitted::NotTaken;
    if (auto* file = dynamic_cast<HxFile*>(from)) {
        if (file->IsMemory()) return Transmitted::NotTaken;
        file->FlushBuffer();  // the handle at the logical position, nothing pending
    }
    if (from->m_hFile == INVALID_HANDLE_VALUE) return Transmitted::NotTaken;
    const ULONGLONG position = from->GetPosition();
    const HRESULT hr = transmit->TransmitFile(from->m_hFile, position, length);
    if (hr == S_FALSE) return Transmitted::NotTaken;
    if (FAILED(hr)) return Transmitted::Failed;
    from->Seek(static_cast<LONGLONG>(position + length), CFile::begin);
    return Transmitted::Sent;
}

}  // namespace

LONG CZelSv20Auto::PutFileData(LPCOLESTR lpPathName, LONG iMode) {
    if (!m_pResponse) return 0;
    m_pResponse->put_Buffer(GetResponseBufferFlag() ? VARIANT_TRUE : VARIANT_FALSE);

    CString path(lpPathName);
    CString status;
    LONG result;
    ByteRangeRequest range;
    if (ParseByteRangeName(path, range)) {
        LogPrint(u" PutData Partial %s => %s  %I64d %d", path, range.realPath, range.offset,
                 static_cast<LONG>(range.length));
        result = _PutFileDataPartial(range.realPath, path, range.offset, range.length, iMode, status);
    } else {
        result = _PutFileData(path, iMode, status);
    }
    if (!status.IsEmpty()) SetStatus(status);
    return result > 0 ? result : 0;
}

LONG CZelSv20Auto::_PutFileData(LPCWSTR path, LONG mode, CString& status) {
    TransferSource source;
    LONG result = 0;
    if (!OpenSource(path, mode, false, LockFileList, source, status, result)) return result;

    if ((mode & kTransferCompressMask) == 0) {
        result = PutFile(source.file.get(), 0, (mode & kTransferEncipher) != 0);
        KeepOrCloseTransferSource(LockFileList, source);
        return result;
    }
    return _PutThroughCopy(path, path, false, 0, 0, mode, source, status);
}

LONG CZelSv20Auto::_PutFileDataPartial(LPCWSTR realPath, LPCWSTR requestPath, LONGLONG offset, DWORD length,
                                       LONG mode, CString& status) {
    TransferSource source;
    LONG result = 0;
    if (!OpenSource(realPath, mode, true, LockFileList, source, status, result)) return result;

    const bool compressed = (mode & kTransferCompressMask) != 0;
    // A range that cannot be sent whole fails before anything goes out, as
    // a short read, so that no bytes (nor a length) go out as if they were
    // the range: a negative offset; a plain range not all of which lies in
    // the file; a compressed one whose tail past the end of the file, to be
    // completed with zeros, is longer than a block read's.
    ULONGLONG available = 0;
    const ULONGLONG fileLength = source.file->GetLength();
    if (!IsRangeSendable(fileLength, offset, length, compressed, &available) ||
        (!compressed && !SeekRangeStart(source.file.get(), offset))) {
        const ULONGLONG count = length != 0 || compressed ? length : fileLength;
        const ULONGLONG chunk = std::min<ULONGLONG>(static_cast<ULONGLONG>(GetTransferChunkSize()), count);
        LogPrint(u": _Put File Read FAILED! at %u / %I64u ; %I64u / %I64u ", 0u, count, std::min(available, chunk),
                 chunk);
        status = PageStatusText(kStatusBinaryReadFailed);
        KeepOrCloseTransferSource(LockFileList, source);
        return 0;
    }
    if (!compressed) {
        result = PutFile(source.file.get(), length, (mode & kTransferEncipher) != 0);
        KeepOrCloseTransferSource(LockFileList, source);
        return result;
    }
    return _PutThroughCopy(realPath, requestPath, true, offset, length, mode, source, status);
}

LONG CZelSv20Auto::PutFile(CFile* file, ULONGLONG length, BOOL encipher) {
    if (!m_pResponse || !file) return 0;
    if (length == 0) length = file->GetLength();

    std::unique_ptr<HxFile> enciphered;
    CFile* from = file;
    if (encipher) {
        HxCryptEx cipher(DownloadPassPhrase.data(), static_cast<DWORD>(DownloadPassPhrase.size()));
        enciphered.reset(EncipherToTempFile(cipher, file, length));
        if (!enciphered) {
            LogPrint(u"OpenTempFile FAILED!");
            SetStatus(PageStatusText(kStatusOpenTempFileFailed));
            return 0;
        }
        from = enciphered.get();
    }

    // The header's name is made once; its value is the length in decimal.
    static const ComBstr headerName(u"CONTENT-LENGTH");
    const ComBstr headerValue(DecimalText(length).View());
    m_pResponse->AddHeader(headerName.Get(), headerValue.Get());

    const ULONGLONG chunkSize = static_cast<ULONGLONG>(GetTransferChunkSize());
    const bool flushEachChunk = GetResponseBufferFlag() != 0;
    switch (TransmitFileBytes(m_pResponse.Get(), from, length)) {
    case Transmitted::Sent:
        SetStatus(PageStatusText(kStatusOK));
        return TransferResult(length);
    case Transmitted::Failed:
        LogPrint(u": _Put %I64u / %I64u  buf:%u FAILED!", length, length,
                 static_cast<UINT>(std::min(chunkSize, length)));
        ClearResponse();
        SetStatus(PageStatusText(kStatusBinaryWriteFailed));
        return 0;
    case Transmitted::NotTaken:
        break;
    }
    ULONGLONG sent = 0;
    ByteChunk chunk(static_cast<DWORD>(std::min(chunkSize, length)));  // one buffer serves every chunk
    while (sent < length) {
        const DWORD n = static_cast<DWORD>(std::min(chunkSize, length - sent));
        if (chunk.array) chunk.array->rgsabound[0].cElements = n;  // the last one may be shorter
        UINT got = chunk.array ? ReadChunk(from, chunk.array, n) : 0;
        if (got < n) {
            LogPrint(u": _Put File Read FAILED! at %I64u / %I64u ; %u / %u ", sent, length, got, n);
            return 0;
        }
        sent += n;
        VARIANT bytes;
        VariantInit(&bytes);
        bytes.vt = VT_ARRAY | VT_UI1;
        bytes.parray = chunk.array;
        HRESULT hr = m_pResponse->BinaryWrite(bytes);
        if (FAILED(hr)) {
            LogPrint(u": _Put %I64u / %I64u  buf:%u FAILED!", sent, length, n);
            ClearResponse();
            SetStatus(PageStatusText(kStatusBinaryWriteFailed));
            return 0;
        }
        if (flushEachChunk) m_pResponse->Flush();
    }
    SetStatus(PageStatusText(kStatusOK));
    return TransferResult(sent);
}

namespace {

// The page component's log lines and statuses of a send through a
// compressed copy.
class PageCopySend : public CompressedSend {
public:
    PageCopySend(CZelSv20Auto& page, LPCWSTR logPath, BOOL encipher, CString& status)
        : page_(page), logPath_(logPath), encipher_(encipher), status_(status) {}

    LONG Send(CFile* copy, bool) override { return page_.PutFile(copy, 0, encipher_); }
    void UsingCopy(LPCWSTR copyPath) override {
        if (Verbose(1)) LogPrint(u" Use Compress File(%s)", copyPath);
    }
    void CopyOpenFailed(LPCWSTR copyPath) override { LogPrint(u" File(%s) open failed", copyPath); }
    void Built(CFile* source, CFile* copy) override {
        if (!Verbose(1)) return;
        const ULONGLONG sourceLength = source->GetLength();
        const ULONGLONG copyLength = copy->GetLength();
        const double percent =
            sourceLength ? static_cast<double>(copyLength) * 100.0 / static_cast<double>(sourceLength) : 0.0;
        LogPrint(u" Compress(%s) %I64u --> %I64u (%.0f%%)", logPath_, sourceLength, copyLength, percent);
    }
    void Failed(CopyFailure failure, LPCWSTR path, int zlibCode) override {
        if (failure == CopyFailure::CompressFailed) {
            if (DebugLevel.load(std::memory_order_relaxed) >= 0) LogPrint(u" #Compress failed Code:%d", zlibCode);
            status_ = PageStatusText(kStatusCacheCompressionFailed);
            return;
        }
        LogPrint(u" Compressed File Cache (%s) OpenWrite failed", path);
        status_ = PageStatusText(kStatusCacheOpenWriteFailed);
    }

private:
    CZelSv20Auto& page_;
    LPCWSTR logPath_;
    BOOL encipher_;
    CString& status_;
};

}  // namespace

LONG CZelSv20Auto::_PutThroughCopy(LPCWSTR logPath, LPCWSTR requestPath, bool range, LONGLONG offset,
                                   DWORD length, LONG mode, TransferSource& source, CString& status) {
    CompressedRequest request;
    request.requestPath = requestPath;
    request.suffix = CompressedCopySuffix(mode);
    request.range = range;
    request.offset = offset;
    request.length = length;
    PageCopySend send(*this, logPath, (mode & kTransferEncipher) != 0, status);
    return SendThroughCompressedCopy(request, source, LockFileList, send);
}

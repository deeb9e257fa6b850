// The page component's upload: the request body is a FILEINFO_HD header,
// its enciphered information block and the file's bytes (upload.h).
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/file.h"
#include "platform/com/variant.h"
#include "platform/tempfile.h"
#include "server/app.h"
#include "server/log.h"
#include "server/status.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "server/zelsv20auto.h"
#include "util/crypt/compress.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"

namespace {

// The value of DebugLevel that writes the call line of UploadFile.
constexpr LONG kUploadTraceLevel = 5145;

// Appends the bytes of one BinaryRead result to `body`; the count appended.
LONG AppendBytes(VARIANT& bytes, std::vector<BYTE>& body) {
    if (bytes.vt != (VT_ARRAY | VT_UI1) || !bytes.parray) return 0;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(bytes.parray, 1, &lower);
    SafeArrayGetUBound(bytes.parray, 1, &upper);
    LONG count = upper - lower + 1;
    if (count <= 0) return 0;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(bytes.parray, &data))) return 0;
    const BYTE* p = static_cast<const BYTE*>(data);
    body.insert(body.end(), p, p + count);
    SafeArrayUnaccessData(bytes.parray);
    return count;
}

// Reads the whole body of `total` bytes. The request may hand it out in
// pieces; a read that fails or brings nothing ends it. FALSE when a read
// failed or memory ran out.
bool ReadBody(IRequest* request, LONG total, std::vector<BYTE>& body) {
    try {
        body.reserve(static_cast<size_t>(total));
        while (static_cast<LONG>(body.size()) < total) {
            VARIANT count;
            VariantInit(&count);
            count.vt = VT_I4;
            count.lVal = total - static_cast<LONG>(body.size());
            VARIANT bytes;
            VariantInit(&bytes);
            HRESULT hr = request->BinaryRead(&count, &bytes);
            LONG got = SUCCEEDED(hr) ? AppendBytes(bytes, body) : 0;
            VariantClear(&bytes);
            VariantClear(&count);
            if (FAILED(hr)) return false;
            if (got == 0) break;
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const CException&) {
        return false;
    }
    return true;
}

CString TempFolder() {
    WCHAR buffer[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    CString folder = (n > 0 && n <= MAX_PATH) ? CString(buffer) : CString();
    AddBackslash(folder);
    return folder;
}

// Writes the data into the new file, compressed when the header asks for it.
// FALSE when the file could not be written whole.
bool WriteData(CFile* file, const BYTE* data, INT length, bool compress, const CString& target) {
    try {
        if (compress) {
            int code = 0;
            CompressMemToFile(data, static_cast<UINT>(length), file, nullptr, &code);
            if (code != 0) {
                LogPrint(u"CompressMemToFile: %d byte => %s  fail[%d].", length, target, code);
                return false;
            }
        } else {
            file->Write(data, static_cast<UINT>(length));
        }
        file->Flush();
    } catch (const CException&) {
        LogPrint(u"Write: %d byte => %s  fail.", length, target);
        return false;
    }
    return true;
}

}  // namespace

LONG CZelSv20Auto::UploadFile(LPCOLESTR lpDir, LPCOLESTR lpUser, LPCOLESTR lpPass, LONG nFlags) {
    CString dir(lpDir), user(lpUser), password(lpPass);
    if (DebugLevel.load(std::memory_order_relaxed) == kUploadTraceLevel) {
        // The password is never written.
        LogPrint(u" UploadFile[%s] Dir(%s) User(%s) Flags(%d)", m_strSessionID, dir, user, nFlags);
    }
    if (!m_pRequest) return 0;

    LONG total = 0;
    if (FAILED(m_pRequest->get_TotalBytes(&total)) || total <= 0) {
        LogPrint(u" UploadFile[%s] get_TotalBytes = %d", m_strSessionID, total);
        SetStatus(PageStatusText(kStatusTotalBytesZero));
        return 0;
    }
    std::vector<BYTE> body;
    if (!ReadBody(m_pRequest.Get(), total, body)) {
        LogPrint(u" UploadFile[%s] BinaryRead (%d byte) error.", m_strSessionID, total);
        SetStatus(PageStatusText(kStatusUploadProcessError));
        return 0;
    }
    LogPrint(u" UploadFile[%s] BinaryRead %d byte.", m_strSessionID, total);

    FileInfoStrings info;
    CString error;
    const BYTE* key = reinterpret_cast<const BYTE*>(UploadHeaderKey.data());
    if (!CheckFileInfoHeader(body.data(), static_cast<DWORD>(body.size()), key,
                             static_cast<int>(UploadHeaderKey.size()), info, error)) {
        LogPrint(u" UploadFile[%s] Header error. %s", m_strSessionID, error);
        SetStatus(PageStatusText(kStatusUploadHeaderError));
        return 0;
    }
    if (info.user != user) {
        LogPrint(u" UploadFile[%s] Username unmatch(<%s><%s>).", m_strSessionID, user, info.user);
        SetStatus(PageStatusText(kStatusUploadUserUnmatch));
        return 0;
    }
    if (info.password != password) {
        LogPrint(u" UploadFile[%s] Password unmatch.", m_strSessionID);
        SetStatus(PageStatusText(kStatusUploadPasswordUnmatch));
        return 0;
    }

    CString folder = dir;
    if (folder.IsEmpty()) {
        folder = TempFolder();
    } else {
        AddBackslash(folder);
    }
    // The file goes where its name says only when that lies below the
    // folder; otherwise its name alone is taken into the folder. A name that
    // still does not make an entry below the folder ("..", ".", nothing) is
    // refused: the upload would replace or move the folder or its parent.
    CString target;
    if (IsPathBelowFolder(info.fileName, folder)) {
        target = info.fileName;
    } else {
        HxPathParts parts(info.fileName);
        target = folder + parts.title + parts.ext;
    }
    if (!IsPathBelowFolder(target, folder)) {
        LogPrint(u"OpenWrite: %s => %s  open  fail.", info.fileName, target);
        SetStatus(PageStatusText(kStatusUploadOpenWriteFail));
        return 0;
    }

    INT_PTR held = FindHeldFile(LockFileList, target);
    bool wasHeld = held >= 0;
    if (wasHeld) ReleaseHeldFile(LockFileList, held);

    // The previous file is kept as its numbered version; the target holds
    // the old file or the new one whole at every moment, and a failed upload
    // changes nothing.
    const FILEINFO_HD header = ReadFileInfoHeader(body.data());
    const BYTE* data = body.data() + kFileInfoHeaderSize + header.nInfoLen;
    const bool compress = (header.nAttr & kFileInfoAttrCompress) != 0;
    const ReplaceOutcome outcome = WriteInPlaceOf(target, TRUE, [&](HxFile& file) {
        return WriteData(&file, data, header.nDataLen, compress, target);
    });
    if (outcome == ReplaceOutcome::CreateFailed) {
        LogPrint(u"OpenWrite: %s => %s  open  fail.", info.fileName, target);
    }
    const bool written = outcome == ReplaceOutcome::Written;

    if (wasHeld) {
        // The caller held the old file: it holds the file now at the
        // target (the new one, or the old one after a failure), for reading.
        if (CFile* lock = OpenFileForAccess(target, 1)) LockFileList.Add(lock);
    }
    if (!written) {
        SetStatus(PageStatusText(kStatusUploadOpenWriteFail));
        return 0;
    }
    LogPrint(u" UploadFile[%s] File(%s) %d bytes OK.", m_strSessionID, target, header.nDataLen);
    SetStatus(PageStatusText(kStatusOK));
    return header.nDataLen;
}

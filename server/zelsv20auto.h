// The page component, created by the ProgID "ZelSv2.Auto": it works through
// the request, the response and the session of the page that created it
// (handed over in OnStartPage) and reports each outcome as the response's
// status line. Late-bound only: IDispatch and the dispinterface IZelSv20Auto.
//
// The object is apartment-threaded: its calls arrive one at a time on the
// thread that created it, so its fields need no lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/afxcoll.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/cstring.h"
#include "platform/web/asp.h"
#include "platform/wintypes.h"
#include "server/transfer.h"

class CFile;
struct TransferSource;

class CZelSv20Auto : public DispatchObject<CZelSv20Auto> {
public:
    static constexpr CLSID kClsid = *ParseGuid(u"{A565F616-3742-46AD-BB97-327AFC62056E}");
    static constexpr IID kDispIid = *ParseGuid(u"{D1A306D1-A5EB-4997-A7C4-089796E73E05}");
    static constexpr const char16_t* kProgId = u"ZelSv2.Auto";
    static constexpr const char16_t* kCoClassName = u"ZelSv20Auto";
    static constexpr const char16_t* kInterfaceName = u"IZelSv20Auto";

    // Counts the object (InstanceCount and the library's object lock).
    CZelSv20Auto();
    // Closes every held file, uncounts the object.
    ~CZelSv20Auto() override;

    // The dispatch table of IZelSv20Auto (names, dispatch ids, parameters).
    static std::shared_ptr<const DispatchInterface> DeclareDispatch();

    // ---- dispatch members (dispatch id in brackets) -----------------------
    // Strings arrive as LPCOLESTR: null for a null BSTR, which counts as "".

    // Page calls [1], [2].
    HRESULT OnStartPage(IUnknown* pUnk);
    HRESULT OnEndPage();

    // Log and session calls [3], [11], [9], [10].
    void SysLogPrint(LPCOLESTR lpMsg);
    void SysLogPrintEx(LPCOLESTR lpMsg, LONG nLevel);
    void SessionStart(LPCOLESTR lpSessionID);
    void SessionEnd();
    // [12] kept for old pages: no effect, 0.
    LONG SaveFileData(LPCOLESTR lpDir, LPCOLESTR lpUser, LPCOLESTR lpPass, LONG nFlag);

    // Downloads [7].
    LONG PutFileData(LPCOLESTR lpPathName, LONG iMode);
    // Upload [20].
    LONG UploadFile(LPCOLESTR lpDir, LPCOLESTR lpUser, LPCOLESTR lpPass, LONG nFlags);

    // Locks [23], [22], [21], [24].
    LONG LockFile(LPCOLESTR lpPath, LONG nFlag);
    LONG UnlockFile(LPCOLESTR lpPath);
    LONG UnlockAllFile();
    LONG IsLocked(LPCOLESTR lpPath);

    // File information and text [8], [15].
    LONG PutFileInfo(LPCOLESTR lpPathName);
    LONG PutText(LPCOLESTR lpText, LONG iMode);

    // Ciphers and scrambled text [13], [14], [4].
    std::u16string Cipher(LPCOLESTR lpStr, LPCOLESTR lpKey);
    std::u16string Decipher(LPCOLESTR lpStr, LPCOLESTR lpKey);
    std::u16string CyriptoDecode(LPCOLESTR lpData);

    // Paths [5], [6].
    std::u16string getFilePath(LPCOLESTR lpFilePath, LPCOLESTR lpRefPath);
    BOOL isInsideFolder(LPCOLESTR lpFilePath, LPCOLESTR lpFolderPath);

    // Properties [17], [18], [19].
    std::u16string GetRemoteAddress();
    void SetRemoteAddress(LPCOLESTR value);
    std::u16string GetAgentName();
    void SetAgentName(LPCOLESTR value);
    LONG GetDebugLevel();
    void SetDebugLevel(LONG value);

    // ---- response helpers (no dispatch ids) --------------------------------

    // With a response held: sets its status line ("200 OK") and returns 1;
    // else 0.
    int SetStatus(LPCWSTR text);
    // With a response held: discards its buffered output and returns 1; else 0.
    int ClearResponse();
    // With a response held: flushes it and returns 1; else 0.
    int FlushResponse();

    // ---- download workers ----------------------------------------------------

    // Whole file: bytes sent, 0 on failure, -1 when the file could not be
    // opened or locked; status receives the status text to set (or "").
    LONG _PutFileData(LPCWSTR path, LONG mode, CString& status);
    // Byte range of realPath named by requestPath ("name$offset$length.ext").
    LONG _PutFileDataPartial(LPCWSTR realPath, LPCWSTR requestPath, LONGLONG offset, DWORD length, LONG mode,
                             CString& status);
    // Sends through the compressed copy of a source that the open step
    // opened: the copy as it stands while it is fresh (or while another
    // writer holds the file), else one built anew from the whole source
    // (range false) or from `length` bytes at `offset`. The source is kept
    // as a lock or closed. `logPath` is the path the compression line names,
    // `requestPath` the one the copy's name is made from.
    LONG _PutThroughCopy(LPCWSTR logPath, LPCWSTR requestPath, bool range, LONGLONG offset, DWORD length,
                         LONG mode, TransferSource& source, CString& status);
    // Sends length bytes (0: the file's length, whatever its size) from the
    // file's current position into the response, enciphered when encipher is
    // nonzero; the count sent (0x7FFFFFFF for a count that does not fit) or
    // 0. Sets the status itself.
    LONG PutFile(CFile* file, ULONGLONG length, BOOL encipher);

    // ---- fields --------------------------------------------------------------

    // Set by SessionStart, or taken once from the page's session.
    CString m_strSessionID;
    // The page's objects, held between OnStartPage and OnEndPage.
    ComPtr<IRequest> m_pRequest;
    ComPtr<IResponse> m_pResponse;
    ComPtr<IScriptingContext> m_pScriptingContext;
    // Stored by the properties; nothing reads them.
    CString m_strRemoteAddress;
    CString m_strAgentName;
    // Files held open as locks on behalf of the caller, in the order taken
    // (HxFile objects; the object owns them: closed and deleted when
    // released, at upload over them, and when the object ends).
    LockedFileArray LockFileList;

protected:
    // Writes " FinalRelease" (DebugLevel above 0) and deletes the object.
    void OnFinalRelease() override;

private:
    // Closes and deletes every file of LockFileList, in list order.
    void CloseLockedFiles();
};

// Live page components (only printed in log lines).
extern std::atomic<LONG> InstanceCount;

// The handle component, created by the ProgID "ZelSv.Auto.2". It needs no
// page: its caller (a page script or a client program in the same process)
// passes everything as arguments, receives file data through a Win32 file
// handle it passes in, and reads the outcome of the last operation as a
// number from the Status property. Late-bound only: IDispatch and the
// dispinterface IZelSv2Auto.
//
// Each object is one session of one client: a serial number that prefixes
// its log lines, the session identifier the caller sets, the session key
// made from it, the last outcome code and the files it holds as locks.
//
// The object is apartment-threaded: its calls arrive one at a time on the
// thread that created it, so its fields need no lock. The session counters
// are shared by all objects and change atomically.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxcoll.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/status.h"
#include "server/transfer.h"

class CFile;

// Outcome codes of the handle component that the page component has not
// (the shared ones are in server/status.h). 0 is success.
enum HandleStatus : LONG {
    kHandleStatusOK = 0,
    kHandleStatusNotLogged = 910,          // set by nothing; part of the table
    kHandleStatusUncompressFailed = 924,   // ProcUpload: the upload did not decompress
    kHandleStatusOpenSourceFailed = 948,   // ProcUpload: the uploaded file cannot be opened
    kHandleStatusBinaryFileCopyFailed = 950,  // ProcUpload: nothing was written
};

// UnlockFile: no log line and no Status change.
constexpr LONG kUnlockSilent = static_cast<LONG>(0x80000000u);
// ProcUpload: no numbered older version of the replaced file.
constexpr LONG kUploadNoVersion = 0x01;

class CZelSv2Auto : public DispatchObject<CZelSv2Auto> {
public:
    static constexpr CLSID kClsid = *ParseGuid(u"{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}");
    static constexpr IID kDispIid = *ParseGuid(u"{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}");
    static constexpr const char16_t* kProgId = u"ZelSv.Auto.2";
    static constexpr const char16_t* kCoClassName = u"ZelSv2Auto";
    static constexpr const char16_t* kInterfaceName = u"IZelSv2Auto";

    // Takes the next serial number, counts the session and the library's
    // object lock.
    CZelSv2Auto();
    // Uncounts the session (once more if it logged out, never below 0),
    // closes every held file, gives the object lock back.
    ~CZelSv2Auto() override;

    // The dispatch table of IZelSv2Auto (names, dispatch ids, parameters).
    static std::shared_ptr<const DispatchInterface> DeclareDispatch();

    // ---- dispatch members (dispatch id in brackets) -----------------------
    // Strings arrive as LPCOLESTR: null for a null BSTR, which counts as "".
    // Parameters called nFlags / uFlags are ignored unless said otherwise.

    // [1] Writes the file (or the byte range "name$offset$length.ext") into
    // the caller's handle (the low 32 bits of hFile); the bytes written or 0.
    // uMode: 0x01/0x10 through a compressed copy, 0x02 keep a read lock,
    // 0x04 keep an exclusive lock, 0x20 encipher (CryptoAPI RC4), 0x40
    // encipher with the own stream cipher; both keyed by the session key.
    // A transfer of 2 GiB or more (a range too, also through a copy) is
    // refused with 931 before anything is written.
    LONG getFileData(LONGLONG hFile, LPCOLESTR lpPath, LONG uMode, LONG nFlags);
    // [2] Where a file that may have moved is found relative to lpRefPath;
    // a byte-range part is kept.
    std::u16string getFilePath(LPCOLESTR lpOrgPath, LPCOLESTR lpRefPath, LONG nFlags);
    // [3] Whether the path lies inside the folder.
    bool isInsideFolder(LPCOLESTR lpFilePath, LPCOLESTR lpFolderPath);
    // [4] Releases every held file.
    void UnlockAllFiles(LONG nFlags);
    // [5] Releases the first held file of that path (letters without regard
    // to case); nFlags kUnlockSilent: no log line, Status untouched.
    bool UnlockFile(LPCOLESTR lpPath, LONG nFlags);
    // [6] Holds the file: uMode 1 a read lock, 0 fails, 2 and any other
    // value an exclusive lock. Granted only while nobody has it open.
    bool LockFile(LPCOLESTR lpPath, LONG uMode, LONG nFlags);
    // [7] Whether the file cannot be opened exclusively right now (also
    // when it does not exist).
    bool IsLocked(LPCOLESTR lpPath, LONG nFlags);
    // [8], [9] Base64 text of the RC4-enciphered UTF-16LE text, keyed by the
    // session key, and back.
    std::u16string EnCrypt(LPCOLESTR lpStr, LONG nFlags);
    std::u16string DeCrypt(LPCOLESTR lpStr, LONG nFlags);
    // [10] Writes the text as a level-0 session log line (never a format).
    void logPrint(LPCOLESTR lpMsg);
    // [11], [12] The same with the caller's password as key.
    std::u16string EnCryptEx(LPCOLESTR lpStr, LPCOLESTR lpPasswd, LONG nFlags);
    std::u16string DeCryptEx(LPCOLESTR lpStr, LPCOLESTR lpPasswd, LONG nFlags);
    // [13] The session identifier; writing it also makes the session key.
    std::u16string GetSessionID();
    void SetSessionID(LPCOLESTR value);
    // [14] The outcome code of the last operation that set one.
    LONG GetStatusValue();
    void SetStatusValue(LONG value);
    // [15] Stores the uploaded file sfn (zlib stream, then RC4 with the
    // session key) as dfn; the replaced dfn is kept as its next numbered
    // version unless nFlags has kUploadNoVersion; dfn holds the old file or
    // the new one whole at every moment. Bytes written or 0: 911 when dfn is
    // missing or held by another, 950 when the new file could not be put in
    // place (dfn a folder, a write failure): dfn and its versions are then as
    // they were, and a lock this object held on dfn is held again.
    LONG ProcUpload(LPCOLESTR sfn, LPCOLESTR dfn, LONG nFlags);
    // [16] Ends the session: uncounts it and releases every held file; 1.
    LONG Logout(LONG uFlags);
    // [18] 1 when a file can be created in the log folder, else 0.
    LONG CheckLogOut(LONG nFlags);
    // [19] The prefix of the log files.
    std::u16string GetLogFolder();
    // [21] The count of open sessions.
    LONG GetNumOfCurSession();

    // ---- operations used by the methods ---------------------------------------

    // A session log line "ID:<serial> <text>" when level is at most
    // DebugLevel. Caller text is never a format: pass it through "%s".
    template <class... Args>
    void SessionLogPrint(LONG level, LPCWSTR format, const Args&... args) const {
        if (!format || level > DebugLevel.load(std::memory_order_relaxed)) return;
        CString text;
        text.Format(format, log_detail::Arg(args)...);
        LogPrint(u"ID:%05u %s", SessionSerial, text);
    }
    void SetStatusCode(LONG code) { Status = code; }
    // The text of the current Status: "200 OK" for 0, "%u Unknown Error"
    // for a code outside the table.
    CString GetStatusText() const;
    // The text of any code, by the same table.
    static CString StatusTextOf(LONG code);

    // The session key's cipher key bytes: its UTF-16LE code units, no
    // terminator (none for an empty key).
    static std::vector<BYTE> KeyBytes(const CString& key);

    // ---- delivery workers ------------------------------------------------------

    // Whole file: bytes written (above 0), 0, or -1 when the file could not
    // be locked or opened.
    LONG _getFileData(HANDLE handle, LPCWSTR path, LONG mode);
    // Byte range of realPath named by requestPath.
    // The offset is read as a signed number: 0x8000000000000000 and above
    // name no bytes of the file.
    LONG _getFileDataPartial(HANDLE handle, LPCWSTR realPath, LPCWSTR requestPath, ULONGLONG offset,
                             DWORD length, LONG mode);
    // Writes `length` bytes (0: the source's length, whatever its size) from
    // the source's position into the handle in 4 MiB blocks, enciphered
    // first when the selector is 1 (CryptoAPI) or 2 (own cipher); the count
    // (0x7FFFFFFF for a count that does not fit), or 0.
    LONG _WriteFile(HANDLE handle, CFile* source, ULONGLONG length, int cipherSelector);

    // ---- fields ------------------------------------------------------------------

    DWORD SessionSerial = 0;  // set once by the constructor
    CString SessionID;        // set through the SessionID property
    CString SessionCryptKey;  // SessionID + SessionKeySuffix once SessionID is set
    LONG Status = 0;          // outcome of the last operation
    // Files held open as locks, in the order taken (HxFile objects; the
    // object owns them: closed and deleted when released).
    LockedFileArray LockFileList;

protected:
    // Whether SessionCount still counts this object's session: it is
    // counted down once, at the first Logout or else at the end.
    std::atomic<bool> m_sessionCounted{true};

    // Writes the final-release line (level 10) and deletes the object.
    void OnFinalRelease() override;

    // The end of taking a lock on `path`: logs the test's outcome, keeps
    // `file` (null: the lock failed, status 912) and sets the status.
    bool KeepLock(const CString& path, CFile* file, BOOL testPassed);
};

// Raised for every object made; never lowered. The first object of a
// loaded library gets 1.
extern std::atomic<DWORD> SessionSerialCounter;
// Open sessions: raised at construction, lowered once per object, at its
// first Logout or else at its destruction.
extern std::atomic<LONG> SessionCount;

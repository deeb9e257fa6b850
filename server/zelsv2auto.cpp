// The handle component's own life: construction and destruction, the
// session counters, the session identifier and key, the Status property and
// its texts, the log methods and the dispatch table of IZelSv2Auto.
#include "server/zelsv2auto.h"

#include "platform/afxfile.h"
#include "server/lockcount.h"
#include "server/transfer.h"

// Keeps one client session's identity, outcome code and place in the shared count, which the
// delivery, lock and upload methods build on. Construction takes a serial number and raises
// SessionCount; the first Logout, or else the destructor, lowers it, and both release the files in
// LockFileList. SetSessionID produces the key that getFileData, EnCrypt, DeCrypt and ProcUpload
// cipher with, so a client sets the identifier before using them. Operations leave their outcome
// in Status, which clients read as a number and StatusTextOf turns into text.
std::atomic<DWORD> SessionSerialCounter{0};
std::atomic<LONG> SessionCount{0};

// Binds each dispatch id to a member function; the declared VARIANT types have to agree with that
// function's parameters and result. Ids 17 and 20 are not assigned. Late-bound callers may keep an
// id once they have looked it up, so existing numbers must stay as they are.
std::shared_ptr<const DispatchInterface> CZelSv2Auto::DeclareDispatch() {
    using C = CZelSv2Auto;
    return DispatchBuilder<C>(kInterfaceName, kDispIid)
        .Method(1, u"getFileData", VT_I4,
                {{u"hFile", VT_I8}, {u"lpPath", VT_BSTR}, {u"uMode", VT_I4}, {u"nFlags", VT_I4}}, &C::getFileData)
        .Method(2, u"getFilePath", VT_BSTR, {{u"lpOrgPath", VT_BSTR}, {u"lpRefPath", VT_BSTR}, {u"nFlags", VT_I4}},
                &C::getFilePath)
        .Method(3, u"isInsideFolder", VT_BOOL, {{u"lpFilePath", VT_BSTR}, {u"lpFolderPath", VT_BSTR}},
                &C::isInsideFolder)
        .Method(4, u"UnlockAllFiles", VT_EMPTY, {{u"nFlags", VT_I4}}, &C::UnlockAllFiles)
        .Method(5, u"UnlockFile", VT_BOOL, {{u"lpPath", VT_BSTR}, {u"nFlags", VT_I4}}, &C::UnlockFile)
        .Method(6, u"LockFile", VT_BOOL, {{u"lpPath", VT_BSTR}, {u"uMode", VT_I4}, {u"nFlags", VT_I4}},
                &C::LockFile)
        .Method(7, u"IsLocked", VT_BOOL, {{u"lpPath", VT_BSTR}, {u"nFlags", VT_I4}}, &C::IsLocked)
        .Method(8, u"EnCrypt", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"nFlags", VT_I4}}, &C::EnCrypt)
        .Method(9, u"DeCrypt", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"nFlags", VT_I4}}, &C::DeCrypt)
        .Method(10, u"logPrint", VT_EMPTY, {{u"lpMsg", VT_BSTR}}, &C::logPrint)
        .Method(11, u"EnCryptEx", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"lpPasswd", VT_BSTR}, {u"nFlags", VT_I4}},
                &C::EnCryptEx)
        .Method(12, u"DeCryptEx", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"lpPasswd", VT_BSTR}, {u"nFlags", VT_I4}},
                &C::DeCryptEx)
        .Property(13, u"SessionID", VT_BSTR, &C::GetSessionID, &C::SetSessionID)
        .Property(14, u"Status", VT_I4, &C::GetStatusValue, &C::SetStatusValue)
        .Method(15, u"ProcUpload", VT_I4, {{u"sfn", VT_BSTR}, {u"dfn", VT_BSTR}, {u"nFlags", VT_I4}},
                &C::ProcUpload)
        .Method(16, u"Logout", VT_I4, {{u"uFlags", VT_I4}}, &C::Logout)
        .Method(18, u"CheckLogOut", VT_I4, {{u"nFlags", VT_I4}}, &C::CheckLogOut)
        .Method(19, u"GetLogFolder", VT_BSTR, {}, &C::GetLogFolder)
        .Method(21, u"GetNumOfCurSession", VT_I4, {}, &C::GetNumOfCurSession)
        .Build();
}

// ---- object life -------------------------------------------------------------

CZelSv2Auto::CZelSv2Auto() {
    // fetch_add returns the value before the addition, hence the + 1: the first object gets 1, and
    // objects created at the same time on different threads still get different numbers. This must
    // precede the first SessionLogPrint, which prints the serial in its prefix.
    SessionSerial = SessionSerialCounter.fetch_add(1) + 1;
    const LONG sessions = SessionCount.fetch_add(1) + 1;
    SessionLogPrint(1, u"CZelSv2Auto Start...<Sessions:%u>", sessions);
    AfxOleLockApp();
}

// The exchange lets only one of Logout and the destructor lower the count. With three sessions
// open, a Logout makes it 2; destroying that object later finds the flag false, leaves 2 and skips
// the "End" line.
CZelSv2Auto::~CZelSv2Auto() {
    // A session that logged out was counted down then.
    if (m_sessionCounted.exchange(false)) {
        const LONG sessions = SessionCount.fetch_sub(1) - 1;
        SessionLogPrint(1, u"CZelSv2Auto End...<Sessions:%u>", sessions);
    }
    // Needed even after a Logout, because the object still accepts calls then and may have locked
    // files again.
    ReleaseAllHeldFiles(LockFileList);
    SessionLogPrint(1, u"CZelSv2Auto Session End...");
    AfxOleUnlockApp();
}

void CZelSv2Auto::OnFinalRelease() {
    SessionLogPrint(10, u"CZelSv2Auto OnFinalRelease...");
    // No member may be touched after this, and the object must have been created with new.
    delete this;
}

// ---- sessions ------------------------------------------------------------------

std::u16string CZelSv2Auto::GetSessionID() { return SessionID.Str(); }

// The cipher methods read SessionCryptKey and never SessionID, so both have to change together
// here. Text enciphered under one identifier cannot be read back after another is set.
void CZelSv2Auto::SetSessionID(LPCOLESTR value) {
    SessionID = value;
    SessionCryptKey = SessionID + SessionKeySuffix;
}

// Also serves for plain text: EncipherText passes its input through here, and DecipherText joins
// the byte pairs again in the same order.
std::vector<BYTE> CZelSv2Auto::KeyBytes(const CString& key) {
    std::vector<BYTE> bytes;
    bytes.reserve(static_cast<std::size_t>(key.GetLength()) * 2);
    for (WCHAR unit : key.View()) {
        // Low byte first, whatever the machine's own order: "A1" becomes 41 00 31 00, and U+3042
        // becomes 42 30.
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    return bytes;
}

// A repeated call only reports the current count, but still releases files locked since the
// previous one. Identifier, key and Status stay unchanged.
LONG CZelSv2Auto::Logout(LONG) {
    // Only the first logout ends the session for the count.
    const LONG sessions = m_sessionCounted.exchange(false) ? SessionCount.fetch_sub(1) - 1 : SessionCount.load();
    // The second number: how many held files this logout releases.
    SessionLogPrint(1, u"CZelSv2Auto Logout...<Sessions:%u:%d>", sessions,
                    static_cast<LONG>(LockFileList.GetSize()));
    ReleaseAllHeldFiles(LockFileList);
    return 1;
}

// A momentary value across all objects; one that logged out but still exists is not included.
LONG CZelSv2Auto::GetNumOfCurSession() { return SessionCount.load(); }

// ---- status ----------------------------------------------------------------------

LONG CZelSv2Auto::GetStatusValue() { return Status; }

// Takes any number, also one without an entry in the table below.
void CZelSv2Auto::SetStatusValue(LONG value) { Status = value; }

namespace {

struct HandleStatusLine {
    LONG code;
    LPCWSTR text;
};

// The texts are what clients show and compare: exact, including the two
// blanks of 921.
constexpr HandleStatusLine kHandleStatusLines[] = {
    {kHandleStatusOK, u"200 OK"},
    {kStatusNoSuchFile, u"903 No Such File"},
    {kHandleStatusNotLogged, u"910 Not Logged"},
    {kStatusFileLocked, u"911 File Locked"},
    {kStatusFileLockFailed, u"912 FileLock Failed"},
    {kStatusCacheOpenFailed, u"921 CacheFileOpen  Failed"},
    {kStatusCacheOpenWriteFailed, u"922 CacheFileOpenWrite Failed"},
    {kStatusCacheCompressionFailed, u"923 Cache Compression Failed"},
    {kHandleStatusUncompressFailed, u"924 data Uncompression Failed"},
    {kStatusBinaryWriteFailed, u"930 BinaryWrite failed"},
    {kStatusBinaryReadFailed, u"931 BinaryRead failed"},
    {kHandleStatusOpenSourceFailed, u"948 OpenTempFile failed"},
    {kStatusOpenTempFileFailed, u"949 OpenTempFile failed"},
    {kHandleStatusBinaryFileCopyFailed, u"950 BinaryFileCopy failed"},
};

}  // namespace

CString CZelSv2Auto::StatusTextOf(LONG code) {
    // The first match wins, so each code should appear once in the table.
    for (const HandleStatusLine& line : kHandleStatusLines) {
        if (line.code == code) return CString(line.text);
    }
    CString text;
    // The cast matches %u, so a negative code prints as a large number: -1 gives "4294967295
    // Unknown Error".
    text.Format(u"%u Unknown Error", static_cast<DWORD>(code));
    return text;
}

// Not in the dispatch table, so only C++ callers reach it; scripts get the number alone.
CString CZelSv2Auto::GetStatusText() const { return StatusTextOf(Status); }

// ---- log methods -------------------------------------------------------------------

void CZelSv2Auto::logPrint(LPCOLESTR lpMsg) { SessionLogPrint(0, u"%s", CString(lpMsg)); }

LONG CZelSv2Auto::CheckLogOut(LONG) { return CheckLogFolderWritable(); }

std::u16string CZelSv2Auto::GetLogFolder() { return LogFolder.Str(); }

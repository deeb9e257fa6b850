/*
 * Starts and ends the service around one global application object. InitInstance brings up Windows
 * Sockets, the class factories and the system information, then hands the library's own path to
 * LoadSettings. LoadSettings derives the settings file and log folder from that path and fills
 * process-wide values that other code reads. Order matters there: the profile has to be
 * initialised before any setting is read, and LogFolder set before the first log line.
 * ExitInstance writes the last line, closes the log and releases the sockets.
 */
#include "server/app.h"

#include <cstdlib>

#include "platform/datetime.h"
#include "platform/file.h"
#include "platform/winpath.h"
#include "platform/winsock.h"
#include "platform/wintime.h"
#include "server/factories.h"
#include "server/log.h"
#include "util/file/fileopen.h"
#include "util/file/pathparts.h"
#include "util/file/tempfiles.h"
#include "util/file/textfiles.h"
#include "util/sys/profile.h"
#include "util/sys/sysinfo.h"
#include "util/sys/timewait.h"
#include "util/sys/versioninfo.h"

CZelSv2App theApp;

namespace {

constexpr const WCHAR* kApp = u"App";
constexpr const WCHAR* kSvApp = u"SvApp";
// Counted in characters, including the closing null. GetModuleFileNameW returns the full buffer
// size when it has to cut the path, so only a result below this number is a whole path.
constexpr DWORD kModulePathRoom = 512;

// A key setting: its bytes in the ANSI code page; a missing or empty value
// keeps the default (an empty key would encipher nothing).
std::string ReadKeyBytes(LPCWSTR key, const char* def) {
    const CString value = HxProfile::GetProfileString(kSvApp, key, u"");
    if (value.IsEmpty()) return def;
    // Code page 0 is the system's ANSI code page, so the key's bytes depend on the machine's
    // setting when the text is not plain ASCII.
    const std::string bytes = WideToMultiByteString(value, 0);
    return bytes.empty() ? std::string(def) : bytes;
}

// Assigns every key value on each call, so a setting taken out of the file falls back to its
// default at the next LoadSettings.
void ReadKeySettings() {
    DownloadPassPhrase = ReadKeyBytes(u"DownloadPassPhrase", kDefaultDownloadPassPhrase);
    UploadHeaderKey = ReadKeyBytes(u"UploadHeaderKey", kDefaultUploadHeaderKey);
    const CString suffix = HxProfile::GetProfileString(kSvApp, u"SessionKeySuffix", u"");
    SessionKeySuffix = suffix.IsEmpty() ? CString(kDefaultSessionKeySuffix) : suffix;
    const WCHAR* names[3] = {u"ScrambleKey0", u"ScrambleKey1", u"ScrambleKey2"};
    const WORD defaults[3] = {kDefaultScrambleKey.k0, kDefaultScrambleKey.k1, kDefaultScrambleKey.k2};
    WORD* const values[3] = {&ScrambleKey.k0, &ScrambleKey.k1, &ScrambleKey.k2};
    for (int i = 0; i < 3; ++i) {
        // Kept as an int until the range is checked: cast straight to a WORD, 70000 would become
        // 4464 and -1 would become 65535 instead of giving the default.
        const int v = HxProfile::GetProfileInt(kSvApp, names[i], defaults[i]);
        *values[i] = v >= 0 && v <= 0xFFFF ? static_cast<WORD>(v) : defaults[i];
    }
}

}  // namespace

CZelSv2App::CZelSv2App() : CWinApp(nullptr) {}

CZelSv2App::~CZelSv2App() = default;

BOOL CZelSv2App::InitInstance() {
    CWinApp::InitInstance();

    WSADATA sockets = {};
    if (WSAStartup(MAKEWORD(1, 1), &sockets) != 0) return FALSE;
    // The startup call has succeeded by now, so it must be balanced with WSACleanup even though
    // the version is refused. m_socketsStarted is still false, which keeps ExitInstance from
    // cleaning up a second time.
    if (sockets.wVersion != MAKEWORD(1, 1)) {
        WSACleanup();
        return FALSE;
    }
    m_socketsStarted = true;

    RegisterClassFactories();
    InitSystemInfo();
    RemoveOrphanTempFilesAtStart();

    WCHAR path[kModulePathRoom] = {};
    const DWORD n = GetModuleFileNameW(m_hInstance, path, kModulePathRoom);
    // A path that does not fit would name another settings file and log
    // folder: the service then runs on its defaults and logs nothing.
    if (n > 0 && n < kModulePathRoom) LoadSettings(path);
    return TRUE;
}

void CZelSv2App::LoadSettings(LPCWSTR modulePath) {
    m_strModulePath = modulePath;
    HxPathParts parts(modulePath);
    const CString moduleFolder = CString(parts.drive) + parts.folder;
    m_strModuleBase = moduleFolder + parts.title;

    SetBaseFolder(m_strModulePath);
    // A library installed where its user may not write (a system prefix run
    // by a service user) keeps its settings file and log in the folder
    // ZELSV_SETTINGS_DIR names instead. Read with getenv: the platform's
    // environment answers only references in text, and would also take a
    // variable whose name differs in case.
    CString settingsFolder = moduleFolder;
    if (const char* dir = std::getenv("ZELSV_SETTINGS_DIR"); dir && *dir) {
        settingsFolder = CString::FromUtf8(dir);
        // The file title and LogFile are appended by plain joining, so the folder must end with a
        // slash: "/var/zel" becomes "/var/zel/".
        if (settingsFolder.Right(1) != u"/") settingsFolder += u"/";
    }
    HxProfile::InitProfile(settingsFolder + parts.title + u".ini");

    // A missing or empty count reads as 0, so the first start writes 1; a stored 41 becomes 42.
    const int starts = HxProfile::GetProfileInt(kApp, u"Count", 0);
    HxProfile::WriteProfileInt(kApp, u"Count", starts + 1);

    // Cleared first so that a repeated call does not keep an earlier banner when the file has no
    // version resource.
    m_strVersion.Empty();
    COXVersionInfo version;
    if (version.LoadVersionResource(m_strModulePath)) {
        FILETIME written = {};
        GetFileWriteTime(m_strModulePath, &written);
        const WORD parts4[4] = {HIWORD(version.m_dwFileVersionMS), LOWORD(version.m_dwFileVersionMS),
                                HIWORD(version.m_dwFileVersionLS), LOWORD(version.m_dwFileVersionLS)};
        m_strVersion = FormatVersionBanner(parts4, written);
    }

    const CString logFile = HxProfile::GetProfileString(kSvApp, u"LogFile", u"");
    // The result is used as a prefix, not strictly as a folder: a LogFile of "/abs/base" puts the
    // log in /abs under a name beginning with "base".
    LogFolder = logFile.IsEmpty() || PathIsRelativeW(logFile) ? settingsFolder + logFile : logFile;

    DebugLevel.store(HxProfile::GetProfileInt(kSvApp, u"DebugLevel", 1));
    BufferKB = HxProfile::GetProfileInt(kSvApp, u"BufferKB", 1024);
    Buffer = HxProfile::GetProfileInt(kSvApp, u"Buffer", 0);
    FileTxMode = HxProfile::GetProfileInt(kSvApp, u"FileTxMode", 1);
    const LONG lockLimit = HxProfile::GetProfileInt(kSvApp, u"LockLimit", kDefaultLockLimit);
    // A limit below 1 gives the default, whereas the two waits below accept 0 and replace only
    // negative values.
    LockLimit = lockLimit >= 1 ? lockLimit : kDefaultLockLimit;
    const LONG lockLimitTotal = HxProfile::GetProfileInt(kSvApp, u"LockLimitTotal", kDefaultLockLimitTotal);
    LockLimitTotal = lockLimitTotal >= 1 ? lockLimitTotal : kDefaultLockLimitTotal;
    RangeCopyKB = HxProfile::GetProfileInt(kSvApp, u"RangeCopyKB", kDefaultRangeCopyKB);
    LogLimitMB = HxProfile::GetProfileInt(kSvApp, u"LogLimitMB", kDefaultLogLimitMB);
    const LONG folderWait = HxProfile::GetProfileInt(kSvApp, u"FolderLockWaitSeconds", kDefaultFolderLockWaitSeconds);
    FolderLockWaitSeconds = folderWait >= 0 ? folderWait : kDefaultFolderLockWaitSeconds;
    const LONG readerWait = HxProfile::GetProfileInt(kSvApp, u"ReaderWaitSeconds", kDefaultReaderWaitSeconds);
    ReaderWaitSeconds = readerWait >= 0 ? readerWait : kDefaultReaderWaitSeconds;
    WaitingUploads = HxProfile::GetProfileInt(kSvApp, u"WaitingUploads", 0);
    ReadKeySettings();

    LogPrint(u">>>>>>>>>> %s Start <<<<<<<<<<<<<", m_strVersion);
    LogPrint(u">>> DEBUGLEVEL:%d BufferKB:%d BufferMode:%d FileTxMode:%d <<", DebugLevel, BufferKB, Buffer,
             FileTxMode);
}

// The build number is the count of whole quarter hours from the start of 2004 to the file's last
// write, both in local time: 2 January 2004 06:00 is 30 hours later, giving 120. The last three
// version parts are joined without padding, so 8,0,0,2 shows as 8.002 and 1,10,0,0 as 1.1000.
CString CZelSv2App::FormatVersionBanner(const WORD fileVersion[4], const FILETIME& lastWriteUtc) {
    FILETIME local = {};
    FileTimeToLocalFileTime(&lastWriteUtc, &local);
    const int build = GetElapsedQuarterHours(COleDateTime(local), COleDateTime(2004, 1, 1, 0, 0, 0));
    CString banner;
    banner.Format(u"Plotwise SVX-QT2 Version %d.%d%d%d (Build %u)", int(fileVersion[0]), int(fileVersion[1]),
                  int(fileVersion[2]), int(fileVersion[3]), static_cast<unsigned>(build));
    return banner;
}

int CZelSv2App::ExitInstance() {
    LogPrint(u">>>>>>>>>> Plotwise SVX-QT2 Released <<<<<<<<<<<<<");
    CloseLogFile();
    // Tested and then reset, so a second ExitInstance, or one after LoadSettings was called
    // directly, does not release sockets this object does not hold.
    if (m_socketsStarted) {
        WSACleanup();
        m_socketsStarted = false;
    }
    return CWinApp::ExitInstance();
}

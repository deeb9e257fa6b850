// Lock files: a try-lock between processes made of two exclusively opened
// files.
#include "util/file/semaphore.h"

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/wintime.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

HxSemaphore::HxSemaphore(LPCWSTR basePath) {
    if (!basePath || !*basePath) return;
    m_file1 = CreateLockFile(basePath, 1, m_name1);
    if (!m_file1) return;
    // Spreads contenders that reached the first file at about the same
    // time before the second one decides.
    RandomPause();
    m_file2 = CreateLockFile(basePath, 2, m_name2);
    if (!m_file2) {
        CloseLockFile(m_file1, m_name1);
        m_file1 = nullptr;
    }
}

HxSemaphore::~HxSemaphore() {
    Release();
}

BOOL HxSemaphore::IsLocked() const {
    return m_file1 && m_file2 ? TRUE : FALSE;
}

void HxSemaphore::Release() {
    CloseLockFile(m_file1, m_name1);
    m_file1 = nullptr;
    CloseLockFile(m_file2, m_name2);
    m_file2 = nullptr;
}

CFile* HxSemaphore::CreateLockFile(LPCWSTR basePath, int number, CString& name) {
    name.Format(u"%s.sem%d", basePath, number);
    // Deletes a closed leftover and creates the file anew without sharing:
    // a file that a live holder keeps open can be neither deleted nor
    // created.
    CFile* file = CreateFileForWrite(name);
    if (!file) return nullptr;
    try {
        file->Write(kContent, sizeof kContent - 1);
    } catch (const CException&) {
        delete file;
        return nullptr;
    }
    return file;
}

void HxSemaphore::CloseLockFile(CFile* file, const CString& name) {
    if (file) {
        try {
            file->Close();
        } catch (const CException&) {
        }
        delete file;
    }
    // Also for a file that was not taken: the delete fails harmlessly while
    // another holder keeps it open without delete sharing.
    if (!name.IsEmpty()) DeleteFileW(name);
}

void HxSemaphore::RandomPause() {
    Sleep((GetTickCount() / 64) % 200 + 50);
}

BOOL IsSameFile(LPCWSTR path1, LPCWSTR path2) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h1 = CreateFileW(path1, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE h2 = CreateFileW(path2, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    BOOL same = FALSE;
    if (h1 != INVALID_HANDLE_VALUE && h2 != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION a{}, b{};
        if (GetFileInformationByHandle(h1, &a) && GetFileInformationByHandle(h2, &b)) {
            same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                   a.nFileIndexLow == b.nFileIndexLow;
        }
    }
    if (h1 != INVALID_HANDLE_VALUE) CloseHandle(h1);
    if (h2 != INVALID_HANDLE_VALUE) CloseHandle(h2);
    return same;
}

// A lock between processes and threads made of two files on disk: whoever
// holds "<base>.sem1" and "<base>.sem2" open exclusively holds the lock. The
// constructor makes one attempt and never waits; the files are closed and
// deleted when the lock is released. A lock file that a crashed holder left
// behind (closed) blocks nobody, since taking the lock deletes the old file
// and creates it anew.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile;

class HxSemaphore {
public:
    // Tries once to take the lock of `basePath`; a null or empty path takes
    // nothing.
    explicit HxSemaphore(LPCWSTR basePath);
    virtual ~HxSemaphore();
    HxSemaphore(const HxSemaphore&) = delete;
    HxSemaphore& operator=(const HxSemaphore&) = delete;

    // TRUE while both lock files are held.
    BOOL IsLocked() const;
    // Closes and deletes both lock files.
    void Release();

    // Creates "<basePath>.sem<number>" anew, exclusively, holding
    // "_semaphore\r\n". `name` receives the file's name in every case. Null
    // when the file could not be created or written.
    static CFile* CreateLockFile(LPCWSTR basePath, int number, CString& name);
    // Closes and deletes `file` (when not null), then deletes the file of
    // that name (when not empty), ignoring a failure.
    static void CloseLockFile(CFile* file, const CString& name);
    // Sleeps 50 to 249 ms, taken from the tick count.
    static void RandomPause();

    // The text each lock file holds.
    static constexpr char kContent[] = "_semaphore\r\n";

private:
    CFile* m_file1 = nullptr;
    CFile* m_file2 = nullptr;
    CString m_name1;
    CString m_name2;
};

// TRUE when both paths can be opened and name the same file (same volume
// and file index).
BOOL IsSameFile(LPCWSTR path1, LPCWSTR path2);

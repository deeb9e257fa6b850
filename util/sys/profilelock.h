// The locks of the settings store. They are always taken in this order: the
// process-wide settings lock (_csLock), then the named settings mutex
// (_csMutex, through _autoLock or Wait), then the settings file's lock files.
// The scope over the store's read-only flag (_csReadOnly) is in profile.h,
// beside the flag.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

// Holds the process-wide recursive settings lock for its lifetime.
class _csLock {
public:
    explicit _csLock(LPCWSTR name = u"Profile");  // the name is not used
    virtual ~_csLock();
    _csLock(const _csLock&) = delete;
    _csLock& operator=(const _csLock&) = delete;

private:
    bool m_entered = false;
};

// The named mutex that separates settings writes of processes sharing one
// settings file. One global instance, g_csMutex.
class _csMutex {
public:
    _csMutex();
    virtual ~_csMutex();
    _csMutex(const _csMutex&) = delete;
    _csMutex& operator=(const _csMutex&) = delete;

    // Once per instance: names the mutex after `path` (every '\' and ':'
    // becomes '_') and creates it; later calls change nothing.
    void Create(LPCWSTR path);

    // TRUE when the calling thread now owns the mutex (waits up to 3,000 ms;
    // an abandoned mutex counts as not obtained).
    BOOL Wait();

    // Gives up ownership (harmless when not owned) and closes the handle
    // that the last Wait opened.
    void Release();

    const CString& GetName() const { return m_name; }

    HANDLE m_hOpened = nullptr;    // opened by the last Wait
    HANDLE m_hCreated = nullptr;   // made by Create, kept for the process's life
    CString m_name;
};

// The process's one settings mutex, which every settings write of a guard
// mode of 2 waits for.
extern _csMutex g_csMutex;

// Holds g_csMutex for a scope: the destructor releases it whether or not
// Lock obtained it.
class _autoLock {
public:
    _autoLock() = default;
    virtual ~_autoLock();
    _autoLock(const _autoLock&) = delete;
    _autoLock& operator=(const _autoLock&) = delete;

    BOOL Lock();

    BOOL m_locked = FALSE;
};

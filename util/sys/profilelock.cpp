// The locks of the settings store.

#include "util/sys/profilelock.h"

#include "platform/handles.h"
#include "platform/sync.h"
#include "util/sys/debuglog.h"

namespace {

// The process-wide recursive settings lock. Its first use comes from the
// library's start-up, before other threads reach the store.
CRITICAL_SECTION g_settingsSection;
BOOL g_settingsSectionReady = FALSE;

constexpr DWORD kMutexWaitMs = 3000;

}  // namespace

_csMutex g_csMutex;

// ---- _csLock ------------------------------------------------------------------------------

_csLock::_csLock(LPCWSTR /*name*/) {
    if (!g_settingsSectionReady) {
        if (!InitializeCriticalSectionAndSpinCount(&g_settingsSection, 0)) return;
        g_settingsSectionReady = TRUE;
    }
    EnterCriticalSection(&g_settingsSection);
    m_entered = true;
}

_csLock::~_csLock() {
    if (m_entered) LeaveCriticalSection(&g_settingsSection);
}

// ---- _csMutex -----------------------------------------------------------------------------

_csMutex::_csMutex() = default;

_csMutex::~_csMutex() {
    Release();
    if (m_hCreated) {
        CloseHandle(m_hCreated);
        m_hCreated = nullptr;
    }
}

void _csMutex::Create(LPCWSTR path) {
    if (m_hCreated) return;
    CString name(path);
    name.Replace(u'\\', u'_');
    name.Replace(u':', u'_');
    m_name = name;
    m_hCreated = CreateMutexW(nullptr, FALSE, m_name);
    if (!m_hCreated) DebugPrintf(u"%s CreateMutex NG", m_name);
    // A failure leaves the mutex without a handle: every later wait fails,
    // so no guarded write happens.
}

BOOL _csMutex::Wait() {
    if (!m_hCreated) return FALSE;
    m_hOpened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, m_name);
    if (!m_hOpened) {
        DebugPrintf(u"%s OpenMutex NG", m_name);
        return FALSE;
    }
    return WaitForSingleObject(m_hOpened, kMutexWaitMs) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

void _csMutex::Release() {
    if (!m_hOpened) return;
    ReleaseMutex(m_hOpened);
    CloseHandle(m_hOpened);
    m_hOpened = nullptr;
}

// ---- _autoLock ------------------------------------------------------------------------------

_autoLock::~_autoLock() { g_csMutex.Release(); }

BOOL _autoLock::Lock() {
    m_locked = g_csMutex.Wait();
    return m_locked;
}

/*
 * Looks up Windows functions at run time, so the program starts and gives a defined answer on
 * systems that lack some of them. Load opens the libraries, fills the decimal function table and
 * reads the process's DPI awareness; until then the wrappers return their fallbacks. Most wrappers
 * look their function up by name per call, while the decimal ones go through VarDecTable, which is
 * valid only while oleaut32 is held. Awareness changes feed the shared DPI globals, and the
 * scaling and font helpers at the end read those. FreeAll drops the libraries and empties the
 * table.
 */
#include "util/sys/apiloader.h"

#include <cmath>
#include <cstdlib>

#include "platform/com/activation.h"
#include "platform/procid.h"
#include "platform/sysinfo_win.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "util/sys/sysinfo.h"

// Filled by LoadVarDecTable and emptied by FreeAll. A null slot means that function is
// unavailable, which HX_VARDEC checks before it calls.
FARPROC VarDecTable[VARDEC_ENTRIES] = {};

// Position matters: name i fills VarDecTable[i], and the wrappers pick slots by the VARDEC_
// constants. Moving a name without its constant would call a function through the wrong signature.
const char* const VarDecNames[VARDEC_ENTRIES] = {
    "VarDecFromUI1", "VarDecFromI2",   "VarDecFromI4",   "VarDecFromI8",   "VarDecFromR4",
    "VarDecFromR8",  "VarDecFromDate", "VarDecFromCy",   "VarDecFromStr",  "VarDecFromDisp",
    "VarDecFromBool", "VarDecFromI1",  "VarDecFromUI2",  "VarDecFromUI4",  "VarDecFromUI8",
    "VarI4FromDec",  "VarR8FromDec",   "VarI8FromDec",   "VarBstrFromDec", "VarDecAdd",
    "VarDecDiv",     "VarDecMul",      "VarDecSub",      "VarDecAbs",      "VarDecFix",
    "VarDecInt",     "VarDecRound",    "VarDecCmp",      "VarDecCmpR8"};

int DpiAwareness = 0;
// 96 is the 100% scale, so with both values at their defaults GetDpiRatio gives 1.0 and ScaleByDpi
// changes nothing.
int ScreenDpi = 96;
// The DPI that the scaling helpers use. It can differ from ScreenDpi after SetCurrentDpi, until an
// awareness change sets them equal again.
int CurrentDpi = 96;
// An empty face tells GetUiFont to keep the system font's own name.
WCHAR UiFontFace[128] = {};
// Zero tells GetUiFont to keep the system font's own size.
int UiFontPoints = 0;

HxApiLoader theApiLoader;

namespace {

// TryEnterCriticalSection is looked up once; its absence is remembered.
// Never stale: the platform library that has it or lacks it stays loaded
// for the life of the process.
bool g_tryEnterMissing = false;
// Kept after the first successful lookup, so later lock attempts skip the search by name.
FARPROC g_tryEnter = nullptr;

const CLSID kActivationManagerClass = {
    0x45BA127D, 0x10A8, 0x46EA, {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};
const IID kActivationManagerInterface = {
    0x2E941141, 0x7F97, 0x4756, {0xBA, 0x1D, 0x9D, 0xEC, 0xDE, 0x89, 0x4A, 0x3D}};

// The activation manager's interface: three methods after IUnknown's.
struct IApplicationActivationManager : IUnknown {
    // COM calls go by position in the vtable, so this must stay the first method after IUnknown's,
    // and the order of the three must not change.
    virtual HRESULT ActivateApplication(LPCWSTR appUserModelId, LPCWSTR arguments, int options,
                                        DWORD* processId) = 0;
    virtual HRESULT ActivateForFile(void* items, LPCWSTR verb, DWORD* processId) = 0;
    virtual HRESULT ActivateForProtocol(void* items, DWORD* processId) = 0;
};

// Joins the two halves into one count of 100-nanosecond units. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5 give 4294967301.
ULONGLONG Count(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Windows reports a DPI that depends on the process's awareness, so the screen value is read again
// after a change. CurrentDpi is then reset to it, which discards a value set earlier through
// SetCurrentDpi.
void UpdateDpiAfterAwareness(int awareness) {
    DpiAwareness = awareness;
    RefreshScreenDpi();
    CurrentDpi = ScreenDpi;
}

// Does no null check, so the slot must be tested first, as HX_VARDEC does. F has to match the real
// signature of the function in that slot.
template <class F>
F Entry(int index) {
    return FromFarProc<F>(VarDecTable[index]);
}

}  // namespace

// The common rule: no module, the first fallback; no entry point, the second;
// else the function's own result.
#define HX_CALL(module, name, type, first, second, ...)                 \
    do {                                                               \
        if (!(module)) return (first);                                 \
        FARPROC proc_ = Find((module), name);                           \
        if (!proc_) return (second);                                   \
        return FromFarProc<type>(proc_)(__VA_ARGS__);                   \
    } while (0)

// An empty slot returns 1 and leaves the output argument unwritten; otherwise the function's own
// result is passed on.
#define HX_VARDEC(index, type, ...)                                    \
    do {                                                               \
        if (!VarDecTable[index]) return 1;                             \
        return Entry<type>(index)(__VA_ARGS__);                         \
    } while (0)

HxApiLoader::HxApiLoader() = default;

HxApiLoader::~HxApiLoader() { FreeAll(); }

// Null can mean either a missing library or a missing function. Callers that need to tell them
// apart test the module first, as HX_CALL does with its two fallbacks.
FARPROC HxApiLoader::Find(HMODULE module, LPCSTR name) const {
    return module ? GetProcAddress(module, name) : nullptr;
}

// A library that fails to load leaves a null handle, which turns off just its own wrappers. Each
// successful load adds a reference that FreeAll drops once, so call FreeAll before loading again.
void HxApiLoader::Load() {
    m_kernel32 = LoadLibraryW(u"Kernel32.dll");
    m_user32 = LoadLibraryW(u"user32.dll");
    m_advapi32 = LoadLibraryW(u"advapi32.dll");
    m_imm32 = LoadLibraryW(u"Imm32.dll");
    m_shell32 = LoadLibraryW(u"shell32.dll");
    m_dwmapi = LoadLibraryW(u"dwmapi.dll");
    m_oleaut32 = LoadLibraryW(u"Oleaut32.dll");
    m_secur32 = LoadLibraryW(u"Secur32.dll");
    m_shcore = LoadLibraryW(u"Shcore.dll");
    // Needs m_oleaut32, so it has to come after the library loads.
    LoadVarDecTable();
    // Called for its side effect, so no output is requested: on success it records the awareness
    // and refreshes the DPI globals. It needs m_shcore to be set already.
    GetProcessDpiAwareness(nullptr);
}

// Handles are set to null as they are freed, so a second call does nothing more. This lets the
// destructor run after an explicit FreeAll.
void HxApiLoader::FreeAll() {
    for (HMODULE* module : {&m_kernel32, &m_user32, &m_advapi32, &m_imm32, &m_shell32, &m_dwmapi,
                            &m_oleaut32, &m_secur32, &m_shcore, &m_companion}) {
        if (*module) FreeLibrary(*module);
        *module = nullptr;
    }
    // The table's pointers lead into oleaut32, which may be unmapped once its handle is released.
    // Empty slots make the decimal wrappers return 1 instead of jumping there.
    ClearVarDecTable();
}

void HxApiLoader::ClearVarDecTable() {
    for (auto& entry : VarDecTable) entry = nullptr;
}

// The table is cleared before the module check, so a missing oleaut32 leaves it empty rather than
// holding old pointers.
void HxApiLoader::LoadVarDecTable() {
    ClearVarDecTable();
    if (!m_oleaut32) return;
    // A name the library does not export leaves null in its own slot, and the other entries still
    // work.
    for (int i = 0; i < VARDEC_ENTRIES; ++i) VarDecTable[i] = GetProcAddress(m_oleaut32, VarDecNames[i]);
}

// ---- kernel32 ----------------------------------------------------------------------

BOOL HxApiLoader::GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
    HX_CALL(m_kernel32, "GetSystemTimes", BOOL (*)(FILETIME*, FILETIME*, FILETIME*), 0, 0, idle,
            kernel, user);
}

// A null process means the current one. The answer goes through a local variable, so wow64 may be
// null; when the function is unavailable, *wow64 is left untouched.
BOOL HxApiLoader::IsWow64Process(HANDLE process, BOOL* wow64) {
    if (!m_kernel32) return 0;
    FARPROC proc = Find(m_kernel32, "IsWow64Process");
    if (!proc) return 0;
    BOOL value = FALSE;
    BOOL result = FromFarProc<BOOL (*)(HANDLE, BOOL*)>(proc)(process ? process : GetCurrentProcess(), &value);
    if (wow64) *wow64 = value;
    return result;
}

// Process id 0 is replaced by the caller's own id.
BOOL HxApiLoader::ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    HX_CALL(m_kernel32, "ProcessIdToSessionId", BOOL (*)(DWORD, DWORD*), 0, 0,
            processId ? processId : GetCurrentProcessId(), sessionId);
}

BOOL HxApiLoader::HeapSetInformation(HANDLE heap, int infoClass, PVOID info, SIZE_T length) {
    HX_CALL(m_kernel32, "HeapSetInformation", BOOL (*)(HANDLE, int, PVOID, SIZE_T), 0, 0, heap,
            infoClass, info, length);
}

// Without the 64-bit function the result is the 32-bit tick count widened, which still wraps to
// zero after about 49.7 days.
ULONGLONG HxApiLoader::GetTickCount64() {
    HX_CALL(m_kernel32, "GetTickCount64", ULONGLONG (*)(), 0,
            static_cast<ULONGLONG>(::GetTickCount()));
}

BOOL HxApiLoader::InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    HX_CALL(m_kernel32, "InitializeCriticalSectionAndSpinCount", BOOL (*)(LPCRITICAL_SECTION, DWORD),
            0, 0, cs, spinCount);
}

// Has three results: 1 when the section was entered, 0 when another thread holds it, and -1 when
// the function is unavailable. Only 1 obliges the caller to leave the section, and testing for
// nonzero would mistake -1 for success.
int HxApiLoader::TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!m_kernel32 || g_tryEnterMissing) return -1;
    if (!g_tryEnter) {
        g_tryEnter = Find(m_kernel32, "TryEnterCriticalSection");
        if (!g_tryEnter) {
            g_tryEnterMissing = true;
            return -1;
        }
    }
    return FromFarProc<BOOL (*)(LPCRITICAL_SECTION)>(g_tryEnter)(cs) ? 1 : 0;
}

BOOL HxApiLoader::SetSystemFileCacheSize(SIZE_T minimum, SIZE_T maximum, DWORD flags) {
    HX_CALL(m_kernel32, "SetSystemFileCacheSize", BOOL (*)(SIZE_T, SIZE_T, DWORD), 0, 0, minimum,
            maximum, flags);
}

// ---- user32 ---------------------------------------------------------------------------

BOOL HxApiLoader::SetProcessDPIAware() {
    if (!m_user32) return 0;
    FARPROC proc = Find(m_user32, "SetProcessDPIAware");
    if (!proc) return 0;
    BOOL result = FromFarProc<BOOL (*)()>(proc)();
    UpdateDpiAfterAwareness(1);
    return result;
}

BOOL HxApiLoader::PhysicalToLogicalPoint(HWND window, POINT* point) {
    if (!m_user32) return 0;
    // The per-monitor name is preferred because newer Windows versions added it for windows on
    // screens with different scales. The older function has the same signature, so one cast serves
    // both.
    FARPROC proc = Find(m_user32, "PhysicalToLogicalPointForPerMonitorDPI");
    if (!proc) proc = Find(m_user32, "PhysicalToLogicalPoint");
    if (!proc) return 0;
    return FromFarProc<BOOL (*)(HWND, POINT*)>(proc)(window, point);
}

BOOL HxApiLoader::LogicalToPhysicalPoint(HWND window, POINT* point) {
    if (!m_user32) return 0;
    FARPROC proc = Find(m_user32, "LogicalToPhysicalPointForPerMonitorDPI");
    if (!proc) proc = Find(m_user32, "LogicalToPhysicalPoint");
    if (!proc) return 0;
    return FromFarProc<BOOL (*)(HWND, POINT*)>(proc)(window, point);
}

BOOL HxApiLoader::GetLastInputInfo(DWORD* tick) {
    if (!m_user32) return 0;
    FARPROC proc = Find(m_user32, "GetLastInputInfo");
    if (!proc) return 0;
    // The structure's size field must be filled in before the call, or Windows rejects it.
    LASTINPUTINFO info{sizeof(LASTINPUTINFO), 0};
    BOOL result = FromFarProc<BOOL (*)(LASTINPUTINFO*)>(proc)(&info);
    // The value is a tick count in milliseconds on the GetTickCount scale, not an idle duration;
    // subtract it from the current tick count to get one.
    if (tick) *tick = info.dwTime;
    return result;
}

BOOL HxApiLoader::SetLayeredWindowAttributes(HWND window, COLORREF key, int alpha, DWORD flags) {
    if (!m_user32) return 0;
    FARPROC proc = Find(m_user32, "SetLayeredWindowAttributes");
    if (!proc) return 0;
    // Windows applies these attributes only to a layered window, so the style is set first. The OR
    // keeps the window's other extended styles. This happens after the lookup, so a missing
    // function leaves the window unchanged.
    SetWindowLongW(window, GWL_EXSTYLE,
                   static_cast<LONG>(static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)) | WS_EX_LAYERED));
    // Only the low byte of alpha is kept: 255 stays opaque, while 256 becomes 0, fully
    // transparent.
    return FromFarProc<BOOL (*)(HWND, COLORREF, BYTE, DWORD)>(proc)(window, key,
                                                                  static_cast<BYTE>(alpha & 0xFF), flags);
}

BOOL HxApiLoader::UpdateLayeredWindow(HWND window, HDC dst, POINT* dstPoint, SIZE* size, HDC src,
                                      POINT* srcPoint, COLORREF key, BLENDFUNCTION* blend,
                                      DWORD flags) {
    HX_CALL(m_user32, "UpdateLayeredWindow",
            BOOL (*)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD), 0, 0,
            window, dst, dstPoint, size, src, srcPoint, key, blend, flags);
}

BOOL HxApiLoader::GetComboBoxInfo(HWND combo, COMBOBOXINFO* info) {
    HX_CALL(m_user32, "GetComboBoxInfo", BOOL (*)(HWND, COMBOBOXINFO*), 0, 0, combo, info);
}

BOOL HxApiLoader::PrintWindow(HWND window, HDC dc, UINT flags) {
    HX_CALL(m_user32, "PrintWindow", BOOL (*)(HWND, HDC, UINT), 0, 0, window, dc, flags);
}

BOOL HxApiLoader::GetGestureInfo(HGESTUREINFO gesture, GESTUREINFO* info) {
    HX_CALL(m_user32, "GetGestureInfo", BOOL (*)(HGESTUREINFO, GESTUREINFO*), 0, 0, gesture, info);
}

BOOL HxApiLoader::CloseGestureInfoHandle(HGESTUREINFO gesture) {
    HX_CALL(m_user32, "CloseGestureInfoHandle", BOOL (*)(HGESTUREINFO), 0, 0, gesture);
}

BOOL HxApiLoader::SetGestureConfig(HWND window, DWORD reserved, UINT count, GESTURECONFIG* config,
                                   UINT size) {
    HX_CALL(m_user32, "SetGestureConfig", BOOL (*)(HWND, DWORD, UINT, GESTURECONFIG*, UINT), 0, 0,
            window, reserved, count, config, size);
}

BOOL HxApiLoader::ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action,
                                              CHANGEFILTERSTRUCT* status) {
    HX_CALL(m_user32, "ChangeWindowMessageFilterEx", BOOL (*)(HWND, UINT, DWORD, CHANGEFILTERSTRUCT*),
            0, 0, window, message, action, status);
}

// ---- advapi32, imm32, shell32, dwmapi, secur32 -----------------------------------------

BOOL HxApiLoader::SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION info,
                                   PSECURITY_DESCRIPTOR descriptor) {
    HX_CALL(m_advapi32, "SetFileSecurityW", BOOL (*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR),
            0, 0, fileName, info, descriptor);
}

BOOL HxApiLoader::GetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION info,
                                   PSECURITY_DESCRIPTOR descriptor, DWORD length, LPDWORD needed) {
    HX_CALL(m_advapi32, "GetFileSecurityW",
            BOOL (*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD), 0, 0,
            fileName, info, descriptor, length, needed);
}

BOOL HxApiLoader::AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    HX_CALL(m_advapi32, "AddAccessAllowedAceEx", BOOL (*)(ACL*, DWORD, DWORD, DWORD, PSID), 0, 0, acl,
            revision, flags, mask, sid);
}

HIMC HxApiLoader::ImmGetContext(HWND window) {
    // A non-null context must be given back through ImmReleaseContext with the same window.
    HX_CALL(m_imm32, "ImmGetContext", HIMC (*)(HWND), nullptr, nullptr, window);
}

BOOL HxApiLoader::ImmReleaseContext(HWND window, HIMC context) {
    HX_CALL(m_imm32, "ImmReleaseContext", BOOL (*)(HWND, HIMC), 0, 0, window, context);
}

BOOL HxApiLoader::ImmGetOpenStatus(HIMC context) {
    HX_CALL(m_imm32, "ImmGetOpenStatus", BOOL (*)(HIMC), 0, 0, context);
}

BOOL HxApiLoader::ImmSetOpenStatus(HIMC context, BOOL open) {
    HX_CALL(m_imm32, "ImmSetOpenStatus", BOOL (*)(HIMC, BOOL), 0, 0, context, open);
}

HRESULT HxApiLoader::SHCreateItemFromParsingName(LPCWSTR path, void* bindContext, REFIID iid,
                                                 void** item) {
    // Both fallbacks are 1, and in those cases *item is not written.
    HX_CALL(m_shell32, "SHCreateItemFromParsingName", HRESULT (*)(LPCWSTR, void*, REFIID, void**), 1,
            1, path, bindContext, iid, item);
}

BOOL HxApiLoader::DwmIsCompositionEnabled() {
    if (!m_dwmapi) return 0;
    FARPROC proc = Find(m_dwmapi, "DwmIsCompositionEnabled");
    if (!proc) return 0;
    // Starts as FALSE because the call's HRESULT is not checked; a failed query then reads as
    // composition being off.
    BOOL enabled = FALSE;
    FromFarProc<HRESULT (*)(BOOL*)>(proc)(&enabled);
    return enabled;
}

BOOL HxApiLoader::DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size) {
    if (!m_dwmapi) return 0;
    FARPROC proc = Find(m_dwmapi, "DwmGetWindowAttribute");
    if (!proc) return 0;
    // Turns an HRESULT into a BOOL: 0, meaning success, becomes TRUE and any other code becomes 0.
    // GetWindowFrameRect relies on this to choose its fallback.
    return FromFarProc<HRESULT (*)(HWND, DWORD, PVOID, DWORD)>(proc)(window, attribute, value, size) == 0
               ? TRUE
               : 0;
}

BOOLEAN HxApiLoader::GetUserNameExW(int format, LPWSTR buffer, ULONG* size) {
    HX_CALL(m_secur32, "GetUserNameExW", BOOLEAN (*)(int, LPWSTR, ULONG*), 0, 0, format, buffer, size);
}

// ---- shcore ---------------------------------------------------------------------------------

HRESULT HxApiLoader::GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY) {
    HX_CALL(m_shcore, "GetDpiForMonitor", HRESULT (*)(HMONITOR, int, UINT*, UINT*), 0, 0, monitor,
            dpiType, dpiX, dpiY);
}

HRESULT HxApiLoader::GetProcessDpiAwareness(int* value) {
    if (!m_shcore) return 0;
    FARPROC proc = Find(m_shcore, "GetProcessDpiAwareness");
    if (!proc) return 0;
    int awareness = 0;
    // A null handle asks about the current process.
    HRESULT hr = FromFarProc<HRESULT (*)(HANDLE, int*)>(proc)(nullptr, &awareness);
    if (value) *value = awareness;
    // A failed query leaves the DPI globals as they were.
    if (hr == 0) UpdateDpiAfterAwareness(awareness);
    return hr;
}

HRESULT HxApiLoader::SetProcessDpiAwareness(int value) {
    if (!m_shcore) return 0;
    // The shcore function knows levels 0 to 2. Level 3 is this class's own value for per-monitor
    // version 2, which is requested through user32 instead.
    if (value == 3 && m_user32) {
        if (FARPROC context = Find(m_user32, "SetProcessDpiAwarenessContext")) {
            // -4: per-monitor aware, version 2.
            HANDLE perMonitorV2 = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4));
            BOOL ok = FromFarProc<BOOL (*)(HANDLE)>(context)(perMonitorV2);
            if (ok) {
                UpdateDpiAfterAwareness(3);
                return ok;
            }
            // If the version 2 request is refused, the plain per-monitor level is tried through
            // shcore below.
            value = 2;
        }
    }
    FARPROC proc = Find(m_shcore, "SetProcessDpiAwareness");
    if (!proc) return 0;
    HRESULT hr = FromFarProc<HRESULT (*)(int)>(proc)(value);
    // If shcore refuses the level, the older system-wide call is tried instead. The returned code
    // is still the one from shcore, even when that second attempt succeeds.
    if (hr == 0)
        UpdateDpiAfterAwareness(value);
    else
        SetProcessDPIAware();
    return hr;
}

// ---- oleaut32 decimal arithmetic ----------------------------------------------------------

HRESULT HxApiLoader::VarDecFromUI1(int value, DECIMAL* out) {
    // Keeps the low byte without a range check, so 300 is converted as 44.
    HX_VARDEC(VARDEC_FROM_UI1, HRESULT (*)(BYTE, DECIMAL*), static_cast<BYTE>(value & 0xFF), out);
}
HRESULT HxApiLoader::VarDecFromI2(int value, DECIMAL* out) {
    // Keeps the low 16 bits as a signed value, so 40000 is converted as -25536.
    HX_VARDEC(VARDEC_FROM_I2, HRESULT (*)(SHORT, DECIMAL*), static_cast<SHORT>(value & 0xFFFF), out);
}
HRESULT HxApiLoader::VarDecFromI4(LONG value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_I4, HRESULT (*)(LONG, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromI8(LONGLONG value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_I8, HRESULT (*)(LONGLONG, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromR4(float value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_R4, HRESULT (*)(float, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromR8(double value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_R8, HRESULT (*)(double, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromDate(DATE value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_DATE, HRESULT (*)(DATE, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromCy(CY value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_CY, HRESULT (*)(CY, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromStr(LPCOLESTR text, LCID lcid, ULONG flags, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_STR, HRESULT (*)(LPCOLESTR, LCID, ULONG, DECIMAL*), text, lcid, flags, out);
}
HRESULT HxApiLoader::VarDecFromDisp(IDispatch* object, LCID lcid, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_DISP, HRESULT (*)(IDispatch*, LCID, DECIMAL*), object, lcid, out);
}
HRESULT HxApiLoader::VarDecFromBool(int value, DECIMAL* out) {
    // Automation's true is -1 in 16 bits. An int of -1 masks to 65535 and casts back to -1, so it
    // survives the narrowing.
    HX_VARDEC(VARDEC_FROM_BOOL, HRESULT (*)(SHORT, DECIMAL*), static_cast<SHORT>(value & 0xFFFF), out);
}
HRESULT HxApiLoader::VarDecFromI1(int value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_I1, HRESULT (*)(CHAR, DECIMAL*), static_cast<CHAR>(value & 0xFF), out);
}
HRESULT HxApiLoader::VarDecFromUI2(int value, DECIMAL* out) {
    // Keeps the low 16 bits as an unsigned value, so 65537 is converted as 1.
    HX_VARDEC(VARDEC_FROM_UI2, HRESULT (*)(USHORT, DECIMAL*), static_cast<USHORT>(value & 0xFFFF), out);
}
HRESULT HxApiLoader::VarDecFromUI4(ULONG value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_UI4, HRESULT (*)(ULONG, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarDecFromUI8(ULONGLONG value, DECIMAL* out) {
    HX_VARDEC(VARDEC_FROM_UI8, HRESULT (*)(ULONGLONG, DECIMAL*), value, out);
}
HRESULT HxApiLoader::VarI4FromDec(const DECIMAL* in, LONG* out) {
    HX_VARDEC(VAR_I4_FROM_DEC, HRESULT (*)(const DECIMAL*, LONG*), in, out);
}
HRESULT HxApiLoader::VarR8FromDec(const DECIMAL* in, double* out) {
    HX_VARDEC(VAR_R8_FROM_DEC, HRESULT (*)(const DECIMAL*, double*), in, out);
}
HRESULT HxApiLoader::VarI8FromDec(const DECIMAL* in, LONGLONG* out) {
    HX_VARDEC(VAR_I8_FROM_DEC, HRESULT (*)(const DECIMAL*, LONGLONG*), in, out);
}
HRESULT HxApiLoader::VarBstrFromDec(const DECIMAL* in, LCID lcid, ULONG flags, OLECHAR** out) {
    // On success *out is a newly allocated BSTR that the caller frees with SysFreeString.
    HX_VARDEC(VAR_BSTR_FROM_DEC, HRESULT (*)(const DECIMAL*, LCID, ULONG, OLECHAR**), in, lcid, flags, out);
}
HRESULT HxApiLoader::VarDecAdd(DECIMAL* left, DECIMAL* right, DECIMAL* result) {
    HX_VARDEC(VARDEC_ADD, HRESULT (*)(DECIMAL*, DECIMAL*, DECIMAL*), left, right, result);
}
HRESULT HxApiLoader::VarDecDiv(DECIMAL* left, DECIMAL* right, DECIMAL* result) {
    HX_VARDEC(VARDEC_DIV, HRESULT (*)(DECIMAL*, DECIMAL*, DECIMAL*), left, right, result);
}
HRESULT HxApiLoader::VarDecMul(DECIMAL* left, DECIMAL* right, DECIMAL* result) {
    HX_VARDEC(VARDEC_MUL, HRESULT (*)(DECIMAL*, DECIMAL*, DECIMAL*), left, right, result);
}
HRESULT HxApiLoader::VarDecSub(DECIMAL* left, DECIMAL* right, DECIMAL* result) {
    HX_VARDEC(VARDEC_SUB, HRESULT (*)(DECIMAL*, DECIMAL*, DECIMAL*), left, right, result);
}
HRESULT HxApiLoader::VarDecAbs(DECIMAL* in, DECIMAL* result) {
    HX_VARDEC(VARDEC_ABS, HRESULT (*)(DECIMAL*, DECIMAL*), in, result);
}
HRESULT HxApiLoader::VarDecFix(DECIMAL* in, DECIMAL* result) {
    // Drops the fraction, rounding toward zero: -2.5 gives -2. VarDecInt differs for negative
    // values.
    HX_VARDEC(VARDEC_FIX, HRESULT (*)(DECIMAL*, DECIMAL*), in, result);
}
HRESULT HxApiLoader::VarDecInt(DECIMAL* in, DECIMAL* result) {
    // Rounds down to the next lower integer: -2.5 gives -3, where VarDecFix gives -2.
    HX_VARDEC(VARDEC_INT, HRESULT (*)(DECIMAL*, DECIMAL*), in, result);
}
HRESULT HxApiLoader::VarDecRound(DECIMAL* in, int decimals, DECIMAL* result) {
    HX_VARDEC(VARDEC_ROUND, HRESULT (*)(DECIMAL*, int, DECIMAL*), in, decimals, result);
}
HRESULT HxApiLoader::VarDecCmp(DECIMAL* left, DECIMAL* right) {
    // The function reports the comparison in its return value: 0 for less, 1 for equal and 2 for
    // greater. Do not read it as a plain success code.
    HX_VARDEC(VARDEC_CMP, HRESULT (*)(DECIMAL*, DECIMAL*), left, right);
}
HRESULT HxApiLoader::VarDecCmpR8(DECIMAL* left, double right) {
    HX_VARDEC(VARDEC_CMP_R8, HRESULT (*)(DECIMAL*, double), left, right);
}

// ---- composite routines --------------------------------------------------------------------

BOOL HxApiLoader::AllowDropFromLowerIntegrity(HWND window) {
    // Windows filters these messages when the sender runs at a lower integrity level, and each
    // message needs its own exception for this window.
    ChangeWindowMessageFilterEx(window, WM_DROPFILES, 1, nullptr);
    ChangeWindowMessageFilterEx(window, WM_COPYDATA, 1, nullptr);
    // Only this third call's result is returned; the outcomes of the first two are not reported.
    BOOL result = ChangeWindowMessageFilterEx(window, 0x0049, 1, nullptr);
    // Runs whatever the filter calls returned, so the window accepts dropped files even where
    // ChangeWindowMessageFilterEx does not exist.
    DragAcceptFiles(window, TRUE);
    return result;
}

BOOL HxApiLoader::GetWindowFrameRect(HWND window, RECT* rect) {
    if (DwmGetWindowAttribute(window, 9, rect, sizeof(RECT))) return TRUE;
    // Used when dwmapi is missing or the query fails. This rectangle can be larger than the
    // visible frame, because it may include invisible resize borders.
    return GetWindowRect(window, rect);
}

// Stores the starting point that GetSystemTimesSince subtracts, so call it first. If the times
// cannot be read, the zeroed structures make all three bases 0.
void HxApiLoader::SaveSystemTimes() {
    FILETIME idle{}, kernel{}, user{};
    GetSystemTimes(&idle, &kernel, &user);
    m_idleBase = Count(idle);
    m_kernelBase = Count(kernel);
    m_userBase = Count(user);
}

// Results are in 100-nanosecond units, so 10,000,000 is one second, summed over all processors.
// Windows counts idle time within kernel time: with kernel 8 s, user 2 s and idle 6 s, the busy
// share is (8 + 2 - 6) / 10, or 40%.
BOOL HxApiLoader::GetSystemTimesSince(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user) {
    FILETIME i{}, k{}, u{};
    BOOL result = GetSystemTimes(&i, &k, &u);
    if (idle) {
        *idle = Count(i) - m_idleBase;
        if (kernel) *kernel = Count(k) - m_kernelBase;
        if (user) *user = Count(u) - m_userBase;
    }
    return result;
}

int HxApiLoader::LaunchUri(int a, int b) {
    // This library is opened on first use rather than in Load, then kept until FreeAll. A failed
    // load is not remembered, so each later call tries again.
    if (!m_companion) {
        m_companion = LoadLibraryW(u"ZelUWPApi.dll");
        if (!m_companion) return -1;
    }
    FARPROC proc = Find(m_companion, "LaunchUri");
    // 0 means the library loaded but lacks the function, while -1 above means it could not be
    // loaded.
    if (!proc) return 0;
    return FromFarProc<int (*)(int, int)>(proc)(a, b);
}

// A null or empty id returns E_NOTIMPL before COM is touched. Otherwise COM must already be
// initialized on the calling thread, or creating the manager fails.
HRESULT HxApiLoader::ActivateApplication(LPCWSTR appUserModelId, DWORD* processId) {
    HRESULT hr = E_NOTIMPL;
    if (!appUserModelId || !*appUserModelId) return hr;
    IApplicationActivationManager* manager = nullptr;
    hr = CoCreateInstance(kActivationManagerClass, nullptr, CLSCTX_LOCAL_SERVER,
                          kActivationManagerInterface, reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr) && manager) {
        // The manager runs in another process, and Windows limits which processes may bring a
        // window to the front. The right is therefore passed on before activation; if that fails,
        // the application is not started and the error is returned.
        hr = CoAllowSetForegroundWindow(manager, nullptr);
        if (SUCCEEDED(hr)) hr = manager->ActivateApplication(appUserModelId, nullptr, 0, processId);
        // Reached whether or not activation succeeded, so the reference is always dropped.
        manager->Release();
    }
    return hr;
}

// ---- DPI and font ----------------------------------------------------------------------------

void RefreshScreenDpi() {
    // A null window gives a device context for the whole screen, which has to be released after
    // the reading.
    HDC screen = GetDC(nullptr);
    ScreenDpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
}

int GetScreenDpi() { return ScreenDpi; }

int GetCurrentDpi() { return CurrentDpi; }

// Also reads the screen's DPI again, so that GetDpiRatio compares the new value with an up-to-date
// one.
void SetCurrentDpi(int dpi) {
    CurrentDpi = dpi;
    RefreshScreenDpi();
}

// Values below 1 give 1.0, which also prevents division by zero. With CurrentDpi 144 and ScreenDpi
// 96 the ratio is 1.5.
double GetDpiRatio() {
    if (CurrentDpi < 1 || ScreenDpi < 1 || CurrentDpi == ScreenDpi) return 1.0;
    return static_cast<double>(CurrentDpi) / static_cast<double>(ScreenDpi);
}

// Adds one half and then truncates, which rounds non-negative sizes to the nearest integer: at 120
// DPI, 7 becomes 8.75, then 9.25, then 9.
int ScaleByDpi(int n) { return static_cast<int>(static_cast<double>(n) * CurrentDpi / 96.0 + 0.5); }

// Leaves the result unrounded, so several values can be combined before rounding once: 7 at 120
// DPI stays 8.75.
double ScaleByDpiReal(double x) { return CurrentDpi * x / 96.0; }

SIZE ScaleSizeByDpi(int cx, int cy) { return SIZE{ScaleByDpi(cx), ScaleByDpi(cy)}; }

// Rounds halves away from zero, so coordinates left of or above the origin mirror positive ones:
// at 120 DPI, 10 becomes 13 and -10 becomes -13.
void ScalePointByDpi(POINT* point) {
    if (!point) return;
    point->x = static_cast<LONG>(std::round(static_cast<double>(point->x) * CurrentDpi / 96.0));
    point->y = static_cast<LONG>(std::round(static_cast<double>(point->y) * CurrentDpi / 96.0));
}

// Copies at most 127 characters, leaving room for the terminator, and cuts longer names. A null
// face stores an empty name, which brings back the system's face.
void SetUiFont(LPCWSTR face, int points) {
    int n = 0;
    if (face)
        for (; n < 127 && face[n]; ++n) UiFontFace[n] = face[n];
    UiFontFace[n] = u'\0';
    UiFontPoints = points;
}

// Starts from a complete system font and then replaces only the parts chosen through SetUiFont, so
// the remaining fields stay valid.
void GetUiFont(LOGFONTW* font) {
    if (!font) return;
    bool done = false;
    if (HxSystemInfo.is10OrLater) {
        NONCLIENTMETRICSW metrics{};
        // Windows uses this size to recognize the structure's layout, so it must be set before the
        // call.
        metrics.cbSize = sizeof(NONCLIENTMETRICSW);
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(NONCLIENTMETRICSW), &metrics, 0)) {
            *font = metrics.lfMessageFont;
            done = true;
        }
    }
    // Covers older systems and a failed metrics query. The stock font belongs to Windows and must
    // not be deleted.
    if (!done) GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(LOGFONTW), font);
    if (UiFontFace[0]) {
        int n = 0;
        // A LOGFONTW face holds 32 characters with its terminator, so a longer stored name is cut
        // to 31.
        for (; n < LF_FACESIZE - 1 && UiFontFace[n]; ++n) font->lfFaceName[n] = UiFontFace[n];
        font->lfFaceName[n] = u'\0';
    }
    if (UiFontPoints > 0) {
        // A negative height asks for character height rather than cell height. Points are scaled
        // to the current DPI, then converted at 96/72: 9 points give -12 at 96 DPI; at 120 DPI
        // they scale to 11, and -1056 / 72 truncates to -14.
        font->lfHeight = -(ScaleByDpi(std::abs(UiFontPoints)) * 96) / 72;
        // Zero lets Windows pick the width that suits the new height, instead of keeping one meant
        // for the old size.
        font->lfWidth = 0;
    }
}

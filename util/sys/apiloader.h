// HxApiLoader: system functions that older systems lack, called without
// importing them. Each is looked up by name in a module the loader holds;
// each wrapper has a fixed fallback result for when the module or the
// function is missing. One process-wide object, theApiLoader, exists; its
// loading step Load is not part of start-up, so unless someone runs it every
// wrapper answers its first fallback.
//
// Also here: the process-wide DPI values and their scaling routines, the
// user-interface font, the decimal-arithmetic entry points of oleaut32 and
// the maker's optional companion library "ZelUWPApi.dll".
#pragma once

#include "platform/com/decimal.h"
#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/libloader.h"
#include "platform/sync.h"
#include "platform/winuser.h"
#include "platform/wintypes.h"

// Types the wrapped functions take and that only their callers look into.
using HIMC = void*;
using HGESTUREINFO = void*;
using PSECURITY_DESCRIPTOR = void*;
using PSID = void*;
using SECURITY_INFORMATION = DWORD;
struct ACL;
struct GESTUREINFO;
struct GESTURECONFIG;
struct COMBOBOXINFO;
struct BLENDFUNCTION;
struct CHANGEFILTERSTRUCT;

// The oleaut32 entry points of VarDecTable, in its order.
enum HxVarDecEntry {
    VARDEC_FROM_UI1, VARDEC_FROM_I2, VARDEC_FROM_I4, VARDEC_FROM_I8, VARDEC_FROM_R4,
    VARDEC_FROM_R8, VARDEC_FROM_DATE, VARDEC_FROM_CY, VARDEC_FROM_STR, VARDEC_FROM_DISP,
    VARDEC_FROM_BOOL, VARDEC_FROM_I1, VARDEC_FROM_UI2, VARDEC_FROM_UI4, VARDEC_FROM_UI8,
    VAR_I4_FROM_DEC, VAR_R8_FROM_DEC, VAR_I8_FROM_DEC, VAR_BSTR_FROM_DEC, VARDEC_ADD,
    VARDEC_DIV, VARDEC_MUL, VARDEC_SUB, VARDEC_ABS, VARDEC_FIX, VARDEC_INT, VARDEC_ROUND,
    VARDEC_CMP, VARDEC_CMP_R8, VARDEC_ENTRIES
};

// Null until HxApiLoader::LoadVarDecTable fills it.
extern FARPROC VarDecTable[VARDEC_ENTRIES];
// The entry names, in the table's order.
extern const char* const VarDecNames[VARDEC_ENTRIES];

// DPI values: awareness 0, both DPI values 96 at load.
extern int DpiAwareness;
extern int ScreenDpi;
extern int CurrentDpi;
// The user-interface font: a face (at most 127 characters, empty at load)
// and a size in points (0 at load).
extern WCHAR UiFontFace[128];
extern int UiFontPoints;

class HxApiLoader {
public:
    HxApiLoader();
    HxApiLoader(const HxApiLoader&) = delete;
    HxApiLoader& operator=(const HxApiLoader&) = delete;
    ~HxApiLoader();

    // Loads the nine system modules, fills VarDecTable and records the
    // process's DPI awareness.
    void Load();
    // Releases every module (the companion library too) and clears
    // VarDecTable; harmless when nothing is loaded.
    void FreeAll();
    static void ClearVarDecTable();
    void LoadVarDecTable();

    // kernel32
    BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user);
    BOOL IsWow64Process(HANDLE process, BOOL* wow64);   // null process: this one
    BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);  // 0: this process
    BOOL HeapSetInformation(HANDLE heap, int infoClass, PVOID info, SIZE_T length);
    ULONGLONG GetTickCount64();
    BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
    // 1 entered, 0 not entered, -1 without the function.
    int TryEnterCriticalSection(LPCRITICAL_SECTION cs);
    BOOL SetSystemFileCacheSize(SIZE_T minimum, SIZE_T maximum, DWORD flags);

    // user32
    BOOL SetProcessDPIAware();
    BOOL PhysicalToLogicalPoint(HWND window, POINT* point);
    BOOL LogicalToPhysicalPoint(HWND window, POINT* point);
    BOOL GetLastInputInfo(DWORD* tick);
    BOOL SetLayeredWindowAttributes(HWND window, COLORREF key, int alpha, DWORD flags);
    BOOL UpdateLayeredWindow(HWND window, HDC dst, POINT* dstPoint, SIZE* size, HDC src,
                             POINT* srcPoint, COLORREF key, BLENDFUNCTION* blend, DWORD flags);
    BOOL GetComboBoxInfo(HWND combo, COMBOBOXINFO* info);
    BOOL PrintWindow(HWND window, HDC dc, UINT flags);
    BOOL GetGestureInfo(HGESTUREINFO gesture, GESTUREINFO* info);
    BOOL CloseGestureInfoHandle(HGESTUREINFO gesture);
    BOOL SetGestureConfig(HWND window, DWORD reserved, UINT count, GESTURECONFIG* config,
                          UINT size);
    BOOL ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action,
                                     CHANGEFILTERSTRUCT* status);

    // advapi32
    BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION info,
                          PSECURITY_DESCRIPTOR descriptor);
    BOOL GetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION info,
                          PSECURITY_DESCRIPTOR descriptor, DWORD length, LPDWORD needed);
    BOOL AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);

    // imm32
    HIMC ImmGetContext(HWND window);
    BOOL ImmReleaseContext(HWND window, HIMC context);
    BOOL ImmGetOpenStatus(HIMC context);
    BOOL ImmSetOpenStatus(HIMC context, BOOL open);

    // shell32: 1 without the function.
    HRESULT SHCreateItemFromParsingName(LPCWSTR path, void* bindContext, REFIID iid, void** item);

    // dwmapi
    BOOL DwmIsCompositionEnabled();
    BOOL DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size);

    // secur32
    BOOLEAN GetUserNameExW(int format, LPWSTR buffer, ULONG* size);

    // shcore
    HRESULT GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY);
    HRESULT GetProcessDpiAwareness(int* value);
    HRESULT SetProcessDpiAwareness(int value);

    // oleaut32 decimal arithmetic: 1 without the entry point (the
    // comparisons: their comparison result).
    HRESULT VarDecFromUI1(int value, DECIMAL* out);
    HRESULT VarDecFromI2(int value, DECIMAL* out);
    HRESULT VarDecFromI4(LONG value, DECIMAL* out);
    HRESULT VarDecFromI8(LONGLONG value, DECIMAL* out);
    HRESULT VarDecFromR4(float value, DECIMAL* out);
    HRESULT VarDecFromR8(double value, DECIMAL* out);
    HRESULT VarDecFromDate(DATE value, DECIMAL* out);
    HRESULT VarDecFromCy(CY value, DECIMAL* out);
    HRESULT VarDecFromStr(LPCOLESTR text, LCID lcid, ULONG flags, DECIMAL* out);
    HRESULT VarDecFromDisp(IDispatch* object, LCID lcid, DECIMAL* out);
    HRESULT VarDecFromBool(int value, DECIMAL* out);
    HRESULT VarDecFromI1(int value, DECIMAL* out);
    HRESULT VarDecFromUI2(int value, DECIMAL* out);
    HRESULT VarDecFromUI4(ULONG value, DECIMAL* out);
    HRESULT VarDecFromUI8(ULONGLONG value, DECIMAL* out);
    HRESULT VarI4FromDec(const DECIMAL* in, LONG* out);
    HRESULT VarR8FromDec(const DECIMAL* in, double* out);
    HRESULT VarI8FromDec(const DECIMAL* in, LONGLONG* out);
    HRESULT VarBstrFromDec(const DECIMAL* in, LCID lcid, ULONG flags, OLECHAR** out);
    HRESULT VarDecAdd(DECIMAL* left, DECIMAL* right, DECIMAL* result);
    HRESULT VarDecDiv(DECIMAL* left, DECIMAL* right, DECIMAL* result);
    HRESULT VarDecMul(DECIMAL* left, DECIMAL* right, DECIMAL* result);
    HRESULT VarDecSub(DECIMAL* left, DECIMAL* right, DECIMAL* result);
    HRESULT VarDecAbs(DECIMAL* in, DECIMAL* result);
    HRESULT VarDecFix(DECIMAL* in, DECIMAL* result);
    HRESULT VarDecInt(DECIMAL* in, DECIMAL* result);
    HRESULT VarDecRound(DECIMAL* in, int decimals, DECIMAL* result);
    HRESULT VarDecCmp(DECIMAL* left, DECIMAL* right);
    HRESULT VarDecCmpR8(DECIMAL* left, double right);

    // Lets WM_DROPFILES, WM_COPYDATA and 0x0049 through and accepts dropped
    // files; the result of the third filter call.
    BOOL AllowDropFromLowerIntegrity(HWND window);
    // The window manager's frame bounds, else GetWindowRect.
    BOOL GetWindowFrameRect(HWND window, RECT* rect);

    void SaveSystemTimes();
    // The system times since SaveSystemTimes (when idle is given).
    BOOL GetSystemTimesSince(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user);

    // "LaunchUri" of "ZelUWPApi.dll": -1 when the library cannot be loaded,
    // 0 when it lacks the entry, else the entry's result.
    int LaunchUri(int a, int b);
    // Activates a packaged application through the system's activation
    // manager; E_NOTIMPL for an empty id.
    HRESULT ActivateApplication(LPCWSTR appUserModelId, DWORD* processId);

private:
    FARPROC Find(HMODULE module, LPCSTR name) const;

    HMODULE m_kernel32 = nullptr;
    HMODULE m_user32 = nullptr;
    HMODULE m_advapi32 = nullptr;
    HMODULE m_imm32 = nullptr;
    HMODULE m_shell32 = nullptr;
    HMODULE m_dwmapi = nullptr;
    HMODULE m_oleaut32 = nullptr;
    HMODULE m_secur32 = nullptr;
    HMODULE m_shcore = nullptr;
    HMODULE m_companion = nullptr;
    ULONGLONG m_idleBase = 0;
    ULONGLONG m_kernelBase = 0;
    ULONGLONG m_userBase = 0;
};

// The process's one loader: the modules it holds serve every caller.
extern HxApiLoader theApiLoader;

// DPI and font routines.
void RefreshScreenDpi();
int GetScreenDpi();
int GetCurrentDpi();
void SetCurrentDpi(int dpi);
double GetDpiRatio();
int ScaleByDpi(int n);
double ScaleByDpiReal(double x);
SIZE ScaleSizeByDpi(int cx, int cy);
void ScalePointByDpi(POINT* point);
void SetUiFont(LPCWSTR face, int points);
void GetUiFont(LOGFONTW* font);

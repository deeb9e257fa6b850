// Activation of in-process servers: a class identifier (or a ProgID) is
// looked up in the registry's class store, the library registered for it is
// loaded, and its class factory makes the object.
//
//   HKCR\<ProgID>\CLSID                      (default) = "{...}"
//   HKCR\CLSID\{...}\ProgID                  (default) = ProgID
//   HKCR\CLSID\{...}\InprocServer32          (default) = the library's absolute path
//                                            ThreadingModel = "Apartment"
//
// The library's path is either a Linux path ("/srv/lib/x.so") or a Windows
// path that the drive map reaches ("C:\lib\x.so", "\\share\lib\x.so"); a
// relative path is refused. Each library is loaded once per process (by its
// real path).
//
// Objects of servers registered as "Apartment" are called without any
// marshalling, only by the thread that created them: the callers of this
// system (the host's script runner, the page host) keep to that. Unloading
// relies on it: a library stays loaded while a thread that activated one of
// its classes still counts as its user, and a thread stops being one when
// its CoFreeUnusedLibraries finds the library's DllCanUnloadNow answering
// S_OK, or when its apartment ends (its last CoUninitialize). The library is
// unloaded by the CoFreeUnusedLibraries that finds it unused with no user
// left. So no thread unloads code that another thread may still be running
// (a destructor on its way out, say). Nothing is unloaded at CoUninitialize
// or at process exit: objects handed out may still be alive then, and
// unmapping their code under them would crash the process at its end.
#pragma once

#include <string>

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/wintypes.h"

// Kinds of server a caller accepts. Only in-process servers exist here; a
// request that does not include CLSCTX_INPROC_SERVER finds no server.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Entry points of an in-process server, exported with C names:
//   STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
//   STDAPI DllCanUnloadNow();
//   STDAPI DllRegisterServer();
//   STDAPI DllUnregisterServer();
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT
using PFN_DLLGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using PFN_DLLCANUNLOADNOW = HRESULT (*)();
using PFN_DLLREGISTERSERVER = HRESULT (*)();
using PFN_DLLUNREGISTERSERVER = HRESULT (*)();

// Per-thread bookkeeping of the apartment the thread entered. The first call
// on a thread gives S_OK, further ones S_FALSE (each needs its
// CoUninitialize); asking for the other model than the thread has gives
// RPC_E_CHANGED_MODE and counts nothing. CoUninitialize on a thread that is
// not initialised does nothing. CoInitialize is the apartment model.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Memory that crosses the boundary between a server and its caller (the text
// of ProgIDFromCLSID). CoTaskMemFree accepts null.
LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// HKCR\<ProgID>\CLSID. A braced CLSID text is accepted as well and taken as
// it is, so a caller may name a class either way. Missing or unreadable
// entry: CO_E_CLASSSTRING and GUID_NULL. Null arguments: E_INVALIDARG.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);

// HKCR\CLSID\{...}\ProgID, as a CoTaskMemAlloc block the caller frees with
// CoTaskMemFree. REGDB_E_CLASSNOTREG when the class or its ProgID entry is
// missing (*progId null).
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// The class factory (or another interface of it) of a registered in-process
// class. The calling thread must have called CoInitialize(Ex)
// (CO_E_NOTINITIALIZED). serverInfo must be null (E_INVALIDARG).
// REGDB_E_CLASSNOTREG: no class key, no InprocServer32 path, or a context
// without CLSCTX_INPROC_SERVER. CO_E_DLLNOTFOUND: the path is relative or
// cannot be mapped, or the library does not load. CO_E_ERRORINDLL: the
// library lacks DllGetClassObject. Otherwise DllGetClassObject's own result.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid, LPVOID* ppv);

// CoGetClassObject for IClassFactory, then IClassFactory::CreateInstance
// (outer, riid, ppv); the factory is released before returning.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv);

// CLSIDFromProgID, then CoCreateInstance of that class, with the same
// results and error texts, but the store is looked at once for both (each
// of the two calls on its own looks once): a script's CreateObject("...")
// per page costs one check of the store's file. A change of the store is
// still seen by the next call. *ppv is null unless the object was made.
HRESULT CoCreateInstanceByProgID(LPCOLESTR progId, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv);

// Asks the server libraries that this thread uses (and those no thread
// uses any more) whether they can be unloaded (DllCanUnloadNow); the thread
// stops using those that answer S_OK, and those without users are unloaded.
void CoFreeUnusedLibraries();

// Why the calling thread's last failed activation call (CLSIDFromProgID,
// ProgIDFromCLSID, CoGetClassObject, CoCreateInstance) failed, in words: the
// class, the path, the loader's message. Empty after a call that succeeded.
std::string CoGetActivationErrorText();

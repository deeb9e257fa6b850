// What the host sees of the library as a whole: the classes it serves with
// their class factories, the count of live objects that decides whether the
// library may be unloaded, self-registration, and the type library "ZelSv2"
// made from the classes' own dispatch declarations. The module's exported
// entry points (module.cc) hand their calls to the functions here.
#pragma once

#include <memory>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/typelib.h"
#include "platform/wintypes.h"
#include "server/lockcount.h"

// ---- the classes -----------------------------------------------------------

// One class of the library: its names, and how a factory makes an object.
struct ServiceClassInfo {
    const char16_t* progId;
    CLSID clsid;
    const char16_t* coClassName;
    // The dispatch declaration: the object's dispatch table, its type
    // information and the type library's dispinterface.
    const std::shared_ptr<const DispatchInterface>& (*declaration)();
    // A new object (built by its default constructor), asked for riid.
    HRESULT (*create)(REFIID riid, void** ppv);
};

// The entry of a class that declares kProgId, kClsid, kCoClassName and
// derives from DispatchObject<T>.
template <class T>
ServiceClassInfo ServiceClassOf() {
    return ServiceClassInfo{T::kProgId, T::kClsid, T::kCoClassName, &T::Declaration,
                            [](REFIID riid, void** ppv) -> HRESULT {
                                ComPtr<T> object = MakeCom<T>();
                                return object->QueryInterface(riid, ppv);
                            }};
}

// Every class of the library, in the order of registration.
const std::vector<ServiceClassInfo>& ServiceClasses();

// ---- class factories -------------------------------------------------------

// Makes the factories available to GetServiceClassObject (the application's
// start does this); RevokeClassFactories takes them back.
void RegisterClassFactories();
void RevokeClassFactories();

// DllGetClassObject: the factory of a registered class (S_OK), else
// CLASS_E_CLASSNOTAVAILABLE with *ppv null.
HRESULT GetServiceClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv);
// DllCanUnloadNow: S_OK when no object lives, no lock is held and no
// client holds a factory or the type information of a class; else S_FALSE.
HRESULT CanUnloadService();

// ---- registration (registration.cpp) -----------------------------------------

// DllRegisterServer: the type library, then every class (ProgID key, CLSID
// key with ProgID and InprocServer32 "Apartment"). S_OK, SELFREG_E_TYPELIB
// or SELFREG_E_CLASS.
HRESULT RegisterService();
// DllUnregisterServer: removes the type library's and the classes' entries.
HRESULT UnregisterService();

// ---- the type library (typelib.cpp) ------------------------------------------

constexpr GUID LIBID_ZelSv2 = *ParseGuid(u"{00648A40-93A1-4012-8FA9-A24D856B5384}");
// "ZelSv2" 7.0, locale 1033: one dispinterface and one coclass per class.
const TypeLibDecl& ServiceTypeLibrary();

// The Lua bridge to automation objects, shared by the hosts of scripts
// (`zelsv run`, luarun.h, and the page host): a script creates objects by
// ProgID and calls them late-bound.
//
// Globals the bridge opens: CreateObject(progid) (a ProgID or a braced
// class identifier), OpenFile(path, mode) and CloseFile(h) (luafiles.h).
//
// Objects: obj:Method(a, b) calls a method; obj.Prop reads a property and
// obj.Prop = v writes one; obj.Name on a method gives a function to call
// with ':'. The object's type information tells methods from properties.
// With it, that function is the class's, for any object of the class (an
// object of another class is refused); without it, the object's own.
// Values: strings <-> BSTR (UTF-8 <-> UTF-16), integers -> VT_I4 (VT_I8 when
// beyond 32 bits), floats <-> VT_R8, booleans <-> VT_BOOL, nil <-> VT_EMPTY,
// objects <-> VT_DISPATCH; every integer type comes back as an integer, byte
// arrays (VT_ARRAY | VT_UI1) as a string of those bytes. Member names,
// ProgIDs, paths and modes that hold a NUL are refused rather than cut at
// it (string values keep their NULs), and so are paths that are not UTF-8,
// which would name another file once converted. A failing call
// raises an error naming the member, the HRESULT (0x%08X) and, for an
// exception of the object, its text.
//
// An object is released when the script drops it (garbage collection, or a
// <close> variable going out of scope) and, for the ones still held, when
// the state closes (or at once, ReleaseAutomationObjects); handles the
// script left open are closed after that.
#pragma once

#include <string>

#include "host/luacall.h"

struct IDispatch;
struct ITypeInfo;

// The bridge's globals and metatables, in a state whose standard libraries
// are open. The state keeps the type information of the classes its
// objects belong to until it closes: close it before unused server
// libraries are freed (CoFreeUnusedLibraries).
void OpenAutomationBridge(lua_State* L);

// Pushes a script object for obj, which it shares (AddRef).
void PushAutomationObject(lua_State* L, IDispatch* obj);

// Releases the automation object of every script object of the state that
// still holds one, at once: the script values stay, as released objects
// ("the object has been released"). A host calls it once no script value
// may use them any more, in place of a full collection.
void ReleaseAutomationObjects(lua_State* L);

// Pushes an automation object from inside a body (luacall.h): the
// interpreter running out of memory gives false and the message instead of
// an error raised through the body.
bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, std::string& error);
// The same for an object whose type information the caller fetched already
// (null: it has none): the script object takes it (shared) instead of
// asking the object again on first use.
bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, ITypeInfo* typeInfo, std::string& error);
// Whether the value at idx is a script object of the bridge; the object it
// holds (not counted), or null with the reason when it has been released.
bool IsAutomationObject(lua_State* L, int idx);
IDispatch* AutomationObjectAt(lua_State* L, int idx, std::string& error);

// From now on the state's script objects refuse calls made from a
// finalizer: a finalizer that one page left may run while another page
// runs, and must not act for it (the page host's states).
void RefuseObjectsInFinalizers(lua_State* L);

// The client-script runner: a Lua 5.4 script plays a client program of the
// components, creating objects by ProgID and calling them late-bound.
//
// Globals besides the standard libraries:
//   CreateObject(progid)  an object (a ProgID or a braced class identifier)
//   OpenFile(path, mode)  a Win32 file handle number, for members that take
//                         a handle; mode "r" (default), "w" (create or
//                         truncate) or "a" (open or create, write at the
//                         end); path in Windows or Linux form
//   CloseFile(h)          closes a handle that OpenFile gave
//   arg                   arg[0] the script, arg[1..] its arguments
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
// the script ends; handles the script left open are closed after that.
// os.exit(code) ends the program with that code, but always closes the state
// first, so the objects are released then too. os.setlocale may query the
// locale and change categories other than the numeric one: numbers stay in
// the "C" form the whole process relies on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct lua_State;
struct IDispatch;

// `zelsv run SCRIPT [ARGS...]`: declares the console code page (the OEM one
// unless ZELSV_CONSOLECP is set), runs the script, releases everything and
// frees unused server libraries. Returns the exit code: 0, or 1 after
// printing the error with its traceback on stderr.
int RunClientScript(const std::string& script, const std::vector<std::string>& args);

// The bridge's globals and metatables, in a state whose standard libraries
// are open (for the runner and its tests). The state keeps the type
// information of the classes its objects belong to until it closes: close
// it before unused server libraries are freed (CoFreeUnusedLibraries).
void OpenAutomationBridge(lua_State* L);

// Pushes a script object for obj, which it shares (AddRef).
void PushAutomationObject(lua_State* L, IDispatch* obj);

// Releases the automation object of every script object of the state that
// still holds one, at once: the script values stay, as released objects
// ("the object has been released"). A host calls it once no script value
// may use them any more, in place of a full collection.
void ReleaseAutomationObjects(lua_State* L);

// ---- for other hosts of scripts (the page host) ---------------------------------

// The work of a Lua function done in C++: returns the number of results it
// pushed, or -1 with the message in error. Call it through CallLuaBody from
// the function Lua calls: Lua raises errors with longjmp, which skips C++
// destructors, so the error is raised only after the body has returned, and
// an exception leaving the body becomes a Lua error too.
using LuaBody = int (*)(lua_State* L, std::string& error);
int CallLuaBody(lua_State* L, LuaBody body);

// Pushes a string / an automation object from inside a body: the
// interpreter running out of memory gives false and the message instead of
// an error raised through the body.
bool PushStringChecked(lua_State* L, std::string_view s, std::string& error);
bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, std::string& error);
// Whether the value at idx is a script object of the bridge; the object it
// holds (not counted), or null with the reason when it has been released.
bool IsAutomationObject(lua_State* L, int idx);
IDispatch* AutomationObjectAt(lua_State* L, int idx, std::string& error);

// os.setlocale may query the locale and change categories other than the
// numeric one: the process's numbers stay in the "C" form.
void GuardNumericLocale(lua_State* L);

// The name of the chunks a host runs in its states for its own ends: the
// page host keeps their functions' upvalues from its pages.
inline constexpr const char* kHostChunkName = "=zelsv";

// Whether L runs a finalizer now (the collector refuses every request
// while it does).
bool RunningFinalizer(lua_State* L);

// From now on the state's script objects refuse calls made from a
// finalizer: a finalizer that one page left may run while another page
// runs, and must not act for it (the page host's states).
void RefuseObjectsInFinalizers(lua_State* L);

// The Win32 file handles of a script: OpenFile(path, mode) and
// CloseFile(h), for members of automation objects that take a handle, and
// the state's record of the handles it opened, which are closed when the
// state closes. Part of the automation bridge (luabridge.h), which opens it.
#pragma once

struct lua_State;

// The record of open handles, in the registry. Made before any automation
// object: finalizers run in the reverse order of creation, so the handles
// are closed after every object is released.
void OpenFileHandleRecord(lua_State* L);

// The globals OpenFile and CloseFile (see luarun.h for what they take).
void RegisterFileFunctions(lua_State* L);

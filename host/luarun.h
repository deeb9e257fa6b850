// The client-script runner: a Lua 5.4 script plays a client program of the
// components, creating objects by ProgID and calling them late-bound
// through the automation bridge (luabridge.h).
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
// Objects and values are the bridge's. An object is released when the
// script drops it and, for the ones still held, when the script ends;
// handles the script left open are closed after that.
// os.exit(code) ends the program with that code, but always closes the state
// first, so the objects are released then too. os.setlocale may query the
// locale and change categories other than the numeric one: numbers stay in
// the "C" form the whole process relies on.
#pragma once

#include <string>
#include <vector>

// `zelsv run SCRIPT [ARGS...]`: declares the console code page (the OEM one
// unless ZELSV_CONSOLECP is set), runs the script, releases everything and
// frees unused server libraries. Returns the exit code: 0, or 1 after
// printing the error with its traceback on stderr.
int RunClientScript(const std::string& script, const std::vector<std::string>& args);

// What the debug library opens to a page, and the host's hook that ends a
// page past its time.
//
// The state outlives its page, and debug reaches all of it. What a page
// changes in the tables of its globals is put back after it (putback.h);
// the rest is kept from it: its registry is a table of its own, the host's
// functions (C functions, and the chunks named kHostChunkName) keep their
// upvalues, a userdata's protected metatable stays protected, the locale can
// only be asked for, and its hooks run beside the host's, which ends a page
// past its time-out or once the host stops (WorkerLua's deadline, stopAt).
#pragma once

struct lua_State;

// Puts the page's debug functions in the library's place, protects the
// files' metatable and the locale (while the state is set up).
void GuardSharedState(lua_State* L);

// The host's hook, from the start of a page: it looks at the clock every
// so many instructions.
void StartPageHook(lua_State* L);

// After a page: no hook runs any more, and the page's own hooks and
// registry are forgotten.
void ForgetPageDebugState(lua_State* L);

// What a page leaves in the shared tables of its warm state, put back.
//
// A state's globals, the standard libraries' tables, the loaded modules,
// the searchers, the strings' metatable and the metatables of all these
// (and those shared by every value of a type) are recorded once; after
// each page, every one of them is made to hold what it held then, io's
// default files are put back and the random numbers take a seed of their
// own. A caller may rely on: a table the page left alone costs one compare
// of its memory image (when this Lua's table layout is known) or one walk.
#pragma once

struct lua_State;

// Pops the set of tables on top of the stack (table -> true) and pushes the
// function that puts them back as they are now (their snapshot taken now).
// The function raises an error when it cannot: the state is then not to be
// trusted with another page.
void PushRestore(lua_State* L);

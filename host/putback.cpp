#include "host/putback.h"

#include <lua.hpp>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>

#include "host/sessions.h"

namespace {

// How the check after a page knows a table from its snapshot. A key or a
// value is taken as its type and, for what lua_topointer tells apart (the
// objects, strings and functions: different live objects give different
// pointers), its pointer; numbers and booleans as their value. Every object
// recorded is kept alive by the record's anchor, so no other object can
// have its pointer while it is recorded.
struct RecordedValue {
    int type = LUA_TNIL;
    bool isInteger = false;
    const void* pointer = nullptr;
    lua_Integer integer = 0;  // an integer, or a boolean
    lua_Number number = 0;    // a float
};

struct RecordedPair {
    RecordedValue key, value;
};

void RecordValue(lua_State* L, int idx, RecordedValue& r) {
    r.type = lua_type(L, idx);
    r.pointer = lua_topointer(L, idx);
    r.isInteger = r.type == LUA_TNUMBER && lua_isinteger(L, idx);
    r.integer = r.isInteger ? lua_tointeger(L, idx) : r.type == LUA_TBOOLEAN ? lua_toboolean(L, idx) : 0;
    r.number = r.type == LUA_TNUMBER && !r.isInteger ? lua_tonumber(L, idx) : 0;
}

// Is the value at idx the one recorded? (A float that is not a number is
// never the same.)
inline bool SameValue(lua_State* L, int idx, const RecordedValue& r) {
    const void* pointer = lua_topointer(L, idx);
    if (pointer != r.pointer) return false;
    // The same object: a page cannot make a light userdata or a C function
    // whose address is that of an object the record keeps alive.
    if (pointer && r.type != LUA_TLIGHTUSERDATA) return true;
    if (lua_type(L, idx) != r.type) return false;
    if (r.type == LUA_TNUMBER) {
        if (lua_isinteger(L, idx)) return r.isInteger && lua_tointeger(L, idx) == r.integer;
        return !r.isInteger && lua_tonumber(L, idx) == r.number;
    }
    if (r.type == LUA_TBOOLEAN) return lua_toboolean(L, idx) == r.integer;
    return true;
}

// The snapshot that RestorePristine works from: for each table, in a Lua
// array, six slots: the table; a copy of it (key -> value); its pairs as
// lua_next walks them (a userdata of RecordedPair); the anchor of what
// they record (an array: key, value, key, value, ...); its metatable
// (false: none); and its image (a userdata of TableImage, when the layout
// of tables is known). After the tables, the metatables of the types that share
// one for all their values, in the order of kSharedMetaTypes.
constexpr int kSlotTable = 1, kSlotCopy = 2, kSlotPairs = 3, kSlotAnchor = 4, kSlotMeta = 5, kSlotImage = 6,
              kSlots = 6;

// A page may give every value of such a type a metatable (debug.setmetatable):
// every later page of the state would meet it.
constexpr int kSharedMetaTypes[] = {LUA_TNIL,    LUA_TBOOLEAN,  LUA_TLIGHTUSERDATA, LUA_TNUMBER,
                                    LUA_TSTRING, LUA_TFUNCTION, LUA_TTHREAD};

// Pushes a value of the type.
void PushValueOfType(lua_State* L, int type) {
    switch (type) {
    case LUA_TBOOLEAN: lua_pushboolean(L, 0); break;
    case LUA_TLIGHTUSERDATA: lua_pushlightuserdata(L, nullptr); break;
    case LUA_TNUMBER: lua_pushinteger(L, 0); break;
    case LUA_TSTRING: lua_pushliteral(L, ""); break;
    case LUA_TFUNCTION: lua_pushcfunction(L, [](lua_State*) { return 0; }); break;
    case LUA_TTHREAD: lua_pushthread(L); break;
    default: lua_pushnil(L); break;
    }
}

// Pushes the metatable of the value at idx, or false when it has none.
void PushMetatable(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) lua_pushboolean(L, 0);
}

// Gives the value at idx the metatable on top of the stack (false: none),
// which it pops, when the value has another one now.
void PutBackMetatable(lua_State* L, int idx) {
    idx = lua_absindex(L, idx);
    PushMetatable(L, idx);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (same) {
        lua_pop(L, 1);
        return;
    }
    if (lua_type(L, -1) == LUA_TBOOLEAN) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    lua_setmetatable(L, idx);
}

// Records the pairs of the table at `t` in the order lua_next walks them:
// into `pairs` (room for `room` of them) and the array at `anchor`. Their
// number.
lua_Integer RecordPairs(lua_State* L, int t, RecordedPair* pairs, lua_Integer room, int anchor) {
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
        if (n < room) {
            RecordValue(L, -2, pairs[n].key);
            RecordValue(L, -1, pairs[n].value);
            lua_pushvalue(L, -2);
            lua_rawseti(L, anchor, 2 * n + 1);
            lua_pushvalue(L, -1);
            lua_rawseti(L, anchor, 2 * n + 2);
        }
        ++n;
        lua_pop(L, 1);
    }
    return n;
}

// Does the table at `t` walk as recorded? The same key and value at each
// step and no pair more or less is the same content.
bool AsRecorded(lua_State* L, int t, const RecordedPair* pairs, lua_Integer count) {
    // lua_next finds each key again to go on from it, which reads the
    // key's text; for a table the page left alone those are the recorded
    // keys, whose memory is asked for ahead (a hint: it reads nothing).
    for (lua_Integer i = 0; i < count; ++i)
        if (pairs[i].key.type == LUA_TSTRING) __builtin_prefetch(pairs[i].key.pointer);
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {  // key, value
        if (n == count || !SameValue(L, -2, pairs[n].key) || !SameValue(L, -1, pairs[n].value)) {
            lua_pop(L, 2);
            return false;
        }
        ++n;
        lua_pop(L, 1);
    }
    return n == count;
}

// Makes the table at `t` hold what its copy at `copy` holds: what a page
// added goes, what it changed or removed comes back.
void PutBack(lua_State* L, int t, int copy) {
    lua_pushnil(L);
    while (lua_next(L, t)) {  // key, value
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        if (lua_rawget(L, copy) == LUA_TNIL) {
            // Clearing a field that exists is allowed while walking.
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, t);
        }
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    while (lua_next(L, copy)) {  // key, value as it was
        lua_pushvalue(L, -2);
        lua_rawget(L, t);  // value now
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 1);
        if (!same) {
            lua_pushvalue(L, -2);
            lua_pushvalue(L, -2);
            lua_rawset(L, t);
        }
        lua_pop(L, 1);
    }
}

// ---- a table's image: the quick check that a page left it alone ----------------------
//
// Walking a table with lua_next looks each key up again; for the ~190 pairs
// of the shared tables that was most of a page's Lua time. A table's whole
// content lies in two blocks, its array part and its node array: when both
// hold the bytes they held when the table was recorded, and the table still
// uses the same blocks of the same sizes, every pair is as recorded (a value
// that is an object is its pointer, and the record keeps every recorded
// object alive, so no other object can have taken its address). The blocks
// are those of Lua 5.4's table (lobject.h), which the Lua API does not
// show: TableLayoutKnown() tries the layout on tables of known shape once,
// and without it every table is walked as before. Bytes that differ prove
// nothing (the collector marks the keys of emptied pairs dead, `#t` may
// move the array's limit): such a table is walked.
struct LuaTable54 {
    void* next;
    unsigned char tt, marked;  // CommonHeader
    unsigned char flags, lsizenode;
    unsigned int alimit;
    void* array;
    void* node;
    void* lastfree;
    void* metatable;
    void* gclist;
};
constexpr std::size_t kLuaTValueSize = 16, kLuaNodeSize = 24;
constexpr unsigned char kLuaVTable = 5;         // LUA_VTABLE
constexpr unsigned char kLuaBitRealSize = 1 << 7;  // BITRAS: alimit is not the array's size

// The array part's size (luaH_realasize).
std::size_t ArrayBlockSize(const LuaTable54& t) {
    std::size_t size = t.alimit;
    if ((t.flags & kLuaBitRealSize) && (size & (size - 1)) != 0) {
        std::size_t p = 1;
        while (p < size) p <<= 1;
        size = p;
    }
    return size * kLuaTValueSize;
}

struct TableImage {
    const void* table;
    void* array;
    void* node;
    void* metatable;
    unsigned alimit;
    unsigned char flagsRealSize, lsizenode;
    std::size_t arrayBytes, nodeBytes;
    // then the bytes of the array part and of the node array
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

std::size_t ImageSize(const LuaTable54& t) {
    return sizeof(TableImage) + ArrayBlockSize(t) + (std::size_t{1} << t.lsizenode) * kLuaNodeSize;
}

void FillTableImage(TableImage* image, const LuaTable54& t) {
    image->table = &t;
    image->array = t.array;
    image->node = t.node;
    image->metatable = t.metatable;
    image->alimit = t.alimit;
    image->flagsRealSize = t.flags & kLuaBitRealSize;
    image->lsizenode = t.lsizenode;
    image->arrayBytes = ArrayBlockSize(t);
    image->nodeBytes = (std::size_t{1} << t.lsizenode) * kLuaNodeSize;
    if (image->arrayBytes) std::memcpy(image->Bytes(), t.array, image->arrayBytes);
    std::memcpy(image->Bytes() + image->arrayBytes, t.node, image->nodeBytes);
}

// Pushes the image of the table at idx (a userdata).
void PushTableImage(lua_State* L, int idx) {
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, idx));
    FillTableImage(static_cast<TableImage*>(lua_newuserdatauv(L, ImageSize(t), 0)), t);
}

// Makes the image at imageIdx (a userdata, or anything else) the image of
// the table at idx now, when its size fits: the tables a page changes take
// new images after every page, and mostly keep their blocks' sizes.
bool RefillTableImage(lua_State* L, int idx, int imageIdx) {
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, idx));
    auto* image = static_cast<TableImage*>(lua_touserdata(L, imageIdx));
    if (!image || lua_type(L, imageIdx) != LUA_TUSERDATA || lua_rawlen(L, imageIdx) != ImageSize(t)) return false;
    FillTableImage(image, t);
    return true;
}

// Does the table hold the bytes of its image?
bool SameAsImage(const TableImage* image, const void* table) {
    const auto& t = *static_cast<const LuaTable54*>(table);
    return image && image->table == &t && image->array == t.array && image->node == t.node &&
           image->metatable == t.metatable && image->alimit == t.alimit &&
           image->flagsRealSize == (t.flags & kLuaBitRealSize) && image->lsizenode == t.lsizenode &&
           (image->arrayBytes == 0 || std::memcmp(image->Bytes(), t.array, image->arrayBytes) == 0) &&
           std::memcmp(image->Bytes() + image->arrayBytes, t.node, image->nodeBytes) == 0;
}

// Does the table at idx hold the bytes of its image (userdata at imageIdx)?
bool SameAsImage(lua_State* L, int idx, int imageIdx) {
    return SameAsImage(static_cast<const TableImage*>(lua_touserdata(L, imageIdx)), lua_topointer(L, idx));
}

// Whether this Lua lays its tables out as LuaTable54 says: tables of known
// shape must read as made, and every change of their pairs or metatable
// must show in their image.
bool TryTableLayout() {
    lua_State* L = luaL_newstate();
    if (!L) return false;
    bool known = lua_version(L) == 504;
    lua_createtable(L, 4, 5);  // 1: four array slots, eight nodes
    const auto* t = static_cast<const LuaTable54*>(lua_topointer(L, 1));
    known = known && t->tt == kLuaVTable && t->alimit == 4 && t->lsizenode == 3 && t->array && t->node &&
            !t->metatable && ArrayBlockSize(*t) == 4 * kLuaTValueSize;
    const auto changes = [&](auto&& change) {
        PushTableImage(L, 1);
        const bool before = SameAsImage(L, 1, -1);
        change();
        const bool after = SameAsImage(L, 1, -1);
        lua_pop(L, 1);
        return before && !after;
    };
    if (known) {
        known = changes([&] { lua_pushinteger(L, 7), lua_rawseti(L, 1, 2); }) &&          // an array slot
                changes([&] { lua_pushinteger(L, 7), lua_setfield(L, 1, "k"); }) &&       // a new key
                changes([&] { lua_pushinteger(L, 8), lua_setfield(L, 1, "k"); }) &&       // its value
                changes([&] { lua_pushboolean(L, 1), lua_setfield(L, 1, "k"); }) &&       // its type
                changes([&] { lua_newtable(L), lua_setmetatable(L, 1); }) &&              // a metatable
                changes([&] { lua_pushstring(L, "v"), lua_rawseti(L, 1, 4); });           // the last slot
        lua_getmetatable(L, 1);
        known = known && t->metatable == lua_topointer(L, -1);
    }
    lua_close(L);
    return known;
}

bool TableLayoutKnown() {
    static const bool known = TryTableLayout();
    return known;
}

// A node of the node array (Lua 5.4's Node): the value and its tag, the
// key's tag, the link of its chain and the key. A tag whose low four bits
// are 0 is nil (the pair is absent, whatever its value's bytes).
struct LuaNode54 {
    unsigned char value[8];
    unsigned char valueTag;
    unsigned char keyTag;
    int next;
    const void* key;
};
static_assert(sizeof(LuaNode54) == kLuaNodeSize);

bool IsNilTag(unsigned char tag) { return (tag & 0x0F) == 0; }

// Whether a node reads as LuaNode54 says: a key set shows as its string and
// an integer value, and clearing it leaves the key with a nil value.
bool TryNodeLayout() {
    if (!TableLayoutKnown()) return false;
    lua_State* L = luaL_newstate();
    if (!L) return false;
    lua_createtable(L, 0, 4);
    lua_pushliteral(L, "key");
    const void* key = lua_topointer(L, -1);
    lua_pushinteger(L, 7);
    lua_rawset(L, 1);
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, 1));
    const auto* nodes = static_cast<const LuaNode54*>(t.node);
    const LuaNode54* found = nullptr;
    for (std::size_t i = 0; i < (std::size_t{1} << t.lsizenode); ++i)
        if (nodes[i].key == key) found = &nodes[i];
    lua_Integer seven = 7;
    bool known = found && !IsNilTag(found->valueTag) && std::memcmp(found->value, &seven, sizeof seven) == 0;
    if (known) {
        const LuaNode54 before = *found;
        lua_pushliteral(L, "key");
        lua_pushnil(L);
        lua_rawset(L, 1);
        known = IsNilTag(found->valueTag) && found->keyTag == before.keyTag && found->next == before.next &&
                found->key == key;
    }
    lua_close(L);
    return known;
}

bool NodeLayoutKnown() {
    static const bool known = TryNodeLayout();
    return known;
}

// Do two nodes hold the same pair? Absent pairs are alike whatever bytes
// their values hold; their keys and links must still be the same, which
// is what finding the other keys goes by.
bool SameNode(const LuaNode54& a, const LuaNode54& b) {
    if (IsNilTag(a.valueTag) && IsNilTag(b.valueTag))
        return a.keyTag == b.keyTag && a.next == b.next && a.key == b.key;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The way back for the commonest change of all: a page gave values to keys
// that the table holds as absent (an earlier page's require filled the
// loaded modules, and the put-back cleared them again) and changed nothing
// else. Those values are cleared in place, each key found as lua_next finds
// it after the recorded pair before it (anchor: the recorded keys). True
// when the table then holds what its image holds; false, having done at
// most some of those clearings, for anything else (the full way follows).
bool ClearAddedInPlace(lua_State* L, int t, const TableImage* image, int anchor) {
    if (!NodeLayoutKnown() || !image) return false;
    const auto& tab = *static_cast<const LuaTable54*>(lua_topointer(L, t));
    if (image->table != &tab || image->array != tab.array || image->node != tab.node ||
        image->metatable != tab.metatable || image->alimit != tab.alimit ||
        image->flagsRealSize != (tab.flags & kLuaBitRealSize) || image->lsizenode != tab.lsizenode ||
        (image->arrayBytes != 0 && std::memcmp(image->Bytes(), tab.array, image->arrayBytes) != 0))
        return false;
    // The pairs recorded before a node: those of the array part, then
    // those of the nodes before it.
    lua_Integer before = 0;
    for (std::size_t i = 0; i < image->arrayBytes; i += kLuaTValueSize)
        if (!IsNilTag(image->Bytes()[i + 8])) ++before;
    const auto* was = reinterpret_cast<const LuaNode54*>(image->Bytes() + image->arrayBytes);
    const auto* now = static_cast<const LuaNode54*>(tab.node);
    const std::size_t nodes = std::size_t{1} << tab.lsizenode;
    for (std::size_t i = 0; i < nodes; ++i) {
        if (SameNode(was[i], now[i])) {
            if (!IsNilTag(was[i].valueTag)) ++before;
            continue;
        }
        if (!IsNilTag(was[i].valueTag) || was[i].keyTag != now[i].keyTag || was[i].next != now[i].next ||
            was[i].key != now[i].key || !now[i].key)
            return false;
        if (before == 0) lua_pushnil(L);
        else lua_rawgeti(L, anchor, 2 * before - 1);
        if (!lua_next(L, t)) return false;
        if (lua_topointer(L, -2) != now[i].key) {
            lua_pop(L, 2);
            return false;
        }
        lua_pop(L, 1);
        lua_pushnil(L);
        lua_rawset(L, t);
    }
    for (std::size_t i = 0; i < nodes; ++i)
        if (!SameNode(was[i], now[i])) return false;
    return true;
}

// Where the io library keeps its default input and output files: in the
// registry, beyond the tables of the snapshot. A page's io.output(name)
// would otherwise hand the next pages its file (and keep it open).
constexpr const char* kIoDefaultFiles[] = {"_IO_input", "_IO_output"};

// The quick check of each table, in C++ memory (upvalue 5, a userdata
// array): the table's address and its image's, both kept alive by the
// snapshot, so that a table the page left alone costs its compare and no
// call of the Lua API. An image the snapshot replaces is replaced here too.
struct QuickCheck {
    const void* table;
    const TableImage* image;  // null: no image (the layout is not known)
};

// Puts back every table of the snapshot (upvalue 1, laid out as above;
// upvalue 2: the number of tables) as it was, and io's default files
// (upvalue 3). Every page ends with it, and
// most pages leave most tables alone: a table whose image holds is done
// after that compare; one whose only change is values given to keys it
// holds as absent (the loaded modules a page required) has them cleared in
// place; a table that walks as recorded is done after that one walk, which
// compares without a look-up by key; any other is put back from its copy
// and recorded anew (adding and removing keys can leave the same pairs in
// another order).
int RestorePristine(lua_State* L) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));  // 1: the snapshot
    const lua_Integer tables = lua_tointeger(L, lua_upvalueindex(2));
    auto* quick = static_cast<QuickCheck*>(lua_touserdata(L, lua_upvalueindex(5)));
    for (lua_Integer i = 0; i < tables; ++i) {
        if (SameAsImage(quick[i].image, quick[i].table)) continue;  // its pairs and its metatable as recorded
        const lua_Integer base = i * kSlots;
        lua_rawgeti(L, 1, base + kSlotTable);  // 2
        lua_rawgeti(L, 1, base + kSlotPairs);  // 3
        auto* pairs = static_cast<RecordedPair*>(lua_touserdata(L, 3));
        const auto count = static_cast<lua_Integer>(lua_rawlen(L, 3) / sizeof(RecordedPair));
        lua_rawgeti(L, 1, base + kSlotAnchor);  // 4
        if (ClearAddedInPlace(L, 2, quick[i].image, 4)) {
            // The same bytes where pairs are present: as recorded, and
            // its image still holds (the metatable was compared too).
            lua_settop(L, 1);
            continue;
        }
        lua_settop(L, 3);
        if (!AsRecorded(L, 2, pairs, count)) {
            lua_rawgeti(L, 1, base + kSlotCopy);    // 4
            lua_rawgeti(L, 1, base + kSlotAnchor);  // 5
            PutBack(L, 2, 4);
            // Most often the page only added keys, and what is put back
            // walks as before; else the table holds the same pairs (as
            // many as recorded) in a new order.
            if (!AsRecorded(L, 2, pairs, count)) RecordPairs(L, 2, pairs, count, 5);
        }
        lua_rawgeti(L, 1, base + kSlotMeta);
        PutBackMetatable(L, 2);
        if (TableLayoutKnown()) {
            lua_rawgeti(L, 1, base + kSlotImage);
            if (!RefillTableImage(L, 2, -1)) {
                PushTableImage(L, 2);
                quick[i].image = static_cast<const TableImage*>(lua_touserdata(L, -1));
                lua_rawseti(L, 1, base + kSlotImage);
            }
        }
        lua_settop(L, 1);
    }
    lua_Integer slot = tables * kSlots;
    for (int type : kSharedMetaTypes) {
        PushValueOfType(L, type);
        lua_rawgeti(L, 1, ++slot);
        PutBackMetatable(L, -2);
        lua_settop(L, 1);
    }
    for (int i = 0; i < 2; ++i) {
        lua_rawgeti(L, lua_upvalueindex(3), i + 1);
        lua_setfield(L, LUA_REGISTRYINDEX, kIoDefaultFiles[i]);
    }
    // The random numbers start from a seed of their own: not from one the
    // page chose, nor from where its numbers ended.
    lua_Integer seed[2] = {0, 0};
    if (!TakeRandom(reinterpret_cast<unsigned char*>(seed), sizeof seed)) {
        seed[0] = static_cast<lua_Integer>(std::random_device{}());
        seed[1] = static_cast<lua_Integer>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    lua_pushvalue(L, lua_upvalueindex(4));
    lua_pushinteger(L, seed[0]);
    lua_pushinteger(L, seed[1]);
    lua_call(L, 2, 0);
    return 0;
}

}  // namespace

// Pushes RestorePristine over the set of tables on top of the stack (table
// -> true), taking their snapshot now.
void PushRestore(lua_State* L) {
    const int set = lua_gettop(L);
    lua_newtable(L);
    const int snapshot = lua_gettop(L);
    lua_Integer tables = 0;
    lua_pushnil(L);
    while (lua_next(L, set)) {
        lua_pop(L, 1);
        const int t = lua_gettop(L);
        const lua_Integer base = tables++ * kSlots;
        lua_pushvalue(L, t);
        lua_rawseti(L, snapshot, base + kSlotTable);
        lua_newtable(L);
        const int copy = lua_gettop(L);
        lua_Integer count = 0;
        lua_pushnil(L);
        while (lua_next(L, t)) {
            ++count;
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, copy);
        }
        lua_rawseti(L, snapshot, base + kSlotCopy);
        auto* pairs = static_cast<RecordedPair*>(lua_newuserdatauv(L, sizeof(RecordedPair) * count, 0));
        lua_createtable(L, static_cast<int>(2 * count), 0);
        RecordPairs(L, t, pairs, count, lua_gettop(L));
        lua_rawseti(L, snapshot, base + kSlotAnchor);
        lua_rawseti(L, snapshot, base + kSlotPairs);
        PushMetatable(L, t);
        lua_rawseti(L, snapshot, base + kSlotMeta);
        if (TableLayoutKnown()) {
            PushTableImage(L, t);
            lua_rawseti(L, snapshot, base + kSlotImage);
        }
    }
    lua_Integer slot = tables * kSlots;
    for (int type : kSharedMetaTypes) {
        PushValueOfType(L, type);
        PushMetatable(L, -1);
        lua_rawseti(L, snapshot, ++slot);
        lua_pop(L, 1);
    }
    lua_pushinteger(L, tables);
    lua_createtable(L, 2, 0);
    for (int i = 0; i < 2; ++i) {
        lua_getfield(L, LUA_REGISTRYINDEX, kIoDefaultFiles[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_getglobal(L, "math");
    lua_getfield(L, -1, "randomseed");
    lua_remove(L, -2);
    auto* quick = static_cast<QuickCheck*>(lua_newuserdatauv(L, sizeof(QuickCheck) * static_cast<std::size_t>(tables), 0));
    for (lua_Integer i = 0; i < tables; ++i) {
        lua_rawgeti(L, snapshot, i * kSlots + kSlotTable);
        quick[i].table = lua_topointer(L, -1);
        lua_rawgeti(L, snapshot, i * kSlots + kSlotImage);
        quick[i].image = static_cast<const TableImage*>(lua_touserdata(L, -1));  // null without one
        lua_pop(L, 2);
    }
    lua_pushcclosure(L, RestorePristine, 5);
    lua_replace(L, set);
}

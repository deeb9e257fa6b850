// Inside of the registry (registry.h): the key tree, its file form, and the
// process's cached copy of the shared store file. Only registry*.cpp use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace regstore {

struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;
    std::u16string className;
    // Unique within the store and never reused, so a handle can tell its key
    // from a newer key of the same name.
    std::uint64_t id = 0;
    std::vector<std::unique_ptr<Key>> subkeys;  // case-insensitive order
    std::vector<Value> values;                  // insertion order

    Key* FindSubkey(std::u16string_view name) const;
    // Inserts a new empty subkey at its sorted place; the name must be absent.
    Key* AddSubkey(std::u16string_view name, std::uint64_t id);
    // Removes the subkey (with everything beneath it); false when absent.
    bool RemoveSubkey(std::u16string_view name);
    Value* FindValue(std::u16string_view name);
};

// Names of the roots as the first component of a key path.
inline constexpr std::u16string_view kMachineRoot = u"HKEY_LOCAL_MACHINE";
inline constexpr std::u16string_view kUserRoot = u"HKEY_CURRENT_USER";

// Ids of the keys that always exist; ids of other keys start above them.
inline constexpr std::uint64_t kMachineId = 1;
inline constexpr std::uint64_t kMachineSoftwareId = 2;
inline constexpr std::uint64_t kClassesId = 3;
inline constexpr std::uint64_t kUserId = 4;
inline constexpr std::uint64_t kFirstFreeId = 16;

struct Tree {
    Key top;  // unnamed; its subkeys are the roots
    std::uint64_t nextId = kFirstFreeId;

    Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    // Adds the roots and HKLM\Software\Classes when missing.
    void EnsureFixedKeys();
    // The key at a full path (first component a root name), or null.
    Key* Find(const std::vector<std::u16string>& path);
};

// The text form of a tree. Parse returns false for anything malformed.
std::string Serialize(const Tree& tree, std::string_view stamp);
bool Parse(std::string_view text, Tree& tree, std::string& stamp);

// Runs a read on the file's current state under the process lock; returns
// the loading error or the callback's result.
DWORD Read(const std::function<DWORD(Tree&)>& fn);

// Runs a change on the file's current state under the process lock and the
// cross-process file lock. The callback sets `changed` when it altered the
// tree; the tree is then written back atomically before the lock is given
// up. A callback that fails must leave the tree as it was.
DWORD Modify(const std::function<DWORD(Tree&, bool& changed)>& fn);

void SetFile(const std::string& path);

// The generation of the tree after bringing it up to the file's state:
// it changes whenever the tree may have; 0 when the file cannot be read.
std::uint64_t Generation();
std::string FilePath();

}  // namespace regstore

// The registry: a tree of keys with typed values under the predefined roots,
// reached through the Reg* calls with the behaviour Windows NT gives them.
//
// Key and value names compare without regard to case and keep the case they
// were created with. Subkeys enumerate in case-insensitive order (names
// upper-cased, then compared unit by unit); values enumerate in the order
// they were first set. Value data is kept as the exact bytes the caller set;
// strings are UTF-16LE as the caller passed them.
//
// HKEY_CLASSES_ROOT is an alias of HKEY_LOCAL_MACHINE\Software\Classes (one
// machine-wide class store; there is no per-user overlay).
//
// The whole store lives in one file shared by every process of the system:
// the file named by ZELSV_REGISTRY, else $XDG_DATA_HOME/zelsv/registry, else
// ~/.local/share/zelsv/registry. Every call reads the file's current state;
// every change re-reads the file under a cross-process lock, applies itself
// and replaces the file atomically before the call returns, so concurrent
// writers lose nothing and a crash leaves either the old or the new file.
// RegFlushKey therefore has nothing left to do.
//
// The calls return a Win32 error code (ERROR_SUCCESS on success) and, when
// they fail, also set the thread's last error to that code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

using REGSAM = DWORD;
using PHKEY = HKEY*;
using LSTATUS = LONG;

// Predefined keys, with the values Windows gives them. A sign-extended form
// (0xFFFFFFFF80000000...) is accepted as well.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Dispositions of RegCreateKeyExW.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Options of RegCreateKeyExW / RegOpenKeyExW. Every key is kept in the file;
// a volatile key is kept as well.
constexpr DWORD REG_OPTION_RESERVED = 0;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;

// Access rights of a key handle. They are enforced: a handle opened for
// reading cannot set values, as on Windows. GENERIC_* rights and
// MAXIMUM_ALLOWED (0x02000000, giving KEY_ALL_ACCESS) are understood too.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Opening. A missing key gives ERROR_FILE_NOT_FOUND and a null *phkResult.
// An empty or null subkey opens a new handle to hKey's own key;
// RegOpenKeyW then returns hKey itself instead (as Windows does).
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);

// Creating or opening: missing keys on the way are created too.
// *lpdwDisposition: REG_CREATED_NEW_KEY when the last key was made,
// REG_OPENED_EXISTING_KEY when it was there. lpClass is stored on a new key
// only. Creating under hKey needs KEY_CREATE_SUB_KEY on it.
// RegCreateKeyW with an empty or null subkey returns hKey itself.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);

// Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// Reading a value. A null or empty name is the key's default value.
// - lpData null, lpcbData given: *lpcbData = the stored size (a size query).
// - lpData given, lpcbData null: ERROR_INVALID_PARAMETER.
// - *lpcbData smaller than the stored size: ERROR_MORE_DATA, *lpcbData = the
//   stored size, *lpType set, the buffer left untouched.
// - Otherwise the stored bytes are copied and *lpcbData = the stored size.
//   For REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data that does not end in a
//   NUL unit, one NUL unit (two zero bytes) is written right after the data
//   when the buffer holds at least two more bytes; *lpcbData does not count
//   it. With no room the data stays unterminated, and a size query never
//   includes it, so callers that need a terminator allocate two extra bytes.
// A missing value gives ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);

// Setting a value: the cbData bytes are stored as given (for REG_SZ, callers
// pass the terminator in the size). Null data with a nonzero size gives
// ERROR_NOACCESS. An existing value keeps its place in the enumeration and
// the case of its name.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);

// Creates the subkey (when lpSubKey is not empty) and sets its default value
// to the string lpData as REG_SZ with its terminator; cbData is ignored and
// dwType must be REG_SZ.
LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD cbData);

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key that has no subkeys; a key with subkeys, a predefined root
// and HKLM\Software\Classes (the classes root) give ERROR_ACCESS_DENIED. An
// empty subkey names hKey's own key (which needs DELETE access on hKey).
// Handles still open on a deleted key give ERROR_KEY_DELETED from then on,
// even when a key of the same name is created again.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// Deletes a key with everything beneath it, in one change.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey);

// Enumeration by index: subkeys in case-insensitive order, values in
// insertion order; ERROR_NO_MORE_ITEMS past the end. A name (or class)
// buffer without room for the name and its terminator gives ERROR_MORE_DATA
// and leaves the counts unchanged. On success the counts are in characters
// without the terminator. Last-write times are not kept: *lpftLastWriteTime
// is set to zero.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME* lpftLastWriteTime);
// The data follows the rules of RegQueryValueExW, without the added
// terminator.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts and longest lengths of a key: names and classes in characters
// without terminator, value data in bytes. Every pointer may be null.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                         LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

// Every change is on disk when its call returns; this only checks the handle.
LSTATUS RegFlushKey(HKEY hKey);

// For tests and the host: points the store at another file (a UTF-8 Linux
// path); an empty path goes back to ZELSV_REGISTRY or the default. Handles
// opened before keep their key paths and are resolved in the new file.
void RegistrySetFile(const std::string& path);

// The file the store uses now (after RegistrySetFile, the environment and
// the default).
std::string RegistryFilePath();

// A number that changes whenever the store's content may have changed (the
// file was replaced or edited); reading it brings the process's copy up to
// date. 0 when the store cannot be read. What a caller found in the store
// stays true while the number stays.
std::uint64_t RegistryGeneration();

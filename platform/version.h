// Version resources: the version-information calls over the binary version
// block that a Linux module carries in its ELF section "zelsv_version"
// (platform/versionres.h builds that block at compile time).
//
// The block has the layout Windows gives it: a tree of nodes, each
//   WORD length (of the node with its children, in bytes),
//   WORD value length (bytes for binary values, characters for text values),
//   WORD type (0 binary, 1 text),
//   UTF-16 key with its terminator, padding to a 32-bit boundary,
//   the value, padding to a 32-bit boundary, then the children,
// whose root "VS_VERSION_INFO" holds a VS_FIXEDFILEINFO and the children
// "StringFileInfo" (string tables named like "040904b0") and "VarFileInfo"
// (its "Translation" value: pairs of language id and code page).
#pragma once

#include "platform/wintypes.h"

// The ELF section that holds a module's version block.
#define ZELSV_VERSION_SECTION "zelsv_version"

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003Fu;

constexpr DWORD VS_FF_DEBUG = 0x01;
constexpr DWORD VS_FF_PRERELEASE = 0x02;
constexpr DWORD VS_FF_PATCHED = 0x04;
constexpr DWORD VS_FF_PRIVATEBUILD = 0x08;
constexpr DWORD VS_FF_INFOINFERRED = 0x10;
constexpr DWORD VS_FF_SPECIALBUILD = 0x20;

constexpr DWORD VOS_UNKNOWN = 0x00000000u;
constexpr DWORD VOS_DOS = 0x00010000u;
constexpr DWORD VOS_OS216 = 0x00020000u;
constexpr DWORD VOS_OS232 = 0x00030000u;
constexpr DWORD VOS_NT = 0x00040000u;
constexpr DWORD VOS__WINDOWS16 = 0x00000001u;
constexpr DWORD VOS__PM16 = 0x00000002u;
constexpr DWORD VOS__PM32 = 0x00000003u;
constexpr DWORD VOS__WINDOWS32 = 0x00000004u;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;

constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

// The fixed part of a version resource: thirteen 32-bit values.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// Size in bytes of the version block of `fileName` (a Windows or Linux path
// the drive map reaches), or 0 with the last error set: the open's error for
// a file that cannot be opened, ERROR_BAD_EXE_FORMAT for a file that is not a
// 64-bit ELF file, ERROR_RESOURCE_TYPE_NOT_FOUND for a module without the
// version section. `handle` (may be null) receives 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);

// Copies the version block into `data` (`len` bytes). A buffer smaller than
// the block receives its first `len` bytes, with the root's length cut to
// them so that queries stay inside the buffer.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data);

// Looks up `subBlock` in a block that GetFileVersionInfoW filled:
//   "\"                                    the VS_FIXEDFILEINFO, *len 52;
//   "\VarFileInfo\Translation"             the translation pairs, *len in bytes;
//   "\StringFileInfo\<table>\<name>"       the text, *len in characters with
//                                          its terminator.
// Names compare without regard to case. A missing or damaged node gives
// FALSE with *buffer null and *len 0 (ERROR_RESOURCE_TYPE_NOT_FOUND).
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len);

// The English name of a language id ("English (United States)",
// "Japanese (Japan)", ...; "Language Neutral" for one it does not know),
// copied into `buffer` cut to `size` - 1 characters; returns the characters
// copied (terminator not counted).
DWORD VerLanguageNameW(DWORD lang, LPWSTR buffer, DWORD size);

// The shell's link object: reads shortcut files (.lnk, the shell link binary
// format) and tells their target and arguments.
//
// What a shortcut names, in the order GetPath prefers it: the target path of
// its link information (the local path, or with SLGP_UNCPRIORITY the network
// share path when it has one), the target of its environment-variable block
// (expanded), and its relative path (taken from the shortcut's own folder).
// A shortcut that holds only an item-identifier list names no path here.
// Resolve looks for the target on the disk: the first of these paths that
// exists becomes the target; when none exists the link cannot be resolved.
// No window is ever shown.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/find.h"
#include "platform/wintypes.h"

constexpr CLSID CLSID_ShellLink = *ParseGuid(u"{00021401-0000-0000-C000-000000000046}");

// GetPath flags.
constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

// Resolve flags (accepted; no window is shown either way).
constexpr DWORD SLR_NO_UI = 0x1;
constexpr DWORD SLR_UPDATE = 0x4;

// Open modes of IPersistFile::Load.
constexpr DWORD STGM_READ = 0x0;

struct IPersist : IUnknown {
    static constexpr IID kIid = *ParseGuid(u"{0000010C-0000-0000-C000-000000000046}");
    using Base = IUnknown;
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;

protected:
    ~IPersist() = default;
};

struct IPersistFile : IPersist {
    static constexpr IID kIid = *ParseGuid(u"{0000010B-0000-0000-C000-000000000046}");
    using Base = IPersist;
    // Reads the shortcut file (Windows or Linux path). The Win32 error of the
    // read as HRESULT, or E_FAIL for a file that is not a shortcut.
    virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;

protected:
    ~IPersistFile() = default;
};

struct IShellLinkW : IUnknown {
    static constexpr IID kIid = *ParseGuid(u"{000214F9-0000-0000-C000-000000000046}");
    using Base = IUnknown;
    // The target path, cut to cch - 1 characters; S_FALSE and an empty
    // buffer when the shortcut names no path. pfd, when given, is zeroed and
    // receives the target's find record when the target exists.
    virtual HRESULT STDMETHODCALLTYPE GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD fFlags) = 0;
    // The command-line arguments, cut to cch - 1 characters (empty when none).
    virtual HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR pszArgs, int cch) = 0;
    // S_OK when the target exists; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    // when it cannot be found, E_FAIL when nothing was loaded.
    virtual HRESULT STDMETHODCALLTYPE Resolve(HWND hwnd, DWORD fFlags) = 0;

protected:
    ~IShellLinkW() = default;
};

constexpr IID IID_IPersistFile = IPersistFile::kIid;
constexpr IID IID_IShellLinkW = IShellLinkW::kIid;

// A new link object answering riid.
HRESULT CreateShellLinkObject(REFIID riid, void** ppv);

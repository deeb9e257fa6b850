// The letter form of bytes: every byte as two capital letters, 'A' plus its
// high four bits, then 'A' plus its low four bits, so only 'A' to 'P' occur
// and binary data survives any text channel (settings files, text fields).
// Optionally a CR LF follows every group of letters that reaches a line
// width, and then also the last group.
//
// HxLetterCodec puts optional zlib compression and optional encipherment
// with the system's own stream cipher in front of the letter form.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile;

// Writes the letters of `length` bytes into `out` (null: only counts), with
// CR LF after every `width` letters (a pair never splits, so an odd width
// breaks after width + 1 letters; 0 or less: no breaks), and a terminator.
// Returns the characters written including the terminator; the counting
// call returns the same number.
int EncodeLettersA(const BYTE* bytes, int length, LPSTR out, int width);
int EncodeLettersW(const BYTE* bytes, int length, LPWSTR out, int width);
// The wide letter text into `text`; returns the counted length including
// the terminator.
int EncodeLetters(const BYTE* bytes, int length, CString& text, int width);
// The generic name of EncodeLettersW.
int EncodeLetters(const BYTE* bytes, int length, LPWSTR out, int width);

// Decodes the letters 'A' to 'P' in pairs, skipping every other character;
// an unpaired last letter is dropped. Returns the number of bytes (written
// into `out`, or only counted when it is null).
int DecodeLettersA(LPCSTR text, BYTE* out);
int DecodeLettersW(LPCWSTR text, BYTE* out);
int DecodeLetters(LPCWSTR text, BYTE* out);  // the generic name of DecodeLettersW

// The UTF-16LE bytes of `text` enciphered under `key` (EncipherBytes) in
// letter form without line breaks; empty when either is null or the key is
// empty.
CString EncipherToLetters(LPCWSTR text, LPCSTR key);
// The reverse: empty when either is null, the key is empty or the letters
// hold no pair.
CString DecipherFromLetters(LPCWSTR letters, LPCSTR key);

class HxLetterCodec {
public:
    HxLetterCodec();
    virtual ~HxLetterCodec();
    HxLetterCodec(const HxLetterCodec&) = delete;
    HxLetterCodec& operator=(const HxLetterCodec&) = delete;

    // A null or empty key turns encipherment off; any other is copied and
    // turns it on. The wide form takes the key in the console code page.
    void SetKey(LPCSTR key);
    void SetKeyW(LPCWSTR key);

    // A new letter text (free it with free()): the bytes compressed when
    // `compress` is set, then enciphered when a key is set (the caller's
    // bytes stay untouched). No bytes: an empty text. Null when memory ran out.
    LPSTR Encode(const BYTE* bytes, int length, int width);
    LPWSTR EncodeW(const BYTE* bytes, int length, int width);
    // Writes the letters (the wide form as UTF-16LE, no mark) without the
    // terminator; FALSE when there was nothing to write.
    BOOL EncodeToFile(const BYTE* bytes, int length, CFile* file, int width);
    BOOL EncodeToFileW(const BYTE* bytes, int length, CFile* file, int width);
    BOOL EncodeToString(const BYTE* bytes, int length, CString& text, int width);

    // New bytes (free them with free()) and their count in `length`:
    // deciphered, then decompressed. Null (length 0) for a null or empty text.
    BYTE* Decode(LPCSTR text, int* length);
    BYTE* DecodeW(LPCWSTR text, int* length);
    // Writes the decoded bytes; FALSE when there were none.
    BOOL DecodeToFile(LPCSTR text, CFile* file);
    BOOL DecodeToFileW(LPCWSTR text, CFile* file);

    BOOL compress;   // set by the user
    BOOL encrypt;    // follows the key
    LPSTR key;       // owned heap copy, or null

private:
    template <typename Char>
    Char* EncodeAny(const BYTE* bytes, int length, int width);
    template <typename Char>
    BYTE* DecodeAny(const Char* text, int* length);
};

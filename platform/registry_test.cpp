/*
 * Exercises the registry calls end to end against a real store file in a temporary directory,
 * which the fixture selects through RegistrySetFile before a test body runs. Small helpers wrap
 * the size query and the enumeration loops, so test bodies can compare whole vectors of names and
 * bytes. Tests change the tree through handles and then look at it from another side: a second
 * handle, a path in other letter case, another process, or the store's text and file mode. Since
 * the process caches the store, several tests call RegistrySetFile again before checking, so that
 * the answer comes from the file and not from memory.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/filemode.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Closes the key when the scope ends.
struct Key {
    // Null means nothing to close. A test that closes the key itself must set this back to null,
    // or the destructor closes the handle a second time.
    HKEY h = nullptr;
    // Has to be spelled out: the deleted copy constructor below counts as a declared constructor,
    // which suppresses the implicit default one.
    Key() = default;
    // Copying is barred because two holders of one handle would both close it.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Hands out the address of the raw handle without closing what it already holds, so use a Key
    // for one successful open only; a second would overwrite the first handle and leak it.
    HKEY* out() { return &h; }
    operator HKEY() const { return h; }
};

// The bytes in memory order, two per UTF-16 unit and without a terminator: u"abc" gives 6 bytes.
// The length comes from the view, so embedded nulls are kept.
std::vector<BYTE> Bytes(std::u16string_view s) {
    const auto* p = reinterpret_cast<const BYTE*>(s.data());
    return std::vector<BYTE>(p, p + s.size() * 2);
}

// The string with its terminator, as callers pass REG_SZ data.
std::vector<BYTE> SzBytes(std::u16string_view s) {
    // Two zero bytes make up one UTF-16 terminator, so u"abc" becomes 8 bytes.
    auto b = Bytes(s);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// Passes the vector's exact byte count, so a test decides by the data alone whether a string is
// stored with its terminator.
LSTATUS Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Stores the number as it lies in memory. The expectations below rely on little-endian order,
// where 1 reads back as {1, 0, 0, 0}.
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Type and raw bytes are kept apart from each other, so a test can check that neither was altered
// on the way through the store.
struct Stored {
    DWORD type = 0;
    std::vector<BYTE> data;
};

// The value as stored (read with a buffer of exactly the queried size).
std::optional<Stored> Query(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    // A null buffer turns the call into a query for type and size. Whatever the error is, the
    // caller just gets nullopt, so tests that care about the code call the API directly.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    Stored s;
    s.type = type;
    s.data.resize(size);
    // `size` is both input and output: it still holds the first call's answer and now tells how
    // much room the buffer has.
    if (RegQueryValueExW(key, name, nullptr, nullptr, s.data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    return s;
}

// Asks for index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS, and keeps the order the API
// delivers. A different error is recorded as a test failure and ends the loop, so a broken
// enumeration cannot run forever.
std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[512];
        // Must be set anew in each round: on input it is the room including the terminator, on
        // output the length without it. Carried over, a short name would leave too little room for
        // a longer one after it.
        DWORD cch = 512;
        LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    return names;
}

struct Enumerated {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
    // Lets EXPECT_EQ compare whole enumerations in one step. Names are compared exactly here, so a
    // change of letter case fails even though registry lookups ignore case.
    bool operator==(const Enumerated&) const = default;
};

// Reads name, type and data of the values in enumeration order, resetting the in/out lengths in
// each round. Data beyond 4096 bytes would not fit and would show up as a failed expectation, so
// keep test values below that.
std::vector<Enumerated> Values(HKEY key) {
    std::vector<Enumerated> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[512];
        DWORD cch = 512, type = 0, size = 4096;
        std::vector<BYTE> data(size);
        LSTATUS rc = RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        // The buffer was made at full size; cut it to the bytes delivered so that the comparison
        // sees no padding.
        data.resize(size);
        values.push_back({std::u16string(name, cch), type, data});
    }
    return values;
}

// Built on Values, so the data is read as well and the same size limit holds.
std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (const auto& v : Values(key)) names.push_back(v.name);
    return names;
}

// Failure messages go to a narrow character stream, which cannot print UTF-16 text as such.
std::string Printable(std::u16string_view s) { return Utf16ToUtf8(s); }

// Gives a test a store of its own, so that keys left behind by one test are not seen by the next.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a path
        // that was never prepared.
        ASSERT_TRUE(tmp_.ok());
        file_ = dir_ + "/store/registry";  // the folder is made on first write
        RegistrySetFile(file_);
    }
    void TearDown() override {
        // The hook is process-wide state. It is taken back here, while the members that own the
        // directory still exist, so the next user does not inherit this test's path.
        RegistrySetFile("");
    }

    // Creates a key under HKCU and returns its handle through `key`.
    void Create(const char16_t* path, Key& key, DWORD* disposition = nullptr) {
        // ASSERT_EQ returns only from this helper, not from the calling test. After a failure the
        // test goes on with a null handle and reports follow-up errors; the first message, with
        // the path, is the one to read.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, key.out(), disposition),
                  ERROR_SUCCESS)
            << Printable(path);
    }

    // Must stay declared before dir_, which is initialized from it: members are initialized in the
    // order of their declaration.
    testsupport::TempDir tmp_{"registry", ::testing::TempDir()};
    const std::string dir_ = tmp_.path();
    std::string file_;
};

TEST_F(Registry, CreateMakesIntermediateKeysAndOpenFindsOnlyExistingOnes) {
    Key missing;
    // A junk value beforehand shows that a failed open really writes null to the output; had the
    // handle merely been left alone, the check below would see 0x1234.
    missing.h = reinterpret_cast<HKEY>(std::uintptr_t{0x1234});
    // Cleared first so that the code read afterwards can only come from the open, which reports
    // its result both as return value and as last error.
    SetLastError(0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\A\\B\\C", 0, KEY_READ, missing.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(file_)) << "a failed open wrote the store";

    DWORD disposition = 0;
    {
        Key c;
        Create(u"Software\\A\\B\\C", c, &disposition);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    }
    {
        Key again;
        // The same path a second time: creation turns into opening, and the disposition is how the
        // caller can tell the difference.
        Create(u"Software\\A\\B\\C", again, &disposition);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    }

    struct Case {
        const char16_t* path;
        LSTATUS expected;
    };
    // Empty components decide between the two errors: a leading or doubled separator makes the
    // path malformed, while a well-formed path to an absent key is merely not found. A single
    // separator at the end is not counted as an empty component.
    const Case cases[] = {
        {u"Software\\A", ERROR_SUCCESS},
        {u"Software\\A\\B", ERROR_SUCCESS},
        {u"Software\\A\\B\\C", ERROR_SUCCESS},
        {u"Software\\A\\", ERROR_SUCCESS},  // a trailing separator is allowed
        {u"Software\\A\\X", ERROR_FILE_NOT_FOUND},
        {u"Software\\A\\B\\C\\D", ERROR_FILE_NOT_FOUND},
        {u"\\Software\\A", ERROR_BAD_PATHNAME},
        {u"Software\\\\A", ERROR_BAD_PATHNAME},
    };
    for (const auto& c : cases) {
        Key k;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, c.path, 0, KEY_READ, k.out()), c.expected)
            << Printable(c.path);
        // Ties the handle to the result: one is given out exactly when the call succeeds.
        EXPECT_EQ(k.h != nullptr, c.expected == ERROR_SUCCESS) << Printable(c.path);
    }

    // Opening relative to an opened key, and each level holds only its child.
    Key a, b;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_READ, a.out()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(a), std::vector<std::u16string>{u"B"});
    ASSERT_EQ(RegOpenKeyW(a, u"B", b.out()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(b), std::vector<std::u16string>{u"C"});

    // Empty subkey: RegOpenKeyW and RegCreateKeyW give the same handle back.
    HKEY same = nullptr;
    // `same` is a plain HKEY on purpose. It receives the very handle that `a` owns, and a second
    // owner would close it twice.
    EXPECT_EQ(RegOpenKeyW(a, u"", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, a.h);
    EXPECT_EQ(RegCreateKeyW(a, nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, a.h);
}

TEST_F(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
    Key inner;
    // The second component starts with a capital A-umlaut and is looked up below with the small
    // one, so the case folding has to reach beyond ASCII.
    Create(u"Software\\MixedCase\\\u00C4rger", inner);
    {
        Key k;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\\u00E4RGER", 0, KEY_READ,
                                k.out()),
                  ERROR_SUCCESS);
    }
    DWORD disposition = 0;
    Key again;
    // Creating under another spelling must find the existing key and must not rename it; the
    // enumeration below still shows the first spelling, and only one key.
    Create(u"software\\MIXEDCASE", again, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, software.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(software), std::vector<std::u16string>{u"MixedCase"});
    EXPECT_EQ(SubkeyNames(again), std::vector<std::u16string>{u"\u00C4rger"});

    // Values: a second set under another case replaces the data and keeps
    // the first name.
    ASSERT_EQ(SetDword(inner, u"ValueName", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(inner, u"VALUENAME", 2), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(inner), std::vector<std::u16string>{u"ValueName"});
    // A third spelling finds the same value, and its data is that of the second set.
    auto v = Query(inner, u"valuename");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, (std::vector<BYTE>{2, 0, 0, 0}));
}

TEST_F(Registry, ClassesRootIsMachineSoftwareClasses) {
    // One call creates the .zel key and gives it its default value. The store then has to show it
    // under the machine path as well, since the classes root is a second name for the same keys.
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u".zel", REG_SZ, u"ZelFile", 0), ERROR_SUCCESS);
    {
        Key viaMachine;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.ZEL", 0, KEY_READ,
                                viaMachine.out()),
                  ERROR_SUCCESS);
        auto v = Query(viaMachine, nullptr);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->type, REG_SZ);
        EXPECT_EQ(v->data, SzBytes(u"ZelFile"));
    }
    {
        Key clsid;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{X}", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, clsid.out(), nullptr),
                  ERROR_SUCCESS);
        // The opposite direction: written under the machine path, read through the classes root.
        // An empty value name addresses the default value here, and null does so in the query
        // below.
        ASSERT_EQ(Set(clsid, u"", REG_SZ, SzBytes(u"Apartment")), ERROR_SUCCESS);
        Key viaClasses;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{x}", 0, KEY_READ, viaClasses.out()),
                  ERROR_SUCCESS);
        auto v = Query(viaClasses, nullptr);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->data, SzBytes(u"Apartment"));
    }
    Key root;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, root.out()), ERROR_SUCCESS);
    // Sorted by code unit: '.' (0x2E) comes before 'C' (0x43).
    EXPECT_EQ(SubkeyNames(root), (std::vector<std::u16string>{u".zel", u"CLSID"}));
    Key user;
    // The classes root is not mirrored in the user's own Software\Classes branch, so the key must
    // not turn up there.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\.zel", 0, KEY_READ, user.out()),
              ERROR_FILE_NOT_FOUND);

    // The classes root and the keys above it stay, even once empty.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, u".zel"), ERROR_SUCCESS);
    // With this the classes key has no subkeys left. The refusals below can therefore not be put
    // down to the rule that RegDeleteKeyW keeps a key with subkeys; for this key they come from
    // its protection.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
    // The handle opened before the deletions is still good and sees the new state, so an
    // enumeration works on the current tree and not on a copy taken at opening.
    EXPECT_TRUE(SubkeyNames(root).empty());
    struct Case {
        HKEY root;
        const char16_t* path;
    };
    const Case protectedKeys[] = {
        {HKEY_CLASSES_ROOT, u""},
        {HKEY_LOCAL_MACHINE, u"Software\\Classes"},
        {HKEY_LOCAL_MACHINE, u""},
        {HKEY_CURRENT_USER, u""},
    };
    for (const auto& c : protectedKeys) {
        // An empty path names the root itself. Both calls have to refuse, since SHDeleteKeyW takes
        // whole trees and would not be stopped by subkeys.
        EXPECT_EQ(RegDeleteKeyW(c.root, c.path), ERROR_ACCESS_DENIED) << Printable(c.path);
        EXPECT_EQ(SHDeleteKeyW(c.root, c.path), ERROR_ACCESS_DENIED) << Printable(c.path);
    }
    // Software is protected for the sake of Classes beneath it: removing this tree would take the
    // classes root along.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
}

TEST_F(Registry, QueryValueSizeRules) {
    Key k;
    Create(u"Software\\Sizes", k);
    // Three units without a terminator, 6 bytes. Such data is legal to store and has to come back
    // without the stored size changing.
    const std::vector<BYTE> bare = Bytes(u"abc");                      // REG_SZ without terminator
    // The explicit length 3 is needed because a constructor taking only the pointer would stop at
    // the embedded null and store just "a".
    const std::vector<BYTE> multi = Bytes(std::u16string(u"a\0b", 3));  // last string unterminated
    ASSERT_EQ(Set(k, u"sz", REG_SZ, SzBytes(u"abc")), ERROR_SUCCESS);
    ASSERT_EQ(Set(k, u"bare", REG_SZ, bare), ERROR_SUCCESS);
    ASSERT_EQ(Set(k, u"expand", REG_EXPAND_SZ, Bytes(u"%T%")), ERROR_SUCCESS);
    ASSERT_EQ(Set(k, u"multi", REG_MULTI_SZ, multi), ERROR_SUCCESS);
    ASSERT_EQ(Set(k, u"bin", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"dw", 0x12345678), ERROR_SUCCESS);

    // Fill pattern for the output buffer; a byte that still holds it was not written.
    constexpr BYTE kUntouched = 0xAB;
    struct Case {
        const char16_t* name;
        // The room announced to the call. The real buffer always has 16 bytes, so a write past the
        // announced room lands in the fill pattern and is noticed in the comparison, without
        // damaging other memory.
        DWORD room;
        LSTATUS rc;
        DWORD type;
        DWORD size;  // *lpcbData afterwards
        std::vector<BYTE> head;  // expected start of the buffer; the rest is untouched
    };
    const std::vector<BYTE> none;
    // In the "multi" row the 6 stored bytes plus 2 make 8: one terminator is added, which closes
    // the string "b", and not a second one for the list. The binary row has ample room and still
    // gets nothing added, since only string types are completed.
    const Case cases[] = {
        {u"sz", 16, ERROR_SUCCESS, REG_SZ, 8, SzBytes(u"abc")},
        {u"sz", 8, ERROR_SUCCESS, REG_SZ, 8, SzBytes(u"abc")},
        {u"sz", 7, ERROR_MORE_DATA, REG_SZ, 8, none},
        {u"sz", 0, ERROR_MORE_DATA, REG_SZ, 8, none},
        // A terminator is added only with two bytes of room after the data,
        // and the size reported stays the stored one.
        {u"bare", 6, ERROR_SUCCESS, REG_SZ, 6, bare},
        {u"bare", 7, ERROR_SUCCESS, REG_SZ, 6, bare},
        {u"bare", 8, ERROR_SUCCESS, REG_SZ, 6, SzBytes(u"abc")},
        {u"expand", 16, ERROR_SUCCESS, REG_EXPAND_SZ, 6, SzBytes(u"%T%")},
        {u"multi", 8, ERROR_SUCCESS, REG_MULTI_SZ, 6, SzBytes(std::u16string(u"a\0b", 3))},
        {u"bin", 16, ERROR_SUCCESS, REG_BINARY, 3, {1, 2, 3}},
        {u"dw", 4, ERROR_SUCCESS, REG_DWORD, 4, {0x78, 0x56, 0x34, 0x12}},
        {u"dw", 3, ERROR_MORE_DATA, REG_DWORD, 4, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.name) + " room " + std::to_string(c.room));
        std::vector<BYTE> buffer(16, kUntouched);
        // The odd starting type proves that the type is reported even when the data does not fit.
        DWORD type = 99, size = c.room;
        EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buffer.data(), &size), c.rc);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        std::vector<BYTE> expected = c.head;
        // Padding with the fill pattern makes the comparison cover the full 16 bytes: with room 7
        // for the 8-byte "sz" the expected head is empty, so not even a partial copy is allowed.
        expected.resize(16, kUntouched);
        EXPECT_EQ(buffer, expected);
    }

    // A size query gives the stored size, without room for a terminator.
    DWORD size = 0, type = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"bare", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, REG_SZ);
    // With every output pointer null the call is a plain test for existence.
    EXPECT_EQ(RegQueryValueExW(k, u"dw", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    BYTE buffer[8];
    // A buffer without a size pointer leaves its room unknown, so the call must refuse it and not
    // guess.
    EXPECT_EQ(RegQueryValueExW(k, u"dw", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExW(k, u"absent", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);

    // The default value answers to a null and to an empty name.
    ASSERT_EQ(Set(k, nullptr, REG_SZ, SzBytes(u"default")), ERROR_SUCCESS);
    auto viaEmpty = Query(k, u"");
    ASSERT_TRUE(viaEmpty.has_value());
    EXPECT_EQ(viaEmpty->data, SzBytes(u"default"));
    ASSERT_EQ(RegDeleteValueW(k, u""), ERROR_SUCCESS);
    EXPECT_FALSE(Query(k, nullptr).has_value());
    // The deletion above already took the default value, whichever of its two names was used, so a
    // second one finds nothing.
    EXPECT_EQ(RegDeleteValueW(k, nullptr), ERROR_FILE_NOT_FOUND);

    // Null data with a size is refused; no data at all is a value of 0 bytes.
    EXPECT_EQ(RegSetValueExW(k, u"null", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    // Null is accepted here because the size is 0. The value then exists with no bytes, which
    // differs from being absent: Query returns an object with empty data and not nullopt.
    ASSERT_EQ(RegSetValueExW(k, u"empty", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    auto empty = Query(k, u"empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, REG_NONE);
    EXPECT_TRUE(empty->data.empty());
}

TEST_F(Registry, EnumerationOrderAndItsEnd) {
    Key k;
    Create(u"Software\\Enum", k);
    // Added out of order, so the sorted result below cannot come from the order of creation.
    for (const char16_t* name : {u"gamma", u"_x", u"Alpha", u"beta", u"ALPHA2"}) {
        Key sub;
        ASSERT_EQ(RegCreateKeyW(k, name, sub.out()), ERROR_SUCCESS);
    }
    // Upper-cased order: '_' (0x5F) comes after the letters.
    EXPECT_EQ(SubkeyNames(k),
              (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"_x"}));
    // Five subkeys have the indexes 0 to 4, so index 5 is the first one past the end.
    WCHAR name[16];
    DWORD cch = 16;
    EXPECT_EQ(RegEnumKeyExW(k, 5, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // Name buffers count the terminator.
    cch = 5;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // On failure the length is left as passed in; it does not report the room needed, which would
    // be 6 for "Alpha".
    EXPECT_EQ(cch, 5u);
    cch = 6;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Went in as 6, the room with terminator, and comes out as 5, the length without it.
    EXPECT_EQ(cch, 5u);
    EXPECT_EQ(std::u16string(name), u"Alpha");

    // Values keep the order of their first setting.
    ASSERT_EQ(SetDword(k, u"zeta", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"Alpha", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"mid", 3), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"alpha", 4), ERROR_SUCCESS);  // replaced in place
    EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
    // Deleting a value and setting it again moves it to the end, whereas replacing it keeps its
    // place. Hence "zeta", once first, is last in the expected list.
    ASSERT_EQ(RegDeleteValueW(k, u"ZETA"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"zeta", 5), ERROR_SUCCESS);
    const std::vector<Enumerated> expected = {
        {u"Alpha", REG_DWORD, {4, 0, 0, 0}},
        {u"mid", REG_DWORD, {3, 0, 0, 0}},
        {u"zeta", REG_DWORD, {5, 0, 0, 0}},
    };
    EXPECT_EQ(Values(k), expected);

    DWORD type = 0, size = 2;
    BYTE data[4];
    cch = 16;
    EXPECT_EQ(RegEnumValueW(k, 3, name, &cch, nullptr, &type, data, &size), ERROR_NO_MORE_ITEMS);
    // "Alpha" needs 6 units with its terminator, so the name does not fit, whatever the room for
    // data.
    cch = 5;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
    // Now the name fits but the 4 data bytes do not fit in 2, and the size needed is reported.
    // This also shows that the call before did not raise `size` to 4, or this one would have
    // succeeded.
    cch = 16;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    cch = 16;
    // A null data pointer asks only for name, type and size, so a size of 0 going in is no error
    // here.
    size = 0;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"mid");
    EXPECT_EQ(size, 4u);
}

// Works from the leaf upwards: a key can go only once its last subkey has gone, and values do not
// hold it back.
TEST_F(Registry, DeleteKeyRefusesSubkeysAndDeletesEmptyOnes) {
    {
        Key c;
        Create(u"Software\\Del\\Sub\\Leaf", c);
        ASSERT_EQ(SetDword(c, u"v", 1), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Sub"), ERROR_ACCESS_DENIED);
    // A key with values but no subkeys goes.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\DEL\\sub\\leaf"), ERROR_SUCCESS);
    // The deletion above used other letter case; looking under the original spelling confirms that
    // it hit this key.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Sub\\Leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Sub"), ERROR_SUCCESS);
    {
        Key del;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Del", 0, KEY_ALL_ACCESS, del.out()),
                  ERROR_SUCCESS);
        // The handle stays open across the deletion of its own key below; the scope then closes a
        // handle whose key is gone.
        EXPECT_TRUE(SubkeyNames(del).empty());
        // An empty subkey deletes the handle's own key.
        EXPECT_EQ(RegDeleteKeyW(del, u""), ERROR_SUCCESS);
    }
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Del", 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);

    // SHDeleteKeyW takes a whole tree; its siblings stay.
    {
        Key a, b;
        Create(u"Software\\Tree\\A\\A1\\A2", a);
        Create(u"Software\\Tree\\B", b);
    }
    // The named key goes together with A1 and A2 beneath it, where RegDeleteKeyW would have
    // refused.
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\A"), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\A"), ERROR_FILE_NOT_FOUND);
    Key tree;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tree", 0, KEY_READ, tree.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(tree), std::vector<std::u16string>{u"B"});
}

TEST_F(Registry, HandleOfDeletedKeyReportsKeyDeleted) {
    Key h;
    Create(u"Software\\Doomed", h);
    ASSERT_EQ(SetDword(h, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Doomed"), ERROR_SUCCESS);

    // Run twice, once with the name free and once with a new key under it. A handle is bound to
    // the key's id and not to its path, so the answers must be the same both times.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        DWORD size = 4;
        BYTE data[4];
        EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, data, &size), ERROR_KEY_DELETED);
        EXPECT_EQ(SetDword(h, u"w", 2), ERROR_KEY_DELETED);
        WCHAR name[16];
        DWORD cch = 16;
        EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
                  ERROR_KEY_DELETED);
        Key sub;
        // Creating below a deleted key must fail and not bring the parent back by way of its old
        // path.
        EXPECT_EQ(RegCreateKeyW(h, u"sub", sub.out()), ERROR_KEY_DELETED);
        EXPECT_EQ(RegFlushKey(h), ERROR_KEY_DELETED);
        EXPECT_EQ(GetLastError(), ERROR_KEY_DELETED);
    };
    check("deleted");
    // A new key of the same name is another key.
    Key reborn;
    Create(u"Software\\Doomed", reborn);
    // Gives the new key a value "v" as well. If the old handle were resolved by path, its query
    // would now succeed and read 3.
    ASSERT_EQ(SetDword(reborn, u"v", 3), ERROR_SUCCESS);
    check("recreated");
    // A handle to a deleted key is still a valid table entry and has to be closed like any other.
    EXPECT_EQ(RegCloseKey(h.h), ERROR_SUCCESS);
    // Already closed above; keeps the destructor from doing it again.
    h.h = nullptr;
}

TEST_F(Registry, AccessRightsOfHandlesAreEnforced) {
    {
        Key k, child;
        Create(u"Software\\Rights", k);
        ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyW(k, u"Child", child.out()), ERROR_SUCCESS);
    }
    enum Op { kQuery, kSet, kDeleteValue, kCreateSub, kEnumKeys, kEnumValues };
    struct Case {
        REGSAM sam;
        Op op;
        LSTATUS expected;
    };
    // The narrow masks show that rights are told apart one by one: KEY_QUERY_VALUE does not allow
    // listing subkeys, and KEY_SET_VALUE does not allow creating one. The generic and
    // maximum-allowed bits have to be turned into specific rights before they can permit anything.
    const Case cases[] = {
        {KEY_READ, kQuery, ERROR_SUCCESS},
        {KEY_READ, kEnumKeys, ERROR_SUCCESS},
        {KEY_READ, kEnumValues, ERROR_SUCCESS},
        {KEY_READ, kSet, ERROR_ACCESS_DENIED},
        {KEY_READ, kDeleteValue, ERROR_ACCESS_DENIED},
        {KEY_READ, kCreateSub, ERROR_ACCESS_DENIED},
        {KEY_WRITE, kQuery, ERROR_ACCESS_DENIED},
        {KEY_WRITE, kEnumKeys, ERROR_ACCESS_DENIED},
        {KEY_WRITE, kSet, ERROR_SUCCESS},
        {KEY_WRITE, kCreateSub, ERROR_SUCCESS},
        {KEY_QUERY_VALUE, kEnumKeys, ERROR_ACCESS_DENIED},
        {KEY_SET_VALUE, kCreateSub, ERROR_ACCESS_DENIED},
        {0x80000000u /* GENERIC_READ */, kQuery, ERROR_SUCCESS},
        {0x80000000u /* GENERIC_READ */, kSet, ERROR_ACCESS_DENIED},
        {0x02000000u /* MAXIMUM_ALLOWED */, kDeleteValue, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sam " + std::to_string(c.sam) + " op " + std::to_string(c.op));
        Key k;
        // Opening succeeds with each of these masks; the rights are checked later, when the handle
        // is used.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, c.sam, k.out()),
                  ERROR_SUCCESS);
        WCHAR name[16];
        DWORD cch = 16, size = 4;
        BYTE data[4];
        Key sub;
        LSTATUS rc = 0;
        switch (c.op) {
        case kQuery: rc = RegQueryValueExW(k, u"v", nullptr, nullptr, data, &size); break;
        case kSet: rc = SetDword(k, u"v", 7); break;
        case kDeleteValue: rc = RegDeleteValueW(k, u"v"); break;
        case kCreateSub: rc = RegCreateKeyW(k, u"New", sub.out()); break;
        case kEnumKeys:
            rc = RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
            break;
        case kEnumValues:
            rc = RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
            break;
        }
        EXPECT_EQ(rc, c.expected);
        // Put the value back for the next case.
        Key full;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_ALL_ACCESS,
                                full.out()),
                  ERROR_SUCCESS);
        // Undoes both a kDeleteValue and a kSet, which leaves 7 behind. Without it a later query
        // case could fail for lack of the value and not for lack of rights.
        ASSERT_EQ(SetDword(full, u"v", 1), ERROR_SUCCESS);
        // The result is ignored because "New" exists only after a kCreateSub case that was
        // allowed.
        RegDeleteKeyW(full, u"New");
    }
    // Opening an existing key through RegCreateKeyExW needs no create right.
    Key readOnly, child;
    // The parent handle may only read, which is enough because "Child" already exists and the call
    // ends up as an open.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_READ, readOnly.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCreateKeyExW(readOnly, u"Child", 0, nullptr, 0, KEY_READ, nullptr, child.out(),
                              nullptr),
              ERROR_SUCCESS);
}

// An object of another kind in the same handle table, to show that the registry calls check what a
// handle refers to and not merely that it exists.
class OtherObject : public KernelObject {};

TEST_F(Registry, HandlesAreTableEntriesAndPredefinedKeysStay) {
    {
        Key warm;
        Create(u"Software\\Handles", warm);
    }
    // Counted after the key has been created and its handle closed, so the loop below starts from
    // a settled table and its opens create no keys.
    const std::size_t before = HandleCount();
    for (int i = 0; i < 50; ++i) {
        Key k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Handles", 0, KEY_READ, k.out()),
                  ERROR_SUCCESS);
        EXPECT_LE(reinterpret_cast<std::uintptr_t>(k.h), 0xFFFFFFFFu);
        // One entry per open key. The destructor at the end of the round gives it back, so the
        // count stays at before + 1 in all 50 rounds and does not climb.
        EXPECT_EQ(HandleCount(), before + 1);
    }
    EXPECT_EQ(HandleCount(), before);

    // Closing a predefined key changes nothing; the sign-extended form of a
    // predefined key is the same key.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // Going through a signed 32-bit integer copies the top bit upwards: with 64-bit pointers
    // 0x80000001 becomes 0xFFFFFFFF80000001. Callers that widen a handle as a signed number pass
    // this form.
    const auto extended = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(
        static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000001u))));
    Key viaExtended;
    EXPECT_EQ(RegOpenKeyExW(extended, u"Software\\Handles", 0, KEY_READ, viaExtended.out()),
              ERROR_SUCCESS);

    // Handles that are no keys.
    const HKEY bogus[] = {nullptr, reinterpret_cast<HKEY>(std::uintptr_t{0x80000009u}),
                          reinterpret_cast<HKEY>(std::uintptr_t{0x7FFFFFF0u})};
    // Null and two numbers that name no key are refused by opening and closing alike, in contrast
    // to closing a predefined key, which succeeds.
    for (HKEY h : bogus) {
        Key k;
        EXPECT_EQ(RegOpenKeyExW(h, u"Software", 0, KEY_READ, k.out()), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    }
    HANDLE other = InsertHandle(std::make_shared<OtherObject>());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(RegCloseKey(static_cast<HKEY>(other)), ERROR_INVALID_HANDLE);
    // This close succeeds only if the entry is still there, which proves that the refused
    // RegCloseKey left it in place.
    EXPECT_EQ(CloseHandle(other), TRUE) << "RegCloseKey closed a handle that is no key";
}

TEST_F(Registry, SetValueWWritesTheDefaultStringOfASubkey) {
    // The size argument is ignored: the string and its terminator are stored.
    ASSERT_EQ(RegSetValueW(HKEY_CURRENT_USER, u"Software\\Def\\Sub", REG_SZ, u"text", 999),
              ERROR_SUCCESS);
    // Both Def and Sub were absent before; the call created them on the way to setting the value.
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Def\\Sub", 0, KEY_READ, k.out()),
              ERROR_SUCCESS);
    auto v = Query(k, nullptr);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, REG_SZ);
    // "text" and its terminator make 10 bytes, in spite of the 999 passed in.
    EXPECT_EQ(v->data, SzBytes(u"text"));
    EXPECT_EQ(RegSetValueW(HKEY_CURRENT_USER, u"Software\\Def", REG_DWORD, u"x", 4),
              ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, QueryInfoKeyGivesCountsAndLongestLengths) {
    Key k;
    // A writable array and not a literal, because the class parameter points to non-const
    // characters.
    WCHAR cls[] = u"MyClass";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Info", 0, cls, 0, KEY_ALL_ACCESS,
                              nullptr, k.out(), nullptr),
              ERROR_SUCCESS);
    for (const char16_t* name : {u"ab", u"abcdef", u"abc"}) {
        Key sub;
        ASSERT_EQ(RegCreateKeyW(k, name, sub.out()), ERROR_SUCCESS);
    }
    ASSERT_EQ(Set(k, u"longname", REG_BINARY, std::vector<BYTE>(10, 1)), ERROR_SUCCESS);
    ASSERT_EQ(Set(k, u"x", REG_BINARY, std::vector<BYTE>(33, 2)), ERROR_SUCCESS);
    // maxClass starts at 9 so that the 0 expected below must have been written by the call: the
    // subkeys were created without a class, and the key's own class does not count towards it.
    DWORD subkeys = 0, maxSub = 0, maxClass = 9, values = 0, maxValueName = 0, maxData = 0;
    WCHAR clsOut[16];
    DWORD cchClass = 16;
    ASSERT_EQ(RegQueryInfoKeyW(k, clsOut, &cchClass, nullptr, &subkeys, &maxSub, &maxClass, &values,
                               &maxValueName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(clsOut, cchClass), u"MyClass");
    EXPECT_EQ(subkeys, 3u);
    EXPECT_EQ(maxSub, 6u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    // Lengths are in characters without a terminator, so "longname" gives 8. The maximum of 33
    // data bytes belongs to the other value, "x": the two maxima are found independently.
    EXPECT_EQ(maxValueName, 8u);
    EXPECT_EQ(maxData, 33u);
    // The class is kept on the new key and shown by the enumeration of its parent.
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, software.out()),
              ERROR_SUCCESS);
    WCHAR name[16], clsEnum[16];
    DWORD cch = 16;
    cchClass = 16;
    // Index 0 is the Info key, the only subkey of Software in this test's store.
    ASSERT_EQ(RegEnumKeyExW(software, 0, name, &cch, nullptr, clsEnum, &cchClass, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(clsEnum, cchClass), u"MyClass");
}

TEST_F(Registry, EveryNameAndByteSurvivesTheFile) {
    // Each name strains the text form in its own way: blanks and quotes delimit fields, control
    // characters would break the line, and a lone surrogate has no valid UTF-8 form. "%41" looks
    // like an escape already and would come back as "A" if the percent sign itself were not
    // escaped.
    const std::u16string awkward[] = {
        u"sp ace",   u"quo\"te",         u"per%cent",   u"back\\slash?",
        u"tab\tnl\n", u"\u65E5\u672C",   u"\U0001F600", std::u16string(u"lone\xD800x"),
        u"%41",
    };
    std::vector<BYTE> allBytes;
    for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<BYTE>(b));
    // The type 0xFFFFFFF0 is not a known one; types are kept as plain numbers. The order of this
    // list matters, since the enumeration is later compared with it as a whole.
    std::vector<Enumerated> values = {
        {u"", REG_SZ, SzBytes(u"default")},
        {u"all", REG_BINARY, allBytes},
        {u"empty", REG_NONE, {}},
        {u"q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"odd type", 0xFFFFFFF0u, {0xFF}},
    };
    // Value names may contain a backslash, so here the complete list is used, unlike for the
    // subkeys below.
    for (const auto& name : awkward) values.push_back({name, REG_BINARY, Bytes(name)});

    {
        Key k;
        Create(u"Software\\Survive", k);
        for (const auto& v : values) {
            ASSERT_EQ(RegSetValueExW(k, v.name.c_str(), 0, v.type, v.data.data(),
                                     static_cast<DWORD>(v.data.size())),
                      ERROR_SUCCESS);
        }
        for (const auto& name : awkward) {
            // As a key name "back\slash?" would be split into two nested keys.
            if (name.find(u'\\') != std::u16string::npos) continue;  // a path separator
            Key sub;
            // The class is a quoted field of its own in the file, so it needs the same escaping as
            // the names.
            WCHAR cls[] = u"c l\"s%";
            ASSERT_EQ(RegCreateKeyExW(k, name.c_str(), 0, cls, 0, KEY_ALL_ACCESS, nullptr,
                                      sub.out(), nullptr),
                      ERROR_SUCCESS);
        }
    }
    // A second copy of the file, read from scratch, holds the same tree.
    const std::string copy = dir_ + "/copy";
    fs::copy_file(file_, copy);
    // Naming another file makes the process load the tree from text; reading through the old path
    // could be answered from the cached tree and would prove nothing about the file.
    RegistrySetFile(copy);
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Survive", 0, KEY_READ, k.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(Values(k), values);
    std::vector<std::u16string> subkeys = SubkeyNames(k);
    // Nine awkward names less the one with a backslash leave 8 subkeys.
    EXPECT_EQ(subkeys.size(), std::size(awkward) - 1);
    for (const auto& name : awkward) {
        if (name.find(u'\\') != std::u16string::npos) continue;
        Key sub;
        EXPECT_EQ(RegOpenKeyExW(k, name.c_str(), 0, KEY_READ, sub.out()), ERROR_SUCCESS)
            << Printable(name);
        WCHAR cls[16];
        DWORD cch = 16;
        ASSERT_EQ(RegQueryInfoKeyW(sub, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(cls, cch), u"c l\"s%");
    }
    // The text stays one record a line whatever the names hold.
    const std::string text = ReadAll(copy);
    // The cast is needed where char is signed: UTF-8 bytes from 0x80 up would be negative and fail
    // the comparison. Control characters other than the newline must be escaped, so the tab and
    // newline in one of the names must not appear raw.
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
}

TEST_F(Registry, FileComesFromTheEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // The environment belongs to the whole process, so the old values are kept, including whether
    // a variable was set at all, and are put back at the end.
    for (const char* name : {"ZELSV_REGISTRY", "XDG_DATA_HOME", "HOME"}) {
        const char* v = getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    struct Case {
        const char* registry;
        const char* xdg;
        const char* home;
        std::string expected;
    };
    // The store's own variable wins, then the data directory, then the home directory. A relative
    // data directory is passed over, because the store's place would otherwise depend on the
    // current directory.
    const Case cases[] = {
        {"/r/file", "/x", "/h", "/r/file"},
        {nullptr, "/x", "/h", "/x/zelsv/registry"},
        {nullptr, "relative", "/h", "/h/.local/share/zelsv/registry"},
        {"", nullptr, "/h", "/h/.local/share/zelsv/registry"},
    };
    // The fixture has set a path, which would hide the environment; it has to be dropped before
    // the cases run.
    RegistrySetFile("");
    auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    for (const auto& c : cases) {
        put("ZELSV_REGISTRY", c.registry);
        put("XDG_DATA_HOME", c.xdg);
        put("HOME", c.home);
        // Only the path is worked out here. No key is opened, so nothing is created at these
        // made-up places.
        EXPECT_EQ(RegistryFilePath(), c.expected);
    }
    // The test hook wins over the environment.
    RegistrySetFile(file_);
    EXPECT_EQ(RegistryFilePath(), file_);

    // A store written through the hook is found again through the variable.
    {
        Key k;
        Create(u"Software\\Env", k);
        ASSERT_EQ(SetDword(k, u"v", 42), ERROR_SUCCESS);
    }
    // The variable is set before the hook is dropped, so there is no moment at which the path
    // falls back to the user's real store.
    setenv("ZELSV_REGISTRY", file_.c_str(), 1);
    RegistrySetFile("");
    {
        Key k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Env", 0, KEY_READ, k.out()),
                  ERROR_SUCCESS);
        auto v = Query(k, u"v");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->data, (std::vector<BYTE>{42, 0, 0, 0}));
    }
    // A variable that was not set before is unset again and not left as an empty one.
    for (const auto& s : saved) put(s.name, s.value ? s.value->c_str() : nullptr);
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kCount = 120;
    const std::string helper = testsupport::TestHelperPath("registry_testhelper");
    ASSERT_TRUE(fs::exists(helper)) << helper;
    const std::string count = std::to_string(kCount);
    // Both children get the same file and count but different prefixes. No writer touches
    // another's values, so a missing one can only have been lost by writing back a stale tree.
    testsupport::ChildProcess first(helper, {file_, "one_", count}, false);
    testsupport::ChildProcess second(helper, {file_, "two_", count}, false);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    // This process writes its own values at the same time.
    for (int i = 0; i < kCount; ++i) {
        Key k;
        // Opened anew in each round, so opening the key as well as setting the value is mixed with
        // the other processes' writes.
        Create(u"Software\\ZelSvTest\\Race", k);
        std::u16string name = u"me_" + Utf8ToUtf16(std::to_string(i));
        ASSERT_EQ(SetDword(k, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    }
    // Both children must have finished before anything is counted.
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZelSvTest\\Race", 0, KEY_READ, k.out()),
              ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Three writers with 120 values each: 360. A smaller number means that one writer's file
    // replaced another's without its changes.
    EXPECT_EQ(values, 3u * kCount);
    for (const char* prefix : {"one_", "two_", "me_"}) {
        for (int i = 0; i < kCount; ++i) {
            std::u16string name = Utf8ToUtf16(prefix + std::to_string(i));
            auto v = Query(k, name.c_str());
            ASSERT_TRUE(v.has_value()) << prefix << i;
            DWORD got = 0;
            ASSERT_EQ(v->data.size(), sizeof got);
            // Copied out because a byte vector is not a DWORD; the size check above makes sure
            // that all 4 bytes are there.
            std::memcpy(&got, v->data.data(), sizeof got);
            EXPECT_EQ(got, static_cast<DWORD>(i)) << prefix << i;
        }
    }
}

// Another process replaced the store within one tick of the file clock, and
// its new file was given the inode number the old one freed: the file's
// identity, size and time are those this process last read, only the
// content (and its stamp) differ. A change made here must still build on it.
TEST_F(Registry, ChangeBuildsOnAStoreReplacedWithinOneClockTick) {
    // Loads the store into this process's cache with v = 1; the point is that this cached state
    // must not be taken for the file's later one.
    Key k;
    Create(u"Software\\Tick", k);
    ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    // The other writer's store: v = 2 under a new stamp, same length.
    std::string text = ReadAll(file_);
    // The stamp is the third blank-separated field of the header, so it begins one past the second
    // blank.
    const std::size_t stampAt = text.find(' ', text.find(' ') + 1) + 1;
    // Two candidates guarantee a stamp that differs from the present one even if it happens to
    // equal the first. Both have 16 characters, so the file size stays the same.
    text.replace(stampAt, 16, text.substr(stampAt, 16) == "0123456789abcdef" ? "fedcba9876543210"
                                                                              : "0123456789abcdef");
    // The number 1 as little-endian hex. The search comes after the stamp has been replaced, so
    // the old stamp cannot be hit by chance.
    const std::size_t data = text.find("01000000");
    ASSERT_NE(data, std::string::npos);
    text.replace(data, 8, "02000000");
    WriteAll(file_, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts the modification time back to the one this process saw, to the nanosecond, as if both
    // writes fell into the same clock tick.
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    // Checks the premise: only if inode and size are unchanged does the case stand for a
    // replacement that these cannot reveal.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    // The change goes through the old handle. It must first take up the other writer's content;
    // built on the cached tree it would write v = 1 back over the 2.
    ASSERT_EQ(SetDword(k, u"w", 3), ERROR_SUCCESS);
    RegistrySetFile(file_);  // read afresh
    auto v = Query(k, u"v");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, (std::vector<BYTE>{2, 0, 0, 0})) << "the other writer's value was lost";
    EXPECT_TRUE(Query(k, u"w").has_value());
}

TEST_F(Registry, LeftoverTemporaryFileDoesNotHarmTheStore) {
    {
        // The scope closes the handle before the crash is staged, so the later reading starts from
        // the file.
        Key k;
        Create(u"Software\\Crash", k);
        ASSERT_EQ(SetDword(k, u"before", 1), ERROR_SUCCESS);
    }
    // What a writer that died half-way leaves behind.
    const std::string tmp = file_ + ".tmp";
    std::string half = ReadAll(file_);
    // Half a store has no proper end, so it would be refused as damaged if it were ever read in
    // place of the real one.
    half.resize(half.size() / 2);
    WriteAll(tmp, half);

    RegistrySetFile(file_);  // read afresh
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Crash", 0, KEY_ALL_ACCESS, k.out()),
              ERROR_SUCCESS);
    // Reading goes by the store file itself and pays no heed to the leftover.
    ASSERT_TRUE(Query(k, u"before").has_value());
    ASSERT_EQ(SetDword(k, u"after", 2), ERROR_SUCCESS);
    // The next write has to cope with a file already lying under the temporary name, and none may
    // remain there afterwards.
    EXPECT_FALSE(fs::exists(tmp));
    RegistrySetFile(file_);
    // The handle was opened before the store was read afresh and still finds its key, because the
    // key's id is part of the file.
    EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"before", u"after"}));
}

TEST_F(Registry, DamagedStoreIsRefusedAndLeftAlone) {
    {
        Key k;
        Create(u"Software\\Good", k);
    }
    const std::string good = ReadAll(file_);
    // The first line with its newline. Cases that place a record between header and body are built
    // from these two halves.
    const std::string header = good.substr(0, good.find('\n') + 1);
    const std::string body = good.substr(header.size());
    // `from` must occur in the good text: otherwise find gives npos and replace throws
    // std::out_of_range. The text is copied first, so the cases do not build on one another.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // A well-formed record with id, path and class. Cases that add a faulty value put it after
    // this key, so that the value alone is to blame.
    const std::string key = "K 99 \"HKEY_CURRENT_USER\\Software\\Bad\" \"\"\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // Cutting 5 bytes takes the whole "END\n" line and the newline before it. The byte 0xC3 opens
    // a two-byte UTF-8 sequence, which '(' cannot complete. 18446744073709551615 is the largest
    // 64-bit number, and the one above it no longer fits. Once the largest is given out, no unique
    // id could follow.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 5)},
        {"no header", body},
        {"text after the end", good + "K 1 \"x\" \"\"\n"},
        {"unknown root", header + "K 99 \"HKEY_NOWHERE\" \"\"\n" + body},
        {"parent missing", header + "K 99 \"HKEY_CURRENT_USER\\No\\Bad\" \"\"\n" + body},
        {"key twice", replaced("END\n", key + key + "END\n")},
        {"value before any key", header + "V 4 \"v\" 01000000\n" + body},
        {"odd hex", replaced("END\n", key + "V 4 \"v\" 010\nEND\n")},
        {"bad escape", replaced("END\n", key + "V 4 \"%zz\" 01\nEND\n")},
        {"raw blank in a name", replaced("END\n", key + "V 4 \"a b\" 01\nEND\n")},
        {"invalid UTF-8", replaced("END\n", key + "V 4 \"\xC3(\" 01\nEND\n")},
        // 0 stands for the predefined roots, whose handles are never closed;
        // the last id leaves no next one to hand out.
        {"key id 0", replaced("END\n", "K 0 \"HKEY_CURRENT_USER\\Software\\Bad\" \"\"\nEND\n")},
        {"last key id", replaced("END\n", "K 18446744073709551615 \"HKEY_CURRENT_USER\\Software\\Bad\" \"\"\nEND\n")},
        {"last id as the next one", good.substr(0, good.rfind(' ', header.size())) + " 18446744073709551615\n" + body},
        {"key id beyond 64 bits", replaced("END\n", "K 18446744073709551616 \"HKEY_CURRENT_USER\\Software\\Bad\" \"\"\nEND\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(file_, c.text);
        Key k;
        // Reading and creating are tried separately: the refusal must hold for both, and a change
        // must not start over from an empty tree.
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, k.out()),
                  ERROR_REGISTRY_CORRUPT);
        Key created;
        EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\New", created.out()),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(ReadAll(file_), c.text) << "a damaged store was overwritten";
    }
    // The untouched text still reads.
    WriteAll(file_, good);
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Good", 0, KEY_READ, k.out()),
              ERROR_SUCCESS);
}

// The store names the libraries that processes load: whatever the umask,
// neither it nor its lock file is ever writable by others. A new store is
// 0644; a rewritten one keeps its owner's narrower choice, less the write
// bits of group and others.
TEST_F(Registry, StoreIsNeverWritableByOthers) {
    struct Case {
        mode_t umask;
        int before;  // the store's mode before the change; -1: no store yet
        int after;
    };
    // A umask of 077 would by itself give a new file 0600, so the expected 0644 shows that the
    // mode is set explicitly. For existing stores the write bits 022 are taken away: 0666 and 0664
    // both become 0644, while 0600 and 0640 have none of them and stay.
    const Case cases[] = {
        {0, -1, 0644}, {077, -1, 0644}, {0, 0600, 0600}, {0, 0666, 0644}, {0, 0640, 0640}, {077, 0664, 0644},
    };
    DWORD n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " store " << c.before);
        // Removes the folder and not just the store, so the lock file too is made anew under this
        // case's umask.
        fs::remove_all(dir_ + "/store");
        RegistrySetFile(file_);
        // In force before the first key is created, so that the store and its lock file come into
        // being under it.
        testsupport::UmaskSwitch mask(c.umask);
        if (c.before >= 0) {
            {
                Key k;
                Create(u"Software\\Modes", k);
            }
            // chmod is not subject to the umask, so the store gets exactly this mode, as if its
            // owner had chosen it.
            ASSERT_EQ(::chmod(file_.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        Key k;
        Create(u"Software\\Modes", k);
        // The mode is looked at only after a real change. For a store that already has the key,
        // the Create above changes nothing and so would not rewrite the file.
        ASSERT_EQ(SetDword(k, u"v", ++n), ERROR_SUCCESS);
        EXPECT_EQ(testsupport::PermissionsOf(file_), c.after);
        if (c.before < 0) {
            EXPECT_EQ(testsupport::PermissionsOf(file_ + ".lock"), 0644);
        }
    }
}

TEST_F(Registry, UnchangedStoreIsNotRewritten) {
    Key k;
    Create(u"Software\\Same", k);
    ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
    const std::string before = ReadAll(file_);
    Key again;
    // Creating a key that exists and, next, setting a value to what it already holds both leave
    // the tree as it was, so neither may cause a write.
    Create(u"Software\\Same", again);
    ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(file_), before);  // a rewrite would carry a new stamp
    // The counter-check: a real change does alter the text, so the equality above is not just a
    // store that has stopped writing.
    ASSERT_EQ(SetDword(k, u"v", 2), ERROR_SUCCESS);
    EXPECT_NE(ReadAll(file_), before);
}

// The store's path is a symbolic link to the file kept elsewhere;
// the file there is replaced (as a writer using that path does). The
// generation must tell that the tree may have changed.
TEST_F(Registry, ALinkedStoreReplacedWhereItLiesChangesTheGeneration) {
    namespace fs = std::filesystem;
    Key k;
    Create(u"Software\\Gen", k);
    ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
    fs::create_directories(dir_ + "/real");
    fs::create_directories(dir_ + "/links");
    // Keeps the state with v = 1 as the link's target; the copy made after the next change holds v
    // = 2. Both come from real writes, so their stamps differ too.
    fs::copy_file(file_, dir_ + "/real/registry");
    ASSERT_EQ(SetDword(k, u"v", 2), ERROR_SUCCESS);
    fs::copy_file(file_, dir_ + "/real/v2");
    fs::create_symlink(dir_ + "/real/registry", dir_ + "/links/registry");
    RegistrySetFile(dir_ + "/links/registry");
    const std::uint64_t before = RegistryGeneration();
    // 0 would mean that the store could not be read through the link, and the comparison below
    // would then say nothing.
    ASSERT_NE(before, 0u);
    // Asking again without a change in between has to give the same number; one that moved by
    // itself would make the last check pass for no reason.
    ASSERT_EQ(RegistryGeneration(), before);
    // Replaces the target while the link stays the same, so a check of the link's own metadata
    // would miss it. The path has to be followed to the file it leads to.
    fs::rename(dir_ + "/real/v2", dir_ + "/real/registry");
    EXPECT_NE(RegistryGeneration(), before) << "the store now holds v = 2";
}

}  // namespace

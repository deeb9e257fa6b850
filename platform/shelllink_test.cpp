// The link object over shortcut files built byte by byte in the shell link
// binary format.
#include "platform/shelllink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

// Writes the low byte first by shifting, so the result does not depend on the host's byte order.
void Put32(std::string& b, DWORD v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& b, WORD v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}

// Describes a shortcut by its parts; an empty relative or arguments string is left out of the
// file, and its flag stays clear.
struct LinkSpec {
    std::string localBase;  // ANSI; empty: none
    std::string netShare;   // ANSI; empty: none
    std::string suffix;     // common path suffix
    std::u16string relative;
    std::u16string arguments;
    bool withIdList = false;
};

// Appends the parts in the order ParseLink walks them: header, item list, link information,
// strings, terminal block. The flags must agree with the parts written, or the reader would take
// one part for another.
std::string BuildLink(const LinkSpec& s) {
    const bool info = !s.localBase.empty() || !s.netShare.empty();
    DWORD flags = 0x80;  // strings in UTF-16
    if (s.withIdList) flags |= 0x1;
    if (info) flags |= 0x2;
    if (!s.relative.empty()) flags |= 0x8;
    if (!s.arguments.empty()) flags |= 0x20;
    std::string b;
    Put32(b, 0x4C);
    GUID clsid = CLSID_ShellLink;
    b.append(reinterpret_cast<const char*>(&clsid), sizeof clsid);
    Put32(b, flags);
    // Size, class identifier and flags fill 24 bytes; 52 zeros bring the header to its 76.
    b.append(0x4C - b.size(), '\0');
    if (s.withIdList) {
        Put16(b, 6);  // one item of 4 bytes, then the terminating 0
        Put16(b, 4);
        Put16(b, 0xABCD);
        Put16(b, 0);
    }
    if (info) {
        std::string volume;  // size, drive type, serial, label offset, empty label
        // Four 4-byte fields and the one-byte empty label make 17 bytes (0x11), with the label at
        // 16 (0x10).
        Put32(volume, 0x11);
        Put32(volume, 3);
        Put32(volume, 0x1234);
        Put32(volume, 0x10);
        volume.push_back('\0');
        std::string net;
        if (!s.netShare.empty()) {
            Put32(net, 0x14 + static_cast<DWORD>(s.netShare.size()) + 1);
            Put32(net, 0);
            // At exactly 0x14 the name follows the fixed fields directly, so the reader looks for
            // no wide name.
            Put32(net, 0x14);  // net name offset
            Put32(net, 0);
            Put32(net, 0);
            net += s.netShare;
            net.push_back('\0');
        }
        // Seven fields of 4 bytes. Below 0x24 the reader expects no wide offsets and takes the
        // narrow strings.
        const DWORD header = 0x1C;
        const DWORD volumeAt = s.localBase.empty() ? 0 : header;
        const DWORD localAt = s.localBase.empty() ? 0 : header + static_cast<DWORD>(volume.size());
        const DWORD netAt = s.netShare.empty() ? 0
                                               : header + (s.localBase.empty() ? 0 : static_cast<DWORD>(volume.size() +
                                                                                                      s.localBase.size() + 1));
        DWORD suffixAt = header + (s.localBase.empty() ? 0 : static_cast<DWORD>(volume.size() + s.localBase.size() + 1)) +
                         static_cast<DWORD>(net.size());
        std::string body;
        if (!s.localBase.empty()) {
            body += volume;
            body += s.localBase;
            body.push_back('\0');
        }
        body += net;
        body += s.suffix;
        // The suffix is written even when empty, as a lone zero, so suffixAt still points at a
        // valid string.
        body.push_back('\0');
        std::string li;
        Put32(li, header + static_cast<DWORD>(body.size()));
        Put32(li, header);
        Put32(li, (s.localBase.empty() ? 0 : 1) | (s.netShare.empty() ? 0 : 2));
        Put32(li, volumeAt);
        Put32(li, localAt);
        Put32(li, netAt);
        Put32(li, suffixAt);
        b += li + body;
    }
    // Relative path before arguments, as the reader expects them; the lengths count characters
    // without a terminator.
    for (const std::u16string* str : {&s.relative, &s.arguments}) {
        if (str->empty()) continue;
        Put16(b, static_cast<WORD>(str->size()));
        for (char16_t c : *str) Put16(b, c);
    }
    Put32(b, 0);  // terminal block
    return b;
}

class ShellLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(link.Put())),
                  S_OK);
        // Both pointers lead to the same object: shortcuts are loaded through file and queried
        // through link.
        ASSERT_EQ(link.As(file), S_OK);
        win = WindowsPathFromLinux(dir.path());
        winAnsi = Utf16ToUtf8(win);  // the test paths are ASCII
    }
    void TearDown() override {
        // Both references must go before CoUninitialize, which ends COM for this thread.
        file.Reset();
        link.Reset();
        CoUninitialize();
    }

    HRESULT LoadSpec(const LinkSpec& spec) {
        WriteAll(dir.path() + "/x.lnk", BuildLink(spec));
        return file->Load((win + u"\\x.lnk").c_str(), STGM_READ);
    }
    std::u16string Path(DWORD flags, int cch = 2048) {
        // Starts with a mark, so a GetPath that wrote nothing would not pass for an empty path.
        // cch must not exceed the 2048 characters here.
        char16_t buf[2048] = {u'?'};
        HRESULT hr = link->GetPath(buf, cch, nullptr, flags);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        return buf;
    }

    TempDir dir{"shelllink"};
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    std::u16string win;
    std::string winAnsi;
};

TEST_F(ShellLinkTest, LocalTargetAndArguments) {
    WriteAll(dir.path() + "/target.txt", "t");
    LinkSpec spec;
    spec.localBase = winAnsi + "\\";
    spec.suffix = "target.txt";
    spec.arguments = u"-v \"a b\"";
    spec.withIdList = true;
    ASSERT_EQ(LoadSpec(spec), S_OK);
    EXPECT_EQ(link->Resolve(nullptr, 0), S_OK);
    // The shortcut has no share, so the flag changes nothing and the resolved target is returned.
    EXPECT_EQ(Path(SLGP_UNCPRIORITY), win + u"\\target.txt");
    char16_t args[64];
    EXPECT_EQ(link->GetArguments(args, 64), S_OK);
    EXPECT_EQ(std::u16string(args), u"-v \"a b\"");
    // A cch of 4 leaves three characters and the zero.
    EXPECT_EQ(Path(0, 4), win.substr(0, 3));  // cut to the buffer
}

TEST_F(ShellLinkTest, MovedTargetIsFoundThroughTheRelativePath) {
    WriteAll(dir.path() + "/moved.txt", "t");
    LinkSpec spec;
    // The stored path does not exist, so Resolve goes on to the relative path, taken from the
    // folder of x.lnk.
    spec.localBase = "Q:\\gone\\moved.txt";
    spec.relative = u".\\moved.txt";
    ASSERT_EQ(LoadSpec(spec), S_OK);
    EXPECT_EQ(Path(0), u"Q:\\gone\\moved.txt");  // before resolving: as stored
    EXPECT_EQ(link->Resolve(nullptr, 0), S_OK);
    EXPECT_EQ(Path(0), win + u"\\moved.txt");
}

TEST_F(ShellLinkTest, UncPriorityPrefersTheShare) {
    LinkSpec spec;
    spec.localBase = "Q:\\data\\";
    spec.netShare = "\\\\srv\\share";
    spec.suffix = "dir\\x.txt";
    ASSERT_EQ(LoadSpec(spec), S_OK);
    EXPECT_EQ(Path(0), u"Q:\\data\\dir\\x.txt");
    // The share has no closing separator, so one is added before the suffix; the local base above
    // brings its own.
    EXPECT_EQ(Path(SLGP_UNCPRIORITY), u"\\\\srv\\share\\dir\\x.txt");
    // Neither exists here.
    EXPECT_EQ(link->Resolve(nullptr, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ShellLinkTest, LoadRefusesWhatIsNoShortcut) {
    // 100 bytes are enough for a 76-byte header, so the refusal comes from the header size field
    // and not from the length.
    WriteAll(dir.path() + "/plain.txt", std::string(100, 'a'));
    EXPECT_EQ(file->Load((win + u"\\plain.txt").c_str(), STGM_READ), E_FAIL);
    std::string cut = BuildLink({winAnsi + "\\", "", "t.txt", u"", u"args", false});
    // The 8 bytes removed are the terminal block and the last two characters of args. The count
    // still says 4 characters, or 8 bytes, but 4 bytes remain.
    WriteAll(dir.path() + "/cut.lnk", cut.substr(0, cut.size() - 8));  // string data cut off
    EXPECT_EQ(file->Load((win + u"\\cut.lnk").c_str(), STGM_READ), E_FAIL);
    EXPECT_EQ(file->Load((win + u"\\none.lnk").c_str(), STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Every Load above failed, so the object is still in its initial state.
    EXPECT_EQ(link->Resolve(nullptr, 0), E_FAIL);  // nothing loaded
    EXPECT_EQ(Path(0), u"");
}

}  // namespace

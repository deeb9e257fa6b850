// The position of a file handle: after every read, write, seek and cut it
// must be where Windows puts it, whatever other handles do to the file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "tests/support/openhandles.h"
#include "tests/support/tempdir.h"

namespace {

// h and the separately opened handle are live together, and steps write to and cut the file
// meanwhile, so each open must share reading and writing with the other.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Last error expected when a seek would land before byte 0.
constexpr DWORD kNegativeSeek = 131;

// Read, ReadAt and Seek take their number from `n`; the writing ops take their length from `text`
// and ignore `n`, which is why the table gives them 0 there.
enum class Op {
    Read,            // n bytes at the position
    Write,           // text at the position
    Seek,            // n from `method`
    SetEnd,          // the file ends at the position
    ReadAt,          // n bytes at `at`, through an OVERLAPPED record
    WriteAt,         // text at `at`, through an OVERLAPPED record
    OtherAppend,     // another handle writes text at the end
    OtherCut,        // another handle cuts the file at `at`
    MoveDescriptor,  // the descriptor handed out is moved to `at` directly
};

// Filled by position in the table, so the order of the fields is part of its format: {Op::Read, 3,
// "", FILE_BEGIN, 0, true} has to spell out the defaults to reach `onDuplicate`.
struct Step {
    Op op;
    LONGLONG n = 0;
    const char* text = "";
    DWORD method = FILE_BEGIN;
    LONGLONG at = 0;
    bool onDuplicate = false;  // through a duplicate of the handle
};

// `name` also becomes the gtest parameter name, so it must be unique in the table and hold only
// letters, digits or underscores.
struct PositionCase {
    const char* name;
    DWORD access;
    std::vector<Step> steps;
};

// What the file holds and where the handle is, as Windows defines them.
struct Model {
    std::string content;
    // May lie beyond the end of `content`, after a seek past the end or a cut by the other handle;
    // it is not clamped.
    LONGLONG pos = 0;
    // Set when the access has FILE_APPEND_DATA without GENERIC_WRITE; a plain write then goes to
    // the end first, wherever the position was.
    bool appendOnly = false;

    // Leaves `pos` alone; the caller advances it by the size returned. The guard is needed because
    // substr throws when the start is beyond the end, while a length that is too long is just
    // clipped: Read(7, 10) on ten bytes gives three.
    std::string Read(LONGLONG at, LONGLONG n) const {
        if (at >= static_cast<LONGLONG>(content.size())) return {};
        return content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
    }
    // A gap between the old end and `at` fills with zero bytes: writing "z" at 14 into 12 bytes
    // gives 15, with bytes 12 and 13 zero.
    void WriteAt(LONGLONG at, const std::string& text) {
        const std::size_t end = static_cast<std::size_t>(at) + text.size();
        if (content.size() < end) content.resize(end, '\0');
        content.replace(static_cast<std::size_t>(at), text.size(), text);
    }
};

// Cases print by name.
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

// Gives each case its own directory and a fresh ten-byte file, so byte values equal their offsets
// until a step changes them.
class PositionTable : public ::testing::TestWithParam<PositionCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = dir_.path() + "/f.bin";
        testsupport::WriteAll(path_, "0123456789");
    }
    HANDLE Open(DWORD access) {
        const std::u16string name = WindowsPathFromLinux(path_);
        return open_.Track(CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    }

    testsupport::TempDir dir_{"filepos"};
    std::string path_;
    // Declared after `dir_`, so it is destroyed before the directory object is.
    testsupport::OpenHandles open_;
};

// Applies each step to the real handle and to the model, then compares positions. The model is
// updated from its own rules and not from what the calls return, so an error in a call cannot
// carry over into the expected values.
TEST_P(PositionTable, PositionFollowsEveryTransferAndSeek) {
    const PositionCase& c = GetParam();
    HANDLE h = Open(c.access);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE dup = open_.Track(DuplicateKernelHandle(h));
    ASSERT_NE(dup, nullptr);
    // A second open of the same file, unlike the duplicate: its seeks and writes change the
    // content but must not move the position of h.
    HANDLE other = Open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // The model starts with the same ten bytes that SetUp wrote and at position 0, where a newly
    // opened handle stands.
    Model m{"0123456789", 0, (c.access & GENERIC_WRITE) == 0 && (c.access & FILE_APPEND_DATA) != 0};

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        HANDLE on = s.onDuplicate ? dup : h;
        const std::string text = s.text;
        DWORD n = 0;
        switch (s.op) {
        case Op::Read: {
            // Filler that occurs in no test content, so bytes counted in n but never stored show
            // up as a mismatch.
            std::string buf(static_cast<std::size_t>(s.n), '?');
            // A plain read at or past the end must succeed with n = 0. From position 7 of ten
            // bytes, a read of 10 gives "789", and the next one gives nothing and leaves the
            // position at 10.
            ASSERT_TRUE(ReadFile(on, buf.data(), static_cast<DWORD>(s.n), &n, nullptr)) << GetLastError();
            const std::string want = m.Read(m.pos, s.n);
            EXPECT_EQ(buf.substr(0, n), want);
            m.pos += static_cast<LONGLONG>(want.size());
            break;
        }
        case Op::Write:
            ASSERT_TRUE(WriteFile(on, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) << GetLastError();
            EXPECT_EQ(n, text.size());
            // Must come before the model's write. In the append case the position is 2 when "ab"
            // goes in at 10; after the other handle adds "cd", "e" lands at 14 and the position
            // ends at 15.
            if (m.appendOnly) m.pos = static_cast<LONGLONG>(m.content.size());
            m.WriteAt(m.pos, text);
            m.pos += static_cast<LONGLONG>(text.size());
            break;
        case Op::Seek: {
            const LONGLONG origin = s.method == FILE_BEGIN     ? 0
                                    : s.method == FILE_CURRENT ? m.pos
                                                               : static_cast<LONGLONG>(m.content.size());
            LARGE_INTEGER distance{}, now{};
            distance.QuadPart = s.n;
            const BOOL ok = SetFilePointerEx(on, distance, &now, s.method);
            // A refused seek leaves m.pos as it was, and the check after the switch then proves
            // the handle did not move. From 15, a seek of -100 fails, and -13 afterwards still
            // arrives at 2.
            if (origin + s.n < 0) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(GetLastError(), kNegativeSeek);
            } else {
                ASSERT_TRUE(ok) << GetLastError();
                m.pos = origin + s.n;
                EXPECT_EQ(now.QuadPart, m.pos);
            }
            break;
        }
        case Op::SetEnd:
            ASSERT_TRUE(SetEndOfFile(on)) << GetLastError();
            // Only the length changes. With the position at 6 the file becomes "012345", and the
            // next read finds the end there.
            m.content.resize(static_cast<std::size_t>(m.pos), '\0');
            break;
        case Op::ReadAt: {
            OVERLAPPED ov{};
            // The high half of the offset stays zero from the initializer, so `at` has to fit in
            // 32 bits.
            ov.Offset = static_cast<DWORD>(s.at);
            std::string buf(static_cast<std::size_t>(s.n), '?');
            const std::string want = m.Read(s.at, s.n);
            const BOOL ok = ReadFile(on, buf.data(), static_cast<DWORD>(s.n), &n, &ov);
            // With an OVERLAPPED record, a read at or past the end fails with ERROR_HANDLE_EOF,
            // where a plain read succeeds with no bytes.
            if (want.empty()) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
            } else {
                EXPECT_TRUE(ok) << GetLastError();
                EXPECT_EQ(buf.substr(0, n), want);
            }
            // Runs for the failed read too: ReadAt 20 in a ten-byte file leaves the position at
            // 20, while five bytes asked for at 9 give one and leave it at 10.
            m.pos = s.at + static_cast<LONGLONG>(want.size());
            break;
        }
        case Op::WriteAt: {
            OVERLAPPED ov{};
            ov.Offset = static_cast<DWORD>(s.at);
            ASSERT_TRUE(WriteFile(on, text.data(), static_cast<DWORD>(text.size()), &n, &ov)) << GetLastError();
            m.WriteAt(s.at, text);
            m.pos = s.at + static_cast<LONGLONG>(text.size());
            break;
        }
        case Op::OtherAppend:
            // Seeks to the end before each write, since an earlier cut may have left this handle
            // elsewhere.
            ASSERT_NE(SetFilePointer(other, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
            ASSERT_TRUE(WriteFile(other, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
            m.content += text;
            break;
        case Op::OtherCut:
            ASSERT_EQ(SetFilePointer(other, static_cast<LONG>(s.at), nullptr, FILE_BEGIN), static_cast<DWORD>(s.at));
            ASSERT_TRUE(SetEndOfFile(other));
            // m.pos is deliberately untouched. With the handle at 8 and the file cut to 3, a read
            // gives nothing; once eight bytes are appended, the next read starts at 8 and gets
            // "fgh".
            m.content.resize(static_cast<std::size_t>(s.at));
            break;
        case Op::MoveDescriptor: {
            const int fd = FileDescriptorOfHandle(on);
            ASSERT_GE(fd, 0);
            // Bypasses the file layer, so a position cached in the handle's object would now be
            // stale and the following checks would fail. The descriptor is only borrowed here and
            // is not closed.
            ASSERT_EQ(lseek(fd, static_cast<off_t>(s.at), SEEK_SET), static_cast<off_t>(s.at));
            m.pos = s.at;
            break;
        }
        }
        // Both handles name one object, with one position.
        for (HANDLE ask : {h, dup}) {
            // A seek of zero from the current position reports it without moving it, so asking
            // after each step does not disturb the next.
            LARGE_INTEGER zero{}, now{};
            ASSERT_TRUE(SetFilePointerEx(ask, zero, &now, FILE_CURRENT));
            EXPECT_EQ(now.QuadPart, m.pos);
        }
    }
    // What is read next comes from where the kernel has the descriptor.
    std::string rest(64, '?');
    // 64 is more than any case leaves in the file, so one read takes everything from the position
    // to the end.
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr));
    EXPECT_EQ(rest.substr(0, n), m.Read(m.pos, 64));
    EXPECT_EQ(testsupport::ReadAll(path_), m.content);
}

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// Each step builds on the state the previous ones left, so inserting or reordering steps changes
// what later ones test. In the duplicate case, h reads to 2, the duplicate reads to 5 and seeks to
// 6, h writes "X" there, and the duplicate then reads "78" from 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionTable,
    ::testing::Values(
        PositionCase{"ReadsMoveItByWhatTheyGive",
                     GENERIC_READ,
                     {{Op::Read, 3}, {Op::Read, 4}, {Op::Read, 10}, {Op::Read, 5}}},
        PositionCase{"SeeksFromEachOriginAndAFailedOneLeavesIt",
                     GENERIC_READ,
                     {{Op::Seek, 4, "", FILE_BEGIN},
                      {Op::Read, 2},
                      {Op::Seek, -3, "", FILE_CURRENT},
                      {Op::Read, 1},
                      {Op::Seek, -3, "", FILE_END},
                      {Op::Read, 9},
                      {Op::Seek, 5, "", FILE_END},
                      {Op::Read, 1},
                      {Op::Seek, -100, "", FILE_CURRENT},
                      {Op::Seek, -2, "", FILE_BEGIN},
                      {Op::Seek, -13, "", FILE_CURRENT},
                      {Op::Read, 4}}},
        PositionCase{"WritesMoveItAndGrowTheFile",
                     RW,
                     {{Op::Seek, 8, "", FILE_BEGIN},
                      {Op::Write, 0, "abcd"},
                      {Op::Read, 1},
                      {Op::Seek, -6, "", FILE_CURRENT},
                      {Op::Read, 3},
                      {Op::Seek, 14, "", FILE_BEGIN},
                      {Op::Write, 0, "z"},
                      {Op::Seek, 0, "", FILE_BEGIN},
                      {Op::Read, 20}}},
        PositionCase{"CuttingTheFileLeavesIt",
                     RW,
                     {{Op::Seek, 6, "", FILE_BEGIN},
                      {Op::SetEnd},
                      {Op::Read, 1},
                      {Op::Seek, -2, "", FILE_CURRENT},
                      {Op::SetEnd},
                      {Op::Read, 3},
                      {Op::Seek, 0, "", FILE_BEGIN},
                      {Op::Read, 10}}},
        PositionCase{"TransfersAtAnOffsetLeaveItAfterTheirBytes",
                     RW,
                     {{Op::ReadAt, 2, "", FILE_BEGIN, 6},
                      {Op::Read, 1},
                      {Op::WriteAt, 0, "ZZ", FILE_BEGIN, 1},
                      {Op::Read, 2},
                      {Op::ReadAt, 5, "", FILE_BEGIN, 9},
                      {Op::ReadAt, 1, "", FILE_BEGIN, 20},
                      {Op::Read, 1}}},
        PositionCase{"AnotherHandleCutsAndGrowsTheFileUnderIt",
                     GENERIC_READ,
                     {{Op::Seek, 8, "", FILE_BEGIN},
                      {Op::OtherCut, 0, "", FILE_BEGIN, 3},
                      {Op::Read, 4},
                      {Op::OtherAppend, 0, "abcdefgh"},
                      {Op::Read, 4},
                      {Op::OtherAppend, 0, "ij"},
                      {Op::Read, 4}}},
        PositionCase{"AHandleThatOnlyAppendsEndsEachWriteAtTheEnd",
                     GENERIC_READ | FILE_APPEND_DATA,
                     {{Op::Read, 2},
                      {Op::Write, 0, "ab"},
                      {Op::OtherAppend, 0, "cd"},
                      {Op::Write, 0, "e"},
                      {Op::Seek, -4, "", FILE_CURRENT},
                      {Op::Read, 10}}},
        PositionCase{"ADuplicateMovesTheSamePosition",
                     RW,
                     {{Op::Read, 2},
                      {Op::Read, 3, "", FILE_BEGIN, 0, true},
                      {Op::Seek, 1, "", FILE_CURRENT, 0, true},
                      {Op::Write, 0, "X"},
                      {Op::Read, 2, "", FILE_BEGIN, 0, true}}},
        PositionCase{"TheDescriptorHandedOutMayBeMovedByItsTaker",
                     GENERIC_READ,
                     {{Op::Read, 2},
                      {Op::MoveDescriptor, 0, "", FILE_BEGIN, 7},
                      {Op::Read, 2},
                      {Op::Seek, -1, "", FILE_CURRENT},
                      {Op::MoveDescriptor, 0, "", FILE_BEGIN, 1},
                      {Op::Read, 5}}}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return std::string(info.param.name); });

// Reads from several threads through one handle take the file piece by
// piece, each piece once, however they interleave: the position moves one
// read at a time.
TEST(FilePosition, ConcurrentReadsOfOneHandleShareItsPosition) {
    testsupport::TempDir dir("filepos");
    ASSERT_TRUE(dir.ok());
    // Fixed-width pieces of eight digits, all different, make 32000 bytes; a read that starts off
    // a piece boundary or repeats a piece can be told from its text.
    constexpr int kPieces = 4000;
    std::string content;
    for (int i = 0; i < kPieces; ++i) {
        const std::string digits = std::to_string(i);
        content.append(8 - digits.size(), '0').append(digits);
    }
    const std::string path = dir.path() + "/pieces.bin";
    testsupport::WriteAll(path, content);
    const std::u16string name = WindowsPathFromLinux(path);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // One list per thread, so the readers need no lock. The outer vector has its full size before
    // the first thread starts, which keeps the captured references valid.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> readers;
    for (auto& mine : got) {
        readers.emplace_back([h, &mine] {
            char piece[8];
            DWORD n = 0;
            // Ends on the empty read at the end of the file; as the length is a multiple of eight,
            // a short piece would mean the position had slipped.
            while (ReadFile(h, piece, sizeof piece, &n, nullptr) && n == sizeof piece) {
                mine.emplace_back(piece, n);
                // Asking where the handle is, between reads of the others.
                LARGE_INTEGER zero{}, now{};
                // The result is ignored; what matters is that the query does not write back an
                // older position, which would make another thread read a piece again.
                SetFilePointerEx(h, zero, &now, FILE_CURRENT);
            }
        });
    }
    // The lists may be read only after every reader has finished.
    for (auto& t : readers) t.join();
    std::set<std::string> seen;
    std::size_t total = 0;
    for (const auto& mine : got) {
        total += mine.size();
        seen.insert(mine.begin(), mine.end());
    }
    // Both counts are needed: one piece read twice and another missed still totals 4000, but
    // leaves only 3999 distinct ones.
    EXPECT_EQ(total, static_cast<std::size_t>(kPieces));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPieces));
    LARGE_INTEGER zero{}, now{};
    ASSERT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
    // Each thread's last, empty read must add nothing, so the position stops exactly at 32000.
    EXPECT_EQ(now.QuadPart, static_cast<LONGLONG>(content.size()));
    CloseHandle(h);
}

}  // namespace

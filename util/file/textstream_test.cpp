#include "util/file/textstream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "platform/codepage.h"
#include "tests/support/tempdir.h"
#include "util/sys/progress.h"

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// A memory file holding `bytes`, at position 0, for a stream to own.
CMemFile* MemFileOf(const std::string& bytes) {
    auto* file = new CMemFile();
    if (!bytes.empty()) file->Write(bytes.data(), static_cast<UINT>(bytes.size()));
    file->SeekToBegin();
    return file;
}

struct Line {
    int result;
    std::u16string text;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
    *os << "{" << l.result << ", \"" << CString(l.text.c_str()).ToUtf8() << "\"}";
}

// Every ReadLine result up to and including the first 0.
std::vector<Line> ReadAllLines(HxTextStream& stream, int size) {
    std::vector<Line> lines;
    std::u16string buffer(static_cast<size_t>(size), u'\xFFFF');
    for (int guard = 0; guard < 100; ++guard) {
        int r = stream.ReadLine(buffer.data(), size);
        lines.push_back({r, std::u16string(buffer.c_str())});
        if (r == 0) break;
    }
    return lines;
}

// The process's code pages for one test; the default ones come back after.
class CodePages {
public:
    CodePages(UINT acp, UINT oem) : m_acp(GetACP()), m_oem(GetOEMCP()) { SetProcessCodePages(acp, oem); }
    ~CodePages() { SetProcessCodePages(m_acp, m_oem); }

private:
    UINT m_acp, m_oem;
};

struct ReadCase {
    const char* name;
    std::string bytes;
    int size;
    std::vector<Line> expected;
};

class TextStreamRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TextStreamRead, GivesTheLines) {
    CodePages pages(932, 932);
    HxTextStream stream(MemFileOf(GetParam().bytes));
    EXPECT_EQ(ReadAllLines(stream, GetParam().size), GetParam().expected);
}

const std::u16string kHiragana = u"\u3042";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextStreamRead,
    ::testing::Values(
        ReadCase{"crlfAndLf", "a\r\nb\nc", 100, {{1, u"a"}, {1, u"b"}, {1, u"c"}, {0, u""}}},
        ReadCase{"emptyLinesCount", "a\n\n\r\nb\n", 100, {{1, u"a"}, {1, u""}, {1, u""}, {1, u"b"}, {0, u""}}},
        ReadCase{"loneCarriageReturnStays", "a\rb\n", 100, {{1, u"a\rb"}, {0, u""}}},
        ReadCase{"quotedLineFeedJoinsLines", "k=\"a\nb\"\nx", 100, {{1, u"k=\"a\nb\""}, {1, u"x"}, {0, u""}}},
        ReadCase{"escapedQuoteDoesNotOpen", "k=\\\"a\nb", 100, {{1, u"k=\\\"a"}, {1, u"b"}, {0, u""}}},
        ReadCase{"doubleBackslashThenQuoteOpens", "k=\\\\\"a\nb\"\nc", 100,
                 {{1, u"k=\\\\\"a\nb\""}, {1, u"c"}, {0, u""}}},
        ReadCase{"ctrlZAtTheEnd", "a\n\x1A", 100, {{1, u"a"}, {0, u""}}},
        ReadCase{"onlyCtrlZ", "\x1A", 100, {{0, u""}}},
        ReadCase{"ctrlZInsideALineStays", "\x1A" "a\n", 100, {{1, u"\x1A" "a"}, {0, u""}}},
        ReadCase{"emptyFile", "", 100, {{0, u""}}},
        ReadCase{"utf16le", std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10), 100, {{2, u"a"}, {1, u"b"}, {0, u""}}},
        ReadCase{"utf16be", std::string("\xFE\xFF\0a\0\r\0\n\0b", 10), 100, {{2, u"a"}, {1, u"b"}, {0, u""}}},
        ReadCase{"utf16HasNoQuoteRule", std::string("\xFF\xFE\"\0\n\0x\0", 8), 100, {{2, u"\""}, {1, u"x"}, {0, u""}}},
        ReadCase{"utf16OddByteDropped", std::string("\xFF\xFE" "a\0b", 5), 100, {{1, u"a"}, {0, u""}}},
        ReadCase{"utf16LongLineCut", std::string("\xFF\xFE" "a\0b\0c\0d\0e\0", 12), 3,
                 {{2, u"ab"}, {2, u"cd"}, {1, u"e"}, {0, u""}}},
        ReadCase{"utf8Mark", "\xEF\xBB\xBF\xE3\x81\x82\r\n", 100, {{1, kHiragana}, {0, u""}}},
        ReadCase{"utf8WithoutMarkFallsBack", "\xE3\x81\x82", 100, {{1, kHiragana}, {0, u""}}},
        ReadCase{"oemText", "\x95\x5C\n", 100, {{1, u"\u8868"}, {0, u""}}},
        ReadCase{"utf8WithoutMarkKeepsEachLine", "k=\xE3\x81\x82\nj=1\n", 100,
                 {{1, u"k=" + kHiragana}, {1, u"j=1"}, {0, u""}}},
        ReadCase{"narrowPieces", std::string(20, 'x'), 10,
                 {{1, u"xxxxxxxx"}, {1, u"xxxxxxxx"}, {1, u"xxxx"}, {0, u""}}},
        // A long UTF-8 line is cut before a character that would not fit.
        ReadCase{"utf8PiecesKeepCharactersWhole", "\xEF\xBB\xBF" "abcdefg\xE3\x81\x82xyz\n", 10,
                 {{1, u"abcdefg"}, {1, kHiragana + u"xyz"}, {0, u""}}},
        ReadCase{"utf8PiecesKeepFourByteCharactersWhole", "\xEF\xBB\xBF" "abcde\xF0\x9F\x98\x80" "fg", 8,
                 {{1, u"abcde"}, {1, u"\U0001F600fg"}, {0, u""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextStream, TrailByteOfADoubleByteCharacterIsNoBackslash) {
    CodePages pages(932, 932);
    HxTextStream stream(MemFileOf("\x95\x5C\"a\"\nb\n"));
    char line[100];
    ASSERT_EQ(stream.ReadLineA(line, sizeof line), 1);
    EXPECT_EQ(std::string(line), "\x95\x5C\"a\"");
    ASSERT_EQ(stream.ReadLineA(line, sizeof line), 1);
    EXPECT_EQ(std::string(line), "b");
    EXPECT_EQ(stream.ReadLineA(line, sizeof line), 0);
}

// A byte that can lead a double-byte character takes the next byte along
// only when that one can be a trail byte; a line feed, carriage return or
// quote after it keeps its own meaning.
TEST(TextStream, ALeadByteTakesOnlyATrailByte) {
    CodePages pages(932, 932);
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"\x95\nb\n", {"\x95", "b"}},
        {"\x95\r\nb", {"\x95", "b"}},
        {"\x95\"a\nb\"\nc", {"\x95\"a\nb\"", "c"}},
        {"\xE3\x81\x82\n\xE3\x81\x82\x0A", {"\xE3\x81\x82", "\xE3\x81\x82"}},
    };
    for (const auto& c : cases) {
        HxTextStream stream(MemFileOf(c.bytes));
        std::vector<std::string> lines;
        char line[100];
        while (lines.size() < 10 && stream.ReadLineA(line, sizeof line)) lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.bytes);
    }
}

TEST(TextStream, DoubleByteCharacterAcrossTheBufferEdgeStaysWhole) {
    CodePages pages(932, 932);
    // The lead byte is the last byte of the first 256 KiB read; its trail
    // 5C comes with the second read and must not escape the quote after it.
    std::string bytes(HxTextStream::kBufferSize - 1, 'x');
    bytes += "\x95\x5C\"a\"\nb";
    HxTextStream stream(MemFileOf(bytes));
    std::vector<char> line(HxTextStream::kBufferSize + 100);
    ASSERT_EQ(stream.ReadLineA(line.data(), static_cast<int>(line.size())), 1);
    EXPECT_EQ(std::string(line.data()), bytes.substr(0, bytes.size() - 2));
    ASSERT_EQ(stream.ReadLineA(line.data(), static_cast<int>(line.size())), 1);
    EXPECT_EQ(std::string(line.data()), "b");
}

TEST(TextStream, ManyLinesAcrossBufferRefills) {
    std::string bytes;
    for (int i = 0; i < 60000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    ASSERT_GT(bytes.size(), 2u * HxTextStream::kBufferSize);
    HxTextStream stream(MemFileOf(bytes));
    WCHAR line[80];
    for (int i = 0; i < 60000; ++i) {
        ASSERT_EQ(stream.ReadLine(line, 80), 1) << i;
        ASSERT_EQ(CString(line).ToUtf8(), "line " + std::to_string(i));
    }
    EXPECT_EQ(stream.ReadLine(line, 80), 0);
}

TEST(TextStream, SmallSizes) {
    HxTextStream stream(MemFileOf("abc\n"));
    WCHAR w[4] = {u'q', 0, 0, 0};
    EXPECT_EQ(stream.ReadLine(w, 0), 1);
    EXPECT_EQ(w[0], u'q');  // nothing stored
    char a[2] = {'q', 0};
    EXPECT_EQ(stream.ReadLineA(a, 1), 0);
    EXPECT_EQ(stream.ReadLineA(a, 2), 1);  // room for one byte
    EXPECT_EQ(std::string(a), "a");
}

TEST(TextStream, ALeadByteInAOneByteBufferNeverRunsPastIt) {
    CodePages pages(932, 932);
    HxTextStream stream(MemFileOf("\x95\x5C\n"));
    char a[3] = {'q', 'q', '!'};
    EXPECT_EQ(stream.ReadLineA(a, 2), 1);
    EXPECT_EQ(a[1], 0);  // terminated inside the buffer
    EXPECT_EQ(a[2], '!');
}

TEST(TextStream, MarkIsReadOnlyAtTheStartOfAFile) {
    CMemFile* file = MemFileOf(std::string("\xFF\xFE" "a\0", 4));
    file->Seek(1, CFile::begin);
    HxTextStream stream;
    EXPECT_EQ(stream.Attach(file), nullptr);
    EXPECT_EQ(stream.GetEncoding(), HXENC_NONE);
    EXPECT_EQ(file->GetPosition(), 1u);

    HxTextStream marked(MemFileOf(std::string("\xFE\xFF\0a", 4)));
    EXPECT_EQ(marked.GetEncoding(), HXENC_UTF16BE);
    EXPECT_EQ(marked.GetPosition(), 2u);
    HxTextStream utf8(MemFileOf("\xEF\xBB\xBFz"));
    EXPECT_EQ(utf8.GetEncoding(), HXENC_UTF8);
    EXPECT_EQ(utf8.GetPosition(), 3u);
    HxTextStream plain(MemFileOf("\xEF\xBBz"));
    EXPECT_EQ(plain.GetEncoding(), HXENC_NONE);
    EXPECT_EQ(plain.GetPosition(), 0u);
}

TEST(TextStream, PositionSeekAndBytes) {
    HxTextStream stream(MemFileOf("abc\r\ndefgh"));
    WCHAR line[20];
    ASSERT_EQ(stream.ReadLine(line, 20), 1);
    EXPECT_EQ(stream.GetPosition(), 5u);  // although the whole file was read ahead
    char bytes[4] = {};
    EXPECT_TRUE(stream.ReadBytes(bytes, 3));
    EXPECT_EQ(std::string(bytes, 3), "def");
    EXPECT_EQ(stream.GetPosition(), 8u);
    EXPECT_FALSE(stream.ReadBytes(bytes, 3));  // only two left
    EXPECT_TRUE(stream.ReadBytes(bytes, 0));

    EXPECT_EQ(stream.Seek(1, CFile::begin), 1u);
    ASSERT_EQ(stream.ReadLine(line, 20), 1);
    EXPECT_EQ(std::u16string(line), u"bc");
}

struct TextStreamFile : ::testing::Test {
    TempDir dir{"textstream"};
    std::string Path(const char* name) const { return dir.path() + "/" + name; }
    CFile* OpenRW(const std::string& path) {
        auto* file = new CFile();
        EXPECT_TRUE(file->Open(CString::FromUtf8(path), CFile::modeReadWrite | CFile::modeCreate |
                                                            CFile::modeNoTruncate | CFile::shareDenyNone));
        return file;
    }
};

TEST_F(TextStreamFile, WrittenTextReachesTheFileAtEachStage) {
    const std::string path = Path("w.txt");
    {
        HxTextStream stream(OpenRW(path));
        stream.WriteTextA("abc");
        EXPECT_EQ(ReadAll(path), "");  // still in the buffer
        EXPECT_EQ(stream.GetPosition(), 3u);
        stream.Flush();
        EXPECT_EQ(ReadAll(path), "abc");

        // Filling the buffer writes it out without a flush.
        std::string big(HxTextStream::kBufferSize, 'z');
        stream.WriteBytes(big.data(), static_cast<int>(big.size()));
        EXPECT_EQ(ReadAll(path).size(), 3u + HxTextStream::kBufferSize);
        EXPECT_EQ(stream.GetPosition(), 3u + HxTextStream::kBufferSize);
        stream.WriteTextA("tail");
    }
    // The destructor wrote the rest.
    std::string all = ReadAll(path);
    EXPECT_EQ(all.size(), 3u + HxTextStream::kBufferSize + 4);
    EXPECT_EQ(all.substr(all.size() - 4), "tail");

    const std::string path2 = Path("d.txt");
    HxTextStream stream(OpenRW(path2));
    stream.WriteTextA("x\r\n");
    CFile* file = stream.Detach();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(path2), "x\r\n");
    file->Write("more", 4);  // the caller still has it open
    file->Close();
    delete file;
    EXPECT_EQ(ReadAll(path2), "x\r\nmore");
}

TEST_F(TextStreamFile, WideTextIsWrittenInTheFilesEncoding) {
    CodePages pages(932, 932);
    const std::string oem = Path("oem.txt");
    {
        HxTextStream stream(OpenRW(oem));
        EXPECT_EQ(stream.WriteText(nullptr), 0);
        EXPECT_EQ(stream.WriteText(u""), 1);
        EXPECT_EQ(stream.WriteText(u"\u8868=1\r\n"), 1);
        stream.WriteFormat(u"%s=%d\r\n", CString(u"k\u3042"), 42);
        EXPECT_EQ(stream.WriteTextA(nullptr), 0);
        EXPECT_EQ(stream.WriteTextA(""), 1);
        stream.WriteFormatA("%s|%S|%d|%c|%I64d\r\n", "ab", u"\u8868", 7, 'q', static_cast<long long>(1) << 40);
    }
    EXPECT_EQ(ReadAll(oem), "\x95\x5C=1\r\nk\x82\xA0=42\r\nab|\x95\x5C|7|q|1099511627776\r\n");

    const std::string utf8 = Path("utf8.txt");
    WriteAll(utf8, "\xEF\xBB\xBF");
    {
        HxTextStream stream(OpenRW(utf8));
        EXPECT_EQ(stream.GetEncoding(), HXENC_UTF8);
        stream.WriteText(u"\u8868\r\n");
    }
    EXPECT_EQ(ReadAll(utf8), "\xEF\xBB\xBF\xE8\xA1\xA8\r\n");

    // What was written reads back the same way.
    CFile* back = OpenRW(utf8);
    HxTextStream reader(back);
    WCHAR line[20];
    ASSERT_EQ(reader.ReadLine(line, 20), 1);
    EXPECT_EQ(std::u16string(line), u"\u8868");
}

TEST(TextStream, WriteFailureComesOutOfTheFile) {
    static BYTE fixed[16];
    auto* file = new CMemFile(fixed, sizeof fixed, 0);  // cannot grow
    file->SetLength(0);
    HxTextStream stream(file);
    stream.WriteTextA("0123456789abcdefghij");
    EXPECT_THROW(stream.Flush(), CMemoryException);
    // Nothing is left pending to fail again at destruction.
    EXPECT_NO_THROW(stream.Flush());
}

TEST(TextStreamBlocks, TransferElementsAndStopAtTheEnd) {
    CMemFile file;
    const std::string data = "0123456789";
    EXPECT_EQ(HxTextStream::WriteBlocks(&file, data.data(), 2, 5, nullptr), 10u);
    EXPECT_EQ(HxTextStream::WriteBlocks(&file, data.data(), 0, 5, nullptr), 0u);
    EXPECT_EQ(file.GetLength(), 10u);
    file.SeekToBegin();
    char out[20] = {};
    EXPECT_EQ(HxTextStream::ReadBlocks(&file, out, 4, 5, nullptr), 10u);  // only 10 there
    EXPECT_EQ(std::string(out), data);
    EXPECT_EQ(HxTextStream::ReadBlocks(&file, out, 4, 0, nullptr), 0u);
}

// Records every report of a block transfer.
class ProgressRecorder : public HxProgress {
public:
    int SetProgress(ULONGLONG done, ULONGLONG total) override {
        reports.emplace_back(done, total);
        return 0;
    }
    std::vector<std::pair<ULONGLONG, ULONGLONG>> reports;
};

TEST(TextStreamBlocks, TheProgressSinkHearsEachPiece) {
    const ULONGLONG total = HxTextStream::kBlockPiece + 10;
    std::vector<char> data(total, 'd');
    CMemFile file;
    ProgressRecorder written;
    EXPECT_EQ(HxTextStream::WriteBlocks(&file, data.data(), 1, total, &written), total);
    const std::vector<std::pair<ULONGLONG, ULONGLONG>> pieces = {{HxTextStream::kBlockPiece, total},
                                                                 {total, total}};
    EXPECT_EQ(written.reports, pieces);

    file.SeekToBegin();
    ProgressRecorder read;
    EXPECT_EQ(HxTextStream::ReadBlocks(&file, data.data(), 2, total / 2, &read), total);
    EXPECT_EQ(read.reports, pieces);
}

}  // namespace

// For the tests of downloads and uploads: recognisable file contents, zlib
// streams as a client makes and reads them, and files' last-write times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "util/file/hxfile.h"

namespace transfertest {

// `n` letters in a pattern that does not repeat at any short period.
inline std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

// The zlib stream expanded (into at most `room` bytes); a marker when it is
// not one.
inline std::string Inflate(const std::string& stream, size_t room = 1 << 20) {
    std::vector<Bytef> out(room);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()) != Z_OK) {
        return "<not a zlib stream>";
    }
    return std::string(out.begin(), out.begin() + size);
}

// The data as one zlib stream.
inline std::string Deflate(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::vector<Bytef> out(size);
    EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK);
    return std::string(out.begin(), out.begin() + size);
}

// Sets a file's last-write time to `seconds` since 1970.
inline void SetWriteTime(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// A file whose reads fail from `failAt` on, as HxFile's do when the disk
// gives an error: the bytes before it come, then reads give 0 before the
// end.
class FailingFrom : public HxFile {
public:
    FailingFrom(const CString& path, ULONGLONG failAt) : failAt_(failAt) {
        opened = Open(path, CFile::modeRead | CFile::shareDenyWrite);
    }
    UINT Read(void* buffer, UINT count) override {
        const ULONGLONG position = GetPosition();
        if (position >= failAt_) return 0;
        return HxFile::Read(buffer, static_cast<UINT>(std::min<ULONGLONG>(count, failAt_ - position)));
    }
    BOOL opened = FALSE;

private:
    ULONGLONG failAt_;
};

}  // namespace transfertest

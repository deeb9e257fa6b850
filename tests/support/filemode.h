// The umask switched for a test, and a file's permission bits: for tests of
// the modes that files are made with.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace testsupport {

// Sets the process's umask; puts the old one back at the end of the scope.
class UmaskSwitch {
public:
    explicit UmaskSwitch(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskSwitch() { ::umask(old_); }
    UmaskSwitch(const UmaskSwitch&) = delete;
    UmaskSwitch& operator=(const UmaskSwitch&) = delete;

private:
    mode_t old_;
};

// The permission bits of the file at `path` (a link is followed); -1 when
// it cannot be looked at.
inline int PermissionsOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace testsupport

// Names for new files that do not collide with existing ones.
#include "util/file/pathutil.h"

#include <cstdlib>

#include "platform/wintime.h"
#include "util/file/fileopen.h"
#include "util/file/pathparts.h"

BOOL MakeDatedName(CString& name, LPCWSTR folder, LPCWSTR extension) {
    CString base(folder);
    AddBackslash(base);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    base.AppendFormat(u"%04d%02d%02d-%02d%02d%02d", static_cast<int>(now.wYear), static_cast<int>(now.wMonth),
                      static_cast<int>(now.wDay), static_cast<int>(now.wHour), static_cast<int>(now.wMinute),
                      static_cast<int>(now.wSecond));
    LPCWSTR ext = extension ? extension : u"";
    for (int n = 0; n < 10000; ++n) {
        name.Format(u"%s-%d%s", base, n, ext);
        if (!FileExistsFast(name)) return TRUE;
    }
    for (int tries = 0; tries < 10000; ++tries) {
        name.Format(u"%s-%04d%s", base, std::abs(std::rand()) % 10000, ext);
        if (!FileExistsFast(name)) return TRUE;
    }
    return FALSE;
}

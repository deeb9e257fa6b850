#include "platform/realplace.h"

#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

RealPlace RealPlaceOf(RealPathResolver& resolver, LPCWSTR filePath, LPCWSTR folderPath) {
    std::string file, folder;
    const bool folderKnown = resolver.Resolve(folderPath, folder);
    if (!resolver.Resolve(filePath, file)) {
        // A path that a file root keeps out reaches nothing the caller may
        // have: outside, as a link that leads out is.
        const DWORD error = GetLastError();
        return error == ERROR_CANT_RESOLVE_FILENAME_LOOP || error == ERROR_ACCESS_DENIED ? RealPlace::Unknown
                                                                                       : RealPlace::Nowhere;
    }
    if (!folderKnown) return RealPlace::Unknown;
    if (file == folder) return RealPlace::Folder;
    if (folder.back() != '/') folder.push_back('/');
    return file.starts_with(folder) ? RealPlace::Below : RealPlace::Outside;
}

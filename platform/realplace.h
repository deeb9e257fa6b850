// Where the file a Windows path really reaches stands to the folder another
// really reaches: the Linux paths behind the two, compared as Linux names.
#pragma once

#include "platform/pathmap.h"
#include "platform/wintypes.h"

// Where the file that `filePath` really reaches stands to the folder that
// `folderPath` really reaches. The platform's path mapping decides what a
// Windows path opens (a name missing as written is taken in another case,
// symbolic links are followed), and Linux names differ by case: so the
// Windows spelling of two paths can compare alike while they reach
// different folders.
enum class RealPlace {
    Nowhere,  // the file path maps to no Linux path: it opens nothing
    Unknown,  // what it reaches cannot be told; taken as outside
    Outside,
    Folder,  // the folder itself
    Below,
};

// The folder is resolved first: the file, which mostly lies in it, then
// finds its folder's real path known (one resolver, one decision).
RealPlace RealPlaceOf(RealPathResolver& resolver, LPCWSTR filePath, LPCWSTR folderPath);

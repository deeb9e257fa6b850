// The library's version resource: its file version is printed in the start
// banner of the log.
#include "platform/versionres.h"

ZELSV_VERSION_RESOURCE({
    .fileVersion = {8, 0, 0, 2},
    .productVersion = {8, 0, 0, 2},
    .strings = {.companyName = u"Plotwise",
                .fileDescription = u"ZelSv2 automation file service",
                .fileVersion = u"8.0.0.2",
                .internalName = u"ZelSv2",
                .originalFilename = u"ZelSv2.so",
                .productName = u"Plotwise SVX-QT2",
                .productVersion = u"8.0.0.2"},
})

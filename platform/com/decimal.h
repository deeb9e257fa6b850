// The OLE automation value types DECIMAL and CY (currency), laid out as the
// automation interfaces pass them.
#pragma once

#include "platform/wintypes.h"

// A 96-bit unsigned integer (Hi32:Mid32:Lo32) divided by 10^scale (0..28),
// negative when sign is DECIMAL_NEG.
struct DECIMAL {
    USHORT wReserved;
    union {
        struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    union {
        struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
};
using LPDECIMAL = DECIMAL*;
static_assert(sizeof(DECIMAL) == 16);

constexpr BYTE DECIMAL_NEG = 0x80;

// Currency: a 64-bit integer count of ten-thousandths.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};
static_assert(sizeof(CY) == 8);

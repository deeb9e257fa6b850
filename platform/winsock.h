// Windows Sockets start and end as a library uses them. Linux sockets need
// no start; the calls keep Windows' version negotiation and the count of
// starts, so that a caller learns the version it got and must end what it
// started. Versions 1.0 to 2.2 are available.
#pragma once

#include "platform/wintypes.h"

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
constexpr int SOCKET_ERROR = -1;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEFAULT = 10014;

struct WSADATA {
    WORD wVersion;       // the version the caller is to use
    WORD wHighVersion;   // the highest version available (2.2)
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

// 0 on success with *data filled: wVersion is the requested version, or 2.2
// when more was asked. WSAVERNOTSUPPORTED (nothing counted) for a request
// below 1.0; WSAEFAULT for a null data.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// Ends one start: 0, or SOCKET_ERROR with WSAGetLastError WSANOTINITIALISED
// when no start is left.
int WSACleanup();
// The calling thread's last error.
int WSAGetLastError();

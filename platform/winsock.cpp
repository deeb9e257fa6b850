/*
 * Negotiates a Windows Sockets version and counts successful starts in one atomic counter, which
 * WSACleanup takes down again. Failures are left in the thread's last error, where WSAGetLastError
 * reads them.
 */
#include "platform/winsock.h"

#include <atomic>
#include <cstring>

#include "platform/lasterror.h"

namespace {

std::atomic<int> g_starts{0};

constexpr WORD kHighest = MAKEWORD(2, 2);

// Version words compare by major, then minor.
int VersionKey(WORD v) { return LOBYTE(v) * 256 + HIBYTE(v); }

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    // MAKEWORD keeps the major version in the low byte, so raw words would misorder: 1.1 is 0x0101
    // and 2.0 is 0x0002, but their keys are 257 and 512.
    if (VersionKey(versionRequested) < VersionKey(MAKEWORD(1, 0))) {
        SetLastError(WSAVERNOTSUPPORTED);
        if (data) {
            std::memset(data, 0, sizeof *data);
            data->wVersion = kHighest;
            data->wHighVersion = kHighest;
        }
        return WSAVERNOTSUPPORTED;
    }
    if (!data) {
        SetLastError(WSAEFAULT);
        return WSAEFAULT;
    }
    std::memset(data, 0, sizeof *data);
    data->wVersion = VersionKey(versionRequested) > VersionKey(kHighest) ? kHighest : versionRequested;
    data->wHighVersion = kHighest;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_starts;
    return 0;
}

int WSACleanup() {
    int n = g_starts.load();
    // A failed exchange reloads n, so the count never drops below zero.
    while (n > 0 && !g_starts.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

// Windows keeps the sockets' error in the thread's last error too.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

// The retries that the log writers of this library share: a busy log file
// (another process appending, a virus scanner holding it) is tried again
// after a short pause rather than losing the line at once.
#pragma once

#include <memory>

#include "platform/crtstdio.h"
#include "platform/wintime.h"
#include "platform/wintypes.h"
#include "util/file/semaphore.h"

namespace log_retry {

constexpr int kOpenAttempts = 20;

// 1 to 64 ms (mask 0x3F) or 1 to 32 ms (mask 0x1F), from the tick count, so
// that competing writers drift apart.
inline void Pause(DWORD mask) { Sleep((GetTickCount() & mask) + 1); }

// Takes the lock files of `path`, up to `attempts` tries; null when they
// could not be had (the caller then goes on without them).
inline std::unique_ptr<HxSemaphore> TakeLockFiles(LPCWSTR path, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        auto semaphore = std::make_unique<HxSemaphore>(path);
        if (semaphore->IsLocked()) return semaphore;
        semaphore.reset();
        if (i + 1 < attempts) Pause(0x3F);
    }
    return nullptr;
}

// `path` opened for appending in text mode, up to kOpenAttempts tries.
inline CrtFile* OpenAppendRetried(LPCWSTR path, DWORD pauseMask) {
    for (int i = 0; i < kOpenAttempts; ++i) {
        if (CrtFile* file = CrtOpenAppend(path, u"at")) return file;
        if (i + 1 < kOpenAttempts) Pause(pauseMask);
    }
    return nullptr;
}

}  // namespace log_retry

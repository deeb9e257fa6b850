// Handles a test opened, closed at the end of the test whatever way it ends,
// so that one failing case leaves no lock behind for the next.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/handles.h"

namespace testsupport {

class OpenHandles {
public:
    OpenHandles() = default;
    OpenHandles(const OpenHandles&) = delete;
    OpenHandles& operator=(const OpenHandles&) = delete;
    ~OpenHandles() { CloseAll(); }

    // Keeps a handle that opened (INVALID_HANDLE_VALUE is passed through).
    HANDLE Track(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) handles_.push_back(h);
        return h;
    }
    // Closes one handle now; the close must succeed.
    void Close(HANDLE h) {
        auto it = std::find(handles_.begin(), handles_.end(), h);
        if (it != handles_.end()) handles_.erase(it);
        EXPECT_TRUE(CloseHandle(h));
    }
    void CloseAll() {
        for (HANDLE h : handles_) CloseHandle(h);
        handles_.clear();
    }

private:
    std::vector<HANDLE> handles_;
};

}  // namespace testsupport

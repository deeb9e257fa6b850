// The two forms of the SHA-1 compression function behind CSHA1: the
// portable one, and one on the processor's SHA instructions where it has
// them. CSHA1 picks one when first used; both are here so that they can be
// held to the same results.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

namespace sha1transform {

// Compresses `count` 64-byte blocks into the state; the message schedule
// runs in the sixteen words of `workspace`.
void Portable(DWORD state[5], DWORD workspace[16], const BYTE* blocks, std::size_t count);

// Whether this processor has the SHA instructions (and the SSE levels they
// come with); where it has not, ShaInstructions must not be called.
bool HasShaInstructions();
void ShaInstructions(DWORD state[5], const BYTE* blocks, std::size_t count);

}  // namespace sha1transform

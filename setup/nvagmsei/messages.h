#pragma once
// The agent set-up's messages: a text of the language library with its
// inserts filled (at most kMaxInserts of the arguments are used).
//
// The text is allocated with malloc and belongs to the caller.
// Engine's thread only.
#include <cstdint>

namespace velmoran::setup::agent {

constexpr int kMaxInserts = 9;

// True with the formatted text in *out; false (and *out null) when the
// language library has no string `id`.
bool report_event(uint32_t id, char** out, int argc, const char* const* args);

}  // namespace velmoran::setup::agent

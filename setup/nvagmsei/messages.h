#pragma once
// The agent set-up's messages: a text of the language library (the
// plug-in's language module "NVAGMSEI", where all its texts are) with its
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
// Message `id` with its insert as the last-error text ("Unknown
// Error(No description)" when the language library has no string `id`).
void SetLastErrorMessage(uint32_t id, const char* insert = nullptr);

}  // namespace velmoran::setup::agent

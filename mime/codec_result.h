#pragma once
// MfcCodecResult: what every content codec of the library returns. `code`
// is the codec's own result (0 clean, a count of skipped characters, or a
// negative failure as each function documents); `errorAt` is the offset in
// the input of the first irregular byte or line, kNoError when there was
// none. It converts to the code, so callers that only compare the code keep
// doing so.
#include <cstdint>

namespace velmoran::mime {

struct MfcCodecResult {
  static constexpr uint32_t kNoError = 0xFFFFFFFFu;

  int32_t code = 0;
  uint32_t errorAt = kNoError;

  constexpr MfcCodecResult() = default;
  constexpr MfcCodecResult(int32_t c, uint32_t at = kNoError) : code(c), errorAt(at) {}
  constexpr operator int32_t() const { return code; }
  constexpr bool HasError() const { return errorAt != kNoError; }
  // Keeps the earliest error position of two results.
  void NoteError(uint32_t at) {
    if (at < errorAt) errorAt = at;
  }
};

}  // namespace velmoran::mime

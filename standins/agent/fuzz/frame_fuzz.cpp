// The agent's frame reader: a byte stream split into frames and parsed.
#include <cstddef>
#include <cstdint>

#include "standins/agent/frame.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvma_wire::FrameSplitter splitter;
  // Feed in two slices to exercise partial frames.
  size_t half = size / 2;
  splitter.Feed(data, half);
  std::vector<uint8_t> body;
  nvma_wire::Frame f;
  while (splitter.Next(body)) nvma_wire::ParseFrameBody(body.data(), body.size(), f);
  splitter.Feed(data + half, size - half);
  while (splitter.Next(body))
    if (nvma_wire::ParseFrameBody(body.data(), body.size(), f)) {
      auto again = nvma_wire::EncodeFrame(f);
      nvma_wire::Frame g;
      if (!nvma_wire::ParseFrameBody(again.data() + 4, again.size() - 4, g)) __builtin_trap();
    }
  return 0;
}

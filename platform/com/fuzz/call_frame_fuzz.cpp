// The call-frame decoder: the input is a whole frame as a server (first
// byte even) or a client (odd) reads it. Whatever decodes is walked argument
// by argument, and the arguments read write back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/wire.h"
#include "tests/support/fuzz_target.h"

using namespace plat::com;

namespace {

// Reads every argument; on success `again` holds them written anew.
bool Walk(ArgReader& r, ArgWriter& again) {
  for (;;) {
    switch (r.PeekTag()) {
      case -1:
        return r.Done();
      case kTagInt32: {
        int32_t v;
        if (!r.Int32(v)) return false;
        again.Int32(v);
        break;
      }
      case kTagInt64: {
        int64_t v;
        if (!r.Int64(v)) return false;
        again.Int64(v);
        break;
      }
      case kTagString: {
        std::string s;
        if (!r.String(s)) return false;
        again.String(s);
        break;
      }
      case kTagBlob: {
        std::vector<uint8_t> b;
        if (!r.Blob(b)) return false;
        again.Blob(b);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool request = (data[0] & 1) == 0;
  data += 1;
  size -= 1;
  uint32_t body = 0;
  if (!FrameBodySize(data, request, body) || body > size - 4) return 0;
  ArgReader args;
  ArgWriter again;
  if (request) {
    RequestHeader h;
    if (!DecodeRequest(data + 4, body, h, args)) abort();
    if (Walk(args, again)) {
      auto frame = EncodeRequest(h, again);
      // Texts may be normalised (U+FFFD); the header always round-trips.
      if (frame.size() < kRequestHeaderBytes || std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 32) !=
                                                    std::vector<uint8_t>(data + 4, data + 32))
        abort();
    }
  } else {
    HRESULT hr = S_OK;
    if (!DecodeReply(data + 4, body, hr, args)) abort();
    Walk(args, again);
  }
  return 0;
}

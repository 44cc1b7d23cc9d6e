#include "platform/com/guid.h"

#include <cstdio>

#include "platform/bytes.h"

namespace plat::com {

std::string GuidToString(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

void GuidToWire(const GUID& g, uint8_t* out) {
  StoreU32le(out, g.Data1);
  StoreU16le(out + 4, g.Data2);
  StoreU16le(out + 6, g.Data3);
  for (size_t i = 0; i < 8; ++i) out[8 + i] = g.Data4[i];
}

GUID GuidFromWire(const uint8_t* in) {
  GUID g;
  g.Data1 = LoadU32le(in);
  g.Data2 = LoadU16le(in + 4);
  g.Data3 = LoadU16le(in + 6);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = in[8 + i];
  return g;
}

}  // namespace plat::com

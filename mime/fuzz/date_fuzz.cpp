// Fuzzes the RFC 822 date parser and the date-time body built on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/field_body.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcDateTime dt(text, nullptr);
  if (dt.Month() < 1 || dt.Month() > 12 || dt.Day() < 1 || dt.Day() > 31 || dt.Hour() > 23 ||
      dt.Minute() > 59 || dt.Second() > 59)
    std::abort();
  (void)dt.EpochSeconds();
  (void)dt.JulianDay();
  // What is composed from the values reads back as the same date and time.
  dt.SetZone(dt.Zone());
  CMfcDateTime back(dt.AsString(), nullptr);
  if (back.Year() != dt.Year() || back.Month() != dt.Month() || back.Day() != dt.Day() ||
      back.SecondsOfDay() != dt.SecondsOfDay())
    std::abort();
  CMfcMsgId id(text, nullptr);
  (void)id.LocalPart();
  id.SetDomain(id.Domain());
  (void)id.AsString();
  return 0;
}

#include "lib/service/managed_api/managed_wire.h"

#include <utility>

#include "platform/bytes.h"
#include "platform/text.h"

namespace velmoran::managed {

namespace {

void PutBstr(plat::ByteWriter& out, const Bstr& value) {
  if (!value) {
    out.u32le(kNullBstrCount);
    return;
  }
  std::vector<uint8_t> units = plat::Utf8ToUtf16LeBytes(*value, false);
  out.u32le(static_cast<uint32_t>(units.size() / 2));
  out.raw(units.data(), units.size());
}

bool GetBstr(plat::ByteReader& in, Bstr& value) {
  uint32_t count = in.u32le();
  if (!in.ok()) return false;
  if (count == kNullBstrCount) {
    value.reset();
    return true;
  }
  if (count > in.left() / 2) return in.fail();
  const uint8_t* units = in.take(size_t{count} * 2);
  if (units == nullptr) return false;
  value = plat::Utf16ToUtf8(plat::Utf16LeBytesToUtf16(units, size_t{count} * 2));
  return true;
}

}  // namespace

SafeArray SafeArray::OfStrings(std::vector<Bstr> elements) {
  SafeArray a;
  a.bounds.push_back(SafeArrayBound{static_cast<uint32_t>(elements.size()), 0});
  a.strings = std::move(elements);
  return a;
}

void WriteBstr(plat::com::ArgWriter& out, const Bstr& value) {
  plat::ByteWriter w;
  PutBstr(w, value);
  out.Blob(w.bytes());
}

bool ReadBstr(plat::com::ArgReader& in, Bstr& value) {
  std::vector<uint8_t> blob;
  if (!in.Blob(blob)) return false;
  plat::ByteReader r(blob.data(), blob.size());
  return GetBstr(r, value) && r.atEnd();
}

void WriteSafeArray(plat::com::ArgWriter& out, const SafeArray* array) {
  plat::ByteWriter w;
  w.u8(array ? 1 : 0);
  if (array) {
    w.u16le(array->fFeatures);
    w.u16le(static_cast<uint16_t>(array->bounds.size()));
    for (const SafeArrayBound& b : array->bounds) {
      w.u32le(b.cElements);
      w.i32le(b.lLbound);
    }
    if (array->fFeatures & FADF_BSTR) {
      w.u32le(static_cast<uint32_t>(array->strings.size()));
      for (const Bstr& s : array->strings) PutBstr(w, s);
    } else {
      w.u32le(static_cast<uint32_t>(array->data.size()));
      w.raw(array->data.data(), array->data.size());
    }
  }
  out.Blob(w.bytes());
}

bool ReadSafeArray(plat::com::ArgReader& in, bool& present, SafeArray& array) {
  array = SafeArray{};
  present = false;
  std::vector<uint8_t> blob;
  if (!in.Blob(blob)) return false;
  plat::ByteReader r(blob.data(), blob.size());
  uint8_t flag = r.u8();
  if (!r.ok() || flag > 1) return false;
  if (flag == 0) return r.atEnd();
  array.fFeatures = r.u16le();
  uint16_t dims = r.u16le();
  if (!r.ok() || dims > r.left() / 8) return false;
  uint64_t elements = dims == 0 ? 0 : 1;
  for (uint16_t i = 0; i < dims; ++i) {
    SafeArrayBound b;
    b.cElements = r.u32le();
    b.lLbound = r.i32le();
    elements = std::min<uint64_t>(elements * b.cElements, uint64_t{kMaxSafeArrayElements} + 1);
    array.bounds.push_back(b);
  }
  if (!r.ok() || elements > kMaxSafeArrayElements) return false;
  uint32_t count = r.u32le();
  if (!r.ok()) return false;
  if (array.fFeatures & FADF_BSTR) {
    if (count != elements || count > r.left() / 4) return false;
    array.strings.resize(count);
    for (Bstr& s : array.strings)
      if (!GetBstr(r, s)) return false;
  } else {
    const uint8_t* bytes = r.take(count);
    if (bytes == nullptr) return false;
    array.data.assign(bytes, bytes + count);
  }
  present = r.atEnd();
  return present;
}

void WriteStatisticsRecord(plat::com::ArgWriter& out, const tagTRANSPORT_STATISTICS* record) {
  if (record == nullptr) {
    out.Blob(nullptr, 0);
    return;
  }
  uint8_t bytes[kTransportStatisticsSize];
  WriteTransportStatistics(*record, bytes);
  out.Blob(bytes, sizeof bytes);
}

bool ReadStatisticsRecord(plat::com::ArgReader& in, bool& present, tagTRANSPORT_STATISTICS& record) {
  record = tagTRANSPORT_STATISTICS{};
  present = false;
  std::vector<uint8_t> blob;
  if (!in.Blob(blob)) return false;
  if (blob.empty()) return true;
  if (blob.size() != kTransportStatisticsSize) return false;
  present = ReadTransportStatistics(blob.data(), blob.size(), record);
  return present;
}

}  // namespace velmoran::managed

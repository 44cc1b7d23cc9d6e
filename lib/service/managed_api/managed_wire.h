#pragma once
// The managed-code interfaces' own argument encodings, each carried in one
// wire.h Blob argument (little-endian):
//   BSTR       u32 count of UTF-16 units, 0xFFFFFFFF for a null BSTR (no
//              units follow), then the units; an empty BSTR has count 0
//   SAFEARRAY  u8 0 (null array) or 1, then u16 fFeatures, u16 cDims,
//              cDims × (u32 cElements, i32 lLbound), u32 element count
//              (the product of the cElements, at most kMaxSafeArrayElements);
//              with FADF_BSTR the elements as BSTRs, otherwise u32 byte
//              count and the elements' raw bytes
//   RECORD     empty (a null record pointer) or the 308 bytes of
//              tagTRANSPORT_STATISTICS
// Readers fail on anything else (wrong length, left-over bytes, counts that
// disagree). Pure functions; no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/statistics/transport_statistics.h"
#include "platform/com/wire.h"

namespace velmoran::managed {

// A BSTR in memory: UTF-8, std::nullopt for the null BSTR.
using Bstr = std::optional<std::string>;

constexpr uint16_t FADF_BSTR = 0x0100;
constexpr uint16_t FADF_VARIANT = 0x0800;
constexpr uint32_t kNullBstrCount = 0xFFFFFFFFu;
// Elements a decoded array may hold (the frame bounds the bytes already).
constexpr uint32_t kMaxSafeArrayElements = 65536;

struct SafeArrayBound {
  uint32_t cElements = 0;
  int32_t lLbound = 0;
};

struct SafeArray {
  uint16_t fFeatures = FADF_BSTR;
  std::vector<SafeArrayBound> bounds;  // one per dimension
  std::vector<Bstr> strings;           // with FADF_BSTR: the elements in data order
  std::vector<uint8_t> data;           // otherwise: the elements' raw bytes

  // A one-dimensional BSTR array of `elements`, lower bound 0.
  static SafeArray OfStrings(std::vector<Bstr> elements);
};

void WriteBstr(plat::com::ArgWriter& out, const Bstr& value);
bool ReadBstr(plat::com::ArgReader& in, Bstr& value);

void WriteSafeArray(plat::com::ArgWriter& out, const SafeArray* array);
// `present` false for a null array.
bool ReadSafeArray(plat::com::ArgReader& in, bool& present, SafeArray& array);

void WriteStatisticsRecord(plat::com::ArgWriter& out, const tagTRANSPORT_STATISTICS* record);
bool ReadStatisticsRecord(plat::com::ArgReader& in, bool& present, tagTRANSPORT_STATISTICS& record);

}  // namespace velmoran::managed

#pragma once
// Values as the mail server's directory and store interfaces hand them out:
// empty, null, a 32- or 64-bit integer, a double, a date, a boolean, a UTF-8
// string, bytes, or an array of values with one or more dimensions.
//
// A date (VT_DATE) is an OLE Automation date held as a double: days since
// 30 December 1899, the fraction being the time of day (UTC here).
//
// A Variant owns what it holds; copies are deep. An array keeps its elements
// with the first index varying fastest, so element (i0, i1) of a
// two-dimensional array lies at (i0 - lower0) + count0 * (i1 - lower1).
// Dimensions are numbered from 1, as the callers of these interfaces count
// them.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "platform/types.h"

namespace velmoran::exchange {

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UI1 = 17,
  VT_I8 = 20,
  VT_ARRAY = 0x2000,
};

// Asking an array for a dimension or an element it does not have.
constexpr HRESULT DISP_E_BADINDEX = MakeHr(0x8002000Bu);

class Variant;

struct ArrayBound {
  LONG lower = 0;
  ULONG count = 0;
};

class SafeArray {
 public:
  SafeArray() = default;
  // An array of the given dimensions with empty elements.
  explicit SafeArray(std::vector<ArrayBound> bounds);

  ULONG Dims() const { return static_cast<ULONG>(m_bounds.size()); }
  HRESULT GetLBound(ULONG dim, LONG& lower) const;
  HRESULT GetUBound(ULONG dim, LONG& upper) const;
  // The element at the given indices (one per dimension), null when they do
  // not name one.
  const Variant* At(std::initializer_list<LONG> indices) const;
  Variant* At(std::initializer_list<LONG> indices);
  const std::vector<Variant>& Elements() const { return m_items; }

 private:
  long Offset(std::initializer_list<LONG> indices) const;

  std::vector<ArrayBound> m_bounds;
  std::vector<Variant> m_items;
};

class Variant {
 public:
  Variant() = default;
  static Variant Null();
  static Variant FromString(std::string text);
  static Variant FromInt32(int32_t value);
  static Variant FromInt64(int64_t value);
  static Variant FromBool(bool value);
  static Variant FromDouble(double value);
  static Variant FromDate(double oleDate);
  // A one-dimensional array of bytes (VT_ARRAY | VT_UI1).
  static Variant FromBytes(std::vector<uint8_t> bytes);
  // An array of values (VT_ARRAY | VT_VARIANT).
  static Variant FromArray(SafeArray array);
  // A one-dimensional array of strings, lower bound 0.
  static Variant FromStrings(const std::vector<std::string>& texts);

  uint16_t vt() const;
  bool IsEmpty() const { return std::holds_alternative<std::monostate>(m_value); }

  // The held value, null when the variant holds another kind.
  const std::string* String() const { return std::get_if<std::string>(&m_value); }
  const int32_t* Int32() const { return std::get_if<int32_t>(&m_value); }
  const int64_t* Int64() const { return std::get_if<int64_t>(&m_value); }
  const bool* Bool() const { return std::get_if<bool>(&m_value); }
  // A double or a date's value.
  const double* Double() const;
  // A number (integer, double, date) or a numeric text as a double; false
  // for anything else.
  bool ToDouble(double& out) const;
  const std::vector<uint8_t>* Bytes() const { return std::get_if<std::vector<uint8_t>>(&m_value); }
  const SafeArray* Array() const { return std::get_if<SafeArray>(&m_value); }

  // The value as a string conversion gives it: a string as it is, a number
  // in decimal (a double with all its digits), a date as "YYYY-MM-DD
  // HH:MM:SS" UTC, a boolean as "True" or "False", empty as "". False (and `out`
  // unchanged) for null, bytes and arrays.
  bool ToText(std::string& out) const;

 private:
  struct NullValue {};
  struct DateValue {
    double days;
  };
  std::variant<std::monostate, NullValue, int32_t, int64_t, bool, std::string, std::vector<uint8_t>, SafeArray, double,
               DateValue>
      m_value;
};

}  // namespace velmoran::exchange

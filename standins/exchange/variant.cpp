#include "standins/exchange/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace velmoran::exchange {

SafeArray::SafeArray(std::vector<ArrayBound> bounds) : m_bounds(std::move(bounds)) {
  size_t n = m_bounds.empty() ? 0 : 1;
  for (const ArrayBound& b : m_bounds) n *= b.count;
  m_items.resize(n);
}

HRESULT SafeArray::GetLBound(ULONG dim, LONG& lower) const {
  if (dim == 0 || dim > m_bounds.size()) return DISP_E_BADINDEX;
  lower = m_bounds[dim - 1].lower;
  return S_OK;
}

HRESULT SafeArray::GetUBound(ULONG dim, LONG& upper) const {
  if (dim == 0 || dim > m_bounds.size()) return DISP_E_BADINDEX;
  const ArrayBound& b = m_bounds[dim - 1];
  upper = static_cast<LONG>(static_cast<int64_t>(b.lower) + static_cast<int64_t>(b.count) - 1);
  return S_OK;
}

long SafeArray::Offset(std::initializer_list<LONG> indices) const {
  if (indices.size() != m_bounds.size() || m_bounds.empty()) return -1;
  long offset = 0;
  long stride = 1;
  size_t d = 0;
  for (LONG i : indices) {
    const ArrayBound& b = m_bounds[d++];
    int64_t rel = static_cast<int64_t>(i) - b.lower;
    if (rel < 0 || rel >= static_cast<int64_t>(b.count)) return -1;
    offset += static_cast<long>(rel) * stride;
    stride *= static_cast<long>(b.count);
  }
  return offset;
}

const Variant* SafeArray::At(std::initializer_list<LONG> indices) const {
  long off = Offset(indices);
  return off < 0 ? nullptr : &m_items[static_cast<size_t>(off)];
}

Variant* SafeArray::At(std::initializer_list<LONG> indices) {
  long off = Offset(indices);
  return off < 0 ? nullptr : &m_items[static_cast<size_t>(off)];
}

Variant Variant::Null() {
  Variant v;
  v.m_value = NullValue{};
  return v;
}

Variant Variant::FromString(std::string text) {
  Variant v;
  v.m_value = std::move(text);
  return v;
}

Variant Variant::FromInt32(int32_t value) {
  Variant v;
  v.m_value = value;
  return v;
}

Variant Variant::FromInt64(int64_t value) {
  Variant v;
  v.m_value = value;
  return v;
}

Variant Variant::FromBool(bool value) {
  Variant v;
  v.m_value = value;
  return v;
}

Variant Variant::FromDouble(double value) {
  Variant v;
  v.m_value = value;
  return v;
}

Variant Variant::FromDate(double oleDate) {
  Variant v;
  v.m_value = DateValue{oleDate};
  return v;
}

const double* Variant::Double() const {
  if (const double* d = std::get_if<double>(&m_value)) return d;
  if (const DateValue* d = std::get_if<DateValue>(&m_value)) return &d->days;
  return nullptr;
}

bool Variant::ToDouble(double& out) const {
  if (const double* d = Double()) {
    out = *d;
  } else if (const int32_t* i = Int32()) {
    out = *i;
  } else if (const int64_t* l = Int64()) {
    out = static_cast<double>(*l);
  } else if (const std::string* s = String()) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s->c_str(), &end);
    if (s->empty() || end != s->c_str() + s->size() || errno != 0 || !std::isfinite(v)) return false;
    out = v;
  } else {
    return false;
  }
  return true;
}

Variant Variant::FromBytes(std::vector<uint8_t> bytes) {
  Variant v;
  v.m_value = std::move(bytes);
  return v;
}

Variant Variant::FromArray(SafeArray array) {
  Variant v;
  v.m_value = std::move(array);
  return v;
}

Variant Variant::FromStrings(const std::vector<std::string>& texts) {
  SafeArray array({ArrayBound{0, static_cast<ULONG>(texts.size())}});
  for (size_t i = 0; i < texts.size(); ++i) *array.At({static_cast<LONG>(i)}) = FromString(texts[i]);
  return FromArray(std::move(array));
}

uint16_t Variant::vt() const {
  switch (m_value.index()) {
    case 0: return VT_EMPTY;
    case 1: return VT_NULL;
    case 2: return VT_I4;
    case 3: return VT_I8;
    case 4: return VT_BOOL;
    case 5: return VT_BSTR;
    case 6: return VT_ARRAY | VT_UI1;
    case 8: return VT_R8;
    case 9: return VT_DATE;
    default: return VT_ARRAY | VT_VARIANT;
  }
}

bool Variant::ToText(std::string& out) const {
  if (IsEmpty()) {
    out.clear();
  } else if (const std::string* s = String()) {
    out = *s;
  } else if (const int32_t* i = Int32()) {
    out = std::to_string(*i);
  } else if (const int64_t* l = Int64()) {
    out = std::to_string(*l);
  } else if (const bool* b = Bool()) {
    out = *b ? "True" : "False";
  } else if (const DateValue* d = std::get_if<DateValue>(&m_value)) {
    // Whole seconds since 1970 from the days since 1899-12-30.
    const double seconds = std::floor((d->days - 25569.0) * 86400.0 + 0.5);
    if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > 253402300799.0) return false;
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
    out = buffer;
  } else if (const double* v = std::get_if<double>(&m_value)) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *v);
    out = buffer;
  } else {
    return false;
  }
  return true;
}

}  // namespace velmoran::exchange

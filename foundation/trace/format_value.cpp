// DebugFormatValue: a bounded trace message built one value at a time.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/trace/trace.h"
#include "foundation/trace/trace_internal.h"

using velmoran::trace_detail::PrefixBytes;

void DebugFormatValue::Clear() {
  m_text[0] = '\0';
  m_bytes = 0;
  m_chars = 0;
}

// Appends the first kValueChars characters of `text`, as far as the buffer
// has room for whole characters.
void DebugFormatValue::AppendBounded(const char* text, size_t bytes) {
  bytes = PrefixBytes(text, bytes, kValueChars);
  size_t room = kMaxChars - m_chars;
  size_t take = PrefixBytes(text, bytes, room);
  std::memcpy(m_text + m_bytes, text, take);
  m_bytes += take;
  m_chars += velmoran::trace_detail::CountChars(text, take);
  m_text[m_bytes] = '\0';
}

DebugFormatValue& DebugFormatValue::Append(const char* text) {
  if (text == nullptr) text = "(null)";
  AppendBounded(text, std::strlen(text));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(char c) {
  AppendBounded(&c, 1);
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(char32_t c) {
  char buf[4];
  size_t n = 0;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    buf[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (c >> 6));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (c >> 12));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (c >> 18));
    buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  AppendBounded(buf, n);
  return *this;
}

namespace {
size_t Format(char (&buf)[96], const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t Format(char (&buf)[96], const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}
}  // namespace

DebugFormatValue& DebugFormatValue::Append(int32_t v) {
  char buf[96];
  AppendBounded(buf, Format(buf, "%ld", static_cast<long>(v)));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(uint32_t v) {
  char buf[96];
  AppendBounded(buf, Format(buf, "%lu", static_cast<unsigned long>(v)));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(bool v) {
  return Append(v ? "true" : "false");
}

DebugFormatValue& DebugFormatValue::Append(double v) {
  char buf[96];
  AppendBounded(buf, Format(buf, "%g", v));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(const void* p) {
  char buf[96];
  AppendBounded(buf, Format(buf, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(p)));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(int64_t v) {
  char buf[96];
  AppendBounded(buf, Format(buf, "%" PRId64, v));
  return *this;
}

DebugFormatValue& DebugFormatValue::Append(uint64_t v) {
  char buf[96];
  AppendBounded(buf, Format(buf, "%" PRIu64, v));
  return *this;
}

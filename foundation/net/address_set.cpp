#include "foundation/net/address_set.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <utility>
#include <cstring>

#include "foundation/trace/trace.h"

namespace {

constexpr const char* kModule = "address_set";

bool IsWhiteSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string WithoutWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!IsWhiteSpace(c)) out += c;
  }
  return out;
}

bool IsSeparator(CAddressSet::Separators kind, char c) {
  switch (kind) {
    case CAddressSet::Separators::CommaOrBlank:
      return c == ',' || c == ' ';
    case CAddressSet::Separators::Comma:
      return c == ',';
    case CAddressSet::Separators::CommaSemicolonOrWhiteSpace:
      return c == ',' || c == ';' || IsWhiteSpace(c);
  }
  return false;
}

// Completes a dotted mask of two or three fields with zero octets:
// "255.255" and "255.255." become "255.255.0.0", "255." becomes "255.0.0.0".
std::string CompleteMask(std::string mask) {
  size_t dots = 0;
  for (char c : mask) dots += c == '.';
  if (dots != 1 && dots != 2) return mask;
  if (mask.back() == '.') mask += '0';
  for (size_t fields = dots + 1; fields < 4; ++fields) mask += ".0";
  return mask;
}

// A mask text: a prefix length (no dot) or a dotted mask. False for a prefix
// length that is not a number from 1 to 32.
bool ParseMask(const std::string& text, CAddressSet::Octets& mask) {
  if (text.find('.') != std::string::npos) {
    if (!CAddressSet::parseAddress(CompleteMask(text), mask)) mask = {255, 255, 255, 255};
    return true;
  }
  if (text.empty() || text.size() > 2) return false;
  unsigned bits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits < 1 || bits > 32) return false;
  uint32_t m = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(m >> (24 - 8 * i));
  return true;
}

// The octet fields of a pattern: numbers, ranges and "*", exactly four.
bool ParsePattern(std::string_view p, CAddressSet::Element& e) {
  enum class State { FieldStart, AfterNumber, AfterDash, FieldDone };
  State state = State::FieldStart;
  int field = 0;
  size_t i = 0;
  auto readNumber = [&](uint8_t& out) {
    unsigned v = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    out = static_cast<uint8_t>(v);
    return true;
  };
  auto isDigit = [&] { return i < p.size() && p[i] >= '0' && p[i] <= '9'; };
  for (;;) {
    const bool atEnd = i >= p.size();
    switch (state) {
      case State::FieldStart:
        if (atEnd || field >= 4) return false;
        if (isDigit()) {
          if (!readNumber(e.low[field])) return false;
          e.high[field] = e.low[field];
          state = State::AfterNumber;
        } else if (p[i] == '*') {
          e.low[field] = 0;
          e.high[field] = 255;
          ++i;
          state = State::FieldDone;
        } else {
          return false;
        }
        break;
      case State::AfterNumber:
      case State::FieldDone:
        if (atEnd) return field == 3;
        if (state == State::AfterNumber && p[i] == '-') {
          ++i;
          state = State::AfterDash;
        } else if (p[i] == '.') {
          ++i;
          ++field;
          state = State::FieldStart;
        } else {
          return false;
        }
        break;
      case State::AfterDash:
        if (!isDigit() || !readNumber(e.high[field])) return false;
        state = State::FieldDone;
        break;
    }
  }
}

}  // namespace

bool CAddressSet::Element::contains(const Octets& a) const {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < low[i] || a[i] > high[i]) return false;
  }
  return true;
}

CAddressSet::CAddressSet() : CAddressSet(Options()) {}

CAddressSet::CAddressSet(Options options) : m_options(std::move(options)) {}

CAddressSet::~CAddressSet() { clear(); }

bool CAddressSet::parseAddress(std::string_view text, Octets& out) {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  std::memcpy(out.data(), &a.s_addr, 4);  // network order: first octet first
  return true;
}

bool CAddressSet::makeElement(std::string_view entry, Element& out) {
  out = Element();
  const std::string text(entry);
  NVTRACE(kModule, TRACE_INFO, 3, "CAddressSet::makeElement: '%s'\n", text.c_str());
  const size_t slash = text.find('/');
  const std::string pattern = WithoutWhiteSpace(text.substr(0, slash));
  Element e;
  bool valid = !pattern.empty();
  Octets mask{255, 255, 255, 255};
  if (valid && slash != std::string::npos) {
    const std::string maskText = WithoutWhiteSpace(text.substr(slash + 1));
    valid = ParseMask(maskText, mask);
    if (valid) {
      NVTRACE(kModule, TRACE_INFO, 3, "CAddressSet::makeElement: mask='%s',%d.%d.%d.%d\n", maskText.c_str(),
              mask[0], mask[1], mask[2], mask[3]);
    }
  }
  if (valid) valid = ParsePattern(pattern, e);
  if (!valid) {
    NVTRACE(kModule, TRACE_WARNING, 3, "CAddressSet::makeElement: entry was NOT valid\n");
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (e.low[i] > e.high[i]) std::swap(e.low[i], e.high[i]);
    e.low[i] = static_cast<uint8_t>(e.low[i] & mask[i]);
    e.high[i] = static_cast<uint8_t>(e.high[i] | (255 - mask[i]));
  }
  out = e;
  return true;
}

size_t CAddressSet::load(std::string_view list) {
  NvWriteGuard guard(m_lock);
  m_elements.clear();
  m_invalid.clear();
  size_t entries = 0;
  size_t i = 0;
  while (i <= list.size()) {
    size_t end = i;
    while (end < list.size() && !IsSeparator(m_options.separators, list[end])) ++end;
    const std::string entry = WithoutWhiteSpace(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    ++entries;
    Element e;
    if (makeElement(entry, e)) {
      m_elements.insert(e);
    } else {
      m_invalid.push_back(entry);
    }
  }
  if (m_options.addLoopback) m_elements.insert(Element{{127, 0, 0, 1}, {127, 0, 0, 1}});
  if (m_elements.empty()) {
    NVTRACE(kModule, TRACE_WARNING, 1, "%s is empty!\n", m_options.traceName.c_str());
  } else {
    NVTRACE(kModule, TRACE_INFO, 1, "%s (%d elements):\n", m_options.traceName.c_str(),
            static_cast<int>(m_elements.size()));
    for (const Element& e : m_elements) {
      char low[16];
      char high[20] = "";
      std::snprintf(low, sizeof(low), "%d.%d.%d.%d", e.low[0], e.low[1], e.low[2], e.low[3]);
      if (e.low != e.high) {
        std::snprintf(high, sizeof(high), " -> %d.%d.%d.%d", e.high[0], e.high[1], e.high[2], e.high[3]);
      }
      NVTRACE(kModule, TRACE_INFO, 1, "%s%s\n", low, high);
    }
  }
  return entries;
}

bool CAddressSet::contains(const char* address) const {
  return address != nullptr && contains(std::string_view(address));
}

bool CAddressSet::contains(std::string_view address) const {
  Octets a;
  if (!parseAddress(address, a)) return false;
  if (a == Octets{0, 0, 0, 0} || a == Octets{255, 255, 255, 255}) return false;
  NvReadGuard guard(m_lock);
  for (const Element& e : m_elements) {
    if (e.contains(a)) return true;
  }
  return false;
}

bool CAddressSet::empty() const {
  NvReadGuard guard(m_lock);
  return m_elements.empty();
}

size_t CAddressSet::size() const {
  NvReadGuard guard(m_lock);
  return m_elements.size();
}

void CAddressSet::clear() {
  NvWriteGuard guard(m_lock);
  m_elements.clear();
  m_invalid.clear();
}

std::vector<CAddressSet::Element> CAddressSet::elements() const {
  NvReadGuard guard(m_lock);
  return {m_elements.begin(), m_elements.end()};
}

std::vector<std::string> CAddressSet::invalidEntries() const {
  NvReadGuard guard(m_lock);
  return m_invalid;
}

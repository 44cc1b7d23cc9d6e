#include "standins/exchange/directory/ldap_text.h"

#include "platform/text.h"

namespace velmoran::exchange::adsi {

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Appends `value`, with `escapeAscii(c, position)` deciding for each ASCII
// byte whether it takes a backslash (1), a hex escape (2) or nothing (0);
// bytes of invalid UTF-8 are always hex-escaped.
template <class Rule>
std::string Escape(std::string_view value, Rule escapeAscii) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (escapeAscii(c, i)) {
        case 1:
          out += '\\';
          out += static_cast<char>(c);
          break;
        case 2:
          AppendHexEscape(out, c);
          break;
        default:
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = plat::Utf8SequenceAt(value, i, nullptr);
    if (n == 0) {
      AppendHexEscape(out, c);
      ++i;
    } else {
      out.append(value.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ParseUint32(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  return Escape(value, [](unsigned char c, size_t) {
    return (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c == 0x7F) ? 2 : 0;
  });
}

std::string EscapeDnValue(std::string_view value) {
  const size_t last = value.empty() ? 0 : value.size() - 1;
  return Escape(value, [last](unsigned char c, size_t i) {
    if (c < 0x20 || c == 0x7F) return 2;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';': case '=':
        return 1;
      case '#':
        return i == 0 ? 1 : 0;
      case ' ':
        return (i == 0 || i == last) ? 1 : 0;
      default:
        return 0;
    }
  });
}

std::string NormalizeFilter(std::string_view filter) {
  // While the first "(" closes at the last character and wraps exactly one
  // parenthesised filter, drop it.
  for (;;) {
    if (filter.size() < 4 || filter.front() != '(' || filter[1] != '(' || filter.back() != ')') break;
    int depth = 0;
    size_t innerClose = std::string_view::npos;
    for (size_t i = 1; i < filter.size(); ++i) {
      if (filter[i] == '(') {
        ++depth;
      } else if (filter[i] == ')') {
        if (--depth == 0) {
          innerClose = i;
          break;
        }
      }
    }
    if (innerClose != filter.size() - 2) break;
    filter = filter.substr(1, filter.size() - 2);
  }
  return std::string(filter);
}

bool ParseAdsPath(std::string_view path, AdsPath& out) {
  constexpr std::string_view kPrefix = "LDAP://";
  if (path.size() <= kPrefix.size() || !plat::IEquals(path.substr(0, kPrefix.size()), kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.find('\0') != std::string_view::npos) return false;
  out = AdsPath();
  if (plat::IEquals(rest, "rootDSE")) {
    out.rootDse = true;
    return true;
  }
  // A server part ends at the first slash that no backslash escapes; a DN
  // always holds "=" before it.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == '=') break;
    if (rest[i] == '/') return false;
  }
  std::string dn;
  dn.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '/') {
      dn += '/';
      ++i;
    } else {
      dn += rest[i];
    }
  }
  if (dn.find('=') == std::string::npos) return false;
  out.dn = std::move(dn);
  return true;
}

bool ParseRangedName(std::string_view name, RangedName& out) {
  out = RangedName();
  size_t semi = name.find(';');
  if (semi == std::string_view::npos) {
    if (name.empty()) return false;
    out.attribute = std::string(name);
    return true;
  }
  constexpr std::string_view kRange = "range=";
  std::string_view option = name.substr(semi + 1);
  if (semi == 0 || option.size() <= kRange.size() || !plat::IEquals(option.substr(0, kRange.size()), kRange))
    return false;
  std::string_view bounds = option.substr(kRange.size());
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return false;
  if (!ParseUint32(bounds.substr(0, dash), out.low)) return false;
  std::string_view high = bounds.substr(dash + 1);
  if (high == "*") {
    out.toEnd = true;
  } else if (!ParseUint32(high, out.high) || out.high < out.low) {
    return false;
  }
  out.attribute = std::string(name.substr(0, semi));
  out.hasRange = true;
  return true;
}

}  // namespace velmoran::exchange::adsi

#include "standins/exchange/store/store_url.h"

#include "platform/text.h"

namespace velmoran::exchange::store {

namespace {

constexpr std::string_view kPrefix = "file://./backofficestorage/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeName(std::string_view segment, std::string& out) {
  out.clear();
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return false;
    int hi = HexValue(segment[i + 1]);
    int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return IsValidStoreName(out);
}

}  // namespace

bool IsValidStoreDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxNameBytes) return false;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

bool IsValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return plat::IsValidUtf8(name);
}

std::string EncodeStoreName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '/' || c == '\\' || c == '"' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

bool DecodeStoreName(std::string_view segment, std::string& out) { return DecodeName(segment, out); }

bool StoreUrl::IsMailbox() const { return plat::IEquals(top, kMailboxTop); }

std::string StoreUrl::ToString() const {
  std::string out(kPrefix);
  out += domain;
  out += '/';
  out += EncodeStoreName(top);
  for (const std::string& n : names) {
    out += '/';
    out += EncodeStoreName(n);
  }
  return out;
}

StoreUrl StoreUrl::Child(const std::string& name) const {
  StoreUrl child = *this;
  child.names.push_back(name);
  return child;
}

bool ParseStoreUrl(std::string_view url, StoreUrl& out) {
  if (url.size() > kMaxUrlBytes || url.size() < kPrefix.size()) return false;
  std::string text(url);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (!plat::IEquals(std::string_view(text).substr(0, kPrefix.size()), kPrefix)) return false;
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;
  }
  if (segments.size() < 2 || segments.size() > kMaxFolderDepth + 3) return false;
  StoreUrl parsed;
  parsed.domain = std::string(segments[0]);
  if (!IsValidStoreDomain(parsed.domain)) return false;
  if (!DecodeName(segments[1], parsed.top)) return false;
  for (size_t i = 2; i < segments.size(); ++i) {
    std::string name;
    if (!DecodeName(segments[i], name)) return false;
    parsed.names.push_back(std::move(name));
  }
  out = std::move(parsed);
  return true;
}

}  // namespace velmoran::exchange::store

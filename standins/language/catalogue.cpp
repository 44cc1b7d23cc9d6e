#include "standins/language/catalogue.h"

#include <fstream>

#include "platform/text.h"

namespace nvld {

namespace {

using plat::IsValidUtf8;

// Resolves the escapes of a value; false for an unknown escape, a NUL, an
// over-long result or invalid UTF-8.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\0') return false;
    if (c == '\\') {
      if (i + 1 >= in.size()) return false;
      switch (in[++i]) {
        case 't': c = '\t'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case '\\': c = '\\'; break;
        default: return false;
      }
    }
    out += c;
    if (out.size() > kMaxTextBytes) return false;
  }
  return IsValidUtf8(out);
}

bool ParseId(std::string_view s, uint32_t& id) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > kMaxStringId) return false;
  id = v;
  return true;
}

// Digits and single dots, neither first nor last.
bool IsRelativeOid(std::string_view s) {
  if (s.empty() || s.size() > kMaxOidBytes || s.front() == '.' || s.back() == '.') return false;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    prev = c;
  }
  return true;
}

// One non-comment line; false when it is rejected.
bool ParseLine(std::string_view line, Catalogue& out) {
  if (line.size() > kMaxLineBytes) return false;
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  std::string_view key = line.substr(0, tab);
  std::string_view value = line.substr(tab + 1);
  std::string text;
  if (!Unescape(value, text)) return false;
  constexpr std::string_view kOidPrefix = "oid:";
  if (key.substr(0, kOidPrefix.size()) == kOidPrefix) {
    key.remove_prefix(kOidPrefix.size());
    if (!IsRelativeOid(key) || text.empty()) return false;
    if (out.strings.size() + out.oidNames.size() >= kMaxEntries) return false;
    out.oidNames.emplace_back(std::string(key), std::move(text));
    return true;
  }
  uint32_t id = 0;
  if (!ParseId(key, id)) return false;
  auto it = out.strings.find(id);
  if (it != out.strings.end()) {
    it->second = std::move(text);
    return true;
  }
  if (out.strings.size() + out.oidNames.size() >= kMaxEntries) return false;
  out.strings.emplace(id, std::move(text));
  return true;
}

}  // namespace

ParseStats ParseCatalogue(std::string_view text, Catalogue& out) {
  ParseStats stats;
  if (text.size() > kMaxFileBytes) {
    text = text.substr(0, kMaxFileBytes);
    stats.truncated = true;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (ParseLine(line, out)) {
      ++stats.accepted;
    } else {
      ++stats.rejected;
    }
  }
  return stats;
}

bool LoadCatalogueFile(const std::string& path, Catalogue& out, ParseStats* stats) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return false;
  bytes.resize(static_cast<size_t>(in.gcount()));
  ParseStats s = ParseCatalogue(bytes, out);
  if (stats != nullptr) *stats = s;
  return true;
}

}  // namespace nvld

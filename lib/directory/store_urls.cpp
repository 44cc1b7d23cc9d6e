#include "lib/directory/store_urls.h"

#include <cstring>

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"

namespace velmoran::directory {

namespace {

constexpr int kStorePathSlash = 5;

// Offset of the fifth slash, npos when there are fewer.
size_t StorePathOffset(const std::string& url) {
  int seen = 0;
  for (size_t i = 0; i < url.size(); ++i)
    if (url[i] == '/' && ++seen == kStorePathSlash) return i;
  return std::string::npos;
}

bool Examine(const char* url, int mode, const CFolderTable& included, const CFolderTable& excluded) {
  switch (mode) {
    case EXAMINE_NONE:
      NVTRACE("", TRACE_INFO, 9, "EXAMINE - NONE\n");
      return false;
    case EXAMINE_ALL:
      NVTRACE("", TRACE_INFO, 9, "EXAMINE - ALL\n");
      return true;
    case EXAMINE_INCLUDED:
    case EXAMINE_EXCLUDED:
      break;
    default:
      NVTRACE("", TRACE_INFO, 9, "EXAMINE - Unknown\n");
      return true;
  }
  if (url == nullptr || *url == '\0') {
    NVTRACE("", TRACE_INFO, 9, "Url is Empty...\n");
    return true;
  }
  std::string path = NvToUpper(url);
  GetUrlFolderPath(path);
  if (path.empty()) return true;
  NVTRACE("", TRACE_INFO, 6, "Folder : '%s'\n", path.c_str());
  const bool including = mode == EXAMINE_INCLUDED;
  const CFolderTable& table = including ? included : excluded;
  NVTRACE("", TRACE_INFO, 9, including ? "EXAMINE - INCLUDED\n" : "EXAMINE - EXCLUDED\n");
  std::unique_ptr<CFolderEntry> direct = FindFolderEntry(table, path);
  if (!direct) direct = FindFolderEntry(table, "/*");
  if (direct) {
    if (including)
      NVTRACE("", TRACE_INFO, 9, "%s : is included\n", direct->name().c_str());
    else
      NVTRACE("", TRACE_INFO, 9, "%s : is excluded\n", direct->name().c_str());
    return including;
  }
  bool covered = false;
  for (size_t slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    std::string prefix = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::unique_ptr<CFolderEntry> entry = FindFolderEntry(table, prefix);
    if (!entry) continue;
    covered = entry->m_include_subfolders;
    if (including)
      NVTRACE("", TRACE_INFO, 9, "included subfolder '%s', m_include_subfolders = %d\n", entry->name().c_str(),
              covered ? 1 : 0);
    else
      NVTRACE("", TRACE_INFO, 9, "excluded subfolder '%s', m_include_subfolders = %d\n", entry->name().c_str(),
              covered ? 1 : 0);
    break;
  }
  return including ? covered : !covered;
}

}  // namespace

std::string& BackslashesToSlashes(std::string& text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

const char* FindUrlStorePath(const char* url) {
  if (url == nullptr) return nullptr;
  int seen = 0;
  for (const char* p = url; *p != '\0'; ++p)
    if (*p == '/' && ++seen == kStorePathSlash) return p;
  return nullptr;
}

bool IsMailboxUrl(const char* url) {
  if (url == nullptr) return false;
  std::string copy = NvToUpper(url);
  BackslashesToSlashes(copy);
  size_t start = StorePathOffset(copy);
  return start != std::string::npos && copy.compare(start, 5, "/MBX/") == 0;
}

void GetUrlFolderPath(std::string& text) {
  if (text.empty()) return;
  std::string copy = text;
  BackslashesToSlashes(copy);
  text.clear();
  size_t start = StorePathOffset(copy);
  if (start == std::string::npos) return;
  size_t last = copy.rfind('/');
  if (last > start) text = copy.substr(start, last - start);
}

std::unique_ptr<CFolderEntry> FindFolderEntry(const CFolderTable& table, const std::string& name) {
  if (table.size() == 0) return nullptr;
  return table.find(name);
}

bool ExamineFolder(const char* url, int mode, const CFolderTable& included, const CFolderTable& excluded) {
  try {
    return Examine(url, mode, included, excluded);
  } catch (...) {
    return true;
  }
}

std::string EncodeStoreName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '/' || c == '\\' || c == '"' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool IsValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoreNameBytes || name == "." || name == "..") return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return NvEncodeUtf8(NvDecodeUtf8(name)) == name;  // valid UTF-8 comes back unchanged
}

bool IsValidStoreDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxStoreNameBytes) return false;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

bool BuildMailboxUrl(std::string_view domain, std::string_view alias, std::string& url) {
  url.clear();
  if (!IsValidStoreDomain(domain) || !IsValidStoreName(alias)) return false;
  url.append(kStoreUrlPrefix).append(domain).append("/mbx/").append(EncodeStoreName(alias));
  return true;
}

bool BuildPublicFolderUrl(const std::vector<std::string>& names, std::string& url) {
  url.clear();
  if (names.empty()) return false;
  std::string out = kPublicFoldersUrlRoot;
  for (const std::string& name : names) {
    if (!IsValidStoreName(name)) return false;
    out.append("/").append(EncodeStoreName(name));
  }
  url = std::move(out);
  return true;
}

}  // namespace velmoran::directory

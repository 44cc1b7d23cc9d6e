#include "quarantine-client/directory/store_urls.h"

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

}  // namespace velmoran::directory

#include "ondemand/store_walk/selection.h"

#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "lib/directory/store_urls.h"

namespace velmoran::ods {

namespace {

template <class Entry>
std::unique_ptr<Entry> FindWithAll(const CNamedItemsTable<Entry>& table, const std::string& name, const char* all) {
  std::unique_ptr<Entry> found = table.find(name);
  if (!found) found = table.find(all);
  return found;
}

// The nearest parent of `path` listed in the table: /a/b/c looks up /a/b,
// /a and /.
std::unique_ptr<CFolderEntry> FindParent(const CFolderTable& table, const std::string& path) {
  if (path.size() < 2) return nullptr;
  long p = static_cast<long>(path.size());
  while (p >= 0) {
    const size_t slash = path.rfind('/', static_cast<size_t>(p));
    if (slash == std::string::npos) break;
    const std::string parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    if (auto hit = table.find(parent)) return hit;
    p = static_cast<long>(slash) - 1;
  }
  return nullptr;
}

}  // namespace

bool IsMailboxToBeScanned(const std::string& name, uint32_t mode, const CMailboxTable& included,
                          const CMailboxTable& excluded, std::unique_ptr<CMailboxEntry>* matched) {
  NVTRACE("", TRACE_INFO, 5, "Is mailbox '%s' SHOULD be scanned?\n", name.c_str());
  std::unique_ptr<CMailboxEntry> hit;
  bool scan = false;
  switch (mode) {
    case ODS_EXAMINE_NONE: break;
    case ODS_EXAMINE_ALL: scan = true; break;
    case ODS_EXAMINE_INCLUDED:
      if (included.size() == 0) {
        NVTRACE("", TRACE_INFO, 5, " *** there is no included mailboxes\n");
        break;
      }
      hit = FindWithAll(included, name, kAllMailboxes);
      scan = hit != nullptr;
      if (scan) NVTRACE("", TRACE_INFO, 5, "'%s' : is included\n", hit->name().c_str());
      break;
    case ODS_EXAMINE_EXCLUDED:
      if (excluded.size() == 0) {
        NVTRACE("", TRACE_INFO, 5, " *** there is no excluded mailboxes\n");
        scan = true;
        break;
      }
      hit = FindWithAll(excluded, name, kAllMailboxes);
      scan = hit == nullptr;
      if (!scan) NVTRACE("", TRACE_INFO, 5, "'%s' : is excluded\n", hit->name().c_str());
      break;
    default: NVTRACE("", TRACE_WARNING, 1, "ODSMB: Unknown mailboxes examine type!\n"); break;
  }
  if (matched != nullptr) *matched = std::move(hit);
  return scan;
}

bool IsFolderToBeScanned(const std::string& folderPath, uint32_t mode, const CFolderTable& included,
                         const CFolderTable& excluded, std::unique_ptr<CFolderEntry>* matched) {
  NVTRACE("", TRACE_INFO, 5, "Is public folder '%s' TO BE scanned?\n", folderPath.c_str());
  std::unique_ptr<CFolderEntry> hit;
  bool scan = false;
  NvGuardedCall([&] {
    std::string path = folderPath;
    // The service's URLs carry the tree's own level on every generation:
    // the tables name folders below it.
    const size_t prefix = sizeof kPublicFoldersPrefix - 1;
    if (path.size() >= prefix && plat::IEquals(std::string_view(path).substr(0, prefix), kPublicFoldersPrefix) &&
        (path.size() == prefix || path[prefix] == '/'))
      path.erase(0, prefix);
    if (path.empty()) path = "/";
    NvUrlDecode(path);
    switch (mode) {
      case ODS_EXAMINE_NONE: break;
      case ODS_EXAMINE_ALL: scan = true; break;
      case ODS_EXAMINE_INCLUDED:
        if (included.size() == 0) {
          NVTRACE("", TRACE_INFO, 5, " *** there is no included public folders\n");
          break;
        }
        if ((hit = FindWithAll(included, path, kAllFolders))) {
          scan = true;
        } else if ((hit = FindParent(included, path))) {
          scan = hit->m_include_subfolders;
        }
        if (scan) NVTRACE("", TRACE_INFO, 5, "%s : is included\n", path.c_str());
        break;
      case ODS_EXAMINE_EXCLUDED:
        if (excluded.size() == 0) {
          NVTRACE("", TRACE_INFO, 5, " *** there is no excluded public folders\n");
          scan = true;
          break;
        }
        if ((hit = FindWithAll(excluded, path, kAllFolders))) {
          scan = false;
        } else if ((hit = FindParent(excluded, path))) {
          scan = !hit->m_include_subfolders;
        } else {
          scan = true;
        }
        if (!scan) NVTRACE("", TRACE_INFO, 5, "%s : is excluded\n", path.c_str());
        break;
      default: NVTRACE("", TRACE_WARNING, 1, "ODSPF: Unknown public folders examine type!\n"); break;
    }
  });
  NVTRACE("", TRACE_INFO, 5, " *** bRc = %d\n", scan ? 1 : 0);
  if (matched != nullptr) *matched = std::move(hit);
  return scan;
}

std::string GetUrlPart(std::string_view url, int from, int to) {
  std::string out;
  int separators = 0;
  for (char c : url) {
    if (c == '/' || c == '\\') {
      ++separators;
      c = '/';
    }
    if (separators >= to) break;
    if (separators >= from) out += c;
  }
  return out;
}

bool CanonicalStoreUrl(std::string_view url, std::string& out) {
  out.clear();
  std::string text(url);
  directory::BackslashesToSlashes(text);
  const std::string_view prefix = directory::kStoreUrlPrefix;
  if (text.size() <= prefix.size() || !plat::IEquals(std::string_view(text).substr(0, prefix.size()), prefix))
    return false;
  std::vector<std::string> parts;
  size_t at = prefix.size();
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
  // The domain and the top folder at least.
  if (parts.size() < 2 || !directory::IsValidStoreDomain(parts[0])) return false;
  std::string result = std::string(prefix) + parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string name = parts[i];
    NvUrlDecode(name);
    if (!directory::IsValidStoreName(name)) return false;
    result += "/" + directory::EncodeStoreName(name);
  }
  out = std::move(result);
  return true;
}

bool ScopeUrlText(std::string_view url, std::string& out) {
  std::string canonical;
  out.clear();
  if (!CanonicalStoreUrl(url, canonical)) return false;
  for (char c : canonical) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return true;
}

}  // namespace velmoran::ods

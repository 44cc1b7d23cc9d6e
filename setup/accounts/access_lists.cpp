#include "setup/accounts/access_lists.h"

#include <strings.h>

#include "platform/paths.h"

namespace velmoran::setup {

namespace sec = plat::sec;

int FindSIDInACL(const std::vector<sec::AccessEntry>& list, std::string_view sid) {
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].sid.size() == sid.size() && strncasecmp(list[i].sid.c_str(), sid.data(), sid.size()) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

size_t AllowEntryIndex(const std::vector<sec::AccessEntry>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].type == sec::ACCESS_ALLOWED_ACE_TYPE || (list[i].flags & sec::INHERITED_ACE) != 0) return i;
  }
  return list.size();
}

size_t RemoveEntriesOf(std::vector<sec::AccessEntry>& list, std::string_view sid) {
  size_t removed = 0;
  for (int i = FindSIDInACL(list, sid); i >= 0; i = FindSIDInACL(list, sid)) {
    list.erase(list.begin() + i);
    ++removed;
  }
  return removed;
}

std::string DirectoryObject(std::string_view windowsPath) {
  while (windowsPath.size() > 1 && (windowsPath.back() == '\\' || windowsPath.back() == '/'))
    windowsPath.remove_suffix(1);
  return plat::MapPath(windowsPath).string();
}

}  // namespace velmoran::setup

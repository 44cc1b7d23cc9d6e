#include "foundation/settings/folder_path.h"

#include <cctype>

namespace velmoran::settings {

namespace {

bool IsFolderSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsoluteFolder(std::string_view value) {
  if (value.empty()) return false;
  if (value[0] == '/') return true;
  if (value.size() < 2) return false;
  if (IsFolderSeparator(value[0]) && IsFolderSeparator(value[1])) return true;
  return std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':';
}

}  // namespace

std::string ResolveFolder(std::string_view value, std::string_view base) {
  if (value.empty() || base.empty() || IsAbsoluteFolder(value)) return std::string(value);
  while (!value.empty()) {
    if (IsFolderSeparator(value[0]))
      value.remove_prefix(1);
    else if (value[0] == '.' && value.size() > 1 && IsFolderSeparator(value[1]))
      value.remove_prefix(2);
    else
      break;
  }
  while (!value.empty() && IsFolderSeparator(value.back())) value.remove_suffix(1);
  while (base.size() > 1 && IsFolderSeparator(base.back())) base.remove_suffix(1);
  const bool windows = base.find('\\') != std::string_view::npos;
  std::string folder(base);
  if (value.empty()) return folder;
  if (!IsFolderSeparator(folder.back())) folder += windows ? '\\' : '/';
  for (char c : value) folder += !windows && c == '\\' ? '/' : c;
  return folder;
}

}  // namespace velmoran::settings

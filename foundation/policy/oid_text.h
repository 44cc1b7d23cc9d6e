#pragma once
// Dotted policy OIDs as text: whether one lies below another. Pure
// functions, any thread.
#include <string_view>

namespace velmoran::policy {

// Whether `oid` lies below `root` (never `root` itself); with `directly`,
// exactly one level below.
inline bool OidBelow(std::string_view oid, std::string_view root, bool directly = false) {
  if (oid.size() <= root.size() + 1 || oid.compare(0, root.size(), root) != 0 || oid[root.size()] != '.')
    return false;
  return !directly || oid.find('.', root.size() + 1) == std::string_view::npos;
}

}  // namespace velmoran::policy

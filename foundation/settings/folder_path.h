#pragma once
// The one rule by which a folder setting's value names a folder: the text
// policy gives (Windows form, or a Linux path) resolved against the folder a
// program counts relative paths from (the installation directory the
// registry names, or the program's own folder).
//
// - Empty: empty (a caller's default applies before).
// - Absolute, kept as given: a drive ("D:\Q"), a share ("\\srv\share",
//   "//srv/share") or a path from the root ("/var/q").
// - Anything else lies below `base`: leading ".\" or "./" and separators are
//   dropped, trailing separators too, and what is left follows the base after
//   one separator (nothing left: the base itself). ".." stays as given:
//   "..\x" names x beside the base, as the file system reads it.
// - The result takes the base's form: a base that holds a backslash (Windows
//   form) is joined with a backslash and the value's separators are kept;
//   otherwise every separator of the value becomes '/'. An empty base (none
//   known) leaves the value as given.
#include <string>
#include <string_view>

namespace velmoran::settings {

std::string ResolveFolder(std::string_view value, std::string_view base);

}  // namespace velmoran::settings

#pragma once
// Store URLs of the form file://./backofficestorage/<domain>/<top>/<path>
// ("MBX" as the top folder for mailboxes, the tree name for public folders)
// and the decision whether a public folder is to be scanned under the
// administrator's folder settings: none, all, only the included folders, or
// all but the excluded ones, where an entry may also cover the folders below
// it. Text is UTF-8; nothing here keeps state, and the tables are only read.
#include <memory>
#include <string>

#include "foundation/settings/entries.h"

namespace velmoran::directory {

// Examination modes of the public-folder settings.
enum ExamineMode : int {
  EXAMINE_NONE = 0,
  EXAMINE_ALL = 1,
  EXAMINE_INCLUDED = 2,
  EXAMINE_EXCLUDED = 3,
};

// Every "\" becomes "/"; returns the text.
std::string& BackslashesToSlashes(std::string& text);
// The fifth "/" of the URL (the start of its store path), null when it has
// fewer.
const char* FindUrlStorePath(const char* url);
// True when the store path (slashes or backslashes) begins with "/MBX/".
bool IsMailboxUrl(const char* url);
// Replaces an (upper-cased) URL by its folder path: its store path up to the
// last "/"; empty when there is none.
void GetUrlFolderPath(std::string& text);
// A copy of the table's entry with that name, null when there is none.
std::unique_ptr<CFolderEntry> FindFolderEntry(const CFolderTable& table, const std::string& name);
// True when the folder of the URL is to be scanned in `mode`.
bool ExamineFolder(const char* url, int mode, const CFolderTable& included, const CFolderTable& excluded);

}  // namespace velmoran::directory

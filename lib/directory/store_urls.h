#pragma once
// Store URLs of the form file://./backofficestorage/<domain>/<top>/<path>
// ("MBX" as the top folder for mailboxes, the tree name for public folders)
// and the decision whether a public folder is to be scanned under the
// administrator's folder settings: none, all, only the included folders, or
// all but the excluded ones, where an entry may also cover the folders below
// it. Text is UTF-8; nothing here keeps state, and the tables are only read.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/entries.h"

namespace velmoran::directory {

// Examination modes of the public-folder settings.
enum ExamineMode : int {
  EXAMINE_NONE = 0,
  EXAMINE_ALL = 1,
  EXAMINE_INCLUDED = 2,
  EXAMINE_EXCLUDED = 3,
};

// The roots of the URLs this server's store hands out.
constexpr const char kStoreUrlPrefix[] = "file://./backofficestorage/";
constexpr const char kPublicFoldersUrlRoot[] = "file://./backofficestorage/localhost/Public Folders";
// Bytes of one store name.
constexpr size_t kMaxStoreNameBytes = 255;

// A store name as it travels in a URL: "%", "/", "\", '"' and control
// characters become "%XX", so a name can neither add a level to the URL nor
// end a quoted query text.
std::string EncodeStoreName(std::string_view name);
// 1 to kMaxStoreNameBytes bytes of valid UTF-8 without NUL, not "." or "..".
bool IsValidStoreName(std::string_view name);
// Letters, digits, ".", "-" and "_" only, not empty.
bool IsValidStoreDomain(std::string_view domain);
// kStoreUrlPrefix + domain + "/mbx/" + the encoded alias; false (and `url`
// empty) when the domain or the alias cannot form a store name.
bool BuildMailboxUrl(std::string_view domain, std::string_view alias, std::string& url);
// kPublicFoldersUrlRoot followed by "/" and each encoded name; false (and
// `url` empty) when there is no name or one is not a valid store name.
bool BuildPublicFolderUrl(const std::vector<std::string>& names, std::string& url);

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

#pragma once
// Which mailboxes and public folders an on-demand task scans, and the store
// URLs and paths the scanners decide by.
//
// Modes (the task's Mailboxes or PublicFolders Mode): 0 none, 1 all,
// 2 only the Included table's entries, 3 all but the Excluded table's.
// The key kAllMailboxes in a mailbox table and kAllFolders in a folder table
// stands for every entry. Mailboxes are decided by their display name as it
// is; a public folder by its path from the store root: the public-folder
// root prefix is dropped wherever the path has it, %XX escapes are decoded,
// and a folder not in a table is decided by its nearest listed parent
// (/a/b/c: /a/b, /a, then /), whose include-subfolders flag tells whether
// it covers the folder.
//
// Store URLs enter queries only in the canonical form CanonicalStoreUrl
// writes: every name decoded, checked and encoded again, so that a URL
// never holds a double quote.
//
// Stateless and thread-safe; the tables are only read.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/settings/entries.h"

namespace velmoran::ods {

constexpr const char kAllMailboxes[] = "*";
constexpr const char kAllFolders[] = "/*";
// The public-folder tree's own level in a folder path.
constexpr const char kPublicFoldersPrefix[] = "/public folders";
// Separators before a folder path begins in a store URL
// (file://./backofficestorage/<domain>/...).
constexpr int kUrlPathPart = 5;
// No upper separator bound for GetUrlPart.
constexpr int kNoUrlPartLimit = 0x7FFFFFFF;

enum ExamineType : uint32_t {
  ODS_EXAMINE_NONE = 0,
  ODS_EXAMINE_ALL = 1,
  ODS_EXAMINE_INCLUDED = 2,
  ODS_EXAMINE_EXCLUDED = 3,
};

// `matched` (optional) receives the entry the decision looked up last with
// a hit, or null.
bool IsMailboxToBeScanned(const std::string& name, uint32_t mode, const CMailboxTable& included,
                          const CMailboxTable& excluded, std::unique_ptr<CMailboxEntry>* matched = nullptr);
bool IsFolderToBeScanned(const std::string& path, uint32_t mode, const CFolderTable& included,
                         const CFolderTable& excluded, std::unique_ptr<CFolderEntry>* matched = nullptr);

// The characters of `url` from separator number `from` up to (not
// including) separator number `to`, "\" taken as "/".
std::string GetUrlPart(std::string_view url, int from, int to);

// The store URL written again from its parts: the prefix in lower case,
// "\" as "/", each name %XX-decoded, checked (directory/store_urls.h) and
// encoded. False (and `out` empty) for a URL that is not a store URL.
bool CanonicalStoreUrl(std::string_view url, std::string& out);
// The canonical URL as it stands between double quotes inside the
// single-quoted scope of a query: its apostrophes doubled.
bool ScopeUrlText(std::string_view url, std::string& out);

}  // namespace velmoran::ods

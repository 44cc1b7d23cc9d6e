#pragma once
// Store URLs of the simulated mail store:
//   file://./backofficestorage/<domain>/<top folder>/<name>/<name>...
// where the top folder is "MBX" for mailboxes (the first name is then the
// mailbox) or the name of a public-folder tree ("public folders"). The
// prefix and "MBX" are matched without regard to case; backslashes count as
// slashes; a trailing slash is allowed.
//
// Names travel percent-encoded: "%", "/", "\", """ and control characters
// become "%XX" when the store writes a URL, and any "%XX" is decoded when
// one is read. So a URL the store hands out never holds a double quote and
// can be placed between double quotes in a query.
//
// The domain is a host or DNS name (letters, digits, ".", "-", "_").
// A name is 1 to kMaxNameBytes bytes of valid UTF-8 without NUL and is not
// "." or ".."; a URL holds at most kMaxFolderDepth names below the top
// folder plus one (the item or the mailbox).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::exchange::store {

constexpr size_t kMaxNameBytes = 255;
// Folders below a top folder (a mailbox counts as one).
constexpr size_t kMaxFolderDepth = 64;
// A URL is refused beyond this length.
constexpr size_t kMaxUrlBytes = 32768;

constexpr const char kMailboxTop[] = "MBX";

struct StoreUrl {
  std::string domain;
  std::string top;
  std::vector<std::string> names;

  bool IsMailbox() const;
  // The canonical form (lower-case prefix, names encoded, no trailing slash).
  std::string ToString() const;
  // The URL of a child named `name`.
  StoreUrl Child(const std::string& name) const;
};

bool ParseStoreUrl(std::string_view url, StoreUrl& out);
bool IsValidStoreName(std::string_view name);
bool IsValidStoreDomain(std::string_view domain);
std::string EncodeStoreName(std::string_view name);
// The name a segment (or a store's directory name) encodes; false when it
// encodes no valid name.
bool DecodeStoreName(std::string_view segment, std::string& out);

}  // namespace velmoran::exchange::store

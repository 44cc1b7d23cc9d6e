#pragma once
// Filling the global storage during a polling cycle: the callbacks of the
// directory's mail-user walk (OnMailboxFound) and of the public-folder walks
// (OnPublicFolderFound), the proxy-address list of a user, and the public-
// folder enumeration of this server (EnumPublicFoldersViaODS).
//
// Mailbox URLs are built through the store URL layer
// (lib/directory/store_urls.h) from the parts of the mail
// address, with the local part encoded; a user whose parts cannot form a
// store name gets no mailbox entry (its recipient entries stay, without
// URL). System mailboxes and users whose mailbox is elsewhere get recipient
// entries only.
//
// Public folders of a generation 4 store come from the listing request: the
// service deletes "PublicFolderList.txt" in its directory, starts
// "nvstrods -ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_" with the manual-scan
// administrator credentials on its standard input (never in argv or a
// trace), waits for it (at most kListingWaitMs, or until the service stops;
// a late listing is killed) and reads the file it wrote: a regular file
// owned by this process's account, opened without following links, at most
// kMaxPublicFolderListBytes. Format: UTF-16LE text (an optional byte-order
// mark), one folder per line (LF or CR LF), the folder's path below the
// public-folder root: "/" and each name as the store writes it in URLs
// (percent-encoded); at most kMaxPublicFolderLine characters per line
// (longer lines are skipped whole). Blank lines and lines that are a single
// "/" or "\" are skipped, as are lines with an invalid name.
//
// Everything here runs on the polling thread. Text is UTF-8.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/store_folders.h"
#include "standins/exchange/variant.h"

namespace velmoran::storage {

constexpr const char kPublicFolderListFile[] = "PublicFolderList.txt";
constexpr const char kListingProgram[] = "nvstrods";
constexpr const char kListingArgument[] = "-ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_";
constexpr uint32_t kListingWaitMs = 900000;
constexpr size_t kMaxPublicFolderLine = 2047;
constexpr size_t kMaxPublicFolderListBytes = 16u * 1024u * 1024u;
constexpr int kListingOpenTries = 30;
constexpr uint32_t kListingOpenRetryMs = 500;

HRESULT OnMailboxFound(const char* displayName, const char* mail, bool hasLocalMailbox,
                       const exchange::Variant* proxyAddresses, const char* legacyDn, void* context);
HRESULT OnPublicFolderFound(const char* displayName, const char* url, exchange::ado::Connection* connection,
                            void* context);

// The SMTP proxy addresses of a user, each followed by ";", the primary
// ("SMTP:") first; a single string is taken whole when it is an SMTP one.
const std::string& InsertProxyAddresses(const exchange::Variant* proxyAddresses, std::string& out);
bool IsSystemMailboxUser(const char* name, const char* mail);

// The public folders of this server, one callback call each: the store's
// folder walk below generation 4, else ListPublicFolders in the service's
// directory with the credentials of the settings.
HRESULT EnumPublicFoldersViaODS(directory::FolderCallback callback, DWORD flags, void* context);
// The listing request in `dir` (ending in a separator): the listing file is
// removed, the request run when there are credentials, and the file it wrote
// read (no file: no folders). kWalkStop when the service stopped it; a
// failure when it could not run, failed, did not end in time, or left a file
// that is not its own.
HRESULT ListPublicFolders(const std::string& dir, const std::string& credentials, directory::FolderCallback callback,
                          void* context);

// Reads a listing's bytes (format above): one call per folder with its
// display name (the last name, decoded) and URL; a callback returning
// false ends the reading. False when it was ended so.
bool ReadPublicFolderList(std::string_view bytes,
                          const std::function<bool(const std::string& name, const std::string& url)>& folder);

}  // namespace velmoran::storage

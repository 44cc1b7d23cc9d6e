#pragma once
// Public folders and mailbox folders of the local store, through the
// store's query interface (standins/exchange/store/ado.h):
// - EnumFoldersTree walks the public-folder tree below kPublicFoldersRoot,
//   parents before their children, siblings in store order, one callback
//   call per folder (the root itself is not reported);
// - GetMailboxFolderUrls reads the special-folder URLs of a mailbox;
// - GetPublicFolderEmail reads a public folder's e-mail address.
//
// The callback's strings and the connection belong to the walk and are
// valid during the call only; it returns kWalkStop (mail_users.h) to end the
// walk. A complete walk normally returns ADO_E_NO_CURRENT_RECORD (the last
// folder has no subfolders). The recursion is bounded by the store's folder
// depth (kMaxFolderDepth); deeper levels are not walked. No state survives a
// call. Text is UTF-8.
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::directory {

constexpr const char kPublicFoldersRoot[] = "file://./BackOfficeStorage/localhost/public folders";
// Also report folders whose contents live on another server.
constexpr DWORD kEnumForeignFolders = 0x40000000;

// Display name, URL (DAV:href), the open connection and the caller's
// context.
using FolderCallback = HRESULT (*)(const char* displayName, const char* url, exchange::ado::Connection* connection,
                                   void* context);

HRESULT EnumFoldersTree(FolderCallback callback, DWORD flags, void* context);
// Reports the folder (unless `displayName` is null) and walks the folders
// below it.
HRESULT EnumFoldersFromNode(const char* displayName, const char* url, exchange::ado::Connection* connection,
                            FolderCallback callback, DWORD flags, void* context);
// The five special-folder URLs of a mailbox; an output whose field cannot be
// read stays as it was. The result of the last field look-up.
HRESULT GetMailboxFolderUrls(const char* mailboxUrl, std::string& inbox, std::string& outbox,
                             std::string& sentItems, std::string& deletedItems, std::string& drafts);
// The folder's e-mail address, or nothing when the folder has none; with
// `proxyAddresses`, also its proxy addresses ("TYPE:address" each; none
// when the folder has none).
HRESULT GetPublicFolderEmail(const char* url, exchange::ado::Connection* connection, std::optional<std::string>& email,
                             std::vector<std::string>* proxyAddresses = nullptr);

}  // namespace velmoran::directory

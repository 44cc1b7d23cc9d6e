#pragma once
// The simulated mail store: one folder tree per store below the machine
// root, with the properties of its folders and items in a sidecar SQLite
// file. The directory and store scanners reach it through the query layer
// (ado.h); tests and the stand-in's tools fill it through this class.
//
// Layout: <root>/exchange/stores/ (open to its owner only) holds one folder
// per store; <root>/exchange/stores/<store>/ holds "store.db" and "tree/". A
// mailbox store keeps one folder per mailbox under "tree/", a public store
// one folder for its public-folder tree. Every folder is a Maildir-style
// directory: its items are files in "cur/" (written to "tmp/" first and
// moved into place), and each subfolder is a directory named "." and the
// folder's name (with "%" and "/" percent-encoded), so names never reach the
// file system unchecked and no path leaves the store.
//
// Names are matched without regard to ASCII case and kept as written.
// Siblings come in the order they were made. A folder may be marked as held
// by another server ("server"): its contents are then not here. A property
// is a name with a text value, or with no value (present but empty). Items
// carry their last-modified time (store_time.h), set on add and replace.
//
// Each store also has its place in the server's storage as the management
// objects see it (StoragePlacement): its storage group, its own URL (the
// directory name of the store), whether it is mounted and enabled, and for a
// public store the URL of its folder tree. A store never placed belongs to
// no group, has no URL and is online and enabled.
//
// Errors: STORE_E_NOT_FOUND (only when the sidecar was read and holds no
// such object), STORE_E_EXISTS, E_INVALIDARG for an invalid name or a folder
// deeper than kMaxFolderDepth, E_FAIL when the sidecar or the file system
// fails. One MailStore object is used by one thread at a
// time; several objects and processes may use one store (SQLite in WAL mode
// with a busy time-out). A closed store's connection stays open in the
// process for the next open of the same store file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/store/store_url.h"

namespace velmoran::exchange::store {

constexpr HRESULT STORE_E_NOT_FOUND = MakeHr(0x80040E19u);
// A public folder whose contents live on another server, and a mailbox held
// by another server.
constexpr HRESULT STORE_E_PUBLIC_FOLDER_REMOTE = MakeHr(0x80550052u);
constexpr HRESULT STORE_E_MAILBOX_REMOTE = MakeHr(0x80550053u);
constexpr HRESULT STORE_E_EXISTS = HResultFromWin32(ERROR_ALREADY_EXISTS);

constexpr const char kDefaultPublicTree[] = "public folders";
constexpr const char kFolderClass[] = "urn:content-classes:folder";
constexpr const char kMailFolderClass[] = "urn:content-classes:mailfolder";
constexpr const char kMessageClass[] = "urn:content-classes:message";
// The e-mail address of a public folder (a property every public folder has,
// empty until set).
constexpr const char kPublicFolderEmailProperty[] = "urn:schemas:exchange:publicfolderemailaddress";
// The proxy addresses of a public folder ("TYPE:address", one a line),
// when it has any besides its e-mail address.
constexpr const char kPublicFolderProxyAddressesProperty[] = "urn:schemas:exchange:proxyaddresses";

// The special folders a new mailbox gets, and the mailbox properties that
// hold their URLs.
struct SpecialFolder {
  const char* property;
  const char* name;
};
constexpr SpecialFolder kSpecialFolders[] = {
    {"urn:schemas:httpmail:inbox", "Inbox"},
    {"urn:schemas:httpmail:outbox", "Outbox"},
    {"urn:schemas:httpmail:sentitems", "Sent Items"},
    {"urn:schemas:httpmail:deleteditems", "Deleted Items"},
    {"urn:schemas:httpmail:drafts", "Drafts"},
};

enum class StoreKind { Mailbox = 1, Public = 2 };

// A store's Status: mounted and serving.
constexpr int32_t kStoreOnline = 0;
constexpr int32_t kStoreDismounted = 1;

// The storage group the Information Store names for a store never placed.
constexpr const char kDefaultStorageGroup[] = "First Storage Group";

struct StoragePlacement {
  std::string groupUrl;
  std::string groupName;
  std::string url;
  int32_t status = kStoreOnline;
  bool enabled = true;
  // Public stores: the URL the folder tree is opened by.
  std::string folderTreeUrl;
};

// One store as the storage listing gives it.
struct PlacedStore {
  std::string name;
  StoreKind kind = StoreKind::Mailbox;
  std::string publicTree;
  StoragePlacement placement;
};

// A folder or an item, as found through a URL.
struct StoreObject {
  int64_t id = 0;
  bool isFolder = true;
  StoreUrl url;
  std::string name;
  std::string contentClass;
  // Folders: the other server holding the contents (or the mailbox); empty
  // when this server holds them.
  std::string server;
  // A folder's directory or an item's file.
  std::filesystem::path path;
  uint64_t size = 0;
};

using Properties = std::vector<std::pair<std::string, std::optional<std::string>>>;

class MailStore {
 public:
  // Makes a new store (a public store gets its tree's top folder).
  static HRESULT Create(const std::string& name, StoreKind kind, std::unique_ptr<MailStore>& out,
                        const std::string& publicTree = kDefaultPublicTree);
  static HRESULT Open(const std::string& name, std::unique_ptr<MailStore>& out);
  // Names of the machine's stores, sorted.
  static std::vector<std::string> List();
  // The store holding what the URL names: the mailbox store with that
  // mailbox, or the public store of that tree.
  static HRESULT OpenFor(const StoreUrl& url, std::unique_ptr<MailStore>& out);
  // <root>/exchange/stores
  static std::filesystem::path Root();
  // Every store with its placement, in the order of List().
  static std::vector<PlacedStore> ListPlaced();

  // This file's connection to a store's sidecar (kept for reuse).
  struct Connection;

  ~MailStore();
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  StoreKind Kind() const { return m_kind; }
  const std::string& Name() const { return m_name; }
  const std::string& PublicTree() const { return m_publicTree; }

  // A mailbox with the special folders, their URLs (in `domain`) in the
  // mailbox's properties; `server` names another server holding it.
  HRESULT CreateMailbox(const std::string& domain, const std::string& alias, const std::string& server = "",
                        StoreObject* out = nullptr);
  HRESULT CreateFolder(const StoreUrl& parent, const std::string& name, StoreObject* out = nullptr);
  HRESULT AddItem(const StoreUrl& folder, const std::string& name, std::string_view content,
                  StoreObject* out = nullptr);
  HRESULT SetServer(const StoreUrl& folder, const std::string& server);
  HRESULT SetPlacement(const StoragePlacement& placement);
  HRESULT GetPlacement(StoragePlacement& placement);
  HRESULT SetProperty(const StoreUrl& url, const std::string& name, std::optional<std::string> value);
  HRESULT RemoveProperty(const StoreUrl& url, const std::string& name);

  HRESULT Find(const StoreUrl& url, StoreObject& out);
  // Subfolders, then items, each in the order they were made.
  HRESULT Children(const StoreObject& folder, std::vector<StoreObject>& out);
  HRESULT GetProperties(const StoreObject& object, Properties& out);
  // An item's content; E_OUTOFMEMORY when it is larger than `maxBytes`.
  HRESULT ReadItem(const StoreObject& item, std::string& content, size_t maxBytes);
  // Puts new content in place of an item's and sets properties with it:
  // the new file is written to "tmp/" and moved into "cur/" under a new
  // name, and the sidecar switches to it (size and properties) in one
  // transaction, so a crash leaves the old item or the new one whole. The
  // old file is removed afterwards. The new file is synced before the
  // switch.
  HRESULT ReplaceItem(const StoreObject& item, std::string_view content, const Properties& properties = {});
  HRESULT DeleteItem(const StoreObject& item);

 private:
  MailStore() = default;
  HRESULT OpenDb(const std::filesystem::path& dir, bool create);
  // An existing store by its directory, its name and kind read.
  static HRESULT OpenDir(const std::filesystem::path& dir, std::unique_ptr<MailStore>& out);
  // The stores' directories with the names they encode, sorted by name.
  static std::vector<std::pair<std::string, std::filesystem::path>> StoreDirs();
  // Every store, sorted by name, each opened once.
  static std::vector<std::unique_ptr<MailStore>> OpenAll();
  HRESULT InsertFolder(int64_t parent, const std::filesystem::path& parentDir, const std::string& name,
                       const char* contentClass, const std::string& server, int64_t& id,
                       std::filesystem::path& dir);
  HRESULT SetPropertyOf(int owner, int64_t id, const std::string& name, const std::optional<std::string>& value);

  std::unique_ptr<Connection> m_conn;  // set once it works
  std::filesystem::path m_dir;
  std::string m_name;
  StoreKind m_kind = StoreKind::Mailbox;
  std::string m_publicTree;
};

}  // namespace velmoran::exchange::store

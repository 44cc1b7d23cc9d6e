#pragma once
// CSettings: the protection service's copy of the mail-server product's
// policy (the variables under 1.3.6.1.4.1.6047.20.1 it and the libraries
// compiled into it need), with the file lists, message templates and
// scan-error actions that other settings refer to.
//
// The variables are named in foundation/policy/product_oids.h and read
// through the settings tables (setting_table.h), group by group in a fixed
// order: the general table, the quarantine group (quarantine_settings.h), the
// scan client's group, then the real-time and background store-scanning
// groups (store_scan_settings.h) and their grayware groups. Each group's
// values struct holds the defaults of a read; before a group's first read
// its values read as zero or empty. The tables, the names looked up in them,
// the quarantine path, the polling interval and the scan-error actions are
// the store's own code beside the tables. getInt and getString find a value
// by its policy name, the rows' label (a store-scanning setting by its mode,
// "Realtime" or "Background", and its group label).
//
// A store of settings of its own (a host-loaded module's) holds one of these,
// made with GeneralExtent::Common, and reads it through the steps below
// around its own reads; the scan client and the quarantine client take the
// held store.
//
// One object per process (g_theSettings), made with no agent connection;
// the agent provider hands the connection over and has it read. Every public
// operation holds the store's lock (re-entrant) for its whole duration, so
// no caller sees part of a read; option groups are replaced by new objects
// on each full read, so a holder taken before a re-read keeps an unchanging
// group.
//
// Texts are UTF-8. Paths keep the form the policy gives them (Windows form,
// resolved against the installation directory from the registry).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/settings/entries.h"
#include "foundation/settings/quarantine_settings.h"
#include "foundation/settings/refcount.h"
#include "foundation/settings/scan_server_port.h"
#include "foundation/settings/setting_table.h"
#include "foundation/settings/store_scan_settings.h"
#include "foundation/sync/sync.h"

// The default sender of notification mails.
constexpr const char* kDefaultNotificationSender = "postmaster@localhost";

namespace velmoran::settings {

inline constexpr int32_t kMinNewFolderPollingInterval = 360000;  // 1/100 s
inline constexpr char kDefaultScipWorkingDirectory[] = ".\\temp";

// The general table's own values.
struct GeneralSettings {
  std::string notificationSenderAddress = kDefaultNotificationSender;
  std::string manualScanAdminUserCredentials;  // secret
  std::string internalDomains;
  std::string intranetHosts;
  std::string returnedQuarantineMessageTemplate = "Default Released Quarantine Message";  // a template's name
  int32_t newFolderPollingInterval = kMinNewFolderPollingInterval;  // policy: 1/100 s; whole seconds once read
};

// The scan client's connection to the scan servers.
struct ScipSettings {
  std::string talmireAddress = kDefaultScanServerAddress;
  int32_t talmirePort = kDefaultScanServerPort;
  int32_t scipLocalInteractionMode = 1;
  int32_t scipMaxSizeInMemoryData = 1024;                           // KB
  int32_t scipRestoreConnectionInterval = 600;                      // s
  int32_t scipConnectionTimeout = 900;                              // s
  std::string scipWorkingDirectory = kDefaultScipWorkingDirectory;  // resolved once read
};

// The general table's own rows and the scan client's rows, in reading
// order (labels are the policy names); the settings export walks them too.
std::span<const Row<GeneralSettings>> GeneralRows();
std::span<const Row<ScipSettings>> ScipRows();

}  // namespace velmoran::settings

class CSettings {
 public:
  // Receives (OID, policy error) of a rejected read.
  using ReadErrorCallback = std::function<void(const char* oid, int32_t error)>;

  // Grayware handling of a store scanning mode.
  class StorageGraywareScanningSettings : public NVCL::CRefCountedMT {
   public:
    bool m_Enabled = false;
    int32_t m_Action = 0;
    CMatchlistEntry m_GraywareExclusionList;
    bool m_Quarantine = false;
    CMatchlistEntry m_DoNotQuarantineList;
    CTemplateEntry m_Replacement;
    void Dump() const;
  };

  // Virus-outbreak notification values; no policy variable feeds them.
  class OutbreakSettings : public NVCL::CRefCountedMT {
   public:
    uint32_t m_InfectionsLimit = 0;
    uint32_t m_IntervalTime = 0;
    bool m_Notify = false;
    bool m_NotifyCustom = false;
    std::string m_Recipients;
    std::string m_Subject;
    std::string m_Body;
    bool m_Quarantine = false;
    std::string m_QuarantineText;
    bool m_Block = false;
    std::string m_BlockText;
  };

  using GrayHolder = NVCL::CRefCountedPtr<StorageGraywareScanningSettings>;
  using OutbreakHolder = NVCL::CRefCountedPtr<OutbreakSettings>;

  // Scan-error actions where the policy table gives none (one per kind:
  // scan failed, time-out, engine malfunction, no engines, decoding, other).
  static constexpr std::array<int32_t, 6> kDefaultScipActions = {1, 2, 1, 1, 2, 1};

  // UTF-16 units of the read buffer; a text needs one more for its end.
  static constexpr size_t kReadBufferUnits = 16384;

  // Which general settings a read takes: every one (the protection
  // service), or those that every store reads (Common: without the
  // administrator's account, the quarantine thresholds, unsafe messages and
  // log, the scan server's port and the new-folder polling interval).
  enum class GeneralExtent { All, Common };

  explicit CSettings(NvmaConnection* session, GeneralExtent extent = GeneralExtent::All);
  virtual ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  void setSession(NvmaConnection* session);
  void setReadErrorCallback(ReadErrorCallback callback);

  // Reads every setting (with generalOnly: the general ones only). False
  // without a connection, on a later read while the agent is unreachable, or
  // when an option group could not be made.
  bool read(bool generalOnly);
  void dump();
  bool read_scip_error_handling(bool defaultsOnly);
  // Writes the Information Store's virus-scanning values from the real-time
  // age limit and time-out (alert 31 with raiseAlert).
  void updateMSEregistry(bool raiseAlert);
  // A scan-server pool table as "address:port, address:port".
  void get_servers_pool(const char* oid, std::string& out);
  void get_folders_table(const char* oid, CFolderTable& table);
  void get_mailboxes_table(const char* oid, CMailboxTable& table);
  void get_matchlists_table(const char* oid, CMatchlistTable& table);
  void get_templates_table(const char* oid, CTemplateTable& table);
  void writeQuarantineDirCopy();

  std::string getNotificationSenderAddress();
  std::string getManualScanAdminUserCredentials();
  std::string getInternalDomains();
  std::string getIntranetHosts();
  // The scan client's group as read; before its first read every value is
  // zero or empty.
  velmoran::settings::ScipSettings getScipSettings();
  CTemplateEntry getReturnedQuarantineMessageTemplate();
  std::string getSCIPWorkingDirectory();
  int32_t getPollingInterval();

  // Further accessors, by policy name (each takes the lock and returns a
  // copy). An unknown name gives the empty value.
  int32_t getInt(const std::string& policyName);
  std::string getString(const std::string& policyName);
  CMatchlistEntry getMatchlist(const std::string& policyName);
  CTemplateEntry getTemplate(const std::string& policyName);
  std::vector<CMailboxEntry> getMailboxes(const std::string& policyName);
  std::vector<CFolderEntry> getFolders(const std::string& policyName);
  std::vector<CMatchlistEntry> getFileLists();
  std::vector<CTemplateEntry> getMessageTemplates();
  std::array<int32_t, 6> getSrcErrorActionTable();
  // The absolute quarantine path and the private policy copy.
  std::string getQuarantineDirectory();
  std::string getQuarantineDirectoryCopy();
  GrayHolder getRealtimeGraySettings();
  GrayHolder getBackgroundGraySettings();
  OutbreakHolder getOutbreakSettings();

  // A store-scanning mode's group as last read, typed: its values, the file
  // lists and the template its names select, and its tables; nullopt before
  // the group's first read.
  struct StoreScanGroup {
    velmoran::settings::StoreScanSettings values;
    CMatchlistEntry attachments, excludedAttachments, quarantineExcluded, insideArchive, insideArchiveExcluded;
    CTemplateEntry replacement;
    std::vector<CMailboxEntry> includedMailboxes, excludedMailboxes;
    std::vector<CFolderEntry> includedFolders, excludedFolders;
  };
  std::optional<StoreScanGroup> getRealtimeStoreScan();
  std::optional<StoreScanGroup> getBackgroundStoreScan();
  std::optional<velmoran::settings::BackgroundScanSettings> getBackgroundScan();

  // Resolves a relative path against the installation directory
  // (InstallationDirectory of the product key); an empty path takes the
  // default. Absolute paths and paths that cannot be resolved stay as given.
  static std::string resolveInstallPath(const std::string& path, const char* defaultPath);

 public:
  // What readGeneral gathers, applied in one step (applyGeneral).
  struct GeneralRead {
    velmoran::settings::GeneralSettings general;
    velmoran::settings::QuarantineSettings quarantine;
    velmoran::settings::ScipSettings scip;
    CMatchlistTable fileLists;
    CTemplateTable templates;
    CTemplateEntry returnedTemplate;
    std::string quarantineDirAbsolute;
    std::string quarantineDirCopy;
    std::array<int32_t, 6> scipActions = kDefaultScipActions;
    bool scipActionsRead = false;
    // Copies of the named entries, without regard to case; empty when no
    // row bears the name.
    CMatchlistEntry fileList(const std::string& name) const;
    CTemplateEntry messageTemplate(const std::string& name) const;
  };

  // A read of the general settings in steps, for a store that holds this
  // one and reads settings of its own between them. beginRead (under the
  // lock) traces the read, refuses it without a connection (and, after the
  // first read, without an agent handle) and marks the first read done;
  // false when refused. readGeneral asks the agent for the scan-error table,
  // the general table, the file lists and templates, the quarantine
  // directory and the scan client's group, in that order (with
  // GeneralExtent::Common, what every store reads only), and needs no lock:
  // reads run one at a time, and it changes nothing of the store.
  // applyGeneral (under the lock) puts what it read in place.
  bool beginRead();
  void readGeneral(GeneralRead& out);
  void applyGeneral(GeneralRead&& read);
  // Whether a read got past beginRead; never cleared.
  bool readDone();
  // Reads through the store's read check (errors go to the callback).
  std::unique_ptr<velmoran::settings::IPolicySource> policySource();
  // Opens and measures a policy table; null (nothing to read) when rejected.
  ZbPolicyVar openTable(const char* oid, uint32_t& rows);
  void readTableCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t& value, int32_t defaultValue);

 protected:
  // A copy of the named row, without regard to case; an empty entry when
  // no row bears the name.
  CMatchlistEntry findFileList(const std::string& name) const;
  CTemplateEntry findTemplate(const std::string& name) const;
  NvCriticalSection* lock() const { return m_lock; }

 private:
  class Source;
  // One store-scanning mode: its group's values, the entries its list and
  // template names select (copied when read) and its four tables.
  struct StoreScan {
    velmoran::settings::StoreScanSettings values;
    std::array<CMatchlistEntry, 5> lists;  // in the order of kStoreScanLists (settings.cpp)
    CTemplateEntry replacement;
    std::array<CMailboxTable, 2> mailboxes;  // included, excluded
    std::array<CFolderTable, 2> folders;     // included, excluded
  };

  bool reportReadError(const char* oid, int32_t error);
  // Texts are read through a buffer of the calling thread.
  int32_t readBuffer(const char* oid, const char* defaultText, std::string& out);
  int32_t readCellString(ZbPolicyVar table, uint32_t row, uint32_t column, uint32_t units, std::string& out);
  // The table reads without the lock (the public get_ ones take it).
  bool readScipErrorTable(std::array<int32_t, 6>& codes);
  void readMatchlists(const char* oid, CMatchlistTable& table);
  void readTemplates(const char* oid, CTemplateTable& table);
  void readQuarantineDir(Source& source, GeneralRead& read);
  void readStoreScan(Source& source, const char* base, const velmoran::settings::StoreScanSettings& defaults,
                     StoreScan& scan);
  void readGraySettings(Source& source, GrayHolder& holder, const char* base, bool& ok);
  // The store-scanning mode a policy name starts with ("Realtime",
  // "Background"), and the rest of the name; null when it has no mode or
  // the mode was not read.
  const StoreScan* storeScanOf(std::string_view policyName, std::string_view& label) const;
  HNVMAMODULE handle() const { return m_session ? m_session->session() : nullptr; }

  // Each group from its first read on.
  std::optional<velmoran::settings::GeneralSettings> m_general;
  std::optional<velmoran::settings::QuarantineSettings> m_quarantine;
  std::optional<velmoran::settings::ScipSettings> m_scip;
  std::optional<velmoran::settings::RealtimeScanSettings> m_realtime;
  std::optional<velmoran::settings::BackgroundScanSettings> m_background;
  std::optional<StoreScan> m_realtimeScan;
  std::optional<StoreScan> m_backgroundScan;

  CMatchlistTable m_FileListsTable;
  CTemplateTable m_MessageTemplatesTable;
  CTemplateEntry m_ReturnedQuarantineMessageTemplate;
  GrayHolder m_realtimeGraySettings;
  GrayHolder m_backgroundGraySettings;
  OutbreakHolder m_outbreakSettings;
  std::array<int32_t, 6> m_SrcErrorActionTable{};
  std::string m_quarantineDirAbsolute;
  std::string m_quarantineDirCopy;
  NvmaConnection* m_session = nullptr;
  NvCriticalSection* m_lock = nullptr;
  GeneralExtent m_extent;
  bool firstReadDone = false;
  ReadErrorCallback m_readErrorCallback;
};

extern CSettings* g_theSettings;

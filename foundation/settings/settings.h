#pragma once
// CSettings: the protection service's copy of the mail-server product's
// policy (the variables under 1.3.6.1.4.1.6047.20.1 it and the libraries
// compiled into it need), with the file lists, message templates and
// scan-error actions that other settings refer to. Every value has a default
// that applies when the policy cannot supply it.
//
// One object per process (g_theSettings), made with no agent connection;
// the agent provider hands the connection over and has it read. Every public
// operation holds the store's lock for its whole duration; option groups are
// replaced by new objects on each full read, so a holder taken before a
// re-read keeps an unchanging group.
//
// Texts are UTF-8. Paths keep the form the policy gives them (Windows form,
// resolved against the installation directory from the registry).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/settings/entries.h"
#include "foundation/settings/refcount.h"
#include "foundation/sync/sync.h"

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

  explicit CSettings(NvmaConnection* session);
  ~CSettings();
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

  // Resolves a relative path against the installation directory
  // (InstallationDirectory of the product key); an empty path takes the
  // default. Absolute paths and paths that cannot be resolved stay as given.
  static std::string resolveInstallPath(const std::string& path, const char* defaultPath);

  struct SettingDesc;

 private:
  bool reportReadError(const char* oid, int32_t error);
  int32_t readBuffer(const char* oid, const char* defaultText);
  void readString(const char* oid, std::string& member, const std::string& defaultText);
  void readString8Default(const char* oid, std::string& member, const char* defaultText);
  void readInt(const char* oid, int32_t& member, int32_t defaultValue);
  void readGroupFlag(const char* oid, bool& member, bool defaultValue);
  void readMatchlist(const char* oid, CMatchlistEntry& member, const char* defaultName);
  void readTemplate(const char* oid, CTemplateEntry& member, const char* defaultName);
  void readGroupTemplate(const char* oid, CTemplateEntry& member, const char* defaultName);
  void readTableCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t& value, int32_t defaultValue);
  // Opens and measures a policy table; null (nothing to read) when rejected.
  ZbPolicyVar openTable(const char* oid, uint32_t& rows);
  int32_t readCellString(ZbPolicyVar table, uint32_t row, uint32_t column, uint32_t units);
  void readQuarantineDir();
  void readGraySettings(GrayHolder& holder, const char* base, bool& ok);
  void readSetting(const SettingDesc& d);
  HNVMAMODULE handle() const { return m_session ? m_session->session() : nullptr; }
  const SettingDesc* findSetting(const std::string& policyName) const;

  // The general, real-time and background settings, each in reading order.
  static const std::vector<SettingDesc>& GeneralTable();
  static const std::vector<SettingDesc>& RealtimeTable();
  static const std::vector<SettingDesc>& BackgroundTable();

  // General settings: notification sender, domains, quarantine, scan-server
  // connection and folder polling.
  std::string m_NotificationSenderAddress;
  std::string m_ManualScanAdminUserCredentials;
  std::string m_InternalDomains;
  std::string m_IntranetHosts;
  CMatchlistTable m_FileListsTable;
  CTemplateTable m_MessageTemplatesTable;
  std::string m_QuarantineStoragePath;
  int32_t m_QuarantineSubdirFilesMaximumNumber = 0;
  int32_t m_QuarantineSizeThreshold = 0;
  int32_t m_QuarantinedItemsThreshold = 0;
  int32_t m_NotifyWhenQuarantineThresholdIsReached = 0;
  CTemplateEntry m_ReturnedQuarantineMessageTemplate;
  int32_t m_AutomaticallyProcessUnsafeMessages = 0;
  int32_t m_MaxAttemptsProcessUnsafeMessages = 0;
  int32_t m_FinalActionOnUnsafeMessages = 0;
  std::string m_QuarantineLogDirectory;
  int32_t m_NumRotatedQuarantineLogs = 0;
  std::string m_TalmireAddress;
  int32_t m_TalmirePort = 0;
  int32_t m_SCIPLocalInteractionMode = 0;
  int32_t m_SCIPMaxSizeInMemoryData = 0;
  int32_t m_SCIPRestoreConnectionInterval = 0;
  int32_t m_SCIPConnectionTimeout = 0;
  std::string m_SCIPWorkingDirectory;
  int32_t m_NewFolderPollingInterval = 0;

  // Real-time store scanning.
  int32_t m_RealtimeScanAgeLimit = 0;
  int32_t m_RealtimeScanTimeout = 0;
  int32_t m_RealtimeVirusScanMailboxes = 0;
  CMailboxTable m_RealtimeVirusScanIncludedMailboxesTable;
  CMailboxTable m_RealtimeVirusScanExcludedMailboxesTable;
  int32_t m_RealtimeVirusScanPublicFolders = 0;
  CFolderTable m_RealtimeVirusScanIncludedFoldersTable;
  CFolderTable m_RealtimeVirusScanExcludedFoldersTable;
  int32_t m_RealtimeVirusScanMessageBody = 0;
  CMatchlistEntry m_RealtimeVirusScanAttachmentsList;
  CMatchlistEntry m_RealtimeVirusScanExcludedAttachmentsList;
  int32_t m_RealtimeVirusScanDisinfection = 0;
  int32_t m_RealtimeVirusScanQuarantineInfected = 0;
  CMatchlistEntry m_RealtimeVirusScanQuarantineExcludedList;
  CTemplateEntry m_RealtimeVirusScanReplacementTextTemplate;
  int32_t m_RealtimeVirusScanInsideArchive = 0;
  CMatchlistEntry m_RealtimeVirusScanInsideArchiveList;
  CMatchlistEntry m_RealtimeVirusScanInsideArchiveExcludedList;
  int32_t m_RealtimeMaxArchiveNestedLevel = 0;
  int32_t m_RealtimeActionOnArchivesExceededNestLevels = 0;
  int32_t m_RealtimeActionOnPwdProtectedArchives = 0;
  int32_t m_RealtimeQuarantineDroppedArchives = 0;
  int32_t m_RealtimeUseFileTypeRecognition = 0;

  // Background store scanning.
  int32_t m_BackgroundScan = 0;
  int32_t m_BackgroundVirusScanHeuristic = 0;
  int32_t m_BackgroundScanAttachmentMessagesOnly = 0;
  int32_t m_BackgroundScanOnlyUnscanned = 0;
  int32_t m_BackgroundScanAgeLimit = 0;
  int32_t m_BackgroundVirusScanMailboxes = 0;
  CMailboxTable m_BackgroundVirusScanIncludedMailboxesTable;
  CMailboxTable m_BackgroundVirusScanExcludedMailboxesTable;
  int32_t m_BackgroundVirusScanPublicFolders = 0;
  CFolderTable m_BackgroundVirusScanIncludedFoldersTable;
  CFolderTable m_BackgroundVirusScanExcludedFoldersTable;
  int32_t m_BackgroundVirusScanMessageBody = 0;
  CMatchlistEntry m_BackgroundVirusScanAttachmentsList;
  CMatchlistEntry m_BackgroundVirusScanExcludedAttachmentsList;
  int32_t m_BackgroundVirusScanDisinfection = 0;
  int32_t m_BackgroundVirusScanQuarantineInfected = 0;
  CMatchlistEntry m_BackgroundVirusScanQuarantineExcludedList;
  CTemplateEntry m_BackgroundVirusScanReplacementTextTemplate;
  int32_t m_BackgroundVirusScanInsideArchive = 0;
  CMatchlistEntry m_BackgroundVirusScanInsideArchiveList;
  CMatchlistEntry m_BackgroundVirusScanInsideArchiveExcludedList;
  int32_t m_BackgroundMaxArchiveNestedLevel = 0;
  int32_t m_BackgroundActionOnArchivesExceededNestLevels = 0;
  int32_t m_BackgroundActionOnPwdProtectedArchives = 0;
  int32_t m_BackgroundQuarantineDroppedArchives = 0;
  int32_t m_BackgroundUseFileTypeRecognition = 0;

  GrayHolder m_realtimeGraySettings;
  GrayHolder m_backgroundGraySettings;
  OutbreakHolder m_outbreakSettings;
  std::array<int32_t, 6> m_SrcErrorActionTable{};
  std::string m_quarantineDirAbsolute;
  std::string m_quarantineDirCopy;
  NvmaConnection* m_session = nullptr;
  NvCriticalSection* m_lock = nullptr;
  bool firstReadDone = false;
  std::vector<char> m_readBuffer;
  ReadErrorCallback m_readErrorCallback;
};

// Member kinds of the settings read from single variables.
struct CSettings::SettingDesc {
  using Member = std::variant<int32_t CSettings::*, std::string CSettings::*, CMatchlistEntry CSettings::*,
                              CTemplateEntry CSettings::*, CMailboxTable CSettings::*, CFolderTable CSettings::*>;
  const char* oid;   // suffix of 1.3.6.1.4.1.6047
  const char* name;  // the policy name
  Member member;
  int32_t defaultInt;
  const char* defaultText;
};

extern CSettings* g_theSettings;

// The default sender of notification mails.
constexpr const char* kDefaultNotificationSender = "postmaster@localhost";

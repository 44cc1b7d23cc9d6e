#pragma once
// CVltDatabase: the quarantine database of the quarantine manager. One row
// per quarantined item in the table Messages (the file lies in the
// quarantine store); this class holds the connection parameters, registers
// the four connection pools, follows changes of the parameters on a thread
// of its own (creating or upgrading the database when they change) and runs
// every statement on quarantine records.
//
// Parameters: the service's Parameters key (HKLM, kVltParametersKey) holds
// ServerAddress, DatabaseName, UserVltName, UserVltPassword (enciphered,
// stored_password.h) and SqlProvider. Each read registers the pools "SQL",
// "SQL_System", "SQLNative" and "SQLNative_System" (connection_pool.h) and
// makes "SQLNative" the default when the provider names "sqlncli", else
// "SQL". Statements run on the default pool; creating the database runs on
// "SQL_System", whose connection names no database. The password is never
// traced; it is held only here and in the pools' connection strings.
//
// Schema: one column list (kMessagesColumns) makes the table and upgrades
// an older one (missing columns are added with their defaults); a unique
// index on CommitToken (NULL for an item committed without a token) makes a
// token name at most one row. All times are UTC. Every value a statement
// takes is bound to a "?" marker.
//
// Threads: statements may run on any number of threads at once; each runs
// on one query object of its own, so a thread holds one pooled connection at
// a time. A PendingItem holds its connection (and an open transaction) from
// its first statement to Commit, Rollback or destruction. The watcher thread
// shares nothing with the statements but the pools; the parameters are
// guarded by the object's own lock. Every statement catches the layer's
// CDBException and reports false (with the trace the statement names).
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sync/safe_thread.h"
#include "lib/quarantine/db/db_query.h"
#include "lib/quarantine/interface/quarantine_manager.h"

namespace vlt {

constexpr const char* kDefaultDatabaseName = "NVQBV_Quarantine";
constexpr const char* kDatabaseCollation = "Latin1_General_CI_AS";
constexpr const char* kDefaultSqlProvider = "sqloledb";
constexpr const char* kPoolSql = "SQL";
constexpr const char* kPoolSqlSystem = "SQL_System";
constexpr const char* kPoolSqlNative = "SQLNative";
constexpr const char* kPoolSqlNativeSystem = "SQLNative_System";
constexpr int32_t kPoolConnections = 5;
constexpr int32_t kSystemPoolConnections = 1;
// Registry values of the Parameters key.
constexpr const char* kServerAddressValue = "ServerAddress";
constexpr const char* kDatabaseNameValue = "DatabaseName";
constexpr const char* kUserNameValue = "UserVltName";
constexpr const char* kUserPasswordValue = "UserVltPassword";
constexpr const char* kSqlProviderValue = "SqlProvider";
// Bounds of what is read: texts in characters with their terminator, the
// enciphered password in bytes, a connection string in characters.
constexpr size_t kMaxParameterChars = 512;
constexpr size_t kMaxStoredPasswordBytes = 256;
constexpr size_t kMaxConnectionStringChars = 1024;
// The watcher's look at the key, and its stop time-out.
constexpr uint32_t kParametersPollMs = 100;
constexpr uint32_t kRegNotifyStopMs = 5000;

// ProcessAction and ProcessState of a row.
enum ProcessAction : int32_t {
  kActionNone = 0,
  kActionDelete = 1,
  kActionReprocess = 2,
  kActionRelease = 3,
  kActionReleaseAndRemove = 4,
  kActionSubmitSample = 5,
};
enum ProcessState : int32_t {
  kStateWaiting = 0,
  kStateInProgress = 1,
  kStateFailed = 2,
  kStateCompleted = 3,
};
// SsState of a row.
enum SampleState : int32_t { kSampleNotSubmitted = 0, kSampleSubmitted = 1, kSampleGivenUp = 2 };

// One column of the table: its name and its definition in the database's
// dialect.
struct ColumnDefinition {
  const char* name;
  const char* definition;
};
// The table Messages, column by column, in order.
extern const std::array<ColumnDefinition, 25> kMessagesColumns;
// The CREATE TABLE statement made from kMessagesColumns.
std::string MessagesTableStatement();
// The unique index of commit tokens.
constexpr const char* kCommitTokenIndexStatement =
    "CREATE UNIQUE INDEX IX_Messages_CommitToken ON Messages (CommitToken) WHERE CommitToken IS NOT NULL";

// The totals record of GetTotalNumberOfItemsAtQuarantineDatabase: one slot
// per reason, in the order of kTotalsReasons.
constexpr std::array<int32_t, 9> kTotalsReasons = {0,        ScanFailure,   Infected, Suspicious, Disallowed,
                                                   Grayware, BannedContent, Spam,     Unsafe};
struct ItemTotals {
  uint64_t size = 0;  // bytes
  uint32_t count = 0;
  bool operator==(const ItemTotals&) const = default;
};
using QuarantineTotals = std::array<ItemTotals, kTotalsReasons.size()>;

// The columns GetContentParametersFromDb reads: texts, and the metadata's
// bytes.
struct ContentParameters {
  std::string objectId, typeId, serverAddress, senderHostName, senderHostIp, sender, recipients, forwardRecipients,
      subject, reasonDetails, storagePath;
  std::vector<uint8_t> agentMetaData;
  std::string reason, messageSize;
};

// A rule of automatic sample submission: "reason, pattern" (the character
// after the comma is a separator and dropped). False for a text without a
// comma. The reason is the decimal number at the start (leading blanks and a
// sign taken, conversion stopping at the first other character, clamped to
// 32 bits); a rule ending at its comma or just after it has an empty pattern.
struct SampleRule {
  int32_t reason = 0;
  std::string pattern;
};
bool ParseSampleRule(std::string_view rule, SampleRule& out);

class CVltDatabase {
 public:
  // An item being inserted: its statements run in one transaction on one
  // pooled connection until Commit; Rollback or destruction undoes them.
  class PendingItem {
   public:
    PendingItem() = default;
    ~PendingItem() = default;  // the query rolls an open transaction back
    PendingItem(const PendingItem&) = delete;
    PendingItem& operator=(const PendingItem&) = delete;
    bool Commit();
    void Rollback() noexcept { m_query.RollbackTransaction(); }

   private:
    friend class CVltDatabase;
    CDBQuery m_query;
  };

  // Reads the parameters and registers the pools, then starts the watcher;
  // throws std::runtime_error when either fails.
  CVltDatabase();
  virtual ~CVltDatabase();
  CVltDatabase(const CVltDatabase&) = delete;
  CVltDatabase& operator=(const CVltDatabase&) = delete;

  // Reads every value (each replaces its member as soon as it is read),
  // then registers the pools from the members as they stand; true when every
  // value was read.
  bool GetSqlServerParamsFromRegistry();
  // "%04d%02d%02d %02d:%02d:%02d" of the current UTC time.
  static std::string GetCurrentUtcTimeString();
  // The database (on "SQL_System") and its table (on the default pool).
  bool CreateDatabase();
  // Adds the columns an older table lacks and gives empty forward
  // recipients their default text.
  bool UpgradeDatabase();
  // Creates the database when the parameters name one that does not answer,
  // else upgrades it; true when it is ready.
  bool PrepareDatabase();
  std::string DatabaseName() const;
  std::string ServerAddress() const;

  // Inserts. With `pending` the row stays uncommitted in its transaction.
  // A commit token that another row holds fails the insert.
  bool AddMailToDb(const std::string& objectId, const std::string& serverAddress, const std::string& senderHostName,
                   const std::string& senderHostIp, const std::string& sender, const std::string& recipients,
                   const std::string& subject, const std::string& reasonDetails, const std::vector<uint8_t>& metaData,
                   int32_t reason, uint32_t messageSize, int64_t& quarantineId, PendingItem* pending = nullptr,
                   const std::string& commitToken = "");
  bool AddAttachmentToDb(const std::string& objectId, int32_t reason, const std::string& reasonDetails, int32_t size,
                         int64_t& quarantineId, const std::string& sender, const std::string& recipients,
                         const std::string& subject, const std::string& mailBoxName, const std::string& parentFolder,
                         const std::string& serverAddress, const std::vector<uint8_t>& metaData,
                         PendingItem* pending = nullptr, const std::string& commitToken = "");
  // The row committed with a token: true with its id, false (id 0) when
  // there is none or the database cannot be asked (`failed` tells which).
  bool GetIdByCommitToken(const std::string& commitToken, int64_t& quarantineId, bool* failed = nullptr);
  // Every row's id and storage path.
  bool GetStoragePaths(std::vector<std::pair<int64_t, std::string>>& rows);

  // One item.
  bool GetContentParametersFromDb(const std::string& quarantineId, ContentParameters& out);
  bool GetMailPathByQId(const std::string& quarantineId, int32_t& size);
  bool GetMailParams(int32_t& size, int32_t& number, int32_t& reason, const std::string& quarantineId);
  bool GetItemStoragePath(const std::string& quarantineId, std::string& path);

  bool UpdateMailStoragePath(int64_t quarantineId, const std::string& path, PendingItem* pending = nullptr);
  bool UpdateProcessResult(int64_t quarantineId, int32_t reason, uint16_t increment, int16_t processState,
                           const std::string& reasonDetails);
  bool UpdateReason(int64_t quarantineId, int32_t reason, const std::string& reasonDetails);
  bool SetProcessState(int64_t quarantineId, int16_t state);
  bool UpdateSsState(int64_t quarantineId, int16_t state);
  bool IncrementSubmitAttempt(int64_t quarantineId, uint16_t maxAttempts);
  bool UpdateProcessAction(const std::string& quarantineId, int16_t action);

  // Selections append to `ids`; an empty server name selects every server.
  bool SelectIdsByAction(std::vector<std::string>& ids, int32_t action, const std::string& serverName = "");
  bool SelectAutoProcessIds(std::vector<std::string>& ids, int32_t maxAttempts, int32_t reason, int32_t ageMinutes,
                            const std::string& serverName = "");
  bool SelectAutoReleaseIds(std::vector<std::string>& ids, int32_t attempts, int32_t reason,
                            const std::string& serverName = "");
  bool SelectAutoDeleteIds(std::vector<std::string>& ids, int32_t reason, int32_t retentionSeconds,
                           const std::string& serverName = "");
  bool GetMessagesForAutomaticSampleSubmitFromDb(std::vector<std::string>& ids, const std::vector<std::string>& rules,
                                                 int32_t unused1 = 0, int32_t unused2 = 0);
  bool GetMessagesForFailureItemsReprocessSampleSubmitFromDb(std::vector<std::string>& ids,
                                                             const std::vector<std::string>& rules, int32_t maxAttempts,
                                                             int32_t unused = 0);

  // The Attachments table (only in databases that have it).
  bool GetAttachmentIdsOfMail(std::vector<std::string>& ids, const std::string& quarantineId);
  bool GetAttachmentParams(int32_t& size, int32_t& number, int32_t& reason, const std::string& attachmentId);
  bool GetAttachmentPath(const std::string& attachmentId, std::string& path);
  bool DeleteAttachmentFromDb(const std::string& attachmentId);

  bool DeleteMailFromDb(const std::string& quarantineId);
  // Fills the slots of the reasons that have rows; the others keep what the
  // caller put there.
  bool GetTotalNumberOfItemsAtQuarantineDatabase(QuarantineTotals& totals);

 private:
  // An insert and the identity it made, on one held connection.
  template <class Bind>
  bool Insert(PendingItem* pending, int64_t& quarantineId, const char* statement, Bind bind);
  static DWORD RegNotifyThread(SafeThreadStartInfo* info);
  void OnParametersChanged();
  void RegisterPools();

  mutable std::mutex m_lock;  // guards the four parameters
  std::string m_serverAddress;
  std::string m_databaseName;
  std::string m_userName;
  std::string m_password;
  std::string m_provider;
  SafeThread m_watcher;
};

}  // namespace vlt

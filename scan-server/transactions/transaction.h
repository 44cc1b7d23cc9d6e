#pragma once
// Scan transactions: one ValidationRequest of one client, worked through by a
// transaction handler on the transaction pool. Network mode receives the
// content over the input data connection into memory (up to
// kInMemoryContentLimit) or an unnamed work file, scans it there and sends it
// back over the output data connection; local mode scans the client's file
// below the spool directory or its shared-memory section in place.
//
// FTransactionLayer is the ITransactionLayer the control connections use.
// What it needs of the running server comes through ITransactionHost; the
// scanning through IContentScanner (the engines by default). A transaction
// reads the settings once, when it is queued: a policy change applies from
// the next transaction on.
//
// Lock order (protocol/ref_counted.h): a handler's pool job holds the
// handler's object lock throughout and takes the transaction's and the
// client's object locks one at a time under it; the data lock is a leaf
// above the transaction's socket lock.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/alerts/alert_def.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/net/client.h"
#include "scan-server/net/server_net.h"
#include "scan-server/net/thread_pool.h"
#include "scan-server/scan/scan_options.h"
#include "scan-server/scan/scan_request.h"
#include "scan-server/transactions/transfer.h"

namespace nvavsd {

// Transaction states.
enum : int32_t {
  kStateError = -1,
  kStateInit = 0,
  kStateReceive = 1,
  kStateScan = 2,
  kStateQuarantine = 3,
  kStateSendResult = 4,
  kStateSend = 5,
  kStateEnd = 6,
};
const char* TransactionStateName(int32_t state);

using scip::kSharedMemoryPrefix;

// Block size of the data connections.
constexpr size_t kTransferBlock = 32768;

// Status texts of the failures the server reports as results.
constexpr const char* kTextTooLarge = "Content size exceeds the limit";
constexpr const char* kTextNoSpace = "Not enough free space in the working directory";

// The setting's default of the free space the working directory keeps.
constexpr uint32_t kDefaultWorkDirFreeSpaceLimitMb = 100;

// Content up to this size is received into memory and scanned there; larger
// content goes to an unnamed work file. A local client's file or section up
// to this size is read into memory and scanned there too. Worst case held in
// memory: this limit times Max Concurrent Transactions (the transaction
// pool's size, which bounds the transactions that receive or scan at once):
// 40 MiB at the default of 10, plus what a cleaning engine adds to an object.
constexpr uint64_t kInMemoryContentLimit = uint64_t{4} << 20;

// The folder local-mode clients put their files in. `canonical` says the
// path was resolved already (the settings snapshot resolves it once), so it
// is not resolved again for every file.
struct SpoolFolder {
  std::string path;
  bool canonical = false;
};

// What the transactions read of the server settings: one snapshot per
// transaction, taken when it is queued.
struct TransactionSettings {
  std::string workingDirectory;                 // work files (network content, copies of large local objects)
  int recvTimeoutSec = kDefaultRecvTimeoutSec;  // Receive Content Timeout
  int sendTimeoutSec = kDefaultSendTimeoutSec;  // Send Content Timeout
  int transferDeadlineSec = kDefaultTransferDeadlineSec;  // Transfer Deadline, per direction
  TransferRateFloor transferRate;                         // Minimum Transfer Rate of the content received
  bool virusAlerting = false;     // alerts 2002/2003
  // Largest content accepted over a data connection, and largest local
  // object copied into a work file (bytes).
  uint64_t maxContentSize = 2147483648ull;
  // Free space the working directory keeps while content arrives or a local
  // object is copied into it (bytes).
  uint64_t workDirFreeSpaceLimit = uint64_t{kDefaultWorkDirFreeSpaceLimitMb} << 20;
  // Content up to this size stays in memory (bytes; the host keeps the
  // built-in limit, tests lower it).
  uint64_t inMemoryLimit = kInMemoryContentLimit;
  // Local-mode files must lie below this folder (empty path: no local files).
  SpoolFolder spool;
  ScanOptionSettings scanOptions;
};

// What a quarantined object is handed over with.
struct QuarantineItem {
  uint16_t clientType = 0;
  uint32_t transactionId = 0;
  std::string dataName;
  std::string objectName;
  std::string reasonText;
  std::string source;
  std::string destination;
  std::string contentType;
  int reason = 0;  // 1 infected, 2 other, 0 failure of the server
};

// The running server as the transactions see it.
class ITransactionHost {
 public:
  virtual ~ITransactionHost() = default;
  // The current settings; a host may hand out the same snapshot until the
  // settings change.
  virtual std::shared_ptr<const TransactionSettings> settings() = 0;
  // The connected clients (a client no longer listed is gone).
  virtual FClientsMap* clients() = 0;
  // The transaction pool (null: requests are refused).
  virtual nv_thread_pool* pool() = 0;
  // An alert of the server's catalogue (scan-server/transactions/alerts.h)
  // with its texts. Raised with a braced list, alert(alerts::kX, {texts...}),
  // the texts are counted at compile time; a list built at run time is
  // counted where the host sends it.
  virtual void alert(const AlertDef& alert, const std::vector<std::string>& args) = 0;
  template <uint32_t N>
  void alert(const Alert<N>& entry, AlertArgs<N> args) {
    alert(entry, args.list);
  }
  // The server quarantine; false when the object was not taken.
  virtual bool quarantine(const QuarantineItem& item) = 0;
};

// Scans one object. `content` holds its bytes, `scanName` is the name under
// which the engines reach it (a registered in-memory name). True when a
// verdict was reached (request.result()), false when the scan failed.
class IContentScanner {
 public:
  virtual ~IContentScanner() = default;
  virtual bool scan(FScanRequest& request, IScanDataSource& content, const std::string& scanName) = 0;
  // The spam and outbreak step after a scan that left the object clean or
  // without a verdict (the same object still reachable); true when a
  // verdict was reached.
  virtual bool classify(FScanRequest&, const std::string& /*sender*/, const std::string& /*recipients*/,
                        int64_t /*size*/) {
    return true;
  }
};

// The engines of the server (scan_file_for_viruses, then
// scan_file_with_spam_engines).
class FEngineContentScanner : public IContentScanner {
 public:
  bool scan(FScanRequest& request, IScanDataSource& content, const std::string& scanName) override;
  bool classify(FScanRequest& request, const std::string& sender, const std::string& recipients,
                int64_t size) override;
};

// The client's default scan options.
class FClientScanOptions : public IClientScanOptions {
 public:
  explicit FClientScanOptions(ITransactionHost& host);
  void resetToServerDefaults() override;
  void relaxMailChecks(bool alsoMailNesting) override;
  void applyOptionString(const std::string& options) override;
  void dump() override;
  CScanOptions& options() { return m_options; }

 private:
  ITransactionHost& m_host;
  CScanOptions m_options;
};

// The content of a network-mode transaction as it arrives: in memory while
// it stays within the memory limit, then in a work file in the working
// directory: an unnamed O_TMPFILE file (nothing to remove, nothing left after
// a crash), or a named work file where the file system refuses O_TMPFILE.
// Owns the file: closing it (and removing a named one) is the destructor's.
// Used by one thread at a time (the transaction's job).
class FReceivedContent {
 public:
  FReceivedContent(std::string directory, std::string objectName, uint64_t memoryLimit);
  ~FReceivedContent();
  FReceivedContent(const FReceivedContent&) = delete;
  FReceivedContent& operator=(const FReceivedContent&) = delete;

  // True when `count` more bytes would go to the work file.
  bool goesToDisk(size_t count) const;
  // Free bytes for an unprivileged writer in the working directory; false
  // when the file system reports no size.
  bool freeSpace(uint64_t& free) const;
  // Appends received bytes, moving to the work file once they pass the
  // memory limit. False when the file cannot be made (created() false) or
  // written; `error` holds the errno.
  bool append(const char* data, size_t count, int& error);
  bool created() const { return !m_createFailed; }
  bool inMemory() const { return m_fd < 0; }
  uint64_t size();
  // The content as the engines reach it (after the last append).
  IScanDataSource& source();
  // Copies up to `count` bytes at `offset` (the content after the scan,
  // cleaned or not); the count, 0 at the end, -1 on a read error (errno).
  long readAt(uint64_t offset, char* buffer, size_t count);
  // The work file's name for alerts and traces: the named file, or the
  // working directory for memory and unnamed files.
  std::string where() const;
  // A named file with the content for a consumer that takes paths (the
  // server quarantine): the work file when it has a name, else a copy that
  // the destructor removes; empty when none can be written.
  std::string namedFile();

 private:
  bool openWorkFile(int& error);

  std::string m_directory;
  std::string m_objectName;
  uint64_t m_memoryLimit;
  std::string m_buffer;  // the content while in memory
  std::unique_ptr<FMemoryDataSource> m_memory;
  std::unique_ptr<FFileDataSource> m_file;
  int m_fd = -1;
  uint64_t m_written = 0;
  std::string m_name;      // the named work file (fallback only)
  std::string m_copyName;  // the quarantine's copy
  bool m_createFailed = false;
};
namespace test {
// Work files are made as named files, as where the file system refuses
// O_TMPFILE.
extern bool g_workFilesWithoutTmpfile;
}  // namespace test

class FTransactionHandler;

class FTransaction : public FTransactionBase {
 public:
  FTransaction(uint32_t id, FClient* client);

  void setFromRequest(const scip::ValidationRequest& request);
  // False (with the trace) when the state is end or error already.
  bool setState(int32_t state);
  int32_t state();

  bool hasHandler() const override;
  bool awaitsLocalMessage() const override;
  void setError() override;
  void shutdown() override;
  void dump() override;

  void closeInputDataSocket();
  void closeOutputDataSocket();
  void closeSockets();
  // The job's own descriptors of the listening sockets, taken on the
  // connection thread when the job is queued: a drop shuts them down (which
  // wakes a waiting job) but only the job closes them, so their numbers are
  // never reused under it.
  void takeListenSockets();
  int jobListenSocket(bool input);
  // Records a data socket of the job (under the data lock) and closes the
  // job's listening socket it came from; -1 closes the data socket.
  void setDataSocket(bool input, int sock);
  // Closes the job's sockets (the job, at its end, and the destructor).
  void closeJobSockets();
  void removeDataFile();

  FClient* m_owner;
  // When its request came (ScanClockSeconds): the scan's deadline counts
  // from here, whatever it waited for since (a thread, the content, a share
  // of the scratch folder).
  const uint32_t m_arrived_at;
  FTransactionHandler* m_handler = nullptr;  // under objectLock()
  int32_t m_process_state = kStateInit;
  int m_input_data = -1;   // under m_dataLock
  int m_output_data = -1;  // under m_dataLock
  int m_input_listen_job = -1;   // under m_dataLock
  int m_output_listen_job = -1;  // under m_dataLock
  std::string m_data_fname;
  uint64_t m_data_fsize = 0;
  bool m_client_data = false;
  bool m_shared_memory = false;
  // Local mode: the client's file, opened and checked when the LocalMessage
  // was taken (-1 otherwise).
  int m_local_fd = -1;
  // Local mode: the account of the client's control connection.
  uid_t m_client_account = 0;
  std::string m_object_name, m_source, m_destination;
  uint16_t m_content_type = 0;
  int16_t m_direction = 0, m_scan_type = 0, m_return_file = scip::kReturnCleanOrCured, m_quarantine = 0;
  uint32_t m_scan_task_id = 0;
  int16_t m_scan_result = -1;
  std::string m_status_message;
  CScanOptions m_options{CScanOptions::Private};
  // The settings the transaction runs with, taken when it is queued.
  std::shared_ptr<const TransactionSettings> m_settings;
  // Network mode: the received content (the job's alone; freed at its end).
  std::unique_ptr<FReceivedContent> m_content;

 protected:
  ~FTransaction() override;

 private:
  std::mutex m_dataLock;  // the data sockets
};

class FTransactionLayer;

class FTransactionHandler : public FRefCounted {
 public:
  FTransactionHandler(FTransaction* transaction, FClient* client, FTransactionLayer& layer);

  // One step of the state chain.
  void transacHandlerThread();
  // Bytes moved, or -1.
  int64_t recvContent();
  int64_t sendContent();
  int scanContent();
  void quarantineContent();
  bool shouldSendContent() const;
  bool shouldQuarantine() const;
  void terminate();
  void cleanup();

  FTransaction* transaction() const { return m_transaction; }

 protected:
  ~FTransactionHandler() override;

 private:
  friend void transacHandlerPoolThreadFrame(void* argument);
  bool clientStillHolds();
  int acceptFromPeer(int listenSock, int timeoutSec);
  // The data connection of one direction, recorded on the transaction (its
  // listening socket closed); -1 after the alert when none came in time.
  int acceptDataConnection(bool input, int timeoutSec);
  // Raises a data connection's socket failure unless the transaction ended;
  // -1.
  int socketFailure(const Alert<1>& alert, int err);
  // Why the transaction failed, for its error result: the first reason
  // before the result went out, the latest after it.
  void setReason(const std::string& text);
  void onException(const std::string& text);
  // The stages of scanContent. The transaction's scan request, listed in the
  // requests map so a drop finds it; null when it cannot be listed.
  std::unique_ptr<FScanRequest> listScanRequest();
  // The client's shared-memory section, and the received content or the
  // client's local file: scanned, written back, classified; false when a
  // step failed.
  bool scanSection(FScanRequest& req);
  bool scanContentOrFile(FScanRequest& req);
  // What every kind of content shares: `scanned` is scanned (unless `scan`
  // is false) after the trace line `what`, `writeBack` then puts what a
  // cleaning engine changed in a local copy back into the client's object
  // (false: the result does not stand), and spam and outbreak checking
  // follow.
  bool scanAndClassify(FScanRequest& req, IScanDataSource& scanned, const char* what, bool scan,
                       const std::function<bool()>& writeBack);
  // The transaction's result and status for the client, and the alert they
  // call for.
  void recordScanResult(const FScanRequest& req, bool ok);
  // A file name with the content for the quarantine: the client's file in
  // local mode, a named file of the received content in network mode.
  std::string contentFileName();

  FTransaction* m_transaction;
  FClient* m_client;
  FTransactionLayer& m_layer;
};

// The pool job of one transaction; the argument is its handler.
void transacHandlerPoolThreadFrame(void* argument);

class FTransactionLayer : public ITransactionLayer {
 public:
  // Host and scanner must outlive the layer; a null scanner uses the engines.
  explicit FTransactionLayer(ITransactionHost& host, IContentScanner* scanner = nullptr);

  std::unique_ptr<IClientScanOptions> makeClientOptions() override;
  FTransactionBase* createTransaction(FClient& client, const scip::ValidationRequest& request) override;
  bool startNetworkTransaction(FClient& client, FTransactionBase& transaction) override;
  bool startLocalTransaction(FClient& client, FTransactionBase& transaction,
                             const scip::LocalMessage& message) override;
  void dropTransaction(FClient& client, FTransactionBase& transaction) override;

  ITransactionHost& host() { return m_host; }
  IContentScanner& scanner() { return *m_scanner; }

 private:
  bool queue(FClient& client, FTransaction& transaction);

  ITransactionHost& m_host;
  FEngineContentScanner m_engines;
  IContentScanner* m_scanner;
};

// ---- helpers (exposed for the tests) ------------------------------------------

// The extension of an object name's last path component, or "tmp" when it has
// none or holds one of \ / : * ? " < > |.
std::string ObjectNameExtension(const std::string& objectName);
// A new work-file path in `directory` for an object name.
std::string MakeWorkFileName(const std::string& directory, const std::string& objectName);
// Removes the work files an earlier run left in `directory` (killed during
// transfers): regular files of this process's account named with the
// work-file prefix, never following a symlink. Called at start-up before
// the listener opens; the number removed.
size_t RemoveLeftoverWorkFiles(const std::string& directory);

// Receives a data stream (until the peer closes its side) into `into`, each
// wait at most `timeoutSec` and the whole stream by `deadline` (Overdue),
// keeping up the floor of `pace` (TooSlow).
// Stops with TooLarge once more than `maxSize` bytes arrived, NoSpace when
// writing to the work file would leave the working directory less than
// `freeSpaceLimit` bytes free (0: not looked at; nor on a file system that
// reports no size; content held in memory takes no disk space),
// CreateFailed when the work file cannot be made.
enum class ReceiveStatus {
  Complete,
  TimedOut,
  Overdue,
  TooSlow,
  ReadFailed,
  WriteFailed,
  TooLarge,
  NoSpace,
  CreateFailed
};
ReceiveStatus ReceiveStream(int sock, FReceivedContent& into, int timeoutSec,
                            std::chrono::steady_clock::time_point deadline, FTransferPace& pace, uint64_t maxSize,
                            uint64_t freeSpaceLimit, uint64_t& received, int& error);

// Opens a local-mode file for reading and writing when it is a regular file,
// named by its canonical path (no symlinks, no "." or ".." parts) below the
// canonical spool directory, and owned by `owner`; -1 otherwise; `info`, when
// given, receives its status. The path is resolved from the spool folder's
// descriptor following no symlink, so a folder swapped for a symlink
// meanwhile never leads outside the spool.
int OpenSpoolFile(const std::string& path, const SpoolFolder& spool, uid_t owner, struct stat* info = nullptr);
// True for a section name the server takes from a client.
bool IsClientSectionName(const std::string& name);

// A client's shared-memory section, read and written through its descriptor
// (never mapped, so a section that shrinks under the scan gives a read
// error, not a bus error) and never locked: its header is client-writable
// memory, read once as plain bytes. Data starts after the header page.
class FSectionDataSource : public IScanDataSource {
 public:
  // Opens the section of `name` when it is a regular shared-memory object
  // owned by `owner` whose header names a file mapping that fits in what the
  // object really holds; otherwise `why` says what is wrong and ok() is
  // false. `wanted` (0: the header's size) is the client's data size, capped
  // at the section's.
  FSectionDataSource(const std::string& name, uid_t owner, uint64_t wanted);
  ~FSectionDataSource() override;
  FSectionDataSource(const FSectionDataSource&) = delete;
  FSectionDataSource& operator=(const FSectionDataSource&) = delete;

  bool ok() const { return m_fd >= 0; }
  const std::string& why() const { return m_why; }
  // A read or write found the section shorter than when it was opened.
  bool shrank() const { return m_shrank; }

  int64_t size() override;
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override;
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override;
  bool setSize(int64_t size) override;

 private:
  bool stillHolds(uint64_t end);

  int m_fd = -1;
  uint64_t m_size = 0;
  uint64_t m_capacity = 0;
  bool m_shrank = false;
  std::string m_why;
};

}  // namespace nvavsd

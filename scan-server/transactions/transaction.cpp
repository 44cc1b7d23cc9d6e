#include "scan-server/transactions/transaction.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/timers/clock.h"
#include "scan-server/antispam/spam_step.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/transactions/alerts.h"

namespace nvavsd {
namespace {

using scip::EscapedName;

constexpr const char* kModule = "transac";

std::string SystemErrorText(int err) { return std::strerror(err); }
std::string SocketErrorText(int err) {
  char text[251];
  NvFormatErrorText(NV_FACILITY_SOCKET, err, text, sizeof(text));
  return text;
}

// The `size` bytes of `origin` in `bytes`; false when they cannot be read.
bool ReadWhole(IScanDataSource& origin, int64_t size, std::string& bytes) {
  bytes.assign(static_cast<size_t>(size), '\0');
  for (int64_t at = 0; at < size;) {
    uint32_t done = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(size - at, 1 << 20));
    if (!origin.readAt(at, bytes.data() + at, want, &done) || done == 0) return false;
    at += done;
  }
  return true;
}

// Reads the first `size` bytes of `from` a block at a time and hands each
// to `take(offset, bytes, count)`; false when a read fails or ends early, or
// `take` refuses.
template <class Take>
bool CopyBlocks(IScanDataSource& from, int64_t size, Take take) {
  char buffer[kTransferBlock];
  for (int64_t at = 0; at < size;) {
    uint32_t done = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(size - at, sizeof(buffer)));
    if (!from.readAt(at, buffer, want, &done) || done == 0 || !take(at, buffer, done)) return false;
    at += done;
  }
  return true;
}

// A local client's object (its spool file or section), read once and
// scanned as the server's own copy: up to the in-memory limit in memory,
// larger in an unnamed work file, which the engines read as a mapping. The
// client's object itself is never mapped for them (a client that shrank it
// would fault the reader), and reading it piece by piece through their
// callbacks costs more than the copy. What a cleaning engine changed is
// written back to the client's object afterwards.
class FLocalCopy final : public IScanDataSource {
 public:
  // The copy of `origin`, or null: when it cannot be read whole, or a work
  // file would pass the largest content or leave the working directory less
  // than its free-space limit, or cannot be written. The object is then
  // scanned where it lies.
  static std::unique_ptr<FLocalCopy> Of(IScanDataSource& origin, const TransactionSettings& s,
                                        const std::string& objectName) {
    const int64_t size = origin.size();
    if (size < 0) return nullptr;
    auto copy = std::make_unique<FLocalCopy>();
    if (static_cast<uint64_t>(size) <= s.inMemoryLimit) {
      std::string bytes;
      if (!ReadWhole(origin, size, bytes)) return nullptr;
      copy->m_copy = &copy->m_memory.emplace(std::move(bytes));
      return copy;
    }
    if (static_cast<uint64_t>(size) > s.maxContentSize) return nullptr;
    // Every byte goes to the file (a memory limit of 0).
    copy->m_file = std::make_unique<FReceivedContent>(s.workingDirectory, objectName, 0);
    uint64_t free = 0;
    if (s.workDirFreeSpaceLimit && copy->m_file->freeSpace(free) &&
        free < s.workDirFreeSpaceLimit + static_cast<uint64_t>(size)) {
      return nullptr;
    }
    int error = 0;
    if (!CopyBlocks(origin, size, [&](int64_t, const char* bytes, uint32_t n) {
          return copy->m_file->append(bytes, n, error);
        })) {
      return nullptr;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "Copied %lld bytes into a work file in '%s'\n", static_cast<long long>(size),
            EscapedName(copy->m_file->where()).c_str());
    copy->m_copy = &copy->m_file->source();
    return copy;
  }

  int64_t size() override { return m_copy->size(); }
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override {
    return m_copy->readAt(offset, buffer, count, done);
  }
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override {
    m_changed = true;
    return m_copy->writeAt(offset, buffer, count);
  }
  bool setSize(int64_t size) override {
    m_changed = true;
    return m_copy->setSize(size);
  }
  std::span<const uint8_t> contiguousBytes() override { return m_copy->contiguousBytes(); }

  // Writes the content back when it was changed; false when the client's
  // object does not take it.
  bool writeBackTo(IScanDataSource& origin) {
    if (!m_changed) return true;
    const int64_t size = m_copy->size();
    return CopyBlocks(*m_copy, size,
                      [&](int64_t at, const char* bytes, uint32_t n) { return origin.writeAt(at, bytes, n); }) &&
           origin.setSize(size);
  }

 private:
  std::optional<FMemoryDataSource> m_memory;
  std::unique_ptr<FReceivedContent> m_file;
  IScanDataSource* m_copy = nullptr;
  std::atomic<bool> m_changed{false};
};

const char* ContentTypeName(uint16_t type) {
  switch (type) {
    case 1: return "FTP/Binary";
    case 2: return "HTTP";
    case 3: return "SMTP";
    default: return "unknown";
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) socket_close(fd);
  fd = -1;
}

}  // namespace

const char* TransactionStateName(int32_t state) {
  switch (state) {
    case kStateError: return "error";
    case kStateInit: return "init";
    case kStateReceive: return "receive";
    case kStateScan: return "scan";
    case kStateQuarantine: return "quarantine";
    case kStateSendResult: return "send_result";
    case kStateSend: return "send";
    case kStateEnd: return "end";
    default: return "unknown";
  }
}

bool FEngineContentScanner::scan(FScanRequest& request, IScanDataSource&, const std::string& scanName) {
  request.setObjectName(scanName);
  return scan_file_for_viruses(&request);
}

bool FEngineContentScanner::classify(FScanRequest& request, const std::string& sender, const std::string& recipients,
                                     int64_t size) {
  return scan_file_with_spam_engines(&request, sender, recipients, size);
}

// ---- client options ----------------------------------------------------------

FClientScanOptions::FClientScanOptions(ITransactionHost& host) : m_host(host) { resetToServerDefaults(); }

void FClientScanOptions::resetToServerDefaults() {
  m_options.setDefaults();
  m_options.copyFromSettings(m_host.settings()->scanOptions);
}

void FClientScanOptions::relaxMailChecks(bool alsoMailNesting) { m_options.relaxMailChecks(alsoMailNesting); }

void FClientScanOptions::applyOptionString(const std::string& options) { m_options.parse(options.c_str()); }

void FClientScanOptions::dump() { m_options.dump(); }

// ---- FTransaction -------------------------------------------------------------

FTransaction::FTransaction(uint32_t id, FClient* client)
    : FTransactionBase(id), m_owner(client), m_arrived_at(ScanClockSeconds()) {}

FTransaction::~FTransaction() {
  closeJobSockets();
  if (m_local_fd >= 0) ::close(m_local_fd);
  NVTRACE(kModule, TRACE_INFO, 5, "The transaction with id=%lu is destroyed\n", static_cast<unsigned long>(uid()));
}

void FTransaction::setFromRequest(const scip::ValidationRequest& request) {
  m_direction = static_cast<int16_t>(request.direction);
  m_scan_type = static_cast<int16_t>(request.scanType);
  m_return_file = static_cast<int16_t>(request.returnMode);
  m_object_name = request.objectName;
  if (request.version >= scip::kVersion101) {
    m_content_type = request.contentType;
    m_source = request.source;
    m_destination = request.destination;
  }
  const char* optionString = nullptr;
  if (request.version >= scip::kVersion102) {
    m_quarantine = static_cast<int16_t>(request.quarantine);
    optionString = request.options.c_str();
  }
  auto* defaults = m_owner ? dynamic_cast<FClientScanOptions*>(m_owner->m_options.get()) : nullptr;
  if (defaults) {
    FillTransactionOptions(m_options, defaults->options(), optionString);
  } else {
    m_options.parse(optionString);
  }
}

bool FTransaction::setState(int32_t state) {
  std::lock_guard<std::recursive_mutex> g(objectLock());
  if (m_process_state == kStateEnd || m_process_state == kStateError) {
    NVTRACE(kModule, TRACE_WARNING, 2, "disallowed state change: transaction with id=%lu (%s) -> (%s)\n",
            static_cast<unsigned long>(uid()), TransactionStateName(m_process_state), TransactionStateName(state));
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "process state change: transaction with id=%lu (%s) -> (%s)\n",
          static_cast<unsigned long>(uid()), TransactionStateName(m_process_state), TransactionStateName(state));
  m_process_state = state;
  return true;
}

int32_t FTransaction::state() {
  std::lock_guard<std::recursive_mutex> g(objectLock());
  return m_process_state;
}

bool FTransaction::hasHandler() const {
  std::lock_guard<std::recursive_mutex> g(const_cast<FTransaction*>(this)->objectLock());
  return m_handler != nullptr;
}

bool FTransaction::awaitsLocalMessage() const {
  std::lock_guard<std::recursive_mutex> g(const_cast<FTransaction*>(this)->objectLock());
  return m_handler == nullptr && m_process_state == kStateInit;
}

void FTransaction::setError() { setState(kStateError); }

void FTransaction::closeInputDataSocket() {
  std::lock_guard<std::mutex> g(m_dataLock);
  if (m_input_data >= 0) socket_shutdown(m_input_data);
  if (m_input_listen_job >= 0) socket_shutdown(m_input_listen_job);
}

void FTransaction::closeOutputDataSocket() {
  std::lock_guard<std::mutex> g(m_dataLock);
  if (m_output_data >= 0) socket_shutdown(m_output_data);
  if (m_output_listen_job >= 0) socket_shutdown(m_output_listen_job);
}

void FTransaction::takeListenSockets() {
  std::lock_guard<std::mutex> g(m_dataLock);
  int in = inputListenSocket(), out = outputListenSocket();
  if (in >= 0 && m_input_listen_job < 0) m_input_listen_job = fcntl(in, F_DUPFD_CLOEXEC, 0);
  if (out >= 0 && m_output_listen_job < 0) m_output_listen_job = fcntl(out, F_DUPFD_CLOEXEC, 0);
}

int FTransaction::jobListenSocket(bool input) {
  std::lock_guard<std::mutex> g(m_dataLock);
  return input ? m_input_listen_job : m_output_listen_job;
}

void FTransaction::setDataSocket(bool input, int sock) {
  std::lock_guard<std::mutex> g(m_dataLock);
  // Once connected, the listening socket is no longer needed.
  if (sock >= 0) CloseFd(input ? m_input_listen_job : m_output_listen_job);
  int& slot = input ? m_input_data : m_output_data;
  if (slot >= 0 && slot != sock) socket_close(slot);
  slot = sock;
}

void FTransaction::closeJobSockets() {
  std::lock_guard<std::mutex> g(m_dataLock);
  CloseFd(m_input_data);
  CloseFd(m_output_data);
  CloseFd(m_input_listen_job);
  CloseFd(m_output_listen_job);
}

void FTransaction::closeSockets() {
  closeInputListenSocket();
  closeOutputListenSocket();
  closeInputDataSocket();
  closeOutputDataSocket();
}

void FTransaction::shutdown() {
  setState(kStateEnd);
  // Shutting the data sockets down wakes a job thread that waits on them;
  // the descriptors themselves are closed by the job that owns them.
  closeSockets();
  uint32_t task;
  {
    std::lock_guard<std::recursive_mutex> g(objectLock());
    task = m_scan_task_id;
  }
  if (task) {
    if (FScanRequest* r = TheScanRequestsMap().lookupAndAcquire(task)) {
      NVTRACE(kModule, TRACE_INFO, 3, "Attempt to drop scan task with id=%lu\n", static_cast<unsigned long>(task));
      r->setDropped(true);
      r->leave();
    }
  }
}

void FTransaction::removeDataFile() {
  std::lock_guard<std::recursive_mutex> g(objectLock());
  if (m_content) NVTRACE(kModule, TRACE_INFO, 4, "Releasing the received content...\n");
  m_content.reset();  // closes the work file (a named one is removed)
}

void FTransaction::dump() {
  std::lock_guard<std::recursive_mutex> g(objectLock());
  NVTRACE(kModule, TRACE_INFO, 5, "m_uid = %lu\n", static_cast<unsigned long>(uid()));
  NVTRACE(kModule, TRACE_INFO, 5, "m_object_name = %s\n", EscapedName(m_object_name).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_source = %s\n", EscapedName(m_source).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_destination = %s\n", EscapedName(m_destination).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_content_type = %hu\n", m_content_type);
  NVTRACE(kModule, TRACE_INFO, 5, "m_direction = %hd\n", m_direction);
  NVTRACE(kModule, TRACE_INFO, 5, "m_scan_type = %hd\n", m_scan_type);
  NVTRACE(kModule, TRACE_INFO, 5, "m_return_file = %hd\n", m_return_file);
  NVTRACE(kModule, TRACE_INFO, 5, "m_quarantine = %hd\n", m_quarantine);
  NVTRACE(kModule, TRACE_INFO, 5, "m_scan_result = %hd\n", m_scan_result);
  NVTRACE(kModule, TRACE_INFO, 5, "m_status_message = %s\n", EscapedName(m_status_message).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_process_state = %s\n", TransactionStateName(m_process_state));
  NVTRACE(kModule, TRACE_INFO, 5, "m_data_fname = %s\n", EscapedName(m_data_fname).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_data_fsize = %llu\n", static_cast<unsigned long long>(m_data_fsize));
  NVTRACE(kModule, TRACE_INFO, 5, "m_scan_task_id = %lu\n", static_cast<unsigned long>(m_scan_task_id));
  m_options.dump();
}

// ---- FTransactionHandler --------------------------------------------------------

FTransactionHandler::FTransactionHandler(FTransaction* transaction, FClient* client, FTransactionLayer& layer)
    : m_transaction(transaction), m_client(client), m_layer(layer) {
  m_transaction->addRef();
  m_client->addRef();
  std::lock_guard<std::recursive_mutex> g(m_transaction->objectLock());
  m_transaction->m_handler = this;
}

FTransactionHandler::~FTransactionHandler() {
  {
    std::lock_guard<std::recursive_mutex> g(m_transaction->objectLock());
    m_transaction->m_handler = nullptr;
  }
  m_transaction->release();
  m_client->release();
}

bool FTransactionHandler::clientStillHolds() {
  FClientsMap* clients = m_layer.host().clients();
  if (clients && clients->lookup(m_client->m_uid) != m_client) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Client is not found in the map\n");
    return false;
  }
  if (m_client->findTransaction(m_transaction->uid(), false) != m_transaction) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Transaction is not found in the map\n");
    return false;
  }
  return true;
}

bool FTransactionHandler::shouldSendContent() const {
  return scip::ReturnModeWantsContent(static_cast<uint16_t>(m_transaction->m_return_file),
                                      static_cast<uint16_t>(m_transaction->m_scan_result));
}

bool FTransactionHandler::shouldQuarantine() const {
  return m_transaction->m_quarantine == scip::kQuarantineByServer &&
         (m_transaction->m_scan_result == 1 || m_transaction->m_scan_result == -1);
}

void FTransactionHandler::transacHandlerThread() {
  FTransaction& t = *m_transaction;
  if (!clientStillHolds()) {
    t.setState(kStateEnd);
    return;
  }
  const TransactionSettings& s = *t.m_settings;
  switch (t.state()) {
    case kStateInit:
      t.setState(kStateReceive);
      break;
    case kStateReceive:
      t.setState(recvContent() < 0 ? kStateError : kStateScan);
      break;
    case kStateScan:
      if (scanContent() != 0) {
        t.m_status_message = "Failed to scan";
        t.setState(kStateError);
      } else {
        t.setState(shouldQuarantine() ? kStateQuarantine : kStateSendResult);
      }
      break;
    case kStateQuarantine:
      quarantineContent();
      t.setState(kStateSendResult);
      break;
    case kStateSendResult:
      if (sendValidationResult(*m_client, t.uid(), static_cast<uint16_t>(t.m_scan_result), t.m_status_message,
                               s.sendTimeoutSec) != 0) {
        t.setState(kStateError);
      } else {
        t.setState(kStateSend);
      }
      break;
    case kStateSend: {
      bool ok = true;
      if (shouldSendContent()) {
        uint16_t local;
        {
          std::lock_guard<std::recursive_mutex> g(m_client->objectLock());
          local = m_client->m_local;
        }
        if (local != scip::kLocalNone) {
          ok = sendLocalMessage(*m_client, t.uid(),
                                t.m_shared_memory ? scip::kLocalKindSharedMemory : scip::kLocalKindFile,
                                static_cast<uint32_t>(t.m_data_fsize), t.m_data_fname, s.sendTimeoutSec) == 0;
        } else {
          ok = sendContent() >= 0;
        }
      }
      t.setState(ok ? kStateEnd : kStateError);
      break;
    }
    case kStateEnd:
      break;
    default:
      t.setState(kStateError);
      break;
  }
}

int FTransactionHandler::acceptFromPeer(int listenSock, int timeoutSec) {
  // Only the client itself may connect: from its address and, when it runs
  // on this machine, from its account. Any other connection is closed and
  // the wait goes on for the rest of the time-out.
  const uint64_t deadline = plat::TickCount64() + static_cast<uint64_t>(timeoutSec) * 1000u;
  const FClient::PeerIdentity id = m_client->peerIdentity();
  const std::string& client = id.address;  // empty: nobody matches
  const uid_t account = id.account;
  const bool local = id.local;
  for (;;) {
    uint64_t now = plat::TickCount64();
    int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
    if (left <= 0 || !socket_wait_readable(listenSock, left)) {
      if (left <= 0) set_socket_error(WSAETIMEDOUT);
      NVTRACE(kModule, TRACE_ERROR, 1, "There is no data coming from the client. Error: %d\n", socket_errno());
      return -2;
    }
    int s = socket_accept(listenSock);
    if (s < 0) {
      int err = socket_errno();
      // A connection reset before it was taken is gone; the client's own
      // may still come.
      if (err == WSAECONNABORTED || err == WSAECONNRESET) continue;
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to accept data connection. Error: %d\n", err);
      return -1;
    }
    std::string peer;
    if (client.empty() || !socket_peer_address(s, peer) || peer != client) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Data connection from '%s' refused: not the client's address '%s'\n",
              peer.c_str(), client.c_str());
    } else if (uid_t other = 0; socket_peer_account(s, other) ? !local || other != account : local) {
      // A connection from this machine needs the account of a client known
      // to run here; one from elsewhere is matched by address alone.
      NVTRACE(kModule, TRACE_WARNING, 2, "Data connection refused: not from the client's account %lu\n",
              static_cast<unsigned long>(account));
    } else {
      return s;
    }
    socket_close(s);
  }
}

int FTransactionHandler::socketFailure(const Alert<1>& alert, int err) {
  if (m_transaction->state() != kStateEnd) m_layer.host().alert(alert, {SocketErrorText(err)});
  return -1;
}

int FTransactionHandler::acceptDataConnection(bool input, int timeoutSec) {
  FTransaction& t = *m_transaction;
  int data = acceptFromPeer(t.jobListenSocket(input), timeoutSec);
  if (data < 0) {
    int err = socket_errno();
    setReason(("No data connection from the client within " + std::to_string(timeoutSec) + " secs"));
    return socketFailure(input ? alerts::kContentNotReceived : alerts::kContentNotSent, err);
  }
  t.setDataSocket(input, data);
  if (input)
    t.closeInputListenSocket();
  else
    t.closeOutputListenSocket();
  return data;
}

void FTransactionHandler::setReason(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_transaction->objectLock());
  if (m_transaction->m_status_message.empty() || m_transaction->m_process_state >= kStateSendResult) {
    m_transaction->m_status_message = text;
  }
}

int64_t FTransactionHandler::recvContent() {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  auto fail1209 = [&](int err) { return socketFailure(alerts::kContentNotReceived, err); };
  int data = acceptDataConnection(true, s.recvTimeoutSec);
  if (data < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.transferDeadlineSec);
  auto closeData = [&] { t.setDataSocket(true, -1); };

  t.m_content = std::make_unique<FReceivedContent>(s.workingDirectory, t.m_object_name, s.inMemoryLimit);
  FReceivedContent& content = *t.m_content;
  NVTRACE(kModule, TRACE_INFO, 4, "Receiving content...\n");
  uint64_t received = 0;
  int err = 0;
  FTransferPace pace(s.transferRate);
  ReceiveStatus rs = ReceiveStream(data, content, s.recvTimeoutSec, deadline, pace, s.maxContentSize,
                                   s.workDirFreeSpaceLimit, received, err);
  closeData();
  switch (rs) {
    case ReceiveStatus::Complete:
      NVTRACE(kModule, TRACE_INFO, 4, "%llu bytes have been received %s\n", static_cast<unsigned long long>(received),
              content.inMemory() ? "into memory" : "into a work file");
      t.m_data_fsize = received;
      return static_cast<int64_t>(received);
    case ReceiveStatus::TooLarge:
    case ReceiveStatus::NoSpace:
      // Refused content: the client hears why in the result.
      NVTRACE(kModule, TRACE_ERROR, 1, "%s: more than %llu bytes\n",
              rs == ReceiveStatus::TooLarge ? kTextTooLarge : kTextNoSpace,
              static_cast<unsigned long long>(received));
      t.m_status_message = rs == ReceiveStatus::TooLarge ? kTextTooLarge : kTextNoSpace;
      return -1;
    case ReceiveStatus::CreateFailed:
      NVTRACE(kModule, TRACE_ERROR, 1, "Cannot create a work file in '%s' due to error: %lu\n",
              EscapedName(content.where()).c_str(), static_cast<unsigned long>(err));
      m_layer.host().alert(alerts::kFileOpenFailed, {content.where(), SystemErrorText(err)});
      setReason("Cannot create a work file: " + SystemErrorText(err));
      return -1;
    case ReceiveStatus::WriteFailed:
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to write to %s due to error: %lu\n",
              EscapedName(content.where()).c_str(), static_cast<unsigned long>(err));
      m_layer.host().alert(alerts::kFileWriteFailed, {content.where(), SystemErrorText(err)});
      setReason("Cannot write the work file: " + SystemErrorText(err));
      return fail1209(err);
    case ReceiveStatus::TooSlow: {
      const std::string why = "The content arrived too slowly: " + std::to_string(pace.windowBytes()) + " bytes in " +
                              std::to_string(pace.windowMs() / 1000) + " secs, below " + std::to_string(pace.floor()) +
                              " bytes/s";
      NVTRACE(kModule, TRACE_ERROR, 1, "%s\n", why.c_str());
      setReason(why);
      return fail1209(err);
    }
    case ReceiveStatus::TimedOut:
    case ReceiveStatus::Overdue:
    case ReceiveStatus::ReadFailed:
      NVTRACE(kModule, TRACE_ERROR, 1, "Cannot read from data socket. Error: %d\n", err);
      setReason(rs == ReceiveStatus::TimedOut ? ("No content arrived within " + std::to_string(s.recvTimeoutSec) + " secs")
                : rs == ReceiveStatus::Overdue
                    ? ("The content was not whole within " + std::to_string(s.transferDeadlineSec) + " secs")
                    : "The content connection failed after " + std::to_string(received) + " bytes (" +
                          SocketErrorText(err) + ")");
      return fail1209(err);
  }
  return -1;
}

int64_t FTransactionHandler::sendContent() {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  auto fail1208 = [&](int err) {
    setReason("The content could not be sent back (" + SocketErrorText(err) + ")");
    return socketFailure(alerts::kContentNotSent, err);
  };
  int data = acceptDataConnection(false, s.sendTimeoutSec);
  if (data < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.transferDeadlineSec);
  auto closeData = [&] { t.setDataSocket(false, -1); };
  if (!t.m_content) {
    NVTRACE(kModule, TRACE_ERROR, 1, "There is no content to send back\n");
    setReason("Cannot open the content to send back: " + SystemErrorText(ENOENT));
    closeData();
    return -1;
  }
  FReceivedContent& content = *t.m_content;
  NVTRACE(kModule, TRACE_INFO, 4, "Sending the content back...\n");
  char buffer[kTransferBlock];
  int64_t sent = 0;
  for (;;) {
    long r = content.readAt(static_cast<uint64_t>(sent), buffer, sizeof(buffer));
    if (r < 0) {
      int err = errno;
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read due to error %lu\n", static_cast<unsigned long>(err));
      m_layer.host().alert(alerts::kFileReadFailed, {content.where(), SystemErrorText(err)});
      closeData();
      return fail1208(err);
    }
    if (r == 0) break;
    // Each block within the send time-out, all of them by the deadline.
    const auto now = std::chrono::steady_clock::now();
    const auto by = std::min(deadline, now + std::chrono::seconds(s.sendTimeoutSec));
    size_t done = 0;
    if (socket_send_exact_until(data, buffer, static_cast<size_t>(r), by, done) != IoStatus::Complete) {
      int err = socket_errno();
      NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't write to the socket. Error: %d\n", err);
      closeData();
      return fail1208(err);
    }
    sent += r;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "%lld bytes have been sent\n", static_cast<long long>(sent));
  ::shutdown(data, SHUT_WR);
  closeData();
  return sent;
}

int FTransactionHandler::scanContent() {
  FTransaction& t = *m_transaction;
  std::unique_ptr<FScanRequest> request = listScanRequest();
  if (!request) return -1;
  FScanRequest& req = *request;
  bool ok = false;
  try {
    if (t.m_shared_memory) {
      ok = scanSection(req);
    } else if (t.m_content || t.m_local_fd >= 0) {
      ok = scanContentOrFile(req);
    } else {
      req.setResult(scip::NVAVS_SRC_FAILED);
      req.setErrorText("There is no content to scan");
    }
  } catch (const std::exception& e) {
    onException(e.what());
    ok = false;
  }
  {
    std::lock_guard<std::recursive_mutex> g(t.objectLock());
    t.m_scan_task_id = 0;
  }
  recordScanResult(req, ok);
  TheScanRequestsMap().remove(&req);
  // A drop that found the request before it left the map holds its lock
  // until it is done with it.
  req.enter();
  req.leave();
  return 0;
}

std::unique_ptr<FScanRequest> FTransactionHandler::listScanRequest() {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  auto request = std::make_unique<FScanRequest>(NextScanRequestId());
  NVTRACE(kModule, TRACE_INFO, 4, "Adding scan request to the map...\n");
  if (!TheScanRequestsMap().insert(request.get())) return nullptr;
  FScanRequest* req = request.get();
  {
    std::lock_guard<std::recursive_mutex> g(t.objectLock());
    t.m_scan_task_id = req->id();
  }
  req->setCleaning(t.m_scan_type == static_cast<int16_t>(scip::kScanTypeDisinfect) ? 1 : 0);
  req->setTimeout(static_cast<uint32_t>(s.scanOptions.maxScanTimeout), t.m_arrived_at);
  req->setSharePeer(m_client->poolPeer());
  req->options().copyFrom(t.m_options);
  // A drop that came before the request was listed still stops it.
  if (t.state() == kStateEnd) req->setDropped(true);
  return request;
}

bool FTransactionHandler::scanSection(FScanRequest& req) {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  NVTRACE(kModule, TRACE_INFO, 4, "Opening file mapping '%s', size %ld bytes...\n", EscapedName(t.m_data_fname).c_str(),
          static_cast<long>(t.m_data_fsize));
  FSectionDataSource source(t.m_data_fname, t.m_client_account, t.m_data_fsize);
  if (!source.ok()) {
    req.setResult(scip::NVAVS_SRC_FAILED);
    req.setErrorText(source.why());
    return false;
  }
  std::unique_ptr<FLocalCopy> copy = FLocalCopy::Of(source, s, t.m_object_name);
  IScanDataSource& scanned = copy ? static_cast<IScanDataSource&>(*copy) : source;
  const bool ok = scanAndClassify(req, scanned, "Scanning memmap object...", !source.shrank(), [&] {
    bool stands = !copy || copy->writeBackTo(source);
    if (source.shrank()) {
      stands = false;
      req.setResult(scip::NVAVS_SRC_FAILED);
      req.setErrorText("The shared-memory section '" + t.m_data_fname + "' shrank while it was scanned");
    }
    return stands;
  });
  if (ok) t.m_data_fsize = static_cast<uint64_t>(scanned.size());
  return ok;
}

bool FTransactionHandler::scanContentOrFile(FScanRequest& req) {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  // Received content (in memory or in its work file), or the client's
  // local file opened when its message was taken.
  std::optional<FFileDataSource> local;
  std::unique_ptr<FLocalCopy> copy;
  if (!t.m_content) {
    local.emplace(t.m_local_fd);
    copy = FLocalCopy::Of(*local, s, t.m_object_name);
  }
  IScanDataSource& source = t.m_content ? t.m_content->source()
                            : copy      ? static_cast<IScanDataSource&>(*copy)
                                        : *local;
  const bool ok = scanAndClassify(req, source, "Scanning...", true, [&] {
    if (!copy || copy->writeBackTo(*local)) return true;
    req.setResult(scip::NVAVS_SRC_FAILED);
    req.setErrorText("The cleaned content could not be written back to '" + t.m_data_fname + "'");
    return false;
  });
  if (ok && req.result() == scip::NVAVS_SRC_DISINFECTED) t.m_data_fsize = static_cast<uint64_t>(source.size());
  return ok;
}

bool FTransactionHandler::scanAndClassify(FScanRequest& req, IScanDataSource& scanned, const char* what, bool scan,
                                          const std::function<bool()>& writeBack) {
  FTransaction& t = *m_transaction;
  FMemoryObject object(scanned, t.m_object_name);
  NVTRACE(kModule, TRACE_INFO, 4, "%s\n", what);
  bool ok = scan && m_layer.scanner().scan(req, scanned, object.pseudoName());
  if (!writeBack()) ok = false;
  // Spam and outbreak checking follows a virus scan that left the object
  // clean or without a verdict.
  const uint32_t r = req.result();
  if (!ok || !(req.options().get(&ScanOptionValues::spamCheck) || req.options().get(&ScanOptionValues::vod)) ||
      (r != scip::NVAVS_SRC_CLEAN && r != kScanResultNotSet)) {
    NVTRACE(kModule, TRACE_INFO, 4, "No spam/vod analysis required\n");
    return ok;
  }
  return m_layer.scanner().classify(req, t.m_source, t.m_destination, scanned.size());
}

void FTransactionHandler::recordScanResult(const FScanRequest& req, bool ok) {
  FTransaction& t = *m_transaction;
  const TransactionSettings& s = *t.m_settings;
  std::string status;
  uint16_t version;
  {
    std::lock_guard<std::recursive_mutex> g(m_client->objectLock());
    version = m_client->m_version;
  }
  uint16_t wire = req.wireResult(version, ok, status);
  // A failure the server found itself tells the client why.
  if (!ok && req.alertText().empty() && !req.errorText().empty()) status = req.errorText();
  t.m_scan_result = static_cast<int16_t>(wire);
  t.m_status_message = status;

  std::vector<std::string> args = {std::to_string(t.uid()),       ContentTypeName(t.m_content_type),
                                   t.m_source,                    t.m_destination,
                                   t.m_object_name,               std::to_string(t.m_data_fsize)};
  uint32_t internal = ok ? req.result() : scip::NVAVS_SRC_FAILED;
  if (s.virusAlerting && (internal == scip::NVAVS_SRC_INFECTED || internal == scip::NVAVS_SRC_SUSPECTED ||
                          internal == scip::NVAVS_SRC_DISINFECTED)) {
    args.push_back(t.m_status_message);
    args.push_back(m_client->m_name);
    m_layer.host().alert(internal == scip::NVAVS_SRC_DISINFECTED ? alerts::kVirusCleaned : alerts::kVirusFound, args);
  } else if (t.m_scan_result == -1) {
    args.push_back(m_client->m_name);
    args.push_back(req.errorText().empty() ? t.m_status_message : req.errorText());
    m_layer.host().alert(alerts::kScanFailed, args);
  }
}

void FTransactionHandler::quarantineContent() {
  FTransaction& t = *m_transaction;
  QuarantineItem item;
  item.clientType = m_client->m_type;
  item.transactionId = t.uid();
  item.dataName = contentFileName();
  item.objectName = t.m_object_name;
  item.reasonText = t.m_status_message;
  item.source = t.m_source;
  item.destination = t.m_destination;
  item.contentType = ContentTypeName(t.m_content_type);
  item.reason = t.m_scan_result == 1 ? 1 : 2;
  m_layer.host().quarantine(item);
}

std::string FTransactionHandler::contentFileName() {
  FTransaction& t = *m_transaction;
  if (!t.m_content) return t.m_data_fname;  // the client's own file or section
  std::string name = t.m_content->namedFile();
  if (name.empty()) NVTRACE(kModule, TRACE_ERROR, 1, "Cannot write the content to a file: %d\n", errno);
  return name;
}

void FTransactionHandler::terminate() {
  NVTRACE(kModule, TRACE_INFO, 4, "Terminating transaction with id=%lu\n",
          static_cast<unsigned long>(m_transaction->uid()));
}

void FTransactionHandler::cleanup() {
  FTransaction& t = *m_transaction;
  t.closeSockets();
  t.closeJobSockets();
  t.removeDataFile();
}

void FTransactionHandler::onException(const std::string& text) {
  FTransaction& t = *m_transaction;
  QuarantineItem item;
  item.clientType = m_client->m_type;
  item.transactionId = t.uid();
  item.dataName = contentFileName();
  item.objectName = t.m_object_name;
  item.reasonText = "Caused system exception on transaction processing";
  item.source = t.m_source;
  item.destination = t.m_destination;
  item.contentType = "N/A";
  item.reason = 0;
  m_layer.host().quarantine(item);
  NVTRACE(kModule, TRACE_ERROR, 1, "Unhandled exception in transaction handler\n");
  std::string where = "transaction handler on '" + t.m_object_name + "' processing.";
  m_layer.host().alert(alerts::kException, {text.empty() ? where : where + " " + text});
  t.m_scan_result = -1;
  t.m_status_message = "Scan failed";
}

void transacHandlerPoolThreadFrame(void* argument) {
  auto* handler = static_cast<FTransactionHandler*>(argument);
  NVTRACE(kModule, TRACE_INFO, 5, "** Entering transacHandlerPoolThreadFrame() **\n");
  {
    std::lock_guard<std::recursive_mutex> g(handler->objectLock());
    FTransaction& t = *handler->m_transaction;
    FClient& client = *handler->m_client;
    NVTRACE(kModule, TRACE_INFO, 4, "Processing transaction with id=%lu\n", static_cast<unsigned long>(t.uid()));
    for (;;) {
      try {
        handler->transacHandlerThread();
      } catch (const std::exception& e) {
        handler->onException(e.what());
        if (t.state() < kStateSendResult) t.setState(kStateError);
        break;
      }
      t.dump();
      int32_t st = t.state();
      if (st == kStateEnd || st == kStateError) break;
    }
    if (t.state() == kStateError) {
      if (client.findTransaction(t.uid(), false) == &t) {
        if (t.m_status_message.empty()) t.m_status_message = "The transaction failed";
        sendValidationResult(client, t.uid(), scip::SRC_ERROR, t.m_status_message, t.m_settings->sendTimeoutSec);
      } else {
        NVTRACE(kModule, TRACE_INFO, 3,
                "Apparently, transaction has been dropped by the client. Don't send the scan result\n");
      }
    }
    if (!client.removeTransaction(t.uid())) {
      NVTRACE(kModule, TRACE_INFO, 4, "Failed to remove transaction with id=%lu from the map\n",
              static_cast<unsigned long>(t.uid()));
    }
    try {
      handler->terminate();
      handler->cleanup();
    } catch (const std::exception& e) {
      handler->onException(e.what());
    }
  }
  handler->release();
  NVTRACE(kModule, TRACE_INFO, 5, "** Leaving transacHandlerPoolThreadFrame() **\n");
}

// ---- FTransactionLayer ----------------------------------------------------------

FTransactionLayer::FTransactionLayer(ITransactionHost& host, IContentScanner* scanner)
    : m_host(host), m_scanner(scanner ? scanner : &m_engines) {}

std::unique_ptr<IClientScanOptions> FTransactionLayer::makeClientOptions() {
  return std::make_unique<FClientScanOptions>(m_host);
}

FTransactionBase* FTransactionLayer::createTransaction(FClient& client, const scip::ValidationRequest& request) {
  auto* t = new FTransaction(request.transactionId, &client);
  t->addRef();
  t->setFromRequest(request);
  return t;
}

bool FTransactionLayer::queue(FClient& client, FTransaction& transaction) {
  nv_thread_pool* pool = m_host.pool();
  if (!pool) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Transaction pool is not available\n");
    return false;
  }
  auto* handler = new (std::nothrow) FTransactionHandler(&transaction, &client, *this);
  if (handler == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot create a transaction handler\n");
    return false;
  }
  // One snapshot of the settings for the whole transaction.
  if (!transaction.m_settings) transaction.m_settings = m_host.settings();
  handler->addRef();
  if (!nv_thread_pool_queue_for(pool, client.poolPeer(), transacHandlerPoolThreadFrame, handler)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to attach transaction handler to the pool\n");
    handler->release();
    return false;
  }
  return true;
}

bool FTransactionLayer::startNetworkTransaction(FClient& client, FTransactionBase& transaction) {
  auto* t = dynamic_cast<FTransaction*>(&transaction);
  if (!t) return false;
  t->takeListenSockets();
  return queue(client, *t);
}

bool FTransactionLayer::startLocalTransaction(FClient& client, FTransactionBase& transaction,
                                              const scip::LocalMessage& message) {
  auto* t = dynamic_cast<FTransaction*>(&transaction);
  if (!t) return false;
  uint16_t local;
  {
    std::lock_guard<std::recursive_mutex> g(client.objectLock());
    local = client.m_local;
  }
  if (local == scip::kLocalNone) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Local message from a client without local mode\n");
    return false;
  }
  if (message.kind != scip::kLocalKindFile && message.kind != scip::kLocalKindSharedMemory) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Unknown kind %u of local message\n", static_cast<unsigned>(message.kind));
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(t->objectLock());
  if (t->m_handler || t->m_process_state != kStateInit) return false;
  const FClient::PeerIdentity id = client.peerIdentity();
  if (!id.local) {
    NVTRACE(kModule, TRACE_WARNING, 2, "The client's account is not known\n");
    return false;
  }
  const uid_t owner = id.account;
  t->m_client_account = owner;
  t->m_settings = m_host.settings();
  if (message.kind == scip::kLocalKindSharedMemory) {
    // Only sections made for the server, and only by name; the section's
    // owner is checked when it is opened for the scan.
    if (!IsClientSectionName(message.name)) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Refused shared-memory name '%s'\n", EscapedName(message.name).c_str());
      return false;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "Data are sent via shared memory\n");
    t->m_shared_memory = true;
    t->m_data_fsize = message.dataSize;
  } else {
    NVTRACE(kModule, TRACE_INFO, 4, "Data are sent via local file\n");
    struct stat st {};
    int fd = OpenSpoolFile(message.name, t->m_settings->spool, owner, &st);
    if (fd < 0) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Refused local file '%s'\n", EscapedName(message.name).c_str());
      return false;
    }
    t->m_local_fd = fd;
    t->m_data_fsize = message.dataSize ? message.dataSize : static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_size) < t->m_data_fsize) t->m_data_fsize = static_cast<uint64_t>(st.st_size);
  }
  t->m_client_data = true;
  t->m_data_fname = message.name;
  NVTRACE(kModule, TRACE_INFO, 4, "Data for processing available in '%s', size %lu bytes\n", t->m_data_fname.c_str(),
          static_cast<unsigned long>(t->m_data_fsize));
  t->setState(kStateScan);
  if (!queue(client, *t)) {
    t->m_process_state = kStateInit;
    t->m_settings.reset();
    return false;
  }
  return true;
}

void FTransactionLayer::dropTransaction(FClient&, FTransactionBase& transaction) { transaction.shutdown(); }

}  // namespace nvavsd

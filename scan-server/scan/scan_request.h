#pragma once
// One object being scanned: its options, verdict, detection texts, spam data
// and deadline; and the process-wide map through which a dropped transaction
// or the end of the process reaches the requests in progress.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/sync/sync.h"
#include "lib/scan/protocol/heap_hash_map.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/scan/scan_options.h"

namespace nvavsd {

// The result field before any verdict.
constexpr uint32_t kScanResultNotSet = 0xFFFFFFFFu;

// Detection flags of an engine event.
constexpr uint32_t kDetectionGreyware = 0x8;
constexpr uint32_t kDetectionMsgExtra = 0x100;

// The server's GraywareScan setting as the settings store holds it (0 off,
// 1 on, 2 on and scanning goes on). The store installs its reader; without
// one the setting's default 1 applies.
using GraywareScanReader = int32_t (*)();
void SetGraywareScanReader(GraywareScanReader reader);

// The next request id from the process-wide counter; never 0.
uint32_t NextScanRequestId();

// The clock of the requests' deadlines: whole seconds since 1970 (the
// platform's wall clock).
uint32_t ScanClockSeconds();

// What the spam and outbreak classification found, for the keyword line.
struct ClassificationOutcome {
  bool succeeded = false;   // the classification answered
  std::string refId;        // reference id of the classification
  int32_t threatLevel = -1; // outbreak threat level, -1 when none
  bool spamChecking = true; // false once spam checking was dropped for the request
};

class FScanRequest {
 public:
  explicit FScanRequest(uint32_t id);
  virtual ~FScanRequest();
  FScanRequest(const FScanRequest&) = delete;
  FScanRequest& operator=(const FScanRequest&) = delete;

  uint32_t id() const { return m_id; }
  CScanOptions& options() { return m_options; }
  const CScanOptions& options() const { return m_options; }

  int32_t engineId() const { return m_engine_id.load(); }
  void setEngineId(int32_t id) { m_engine_id.store(id); }
  int16_t cleaning() const { return m_cleaning; }
  void setCleaning(int16_t on) { m_cleaning = on; }

  // The request's own lock: detection callbacks, the go-on question, spam
  // data and the drop of the transaction.
  void enter() { m_lock.Lock(); }
  void leave() { m_lock.Unlock(); }

  uint32_t result() const { return m_result.load(); }
  void setResult(uint32_t code);
  const std::string& alertText() const { return m_alert; }
  const std::string& alertExtra() const { return m_alert_extra; }
  void setAlert(const std::string& text) { m_alert = text; }
  const std::string& virusCheckKeyword() const { return m_virus_check_keyword; }
  const std::string& errorText() const { return m_error_text; }
  void setErrorText(const std::string& text) { m_error_text = text; }
  const std::string& objectName() const { return m_object_name; }
  void setObjectName(const std::string& name) { m_object_name = name; }

  // Stores the time-out and the deadline (the request's arrival, by default
  // now, plus the time-out, seconds since 1970 as ScanClockSeconds counts
  // them); returns the deadline.
  uint32_t setTimeout(uint32_t seconds, uint32_t arrivedAt = 0);
  uint32_t timeout() const { return m_timeout; }
  uint32_t deadline() const { return m_deadline; }
  // True once the deadline has passed (the result then is the time-out).
  bool isTimedOut();

  bool scanFailed() const { return m_scan_failed.load(); }
  void setScanFailed(bool on) { m_scan_failed.store(on); }
  bool dropped() const { return m_dropped.load(); }
  void setDropped(bool on) { m_dropped.store(on); }
  bool passwordProtectedSeen() const { return m_pwd_protected.load(); }
  // The peer whose share of the engines' scratch folder the request scans
  // on (scan-server/net/peer_shares.h; 0, the default: the mail path's).
  uint64_t sharePeer() const { return m_share_peer; }
  void setSharePeer(uint64_t peer) { m_share_peer = peer; }
  void setPasswordProtectedSeen(bool on) { m_pwd_protected.store(on); }

  // Records a detection of an engine (not the spam engine); false when a
  // greyware detection is not taken.
  bool alert(uint32_t action, uint32_t flags, const char* text);
  // Keeps the highest level of 0 or more; returns the stored level.
  int32_t setSpamLevel(int32_t level);
  int32_t spamLevel() const { return m_spam_level; }
  void addSpamTestsStr(const char* text);
  const std::string& spamTests() const { return m_spam_tests; }
  // Marks the request failed.
  void terminate();

  // End of the virus scan (virus-check on): a greyware alert takes its extra
  // text, and the virus-check keyword is built.
  void finishVirusScan();
  // Rebuilds the alert as the keyword line after the spam and outbreak
  // classification; with vod asked, an outbreak of level 3 makes the object
  // infected and a lower one unsafe.
  // Returns the spam level written as "spam-check=" or -1 when none was.
  int32_t buildKeywordLine(const ClassificationOutcome& outcome);

  // The text for the client: the alert, else "Clean", or "Scan failed" for
  // failed steps or a failed result.
  std::string resultText(bool stepsSucceeded) const;
  // The wire result for a client of message version v, with its status
  // text; failed steps are sent as failed whatever the result holds.
  uint16_t wireResult(uint16_t version, bool stepsSucceeded, std::string& statusText) const;

 private:
  CScanOptions m_options{CScanOptions::Private};  // used by the scanning thread alone
  const uint32_t m_id;
  std::atomic<int32_t> m_engine_id{0};
  int16_t m_cleaning = 0;
  NvCriticalSection m_lock{4000};  // level 6 of protocol/ref_counted.h's lock order
  std::atomic<uint32_t> m_result{kScanResultNotSet};
  std::string m_alert;
  std::string m_alert_extra;
  std::string m_virus_check_keyword;
  std::string m_error_text;
  int32_t m_spam_level = -1;
  std::string m_spam_tests;
  uint32_t m_timeout = 0;
  uint32_t m_deadline = 0;
  uint64_t m_share_peer = 0;
  std::atomic<bool> m_scan_failed{false};
  std::atomic<bool> m_dropped{false};
  std::atomic<bool> m_pwd_protected{false};
  std::string m_object_name;
};

class FScanRequestsMap {
 public:
  FScanRequestsMap();
  ~FScanRequestsMap();
  FScanRequestsMap(const FScanRequestsMap&) = delete;
  FScanRequestsMap& operator=(const FScanRequestsMap&) = delete;

  // False when the id is already present or no room is left.
  bool insert(FScanRequest* request);
  void remove(FScanRequest* request);
  // The request with its own lock entered (the caller leaves it), or null.
  FScanRequest* lookupAndAcquire(uint32_t id);
  // Marks every request failed.
  void terminate();
  // Terminates and deletes every request left; at clean-up only.
  void destroy();
  int32_t count() const;

 private:
  mutable NvReadWriteLock m_lock;  // level 4: a request's own lock may be entered under it
  FHeapHashMap<FScanRequest> m_map{1000};
};

// The process-wide map of scan requests.
FScanRequestsMap& TheScanRequestsMap();

}  // namespace nvavsd

#pragma once
// NVMAProvider: a process's connection to the management agent. It
// initialises the agent and policy client libraries, checks the process in
// as a module at the message broker (MB), subscribes to policy changes of the
// process's subtrees at the configuration handler (CH), runs the message
// pump on a thread of its own, answers the standard messages and hands every
// other message to the process's callback. The session goes to the settings
// store, the statistics and the alert channel that the process attached.
//
// Two forms exist:
// - NVMAProvider: the protection service's (three connection attempts, each
//   confirmed by a policy read; subscribes to ".20.1.*" and ".20.3.*").
// - vch::NVMAProvider: the quarantine manager's and the update handler's
//   (one attempt without a confirming read, registration with the agent's
//   version control handler, its own subtrees, the queue-less alert
//   channel).
//
// Every sleep and time goes through the platform clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/sync/sync.h"
#include "standins/agent/nvma.h"

// Module OIDs by template: base + "." + nnn + "." + nnn.
struct FNVMAProvider {
  static bool createOidbyTemplate(const char* baseOid, std::string& oid);
};

// Policy error reporters that the process installs in its settings and
// statistics: a trace line and alert 80 (read) or 90 (write) at severity 3.
// A write that timed out at the agent (0x8400000C) raises no alert.
void NvReportPolicyReadError(const char* oid, int32_t error);
void NvReportPolicyWriteError(const char* oid, int32_t error);

class NVMAProvider : public NvmaConnection {
 public:
  // The process's handler of the messages the provider does not answer.
  using Callback = std::function<NVMASTATUS(HNVMAMSG msg)>;
  // A task handler receives the task status record (its task id is the
  // 32-bit value at byte offset 2).
  using TaskHandler = void (*)(const uint8_t* record, size_t size);

  // Trace words that differ between the two forms.
  enum class Variant { ProtectionService, VersionControl };

  NVMAProvider();
  virtual ~NVMAProvider();
  NVMAProvider(const NVMAProvider&) = delete;
  NVMAProvider& operator=(const NVMAProvider&) = delete;

  // Connects: true once the names are set and the attempts were made (also
  // when none reached the agent); false when disposed or the names are
  // missing. `templateFlag` makes the module OID by template from the source
  // OID.
  virtual bool init(const char* sourceName, const char* sourceOid, bool templateFlag);
  // Ends the session: takes it back from settings, statistics and alerts,
  // stops the pump, checks out of CH and MB.
  virtual void cleanup();

  bool initLibraries();
  void closeLibraries();
  // Checks in at MB under `moduleOid` (empty: by template from the source OID).
  bool checkInMB(const std::string& moduleOid, bool templateFlag);
  bool checkInCH(const char* subtreeOid);
  bool startMsgPump();
  bool stopMsgPump();

  // Runs init again with the stored names when the provider is not fully
  // connected and 60 s have passed since the last attempt; whether it tried.
  bool Reconnect();

  void setCallback(Callback callback);
  // The version NVMAM_GET_VERSION is answered with (kDefaultVersion unless
  // the program sets its own); the provider answers it before the callback.
  static constexpr uint16_t kDefaultVersion = 0x0900;
  void setVersion(uint16_t version) { m_version = version; }
  HNVMAMODULE getSession() const { return session(); }
  bool isCheckedInMB() const { return m_checkedInMB.load(); }
  bool IsCheckedIn() const { return isCheckedInMB(); }
  bool isMsgPumpRunning();

  NVMASTATUS OnPing(HNVMAMSG msg);
  NVMASTATUS OnQueryEndSession(HNVMAMSG msg);
  NVMASTATUS OnEndSession(HNVMAMSG msg);

  bool AddTaskHandler(uint32_t taskId, TaskHandler handler);
  bool DeleteTaskHandler(uint32_t taskId, TaskHandler handler);
  // Hands a task's status record to its handlers; false when none is added.
  bool HandleTask(const uint8_t* record, size_t size);

  // What receives the session. A settings store gets setSession, read(false)
  // and, with a session, dump; statistics get setSession. Attach before
  // init; attach null (or detach) before the object goes away.
  template <class S>
  void attachSettings(S* settings) {
    std::lock_guard<std::mutex> g(m_clientsLock);
    if (!settings) {
      m_settings = {};
      return;
    }
    m_settings.setSession = [settings](NvmaConnection* c) { settings->setSession(c); };
    m_settings.read = [settings] { return settings->read(false); };
    m_settings.dump = [settings] { settings->dump(); };
  }
  // The same with the store's own read (a read that does more, or one
  // with another name).
  template <class S>
  void attachSettings(S* settings, std::function<bool()> read) {
    attachSettings([settings](NvmaConnection* c) { settings->setSession(c); }, std::move(read),
                   [settings] { settings->dump(); });
  }
  // The same with the operations given one by one.
  void attachSettings(std::function<void(NvmaConnection*)> setSession, std::function<bool()> read,
                      std::function<void()> dump);
  template <class S>
  void attachStatistics(S* statistics) {
    std::lock_guard<std::mutex> g(m_clientsLock);
    if (!statistics)
      m_statisticsSetSession = nullptr;
    else
      m_statisticsSetSession = [statistics](NvmaConnection* c) { statistics->setSession(c); };
  }
  // The alert channel that receives the session: report_init(session, name,
  // OID) and report_close. The protection service's form uses the queued
  // alerts, the other form the queue-less ones.
  void setAlertChannel(std::function<bool(HNVMAMODULE, const char*, const char*)> init,
                       std::function<void()> close);
  // Subtrees subscribed at CH after check-in.
  void setSubscriptions(std::vector<std::string> subtrees);

  const std::string& sourceOid() const { return m_stroid; }
  const std::string& sourceName() const { return m_source_name; }
  // The module OID of the current (or last) check-in.
  std::string moduleOid();
  // Tick count of the last connection attempt.
  uint32_t lastAttemptTick() const { return m_lastAttempt.load(); }

 protected:
  explicit NVMAProvider(Variant variant);

  // One connection attempt after the libraries are initialised (check-in and
  // the form's confirmation); true when connected.
  bool connectOnce();
  void handOverSession();
  void subscribeAndPump();
  bool registerWithVch();
  void unregisterFromVch();
  void EnsureAgentServiceStarted();
  void recordAttempt();

 private:
  static NVMASTATUS MessageDispatcher(HNVMAMSG msg, void* context);
  void MsgPumpThread(HNVMAPUMP pump);
  void stopPumpFromPump();
  bool waitForPumpEnd();

  struct SettingsClient {
    std::function<void(NvmaConnection*)> setSession;
    std::function<bool()> read;
    std::function<void()> dump;
  };

  Variant m_variant;
  NvCriticalSection* m_lock = nullptr;
  std::atomic<bool> m_disposed{false};
  std::atomic<HNVMAPUMP> m_pump{nullptr};
  std::mutex m_callbackLock;
  std::atomic<uint16_t> m_version{kDefaultVersion};
  Callback m_callback;
  std::string m_stroid;
  std::string m_stroidWide;  // the same text; kept as the wide copy of the source
  std::string m_source_name;
  std::string m_moduleOid;
  std::atomic<uint32_t> m_lastAttempt{0};
  std::atomic<bool> m_attempted{false};
  std::atomic<bool> m_librariesInitialised{false};
  std::atomic<bool> m_checkedInMB{false};
  std::atomic<bool> m_pumpRunning{false};
  bool m_templateFlag = true;
  bool m_agentServiceChecked = false;
  std::vector<std::pair<uint32_t, TaskHandler>> m_taskHandlers;

  std::mutex m_clientsLock;
  SettingsClient m_settings;
  std::function<void(NvmaConnection*)> m_statisticsSetSession;
  std::function<bool(HNVMAMODULE, const char*, const char*)> m_alertInit;
  std::function<void()> m_alertClose;
  std::vector<std::string> m_subscriptions;

  std::mutex m_threadLock;
  std::condition_variable m_threadCv;
  std::thread m_pumpThread;
  bool m_pumpThreadDone = true;
};

namespace vch {

// The quarantine manager's and the update handler's provider.
class NVMAProvider : public ::NVMAProvider {
 public:
  NVMAProvider();
  ~NVMAProvider() override;
};

}  // namespace vch

// Agent service name (a connection is confirmed by reading oid::kMibVersion).
constexpr const char* kNvmaServiceName = "NVMA";
constexpr uint32_t kNvmaReconnectMs = 60000;

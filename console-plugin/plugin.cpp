#include "console-plugin/plugin.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "console-plugin/checks.h"
#include "console-plugin/policy_objects.h"
#include "console-plugin/web_console.h"
#include "foundation/modules/version_info.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/scan_server_oids.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "standins/agent/nvma.h"
#include "standins/language/nvld.h"

namespace velmoran::console {

namespace {

// A thread with a bounded wait for its end.
struct BoundedThread {
  std::thread thread;
  plat::Handle done = nullptr;

  bool Start(std::function<void()> body) {
    done = plat::CreateEvent(true, false);
    if (done == nullptr) return false;
    plat::Handle signal = done;
    try {
      thread = std::thread([body = std::move(body), signal] {
        body();
        plat::SetEvent(signal);
      });
    } catch (...) {
      plat::CloseHandle(done);
      done = nullptr;
      return false;
    }
    return true;
  }
  // Joins the thread when it ends within `ms`; false (still running) when
  // it did not.
  bool Stop(uint32_t ms) {
    if (!thread.joinable()) return true;
    if (plat::WaitForSingle(done, ms) != WAIT_OBJECT_0) return false;
    thread.join();
    plat::CloseHandle(done);
    done = nullptr;
    return true;
  }
  // Gives up a thread that did not stop: it runs on detached and keeps the
  // event it signals.
  void Abandon() {
    if (thread.joinable()) thread.detach();
    done = nullptr;
  }
  bool Running() const { return thread.joinable(); }
};

struct PluginState {
  std::string ownDir;
  NVLD_HANDLE language = 0;
  plat::Handle stopEvent = nullptr;
  CheckTimers timers;
  std::unique_ptr<BackgroundChecks> checks;
  BoundedThread worker, pump;
  HNVMAMODULE agentModule = nullptr;
  HNVMAPUMP pumpHandle = nullptr;
  PolicyOid ownOid, serverOid, vchOid;
  std::unique_ptr<PolicyAccess> policy;
  std::unique_ptr<NvVersionInfo> version;
  bool initialised = false;
  bool agentInitialised = false;
  bool tornDown = false;
  WebConsole webConsole;
  bool haveWebConsole = false;
};

PluginState& State() {
  static PluginState* state = new PluginState;
  return *state;
}

std::string& OwnDirOverride() {
  static std::string dir;
  return dir;
}

std::string OwnDirectory() {
  if (!OwnDirOverride().empty()) return OwnDirOverride();
  std::string path = plat::mod::ModuleFileName(plat::mod::ModuleOfAddress(reinterpret_cast<const void*>(&OwnDirectory)));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

NVMASTATUS plugin_message_callback(HNVMAMSG msg, void*) {
  (void)NVMAGetMessageID(msg);
  return NVMA_OK;
}

// Sends a message without data from the plug-in's module. A message that
// cannot be made is a failure, so a broken agent never reads as an answer.
NVMASTATUS send_to_module(const PolicyOid& target, uint32_t id, uint32_t timeoutMs) {
  PluginState& s = State();
  HNVMAMSG msg = nullptr;
  if (s.agentModule == nullptr || NVMACreateMessage(id, &msg) != NVMA_OK || msg == nullptr) return NVMA_E_UNKNOWN;
  NVMASTATUS st = NVMASendMessage(s.agentModule, target.handle(), msg, timeoutMs);
  NVMADeleteMessage(msg);
  return st;
}

void ReleaseAgent(PluginState& s) {
  s.policy.reset();
  if (s.agentModule != nullptr) NVMAUnregisterModule(s.agentModule);
  s.agentModule = nullptr;
  s.pumpHandle = nullptr;
  if (s.agentInitialised) NVMAUninitialize();
  s.agentInitialised = false;
  s.ownOid.Close();
  s.serverOid.Close();
  s.vchOid.Close();
}

void setup_plugin() {
  PluginState& s = State();
  bool ok = false;
  do {
    if (s.ownOid.createPolicyOID(OwnModuleOid().c_str()) != 0 ||
        s.serverOid.createPolicyOID(velmoran::oid::kScanServerSettings) != 0 ||
        s.vchOid.createPolicyOID(NVMA_VERSION_HANDLER_OID) != 0)
      break;
    s.haveWebConsole = FindWebConsole(s.ownDir, s.webConsole);
    if (!s.haveWebConsole) break;
    if (NVMAInitialize(NVMA_API_VERSION, 0) != NVMA_OK) break;
    s.agentInitialised = true;
    if (NVMARegisterModule(&s.agentModule, s.ownOid.handle()) != NVMA_OK) {
      s.agentModule = nullptr;
      break;
    }
    s.policy = std::make_unique<PolicyAccess>(s.agentModule);
    if (NVMAInitMessagePump(s.agentModule, &s.pumpHandle) != NVMA_OK) break;
    HNVMAPUMP pump = s.pumpHandle;
    if (!s.pump.Start([pump] { NVMARunMessagePump(pump, plugin_message_callback, nullptr); })) break;
    send_to_module(s.vchOid, VCHM_REGISTER_MODULE, kVchTimeoutMs);
    s.initialised = true;
    s.version = std::make_unique<NvVersionInfo>(
        plat::mod::ModuleFileName(plat::mod::ModuleOfAddress(reinterpret_cast<const void*>(&setup_plugin))));
    if (s.checks) s.checks->SetPolicy(s.policy.get());
    ok = true;
  } while (false);
  if (!ok && !s.initialised) {
    if (s.pump.Running()) {
      NVMAStopMessagePump(s.pumpHandle);
      // A pump that did not end still uses the module: keep it registered.
      if (!s.pump.Stop(kThreadStopMs)) {
        s.pump.Abandon();
        return;
      }
    }
    ReleaseAgent(s);
  }
}

void teardown_plugin() {
  PluginState& s = State();
  if (s.agentModule != nullptr) PolicyClientCheckOut(s.agentModule);
  if (s.language != 0) NVLD_UnregisterLanguageHandle(s.language);
  s.language = 0;
  if (s.initialised) send_to_module(s.vchOid, VCHM_UNREGISTER_MODULE, kVchTimeoutMs);
  if (s.pumpHandle != nullptr) NVMAStopMessagePump(s.pumpHandle);
  bool pumpEnded = s.pump.Stop(kThreadStopMs);
  if (!pumpEnded) s.pump.Abandon();
  // A pump that did not end still uses the module: keep it registered.
  if (s.initialised && pumpEnded) ReleaseAgent(s);
  s.version.reset();
}

}  // namespace

std::string OwnModuleOid() {
  std::string oid = kOwnModuleBase;
  std::ifstream in("/proc/self/sessionid");
  unsigned long long session = 0;
  if (in >> session && session <= 0xFFFFFFFFull && session != 0xFFFFFFFFull) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%s.%u.%u", kOwnModuleBase, static_cast<unsigned>(session >> 16),
                  static_cast<unsigned>(session & 0xFFFF));
    oid = buf;
  }
  return oid;
}

std::string VersionText(const std::string& value) {
  size_t first = value.find('.');
  size_t second = first == std::string::npos ? std::string::npos : value.find('.', first + 1);
  if (second == std::string::npos) return value + " build " + kDefaultBuild;
  return value.substr(0, second) + " build " + value.substr(second + 1);
}

int NvmpiInitialize() {
  PluginState& s = State();
  // Once torn down, a load is not initialised again.
  if (s.tornDown || s.checks) return 0;
  s.ownDir = OwnDirectory();
  PolicyClientInitialize();
  if (NVLD_RegisterLanguageHandle(velmoran::oid::kScanServerArea, "ENG", &s.language) != 0) s.language = 0;
  s.stopEvent = plat::CreateEvent(true, false);
  if (s.stopEvent == nullptr) return -2;
  const int32_t now = static_cast<int32_t>(plat::WallSeconds());
  const bool uninstalling = UninstallerRunning();
  s.timers.dbLast = s.timers.ctLast = now;
  s.timers.dbInterval = uninstalling ? kUninstallDbCheck : kFirstDbCheck;
  s.timers.ctInterval = uninstalling ? kUninstallCtCheck : kFirstCtCheck;
  s.checks = std::make_unique<BackgroundChecks>(s.stopEvent, s.ownDir, s.timers);
  setup_plugin();
  BackgroundChecks* checks = s.checks.get();
  s.worker.Start([checks] { checks->Run(); });
  return 0;
}

void NvmpiUninitialize() {
  PluginState& s = State();
  if (!s.checks) return;
  // The worker ends before anything it reads through is released: its
  // waits end on the stop event, its notice and its authentication program
  // are ended, and a policy read in flight ends within the agent's time-out.
  s.checks->Stop();
  if (!s.worker.Stop(kThreadStopMs) && !s.worker.Stop(NVMA_POLICY_TIMEOUT_MS)) {
    // Not reached while the policy read is bounded: leave the worker what
    // it may still use.
    s.worker.Abandon();
    return;
  }
  teardown_plugin();
  s.checks.reset();
  plat::CloseHandle(s.stopEvent);
  s.stopEvent = nullptr;
  s.tornDown = true;
}

NvmpiVersion NvmpiGetVersion() { return NvmpiVersion{}; }

int NvmpiGetStatisticsWindowInformation(char* text, size_t textSize, char* status, size_t statusSize) {
  PluginState& s = State();
  if (!s.initialised && s.checks) setup_plugin();
  const bool running = s.initialised && send_to_module(s.serverOid, NVMAM_PING, kPingTimeoutMs) == NVMA_OK;
  if (status != nullptr && statusSize > 0) std::snprintf(status, statusSize, "%s", running ? "Enabled" : "Stopped");
  std::string versionText;
  plat::reg::Key key;
  std::string value;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kScanServerKey, key) == ERROR_SUCCESS &&
      key.GetString(kCurrentVersion, value) == ERROR_SUCCESS && value.size() + 1 <= kVersionValueBytes)
    versionText = VersionText(value);
  if (s.version && text != nullptr && textSize > 0) {
    const char* product = s.version->GetProductName();
    std::snprintf(text, textSize, "%s %s", product != nullptr ? product : "", versionText.c_str());
  }
  return 0;
}

int NvmpiHasPropertyDialog() { return 1; }

int NvmpiShowPropertyDialog() {
  PluginState& s = State();
  std::string caption;
  if (s.version && s.version->GetProductName() != nullptr) caption = s.version->GetProductName();
  if (!s.haveWebConsole) return -2;
  return OpenWebConsole(s.webConsole, s.ownDir, caption);
}

namespace test {

void SetOwnDirectory(const std::string& dir) { OwnDirOverride() = dir; }

void Reset() {
  PluginState& s = State();
  NvmpiUninitialize();
  s.~PluginState();
  new (&s) PluginState;
}

bool ThreadsRunning() {
  PluginState& s = State();
  return s.worker.Running() || s.pump.Running();
}

}  // namespace test

}  // namespace velmoran::console

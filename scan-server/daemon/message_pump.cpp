#include "scan-server/daemon/message_pump.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/policy/change_notification.h"
#include "foundation/policy/oid_text.h"
#include "foundation/policy/policy_client.h"
#include "foundation/text/errortext.h"
#include "foundation/text/lang.h"
#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/antiflood.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/alerts.h"
#include "scan-server/daemon/server.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/net/server_utils.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {

namespace {

constexpr const char* kMessagePumpModule = "msgpump";
constexpr uint32_t kVchRegister = 0x04010100;
constexpr uint32_t kVchUnregister = 0x04010101;

HNVMAPUMP g_pump = nullptr;
HANDLE g_pumpThread = nullptr;
HANDLE g_pumpEnded = nullptr;
std::atomic<IDbuHandler*> g_dbuHandler{nullptr};
constexpr int64_t kFreeSpaceCheckSec = 15;
std::atomic<int64_t> g_lastFreeSpaceCheck{0};
// Held while a handler calls into the layers above (policy changes, database
// update requests); the shutdown takes it once after the stop event is set,
// so no handler still runs when it frees what they use.
std::mutex g_handlerLock;

struct PumpStart {
  HNVMAPUMP pump;
  HANDLE started;
};

bool MessagePumpIsError(NVMASTATUS st) { return st >= 0x80000000u && st < 0xC0000000u; }

// The pattern of what lies below a subtree's root.
std::string Below(const char* root) { return std::string(root) + ".*"; }

std::string AgentText(NVMASTATUS st) {
  char buf[257] = {};
  NvFormatErrorText(4, static_cast<int32_t>(st), buf, sizeof(buf));
  return buf;
}

void message_pump_thread(void* arg) {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "*** Entering message_pump_thread...\n");
  auto* start = static_cast<PumpStart*>(arg);
  HNVMAPUMP pump = start->pump;
  HANDLE ended = g_pumpEnded;
  plat::SetEvent(start->started);
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Calling NVMARunMessagePump for %p\n", static_cast<void*>(pump));
  NVMASTATUS st = NVMARunMessagePump(pump, &message_pump_callback, nullptr);
  if (stop_requested()) {
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Got signal to die\n");
  } else {
    if (MessagePumpIsError(st)) {
      NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "NVMARunMessagePump() failed. Error 0x%lX\n",
              static_cast<unsigned long>(st));
      noqueue::report_event(alerts::kPumpFailed, AgentText(st).c_str());
    }
    signal_to_die();
  }
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "*** Leaving message_pump_thread...\n");
  plat::SetEvent(ended);
}

// The message's data as a zero-terminated text (empty without data).
std::string MessageText(HNVMAMSG msg) {
  const void* data = nullptr;
  uint32_t size = 0;
  NVMAGetMessageDataBuffer(msg, &data, &size);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
}

NVMASTATUS OnGetWorkDirectory(HNVMAMSG msg) {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "OnGetWorkDirectory()\n");
  std::string dir = g_theSettings != nullptr ? g_theSettings->getWorkingDirectory() : std::string();
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Working dir: '%s'\n", dir.c_str());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (g_theSettings != nullptr && now - g_lastFreeSpaceCheck.load() > kFreeSpaceCheckSec) {
    uint64_t limitMb = g_theSettings->getWorkDirFreeSpaceLimit();
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Free space limit %ld MB\n", static_cast<long>(limitMb));
    uint64_t freeKb = 0, totalKb = 0;
    if (get_disk_space_kb(dir.c_str(), &freeKb, &totalKb)) {
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Info: free - %lu bytes , total - %lu bytes\n",
              static_cast<unsigned long>(freeKb), static_cast<unsigned long>(totalKb));
      if (freeKb <= limitMb * 1024) noqueue::report_event(alerts::kWorkDirectoryLowSpace);
    } else {
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Info(2): free - %lu bytes , total - %lu bytes\n",
              static_cast<unsigned long>(freeKb), static_cast<unsigned long>(totalKb));
    }
    g_lastFreeSpaceCheck = now;
  }
  return NVMASetResponseData(msg, dir.c_str(), static_cast<uint32_t>(dir.size() + 1));
}

}  // namespace

void set_dbu_handler(IDbuHandler* handler) { g_dbuHandler.store(handler); }

void wait_for_pump_handlers() { std::lock_guard<std::mutex> wait(g_handlerLock); }

bool run_message_pump() {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "run_message_pump()\n");
  if (stop_requested()) {
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Got signal to die\n");
    return false;
  }
  NVMASTATUS st = NVMAInitMessagePump(g_hModule, &g_pump);
  if (MessagePumpIsError(st) || g_pump == nullptr) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "NVMAInitMessagePump() failed. Error 0x%lX\n",
            static_cast<unsigned long>(st));
    noqueue::report_event(alerts::kPumpNotStarted, AgentText(st).c_str());
    return false;
  }
  PumpStart start{g_pump, plat::CreateEvent(true, false)};
  g_pumpEnded = plat::CreateEvent(true, false);
  // Joinable (not detached) so that the shutdown can wait for it before the
  // objects it uses are freed.
  g_pumpThread = nv_thread_create(&message_pump_thread, &start, false);
  if (g_pumpThread == nullptr) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Couldn't run message_pump.\n");
    noqueue::report_event(alerts::kPumpNotStarted, "unable to create new message pump thread");
    plat::CloseHandle(start.started);
    return false;
  }
  plat::WaitForSingle(start.started, INFINITE);
  plat::CloseHandle(start.started);
  return true;
}

void stop_message_pump() {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "stop_message_pump()\n");
  if (g_pump != nullptr) NVMAStopMessagePump(g_pump);
}

bool join_message_pump(uint32_t timeoutMs) {
  if (g_pumpThread == nullptr) return true;
  if (plat::WaitForSingle(g_pumpEnded, timeoutMs) != WAIT_OBJECT_0) return false;
  nv_thread_join(g_pumpThread);
  g_pumpThread = nullptr;
  plat::CloseHandle(g_pumpEnded);
  g_pumpEnded = nullptr;
  g_pump = nullptr;  // freed with the module registration
  return true;
}

NVMASTATUS message_pump_callback(HNVMAMSG msg, void*) {
  uint32_t id = NVMAGetMessageID(msg);
  bool started = g_bStarted.load();
  switch (id) {
    case kMsgGetVersion: {
      uint8_t v[2] = {static_cast<uint8_t>(kServerAgentVersion & 0xFF), static_cast<uint8_t>(kServerAgentVersion >> 8)};
      NVMASetResponseData(msg, v, 2);
      return kStatusHandled;
    }
    case kMsgQueryEndSession:
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "NVMAM_QUERY_END_SESSION received\n");
      // The session ends: every scan in progress is marked failed.
      if (started) TheScanRequestsMap().terminate();
      return kStatusHandled;
    case kMsgEndSession:
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "NVMAM_END_SESSION received\n");
      signal_to_die();
      stop_message_pump();
      return kStatusHandled;
    case kMsgGetWorkDirectory:
      return OnGetWorkDirectory(msg);
    case kMsgDbuValidate:
    case kMsgDbuUpdate: {
      if (!started) return kStatusNotReady;
      std::lock_guard<std::mutex> busy(g_handlerLock);
      if (stop_requested()) return kStatusNotReady;
      IDbuHandler* h = g_dbuHandler.load();
      return h != nullptr ? h->request(msg, id == kMsgDbuValidate) : kStatusNotReady;
    }
    case kMsgModuleRegistered: {
      if (!started) return kStatusHandled;
      std::string module = MessageText(msg);
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "OnRegisteredModule()\n");
      if (module == NVMA_POLICY_HANDLER_OID) {
        // The configuration handler restarted: its subscriptions are gone.
        NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "ZOV has just registered!\n");
        register_conf_handler();
      } else if (module == oid::kDatabaseUpdateHandler) {
        IDbuHandler* h = g_dbuHandler.load();
        if (h == nullptr || h->registerAll() != kDbuRegistered)
          NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Failed to register with DBUH\n");
      } else if (!module.empty()) {
        NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "The module (%s) has just registered\n", module.c_str());
      }
      return kStatusHandled;
    }
    case kMsgModuleUnregistered: {
      if (!started) return kStatusHandled;
      NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "OnUnregisteredModule()\n");
      std::string module = MessageText(msg);
      if (module == NVMA_POLICY_HANDLER_OID) {
        NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "ZOV has just unregistered!\n");
        unregister_conf_handler();
      } else if (!module.empty()) {
        NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "The module (%s) has just unregistered\n", module.c_str());
      }
      return kStatusHandled;
    }
    case kMsgPolicyChanged:
      if (started) {
        std::lock_guard<std::mutex> busy(g_handlerLock);
        if (!stop_requested()) OnPolicyChanged(msg);
      }
      return kStatusHandled;
    default:
      return kStatusHandled;
  }
}

bool register_conf_handler() {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "register_conf_handler()\n");
  ZbPolicyVar subtree = nullptr;
  int32_t rc = ZbpCreatePolicyOID(Below(oid::kScanServerSettings).c_str(), &subtree);
  if (rc == 0) rc = PolicyClientCheckIn(g_hModule, subtree);
  if (rc == 0) rc = ZbpSetOID(subtree, Below(oid::kRequests).c_str());
  if (rc == 0) rc = PolicyClientCheckIn(g_hModule, subtree);
  if (subtree != nullptr) ZbpClose(subtree);
  if (rc != 0) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Failed registering with ZOV. Error: %d\n", rc);
    char buf[129] = {};
    NvFormatErrorText(5, rc, buf, sizeof(buf));
    noqueue::report_event(alerts::kPolicyCheckInFailed, buf);
    return false;
  }
  return true;
}

void unregister_conf_handler() {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "unregister_conf_handler()\n");
  int32_t rc = PolicyClientCheckOut(g_hModule);
  if (rc != 0) NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Failed unregistering from ZOV. Error: %d\n", rc);
}

bool register_verctrl_handler(HNVMAMODULE module) {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "register_verctrl_handler()\n");
  ZbPolicyVar oid = nullptr;
  int32_t rc = ZbpCreatePolicyOID(NVMA_VERSION_HANDLER_OID, &oid);
  if (rc != 0) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Couldn't create vch oid variable due to error %d\n", rc);
    return false;
  }
  HNVMAMSG msg = nullptr;
  if (MessagePumpIsError(NVMACreateMessage(kVchRegister, &msg)) || msg == nullptr) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Couldn't create the message VCHM_REGISTER_MODULE\n");
    ZbpClose(oid);
    return false;
  }
  NVMASTATUS st = 0;
  for (int i = 0; i < 10; ++i) {
    st = NVMASendMessage(module, oid, msg, 2000);
    if (st < 0x40000000u) {
      NVMADeleteMessage(msg);
      ZbpClose(oid);
      return true;
    }
    NVTRACE(kMessagePumpModule, TRACE_WARNING, 1, "Error send message VCHM_REGISTER_MODULE. Error == %ld. Try again\n",
            static_cast<long>(st));
    if (st == 0x84000002 || st == 0x84000005 || st == 0x84000008 || st == 0x8400000A || st == 0x8400000E ||
        st == 0x8400000F)
      break;
  }
  NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Error send message VCHM_REGISTER_MODULE. Error == %ld \n",
          static_cast<long>(st));
  NVMADeleteMessage(msg);
  ZbpClose(oid);
  return false;
}

void unregister_verctrl_handler(HNVMAMODULE module) {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "unregister_verctrl_handler()\n");
  ZbPolicyVar oid = nullptr;
  int32_t rc = ZbpCreatePolicyOID(NVMA_VERSION_HANDLER_OID, &oid);
  if (rc != 0) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Couldn't create vch oid variable due to error %d\n", rc);
    return;
  }
  HNVMAMSG msg = nullptr;
  if (MessagePumpIsError(NVMACreateMessage(kVchUnregister, &msg)) || msg == nullptr) {
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Couldn't create the message VCHM_UNREGISTER_MODULE\n");
    ZbpClose(oid);
    return;
  }
  NVMASTATUS st = NVMASendMessage(module, oid, msg, 2000);
  if (st > 0x3FFFFFFFu)
    NVTRACE(kMessagePumpModule, TRACE_ERROR, 1, "Error send message VCHM_UNREGISTER_MODULE. Error == %ld \n",
            static_cast<long>(st));
  NVMADeleteMessage(msg);
  ZbpClose(oid);
}

namespace {

// The parts' bits of the first row that reaches `changed`.
uint32_t ChangesOf(std::string_view changed) {
  const velmoran::program::PolicyRow* row = velmoran::program::FirstRowReaching(kServerPolicyTable, changed);
  return row != nullptr ? row->flags & ~kPumpReads : 0;
}

// What one notification asks for after its OIDs are read.
struct ChangeActions {
  bool changed = false;  // a setting changed: dump and alert 50
  std::string list;      // "name (oid), ..." for alert 50
  bool rebind = false;
  bool notifyClients = false;
  std::vector<std::string> taken;  // the OIDs the re-read took, for the program's parts
};

// The table of changes: re-reads what the changed OID's row names. Returns
// false for the rows that end the OID's handling at once (statistics
// requests and the variables the server does not follow).
bool ApplyChange(std::string_view changed, ChangeActions& a) {
  const velmoran::program::PolicyRow* row = velmoran::program::FirstRowReaching(kServerPolicyTable, changed);
  if (row == nullptr) return true;
  const uint32_t reads = row->flags;
  if (reads & kStatisticsResetAsked) {
    a.taken.emplace_back(changed);
    return false;
  }
  if (reads == 0) return false;
  CSettings& s = *g_theSettings;
  bool took = true;     // the parts take the OID
  bool altered = true;  // a setting changed
  if (reads & kIpAddressRead) {
    if (s.updateIpAddress()) a.rebind = true;
  } else if (reads & kPortNumberRead) {
    if (s.updatePortNumber()) a.rebind = true;
  } else if (reads & kQuarantineDirectoryRead) {
    s.updateQuarantineDirectory();
  } else if (reads & kQuarantineMassWormsRead) {
    s.updateQuarantineMassWorms();
  } else if (reads & kQuarantineSizeThresholdRead) {
    s.updateQuarantineSizeThreshold();
  } else if (reads & kQuarantineIntervalRead) {
    s.updateQuarantineInterval();
  } else if (reads & kScanningSettingsRead) {
    // The engines take the new table; alert 205 follows when none works.
    s.readSettingsForScanning();
  } else if (reads & kVirusStatisticsChanged) {
    took = altered = s.updateVirStatsSettings();
  } else if (reads & kWorkDirectoryRead) {
    const std::string before = s.getWorkingDirectory();
    took = s.updateWorkingDirectory();
    if (took) {
      s.updateWorkDirCleanInterval();
      s.updateWorkDirFreeSpaceLimit();
    }
    altered = took && s.getWorkingDirectory() != before;
    if (s.updateSendVirusAlerts()) altered = true;
  } else if (reads & kBasicSettingsRead) {
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Settings have been changed\n");
    s.updateBasicSettings();
    if (g_theAntiFlooder != nullptr)
      g_theAntiFlooder->changeOptions(static_cast<int32_t>(s.getMaxConnections()),
                                      static_cast<int32_t>(s.getMaxConnectionsPerHost()));
  }
  if (took) a.taken.emplace_back(changed);
  if (altered) a.changed = true;
  return true;
}

void AppendToList(std::string& list, const char* oid) {
  if (!list.empty()) list += ", ";
  const char* name = NvOidToName(oid);
  if (name != nullptr && *name != '\0') {
    list += name;
    list += " ";
  }
  list += "(";
  list += oid;
  list += ")";
}

}  // namespace

uint32_t ServerChangesOf(const std::vector<std::string>& oids) {
  uint32_t changes = 0;
  for (const std::string& o : oids) changes |= ChangesOf(o);
  return changes;
}

void OnPolicyChanged(HNVMAMSG msg) {
  NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "OnPolicyChanged()\n");
  if (g_theSettings == nullptr) return;
  ChangeActions a;
  const bool read =
      velmoran::policy::ReadPolicyChange(msg, {kMessagePumpModule, 1, 1}, [&](std::string_view text, ZbPolicyVar) {
        if (text.empty() || !ApplyChange(text, a)) return;
        if (velmoran::policy::OidBelow(text, oid::kScanningSettings, true)) {
          NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Scanning settings have been changed\n");
          a.notifyClients = true;
        }
        if (a.changed) AppendToList(a.list, text.data());
      });
  if (!read) return;
  // The parts take what was re-read before the change is announced, so a
  // client that reacts to alert 50 finds it in use.
  const uint32_t changes = ServerChangesOf(a.taken);
  if (changes & kSpamProxyChanged)
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Spam scanner proxy settings have been changed\n");
  if (changes & kAntispamChanged) NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "CtEngine settings have been changed\n");
  if (changes & kTrustedNetworksChanged)
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "CtEngine Trusted Networks list has been changed\n");
  if (changes & kSpamMappingChanged)
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "CtEngine SPAM mapping table has been changed\n");
  if (!a.taken.empty()) server_parts().policyChanged(a.taken);
  if ((changes & kScanningSettingsRead) && no_engines())
    noqueue::report_event(alerts::kNoVirusScanning, "Virus scanning cannot be performed.");
  if (a.changed) {
    g_theSettings->dump(nullptr);
    noqueue::report_event(alerts::kSettingsChanged, a.list.c_str());
  }
  if (a.notifyClients && g_theNetServer != nullptr) {
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Notify connected clients about changed settings...\n");
    g_theNetServer->notifyContextChange();
  }
  if (a.rebind) {
    NVTRACE(kMessagePumpModule, TRACE_INFO, 1, "Service address has been changed\n");
    create_listen_socket(g_theSettings->getIpAddress(), g_theSettings->getPortNumber());
  }
}

}  // namespace nvavsd

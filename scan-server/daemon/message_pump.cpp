#include "scan-server/daemon/message_pump.h"

#include <atomic>
#include <cstring>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "quarantine-manager/common/nv_thread.h"
#include "scan-server/daemon/server.h"
#include "scan-server/protocol/alert_catalogue.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "msgpump";
constexpr const char* kVchOid = "1.3.6.1.4.1.6047.11.1.22";
constexpr uint32_t kVchRegister = 0x04010100;
constexpr uint32_t kVchUnregister = 0x04010101;

HNVMAPUMP g_pump = nullptr;
HANDLE g_pumpThread = nullptr;
HANDLE g_pumpEnded = nullptr;
std::atomic<DbuHandler> g_dbuHandler{nullptr};

struct PumpStart {
  HNVMAPUMP pump;
  HANDLE started;
};

bool IsError(NVMASTATUS st) { return st >= 0x80000000u && st < 0xC0000000u; }

std::string AgentText(NVMASTATUS st) {
  char buf[257] = {};
  NvFormatErrorText(4, static_cast<int32_t>(st), buf, sizeof(buf));
  return buf;
}

void message_pump_thread(void* arg) {
  NVTRACE(kModule, TRACE_INFO, 1, "*** Entering message_pump_thread...\n");
  auto* start = static_cast<PumpStart*>(arg);
  HNVMAPUMP pump = start->pump;
  HANDLE ended = g_pumpEnded;
  plat::SetEvent(start->started);
  NVTRACE(kModule, TRACE_INFO, 1, "Calling NVMARunMessagePump for %p\n", static_cast<void*>(pump));
  NVMASTATUS st = NVMARunMessagePump(pump, &message_pump_callback, nullptr);
  if (stop_requested()) {
    NVTRACE(kModule, TRACE_INFO, 1, "Got signal to die\n");
  } else {
    if (IsError(st)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "NVMARunMessagePump() failed. Error 0x%lX\n", static_cast<unsigned long>(st));
      noqueue::report_event(alerts::kPumpFailed, AgentText(st).c_str());
    }
    signal_to_die();
  }
  NVTRACE(kModule, TRACE_INFO, 1, "*** Leaving message_pump_thread...\n");
  plat::SetEvent(ended);
}

}  // namespace

void set_dbu_handler(DbuHandler handler) { g_dbuHandler.store(handler); }

bool run_message_pump() {
  NVTRACE(kModule, TRACE_INFO, 1, "run_message_pump()\n");
  if (stop_requested()) {
    NVTRACE(kModule, TRACE_INFO, 1, "Got signal to die\n");
    return false;
  }
  NVMASTATUS st = NVMAInitMessagePump(g_hModule, &g_pump);
  if (IsError(st) || g_pump == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "NVMAInitMessagePump() failed. Error 0x%lX\n", static_cast<unsigned long>(st));
    noqueue::report_event(alerts::kPumpNotStarted, AgentText(st).c_str());
    return false;
  }
  PumpStart start{g_pump, plat::CreateEvent(true, false)};
  g_pumpEnded = plat::CreateEvent(true, false);
  // Joinable (not detached) so that the shutdown can wait for it before the
  // objects it uses are freed.
  g_pumpThread = nv_thread_create(&message_pump_thread, &start, false);
  if (g_pumpThread == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't run message_pump.\n");
    noqueue::report_event(alerts::kPumpNotStarted, "unable to create new message pump thread");
    plat::CloseHandle(start.started);
    return false;
  }
  plat::WaitForSingle(start.started, INFINITE);
  plat::CloseHandle(start.started);
  return true;
}

void stop_message_pump() {
  NVTRACE(kModule, TRACE_INFO, 1, "stop_message_pump()\n");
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
      NVTRACE(kModule, TRACE_INFO, 1, "NVMAM_QUERY_END_SESSION received\n");
      return kStatusHandled;
    case kMsgEndSession:
      NVTRACE(kModule, TRACE_INFO, 1, "NVMAM_END_SESSION received\n");
      signal_to_die();
      stop_message_pump();
      return kStatusHandled;
    case kMsgGetWorkDirectory: {
      NVTRACE(kModule, TRACE_INFO, 1, "OnGetWorkDirectory()\n");
      std::string dir = g_theSettings != nullptr ? g_theSettings->getWorkingDirectory() : std::string();
      NVTRACE(kModule, TRACE_INFO, 1, "Working dir: '%s'\n", dir.c_str());
      return NVMASetResponseData(msg, dir.c_str(), static_cast<uint32_t>(dir.size() + 1));
    }
    case kMsgDbuValidate:
    case kMsgDbuUpdate: {
      if (!started) return kStatusNotReady;
      DbuHandler h = g_dbuHandler.load();
      return h != nullptr ? h(msg, id == kMsgDbuValidate) : kStatusNotReady;
    }
    case kMsgModuleRegistered: {
      if (!started) return kStatusHandled;
      const void* data = nullptr;
      uint32_t size = 0;
      NVMAGetMessageDataBuffer(msg, &data, &size);
      std::string oid = data != nullptr ? std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size)) : "";
      if (oid == "1.3.6.1.4.1.6047.11.1.15") {
        NVTRACE(kModule, TRACE_INFO, 1, "ZOV has just registered!\n");
        register_conf_handler();
      } else if (!oid.empty()) {
        NVTRACE(kModule, TRACE_INFO, 1, "The module (%s) has just registered\n", oid.c_str());
      }
      return kStatusHandled;
    }
    default:
      return kStatusHandled;
  }
}

bool register_conf_handler() {
  NVTRACE(kModule, TRACE_INFO, 1, "register_conf_handler()\n");
  ZbPolicyVar oid = nullptr;
  int32_t rc = ZbpCreatePolicyOID("1.3.6.1.4.1.6047.18.1.*", &oid);
  if (rc == 0) rc = PolicyClientCheckIn(g_hModule, oid);
  if (rc == 0) rc = ZbpSetOID(oid, "1.3.6.1.4.1.6047.18.3.*");
  if (rc == 0) rc = PolicyClientCheckIn(g_hModule, oid);
  if (oid != nullptr) ZbpClose(oid);
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed registering with ZOV. Error: %d\n", rc);
    char buf[129] = {};
    NvFormatErrorText(5, rc, buf, sizeof(buf));
    noqueue::report_event(alerts::kPolicyCheckInFailed, buf);
    return false;
  }
  return true;
}

void unregister_conf_handler() {
  NVTRACE(kModule, TRACE_INFO, 1, "unregister_conf_handler()\n");
  int32_t rc = PolicyClientCheckOut(g_hModule);
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Failed unregistering from ZOV. Error: %d\n", rc);
}

bool register_verctrl_handler(HNVMAMODULE module) {
  NVTRACE(kModule, TRACE_INFO, 1, "register_verctrl_handler()\n");
  ZbPolicyVar oid = nullptr;
  int32_t rc = ZbpCreatePolicyOID(kVchOid, &oid);
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create vch oid variable due to error %d\n", rc);
    return false;
  }
  HNVMAMSG msg = nullptr;
  if (IsError(NVMACreateMessage(kVchRegister, &msg)) || msg == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create the message VCHM_REGISTER_MODULE\n");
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
    NVTRACE(kModule, TRACE_WARNING, 1, "Error send message VCHM_REGISTER_MODULE. Error == %ld. Try again\n",
            static_cast<long>(st));
    if (st == 0x84000002 || st == 0x84000005 || st == 0x84000008 || st == 0x8400000A || st == 0x8400000E ||
        st == 0x8400000F)
      break;
  }
  NVTRACE(kModule, TRACE_ERROR, 1, "Error send message VCHM_REGISTER_MODULE. Error == %ld \n", static_cast<long>(st));
  NVMADeleteMessage(msg);
  ZbpClose(oid);
  return false;
}

void unregister_verctrl_handler(HNVMAMODULE module) {
  NVTRACE(kModule, TRACE_INFO, 1, "unregister_verctrl_handler()\n");
  ZbPolicyVar oid = nullptr;
  int32_t rc = ZbpCreatePolicyOID(kVchOid, &oid);
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create vch oid variable due to error %d\n", rc);
    return;
  }
  HNVMAMSG msg = nullptr;
  if (IsError(NVMACreateMessage(kVchUnregister, &msg)) || msg == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create the message VCHM_UNREGISTER_MODULE\n");
    ZbpClose(oid);
    return;
  }
  NVMASTATUS st = NVMASendMessage(module, oid, msg, 2000);
  if (st > 0x3FFFFFFFu)
    NVTRACE(kModule, TRACE_ERROR, 1, "Error send message VCHM_UNREGISTER_MODULE. Error == %ld \n",
            static_cast<long>(st));
  NVMADeleteMessage(msg);
  ZbpClose(oid);
}

}  // namespace nvavsd

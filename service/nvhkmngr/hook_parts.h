#pragma once
// What the hook layer service (nvhkmngr) adds to the protection service's
// process (service/process): its global storage (the hook layer's
// enumeration and the recipient storage the SMTP sink asks), its agent
// callback and its reaction to policy changes (acted on at once), its
// quarantine plug-in (requests into VLT_Out), the on-demand command event,
// the out-spool sender thread, and HookServiceBody, the worker wired to the
// service.
//
// Threads: the parts start and stop on the service's main thread; the body
// runs there too. The agent callback and the reaction run on the agent's
// message pump.
#include <string>
#include <vector>

#include "foundation/program/program_parts.h"
#include "foundation/sync/safe_thread.h"
#include "lib/service/common/com_server.h"
#include "service/control/control_thread.h"
#include "service/hooks/out_spool.h"
#include "service/hooks/smtp_watchdog.h"
#include "service/hooks/worker.h"
#include "service/process/storage_hooks.h"
#include "standins/agent/nvma.h"

namespace velmoran::nvhkmngr {

// The global storage filled by the hook layer's callbacks, with the
// recipient storage served for IsKnownRecipient.
nvavmsed::StorageHooks HookStorageHooks();

// Policy changes to the running program's parts through the hook layer's
// handler, every other message as the protection service answers it.
NVMASTATUS HookAgentCallback(HNVMAMSG message);
// The changed OIDs the service's settings part is handed, acted on by the
// hook layer's handler.
void HookPolicyReaction(const std::vector<std::string>& oids);

// The quarantine plug-in class serving FHookQuarantinePlugIn.
velmoran::service::ServedClass HookQuarantinePlugInClass();

// The on-demand command event (g_hODSCommandEvent), made at start.
class CommandEventPart final : public program::Part {
 public:
  CommandEventPart() : Part("on-demand command event") {}
  bool start() override;
  void stop() override;
};

// The "VLT_OUT_MANAGER" thread, after the quarantine client.
class OutSpoolSenderPart final : public program::Part {
 public:
  OutSpoolSenderPart() : Part("out-spool sender") {}
  bool start() override;
  void stop() override;

 private:
  hooks::OutSpoolHooks m_hooks;
  SafeThread m_thread;
};

// The service's body: HookManagerWorker with the service's own hooks.
class HookServiceBody {
 public:
  HookServiceBody();
  HookServiceBody(const HookServiceBody&) = delete;
  HookServiceBody& operator=(const HookServiceBody&) = delete;
  void run();

 private:
  control::ControlHooks m_control;
  hooks::WatchdogHooks m_watchdog;
  hooks::WorkerHooks m_worker;
};

}  // namespace velmoran::nvhkmngr

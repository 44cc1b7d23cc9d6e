#pragma once
// The parts of the protection service, in the order its main lists them
// (start-up order; they stop in reverse). Each part that fails its start
// traces why and records its step (service_state.h) as the service's exit
// code.
//
//   events            g_hServStopEvent, the global stop and shutdown events,
//                     the settings-changed event
//   outside libraries the policy library started (the outside libraries
//                     are linked into the program: nothing to bind late)
//   COM               the application record and its access lists (who may
//                     call the classes), then START_PENDING 5000 ms
//   language          the language module and the service's 22 texts
//   alert channel     report_init without an agent session yet
//   settings          g_theSettings and g_theStatistics with their reporters;
//                     it takes the policy changes (kServicePolicyTable) to the
//                     program's reaction
//   exclusion manager the thread that runs the file-level product's
//                     exclusion tool when the quarantine folder changes (it
//                     reads policy once the agent provider is there)
//   global storage    the storage hooks' init and cleanup
//   OID names         the OID-name table (a failure only warns)
//   running report    SERVICE_RUNNING
//   agent provider    check-in, message pump, the policy-change callback
//   statistics        previous values, the handler thread, alert 5; at stop
//                     status 1 and the handler stopped
//   quarantine client the quarantine client part of every program
//                     (quarantine-client/quarantine_client_part.h)
//   COM classes       the class records and class objects of the quarantine
//                     plug-in and the storage's classes
//   store libraries   PreloadE2KLibraries, then the first settings pass
//                     asked of the control thread
//
// Threads: start and stop run on the service's main thread; the agent's
// pump calls the policy-change callback, which hands the notification to
// the running program's parts; the reaction only records bits and flags and
// sets events (the hook layer service's acts at once).
//
// ServiceParts owns these parts for a program built on the service and
// gives them as one list in this order, with the program's own parts in
// their two places: after the events and after the quarantine client.
//
// ServiceThreads are not parts: run_service_threads starts them once the
// global storage is filled (the control thread, which starts the
// scheduled-task manager, and the work-folder cleaner) and stops them when
// the stop event ends its wait.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/program/agent_provider_part.h"
#include "foundation/program/alert_channel_part.h"
#include "foundation/program/language_part.h"
#include "foundation/program/program_parts.h"
#include "foundation/program/settings_store_part.h"
#include "foundation/sync/safe_thread.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "quarantine-client/quarantine_client_part.h"
#include "lib/service/common/com_server.h"
#include "service/control/control_thread.h"
#include "service/process/storage_hooks.h"
#include "standins/agent/nvma.h"

class CSettings;
class CStatistics;
class NVMAProvider;

namespace velmoran::nvavmsed {

class ServiceEventsPart final : public program::Part {
 public:
  ServiceEventsPart() : Part("events") {}
  bool start() override;
  void stop() override;
};

class OutsideLibrariesPart final : public program::Part {
 public:
  OutsideLibrariesPart() : Part("outside libraries") {}
  bool start() override;
};

class ComSecurityPart final : public program::Part {
 public:
  ComSecurityPart() : Part("COM") {}
  bool start() override;
  void stop() override;
};

// The language part of every program, with the service's failed step
// recorded and its stop traced.
class LanguagePart final : public program::LanguagePart {
 public:
  LanguagePart();
  bool start() override;
  void stop() override;
};

// The alert channel of every program, with the service's failed step
// recorded.
class AlertChannelPart final : public program::AlertChannelPart {
 public:
  AlertChannelPart();
  bool start() override;
};

// The settings store part of every program over g_theSettings and
// g_theStatistics (with the protection service's statistics hooks); both
// stay while a service thread lingers. It declares kServicePolicyTable and
// hands their changes to the program's reaction (null: the protection
// service's, service/control's ReactToPolicyChange).
class SettingsPart final : public program::SettingsStorePart<CSettings, CStatistics> {
 public:
  using PolicyReaction = std::function<void(const std::vector<std::string>& oids)>;
  explicit SettingsPart(PolicyReaction reaction = {});
  ~SettingsPart() override;
  std::vector<program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;

 private:
  PolicyReaction m_reaction;
};

class ExclusionManagerPart final : public program::Part {
 public:
  ExclusionManagerPart() : Part("exclusion manager") {}
  bool start() override;
  void stop() override;
};

class GlobalStoragePart final : public program::Part {
 public:
  explicit GlobalStoragePart(const StorageHooks& hooks) : Part("global storage"), m_hooks(hooks) {}
  bool start() override;
  void stop() override;

 private:
  const StorageHooks& m_hooks;
};

class OidNamesPart final : public program::Part {
 public:
  OidNamesPart() : Part("OID names") {}
  bool start() override;
};

class RunningReportPart final : public program::Part {
 public:
  RunningReportPart() : Part("running report") {}
  bool start() override;
};

// The agent provider of every program with the program's message callback
// (null: the protection service's, service/control's
// ManagementAgentCallback), the service's failed step recorded, and the
// provider kept while a service thread lingers. It hands its connection to
// the settings part's objects.
class AgentProviderPart final : public program::AgentProviderPart {
 public:
  using Callback = std::function<NVMASTATUS(HNVMAMSG)>;
  // `settings` outlives the part.
  explicit AgentProviderPart(const SettingsPart& settings, Callback callback = {});
  bool start() override;
  void stop() override;
};

// The statistics handler part of every program over g_theStatistics: alert
// 5 once it runs, status 1 before it stops.
class StatisticsHandlerPart final : public program::StatisticsHandlerPart<CStatistics> {
 public:
  StatisticsHandlerPart();
  ~StatisticsHandlerPart() override;
};

// The classes the service serves, registered at start and removed at stop;
// stop may come early (the service's shutdown revokes the classes before
// the other parts stop) and runs once. The quarantine plug-in is the
// program's (QuarantinePlugInClass for the protection service).
class ComClassesPart final : public program::Part {
 public:
  ComClassesPart(const StorageHooks& hooks, velmoran::service::ServedClass plugIn)
      : Part("COM classes"), m_hooks(hooks), m_plugIn(std::move(plugIn)) {}
  ~ComClassesPart() override;
  bool start() override;
  void stop() override;

 private:
  const StorageHooks& m_hooks;
  velmoran::service::ServedClass m_plugIn;
  std::unique_ptr<velmoran::service::ComServer> m_server;
};

class StoreLibrariesPart final : public program::Part {
 public:
  StoreLibrariesPart() : Part("store libraries") {}
  bool start() override;
  void stop() override;
};

// The service's parts of a program built on it. `storage` outlives them;
// `plugIn` is the program's quarantine plug-in class, `callback` its agent
// callback and `reaction` its reaction to policy changes (null: the
// protection service's).
struct ServiceParts {
  // A program's own parts, each group in start-up order.
  struct Own {
    std::vector<program::Part*> afterEvents;
    std::vector<program::Part*> afterQuarantineClient;
  };

  ServiceParts(const StorageHooks& storage, velmoran::service::ServedClass plugIn,
               AgentProviderPart::Callback callback = {}, SettingsPart::PolicyReaction reaction = {});
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  // Every part in start-up order, `own` in its places.
  std::vector<program::Part*> inOrder(const Own& own = {});

  ServiceEventsPart events;
  OutsideLibrariesPart outsideLibraries;
  ComSecurityPart application;
  LanguagePart language;
  AlertChannelPart alertChannel;
  SettingsPart settings;
  ExclusionManagerPart exclusionManager;
  GlobalStoragePart globalStorage;
  OidNamesPart oidNames;
  RunningReportPart running;
  AgentProviderPart provider;
  StatisticsHandlerPart statisticsHandler;
  quarantine::QuarantineClientPart quarantineClient;
  ComClassesPart classes;
  StoreLibrariesPart storeLibraries;
};

class ServiceThreads {
 public:
  ServiceThreads();
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;
  // The control thread; false when it could not be started.
  bool startControl();
  // The work-folder cleaner (a failed start is only traced).
  void startCleaner();
  // Asks the control thread, the cleaner and the scheduled-task manager to
  // stop, then stops them (8000, 1000 and 1000 ms). A thread that does not
  // end in time is noted as lingering (service_state.h): the settings and
  // the agent provider then outlive it.
  void signalStop();
  void stop();

 private:
  velmoran::control::ControlHooks m_hooks;
  SafeThread m_control;
  SafeThread m_cleaner;
};

// The agent connection's policy session, null while there is none (read on
// any thread).
HNVMAMODULE AgentSession();

// The quarantine plug-in as a class of the service, served by `plugIn`
// (null: the protection service's FQuarantinePlugIn).
velmoran::service::ServedClass QuarantinePlugInClass(std::function<std::shared_ptr<IFQuarantinePlugIn>()> plugIn = {});
// The agent provider while it is connected, null otherwise (any thread;
// the provider lives until the agent provider part stops).
NVMAProvider* AgentProvider();

// Writes the application's access lists: root and the accounts of the
// web console's and the quarantine manager's services (".\" dropped,
// "LocalSystem" being root), as AllowedAccounts, LaunchPermission and
// AccessPermission.
void SetCOMSecurity();

}  // namespace velmoran::nvavmsed

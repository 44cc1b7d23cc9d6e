#pragma once
// The parts of the quarantine manager's program vlt (program_parts.h). Its
// main lists them in start-up order; the program frame's life starts them in
// that order and stops them in reverse (vlt_module.h):
//   process events         the seven events of process_events.h
//   policy library         its first call (CvltModule::LoadCommonLibraries)
//   version record         the program's own; its ProductName is the
//                          started alert's argument
//   exit watcher           thread "CvltModule::ExitWatcher": when it is told
//                          to stop, it sets g_hGobalServiceStopEvent too
//   settings               g_settings; a read error raises alert 80; it
//                          reacts to the policy changes (kPolicyTable:
//                          ReactToPolicyChange, vlt_module.h)
//   statistics             g_statistics; a write error raises alert 90
//   agent provider         the agent session (module oid::kVltModule), handed
//                          to the settings and statistics; its messages go
//                          to CvltModule::NvmaCallback
//   alert channel          report_init over the provider's session
//   statistics handler     the previous values read, the handler running
//   action log             the quarantine and log folders (made when
//                          missing), then g_logger
//   database defaults      the embedded database's parameters where none
//                          are set, and the database made
//   background processing  CProcessContent and its threads; its stop records
//                          the stop time and sets g_hGobalServiceStopEvent
//                          and g_hGobalExitEvent, which the worker threads of
//                          every part wait on, releases the quarantine
//                          plug-in and joins its threads
// A start that fails traces its line and raises alert 25 with its text.
//
// Each part owns its objects (settings, statistics and action log are also
// reached through their process-wide pointers while started). Start and
// stop run on the main thread; the agent's pump reads the settings and
// sets events only between the provider's start and its stop.
#include <memory>
#include <string>
#include <vector>

#include "foundation/program/agent_provider_part.h"
#include "foundation/program/alert_channel_part.h"
#include "foundation/program/program_parts.h"
#include "foundation/program/settings_store_part.h"
#include "foundation/sync/safe_thread.h"

class NvVersionInfo;

namespace vlt {

class CLogger;
class CProcessContent;
class CSettings;
class CStatistics;

class ProcessEventsPart : public velmoran::program::Part {
 public:
  ProcessEventsPart() : Part("process events") {}
  bool start() override;
  void stop() override;
};

class PolicyLibraryPart : public velmoran::program::Part {
 public:
  PolicyLibraryPart() : Part("policy library") {}
  bool start() override;
};

class VersionRecordPart : public velmoran::program::Part {
 public:
  VersionRecordPart();
  ~VersionRecordPart() override;
  // ProductName while started, else null.
  const char* productName() const;
  bool start() override;
  void stop() override;

 private:
  std::unique_ptr<NvVersionInfo> m_info;
};

class ExitWatcherPart : public velmoran::program::Part {
 public:
  ExitWatcherPart() : Part("exit watcher") {}
  bool start() override;
  void stop() override;

 private:
  static DWORD Watch(SafeThreadStartInfo* info);
  SafeThread m_thread;
};

// The settings store part of every program, over g_settings alone, with
// the program's reaction to policy changes.
class SettingsPart : public velmoran::program::SettingsStorePart<CSettings> {
 public:
  SettingsPart();
  ~SettingsPart() override;
  std::vector<velmoran::program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;
};

// The settings store part of every program, over g_statistics alone.
class StatisticsPart : public velmoran::program::SettingsStorePart<void, CStatistics> {
 public:
  StatisticsPart();
  ~StatisticsPart() override;
};

// The agent provider of every program in its version-control form; a
// check-in that fails raises alert 25.
class AgentProviderPart : public velmoran::program::AgentProviderPart {
 public:
  // Both outlive the part.
  AgentProviderPart(SettingsPart& settings, StatisticsPart& statistics);
  ::NVMAProvider* get() const { return provider(); }
  bool start() override;
};

// The queue-less alert channel over the provider's session; a channel that
// does not open raises alert 25.
class AlertChannelPart : public velmoran::program::AlertChannelPart {
 public:
  // `provider` outlives the part.
  explicit AlertChannelPart(AgentProviderPart& provider);
  bool start() override;
};

// The statistics handler part of every program.
class StatisticsHandlerPart : public velmoran::program::StatisticsHandlerPart<CStatistics> {
 public:
  // `statistics` outlives the part.
  explicit StatisticsHandlerPart(const StatisticsPart& statistics);
  ~StatisticsHandlerPart() override;
};

class ActionLogPart : public velmoran::program::Part {
 public:
  ActionLogPart();
  ~ActionLogPart() override;
  bool start() override;
  void stop() override;

 private:
  std::unique_ptr<CLogger> m_logger;
};

class DatabaseDefaultsPart : public velmoran::program::Part {
 public:
  DatabaseDefaultsPart() : Part("database defaults") {}
  bool start() override;
};

class ProcessingPart : public velmoran::program::Part {
 public:
  ProcessingPart();
  ~ProcessingPart() override;
  bool start() override;
  void stop() override;

 private:
  std::unique_ptr<CProcessContent> m_processContent;
};

}  // namespace vlt

#include "quarantine-manager/vlt/vlt_parts.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/modules/version_info.h"
#include "foundation/passwords/stored_password.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "quarantine-manager/vlt/alerts.h"
#include "quarantine-manager/vlt/vlt_module.h"

namespace vlt {

namespace {

namespace fs = std::filesystem;

std::string Cut(const std::string& text, size_t chars) {
  const std::u16string wide = plat::Utf8ToUtf16(text);
  return wide.size() <= chars ? text : plat::Utf16ToUtf8(wide.substr(0, chars));
}

// Alert 25 with `alertText`: a start that failed.
void RaiseStartFailed(const std::string& alertText) {
  noqueue::report_event(alerts::kStartFailed, kVltServiceName, Cut(alertText, kMaxStartAlertChars));
}

// A failed start: its trace line and alert 25 with `alertText`.
bool StartFailed(const char* trace, const std::string& alertText) {
  NVTRACE("", TRACE_ERROR, 1, "%s", trace);
  RaiseStartFailed(alertText);
  return false;
}

void ReportPolicyError(const char* oid, int32_t error, bool write) {
  const char* text = oid != nullptr ? oid : "";
  if (write)
    NVTRACE("", TRACE_ERROR, 1, "Failed writing %s with error: %d\n", text, error);
  else
    NVTRACE("", TRACE_ERROR, 1, "Failed reading %s with error: %d\n", text, error);
  if (write && static_cast<uint32_t>(error) == NVMA_E_TIMEOUT) return;
  char buffer[1024];
  const char* errorText = NvFormatErrorText(NV_FACILITY_POLICY, error, buffer, sizeof(buffer));
  std::string second = errorText != nullptr ? errorText : "";
  if (second.size() > kMaxPolicyAlertTextBytes) {
    size_t n = kMaxPolicyAlertTextBytes;  // whole characters only
    while (n > 0 && (static_cast<unsigned char>(second[n]) & 0xC0) == 0x80) --n;
    second.resize(n);
  }
  noqueue::report_event(write ? service_alerts::kPolicyWriteFailed : service_alerts::kPolicyReadFailed,
                        Cut(text, kMaxPolicyAlertOidChars), second);
}

// The database a fresh installation uses: the embedded server, for every
// value the set-up did not write. Values that are there are never replaced,
// so naming a PostgreSQL server in ServerAddress is enough to move.
bool EnsureDatabaseParameters() {
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key) != ERROR_SUCCESS) return false;
  const std::pair<const char*, const char*> texts[] = {{kServerAddressValue, kDefaultServerAddress},
                                                       {kDatabaseNameValue, kDefaultDatabaseName},
                                                       {kUserNameValue, kDefaultUserName},
                                                       {kSqlProviderValue, kDefaultProvider}};
  bool ok = true;
  std::string have;
  for (const auto& [name, value] : texts) {
    if (key.GetString(name, have) == ERROR_SUCCESS) continue;
    NVTRACE("", TRACE_INFO, 1, "No '%s' is set: using '%s'.\n", name, value);
    ok = key.SetString(name, value) == ERROR_SUCCESS && ok;
  }
  DWORD type = 0;
  std::vector<uint8_t> block;
  if (key.QueryValue(kUserPasswordValue, &type, &block) != ERROR_SUCCESS) {
    uint8_t empty[kPasswordWorkBytes + 8];
    uint32_t length = 0;
    ok = EncryptPasswordA("", empty, &length) &&
         key.SetBinary(kUserPasswordValue, std::vector<uint8_t>(empty, empty + length)) == ERROR_SUCCESS && ok;
  }
  return ok;
}

// The quarantine and action-log folders the settings name, made (owner
// only) when missing.
void EnsureFolders() {
  for (const std::string& dir : {g_settings->getQuarantineStoragePath(), g_settings->getQuarantineLogDirectory()}) {
    if (dir.empty()) continue;
    std::error_code ec;
    const fs::path path = plat::MapPath(dir);
    if (fs::exists(path, ec)) continue;
    if (fs::create_directories(path, ec)) {
      ::chmod(path.c_str(), 0700);
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't create the folder '%s'.\n", path.c_str());
    }
  }
}

// The provider in its version-control form: the session to the settings
// and the statistics, the messages to the module, the module's version.
velmoran::program::AgentProviderOptions ProviderOptions(SettingsPart& settings, StatisticsPart& statistics) {
  return {.sourceName = kVltServiceName,
          .sourceOid = oid::kVltModule,
          .versionControl = true,
          .initFailure = "NVMA Provider failed to initialize.\n",
          .attach =
              [&settings, &statistics](::NVMAProvider& made) {
                settings.attach(made);
                statistics.attach(made);
              },
          .connected =
              [](::NVMAProvider& made) {
                made.setCallback(&CvltModule::NvmaCallback);
                made.setVersion(kVltAgentVersion);
              }};
}

}  // namespace

bool ProcessEventsPart::start() {
  if (!CreateProcessEvents())
    return StartFailed("Couldn't create event 'g_hGobalServiceStopEvent'.\n", std::strerror(ENOMEM));
  return true;
}

void ProcessEventsPart::stop() { CloseProcessEvents(); }

bool PolicyLibraryPart::start() {
  if (!CvltModule::LoadCommonLibraries())
    return StartFailed("Couldn't load nvma common libraries.\n", "Couldn't load NVMA common libraries.");
  return true;
}

VersionRecordPart::VersionRecordPart() : Part("version record") {}
VersionRecordPart::~VersionRecordPart() = default;

const char* VersionRecordPart::productName() const { return m_info ? m_info->GetProductName() : nullptr; }

bool VersionRecordPart::start() {
  m_info = std::make_unique<NvVersionInfo>(static_cast<plat::mod::HMODULE>(nullptr));
  if (m_info->GetProductName() == nullptr)
    return StartFailed("Failed to get version information for application.\n", "Couldn't get application version.");
  return true;
}

void VersionRecordPart::stop() { m_info.reset(); }

bool ExitWatcherPart::start() {
  if (!m_thread.Start("CvltModule::ExitWatcher", &ExitWatcherPart::Watch, nullptr))
    return StartFailed("Couldn't create thread 'hExitWatcher'\n", std::strerror(ENOMEM));
  return true;
}

void ExitWatcherPart::stop() { m_thread.Stop(kExitWatcherStopMs); }

DWORD ExitWatcherPart::Watch(SafeThreadStartInfo* info) {
  HANDLE events[2] = {g_hGobalServiceStopEvent, info->hStopEvent};
  plat::WaitForMultiple(2, events, false, INFINITE);
  // The main thread waits on the stop event itself; a stop of the watcher
  // alone ends the run too.
  plat::SetEvent(g_hGobalServiceStopEvent);
  return 0;
}

SettingsPart::SettingsPart()
    : SettingsStorePart({.settings = {.publish = [](CSettings* made) { g_settings = made; }},
                         .readError = [](const char* oid, int32_t e) { ReportPolicyError(oid, e, false); },
                         .read = [](CSettings* settings) { return settings->readSettings(); }}) {}

SettingsPart::~SettingsPart() = default;

std::vector<velmoran::program::PolicyOid> SettingsPart::policyOids() const {
  return velmoran::program::DeclaredOids(kPolicyTable);
}

void SettingsPart::policyChanged(const std::vector<std::string>& oids) { ReactToPolicyChange(oids); }

StatisticsPart::StatisticsPart()
    : SettingsStorePart({.partName = "statistics",
                         .statistics = {.publish = [](CStatistics* made) { g_statistics = made; }},
                         .writeError = [](const char* oid, int32_t e) { ReportPolicyError(oid, e, true); }}) {}

StatisticsPart::~StatisticsPart() = default;

AgentProviderPart::AgentProviderPart(SettingsPart& settings, StatisticsPart& statistics)
    : velmoran::program::AgentProviderPart(ProviderOptions(settings, statistics)) {}

bool AgentProviderPart::start() {
  if (velmoran::program::AgentProviderPart::start()) return true;
  RaiseStartFailed("Couldn't create NVMA provider object.");
  return false;
}

AlertChannelPart::AlertChannelPart(AgentProviderPart& provider)
    : velmoran::program::AlertChannelPart({.sourceName = kVltServiceName,
                                           .sourceOid = oid::kVltModule,
                                           .session = [&provider] { return provider.get()->getSession(); },
                                           .queueless = true,
                                           .failureTrace = "Failed to initialize reporting.\n"}) {}

bool AlertChannelPart::start() {
  if (velmoran::program::AlertChannelPart::start()) return true;
  RaiseStartFailed("Couldn't initialize reporting feature.");
  return false;
}

StatisticsHandlerPart::StatisticsHandlerPart(const StatisticsPart& statistics)
    : velmoran::program::StatisticsHandlerPart<CStatistics>(
          {.statistics = [&statistics] { return statistics.statistics(); }}) {}

StatisticsHandlerPart::~StatisticsHandlerPart() = default;

ActionLogPart::ActionLogPart() : Part("action log") {}
ActionLogPart::~ActionLogPart() = default;

bool ActionLogPart::start() {
  EnsureFolders();
  try {
    m_logger = std::make_unique<CLogger>();
  } catch (const std::exception&) {
    return StartFailed("Couldn't create CLogger class.\n", "Couldn't create logger object.");
  }
  g_logger = m_logger.get();
  return true;
}

void ActionLogPart::stop() {
  g_logger = nullptr;
  m_logger.reset();
}

bool DatabaseDefaultsPart::start() {
  // The database the set-up would have made: the embedded one by default.
  if (EnsureDatabaseParameters()) {
    try {
      CVltDatabase database;
      database.PrepareDatabase();
    } catch (const std::exception&) {
      NVTRACE("", TRACE_ERROR, 1, "The quarantine database's parameters cannot be read.\n");
    }
  }
  return true;
}

ProcessingPart::ProcessingPart() : Part("background processing") {}
ProcessingPart::~ProcessingPart() = default;

bool ProcessingPart::start() {
  try {
    m_processContent = std::make_unique<CProcessContent>();
  } catch (const std::exception&) {
    return StartFailed("Couldn't create CProcessContent object.\n", "Couldn't create content reprocess object.");
  }
  if (!m_processContent->StartProcessing()) NVTRACE("", TRACE_ERROR, 1, "Couldn't initiate processing mails.\n");
  return true;
}

void ProcessingPart::stop() {
  m_processContent->SetStopTimeFromRegistry();
  plat::SetEvent(g_hGobalServiceStopEvent);
  plat::SetEvent(g_hGobalExitEvent);
  m_processContent->ReleasePlugIn();
  m_processContent.reset();  // its threads use the settings and the log
}

}  // namespace vlt

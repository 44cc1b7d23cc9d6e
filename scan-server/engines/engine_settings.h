#pragma once
// What the engine layer needs of the rest of the server: the settings the
// daemon fills (engine names, priorities, switches, custom settings,
// excluded extensions, spam-scanner and proxy values) and the hooks through
// which it reaches the server's stop event, statistics and quarantine. Every
// hook may stay empty.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/alerts/alert_def.h"

namespace nvavsd {

struct EngineSetting {
  std::string name;                // display name ("" keeps the built-in one)
  int32_t priority = 0;
  bool enabled = true;
  std::string customSettings;
  std::string excludedExtensions;  // blank-separated words
};

// The settings' defaults of the engine layer's values.
constexpr int32_t kDefaultActionOnEngineMalfunction = 0;
constexpr uint32_t kDefaultCheckFilesInWhiteList = 1;
constexpr uint32_t kDefaultMaxRar3Handles = 10;
constexpr uint32_t kDefaultSpamScannerInstances = 3;
constexpr uint32_t kDefaultMaxSpamMailSize = 2147483648u;  // bytes
constexpr uint32_t kDefaultMaxFilesBeforeSpamScannerReload = 50000;

struct EngineSettings {
  std::map<int32_t, EngineSetting> engines;  // by engine id
  // 0: the scan fails; else the engine is skipped.
  int32_t actionOnEngineMalfunction = kDefaultActionOnEngineMalfunction;
  // 1 every object, 2 top-level only, else none.
  uint32_t checkFilesInWhiteList = kDefaultCheckFilesInWhiteList;
  uint32_t maxRar3Handles = kDefaultMaxRar3Handles;
  // The server's work directory: members unpacked from archives and mails
  // that are too large to keep in memory go there as unnamed files (empty:
  // anonymous memory files).
  std::string workDirectory;
  // Bytes the work directory's file system keeps free (its free-space
  // limit), which the engines' scratch folder there keeps too; 0: none.
  uint64_t workDirFreeSpaceLimit = 0;
  // Spam scanner and proxy.
  uint32_t spamScannerInstances = kDefaultSpamScannerInstances;
  uint32_t maxSpamMailSize = kDefaultMaxSpamMailSize;
  uint32_t maxFilesBeforeSpamScannerReload = kDefaultMaxFilesBeforeSpamScannerReload;
  bool useProxyServer = false;
  std::string proxyServerAddress;
  uint32_t proxyServerPort = 0;
  std::string proxyAuthentication;
  std::string proxyUserName;
  std::string proxyUserDomain;
  std::string proxyUserPassword;  // plain text; never traced
};

// Replaces the settings the engine layer reads (copied under a lock).
void SetEngineSettings(const EngineSettings& settings);
EngineSettings GetEngineSettings();
// The free-space limit of the settings in place, read without a copy of them.
uint64_t EngineWorkDirFreeSpaceLimit();
// The settings' display name for an engine id, or `fallback`.
std::string EngineNameById(int32_t id, const std::string& fallback = {});

// What the engine layer puts into the server quarantine (always as
// uncertain content): the request's object, a work-file path or an
// in-memory pseudo name, why, and for a classified mail its envelope.
struct EngineQuarantineItem {
  std::string objectName;
  std::string reason;
  std::string sender = {};
  std::string recipients = {};
  std::string protocol = {};
};

struct EngineHooks {
  // The server's stop event is set.
  std::function<bool()> stopRequested;
  std::function<void(const EngineQuarantineItem& item)> quarantine;
  // Statistics: engine state 3 working, 2 disabled, 1 failed/unloaded.
  std::function<void(int32_t engineId, int32_t state)> engineState;
  // Statistics: engine version text and packed database date of a module.
  std::function<void(int32_t engineId, const std::string& version, uint32_t dbDate)> engineInfo;
  // Statistics: a detection that was taken (not greyware).
  std::function<void(int32_t engineId, const std::string& alert, uint32_t result, bool addToTopX)> lastInfection;
  // Statistics: one successful scan by an engine.
  std::function<void(int32_t engineId)> engineScanned;
  // Statistics: one scan event (a verdict other than clean, or engines ran).
  std::function<void()> scanEvent;
  // The spam scanner's status (3 loaded, 1 failed, 0 not installed) and version.
  std::function<void(int32_t status, const std::string& version)> spamScannerStatus;
  // The first database update of an engine has not arrived yet (a failure
  // then leaves the engine disabled instead of malfunctioning).
  std::function<bool(int32_t engineId)> awaitingFirstUpdate;
  // Alerts (default: noqueue::report_event).
  std::function<void(const AlertDef& alert, const std::vector<std::string>& args)> alert;
};

void SetEngineHooks(const EngineHooks& hooks);
EngineHooks GetEngineHooks();

// Raises an alert of the server's catalogue through the hook or the agent:
// RaiseEngineAlert(alerts::kX, {texts...}), as many texts as the entry
// declares.
void RaiseEngineAlertList(const AlertDef& alert, const std::vector<std::string>& args);
template <uint32_t N>
void RaiseEngineAlert(const Alert<N>& alert, AlertArgs<N> args) {
  RaiseEngineAlertList(alert, args.list);
}
bool EngineStopRequested();

}  // namespace nvavsd

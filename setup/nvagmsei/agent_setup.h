#pragma once
// The agent set-up's first install exports: the conflict check that fills
// the set-up state (INI names, host checks, install type, competitor,
// services), the wizard step and the check of the settings before the
// installation.
//
// - Results are the set-up protocol's (setup/common/protocol.h); every
//   failure leaves its message in the last-error text.
// - The messages come from the language module kLanguageModule; the state
//   is agent_state.h's, filled here and read by the later exports.
// Engine's thread only: the engine calls one export at a time.
#include <cstddef>
#include <cstdint>

#include "setup/accounts/service_account.h"

namespace velmoran::setup {

constexpr const char kSettingsSectionName[] = "NVAVAGEI.DLL";
constexpr const char kLanguageModule[] = "NVAGMSEI";
constexpr const char kLanguageFailed[] = "Failed initializing localization support";
constexpr const char kUpgradableVersion[] = "7.0";
constexpr int32_t kAgentMibVersion = 13;

// Message ids of the install side.
constexpr uint32_t kMsgNoProductIni = 0;
constexpr uint32_t kMsgNoProductSection = 1;
constexpr uint32_t kMsgNoPluginNames = 2;
constexpr uint32_t kMsgNoWindowsVersion = 4;
constexpr uint32_t kMsgStoreCancelled = 10;
constexpr uint32_t kMsgStoreNotRunning = 11;
constexpr uint32_t kMsgNoTargetDir = 12;
constexpr uint32_t kMsgNoSuiteName = 88;
constexpr uint32_t kMsgNoNotificationAddress = 109;
constexpr uint32_t kMsgStopExchange = 110;
constexpr uint32_t kMsgOldAgentVersion = 117;
constexpr uint32_t kMsgCompetitor = 140;
constexpr uint32_t kMsgNoWorkingDirSetting = 6100;
constexpr uint32_t kMsgWorkingDirNotMade = 6001;
constexpr uint32_t kMsgServiceUnreadable = 7900;
constexpr uint32_t kMsgStoreContext = 7901;
constexpr uint32_t kMsgNoPrimaryServers = 8701;
constexpr uint32_t kMsgOldWindows = 64001;

// The services that log on as LocalSystem again (key path, name).
constexpr const char* const kGatewayServices[] = {kServerDaemonService, kGatewayDaemonService, "Norvane WebUI Daemon",
                                                  "nvavag4im"};

void PlugInIniFileSectionImpl(char* buffer, int32_t size);
int32_t VerifyConflicts(int32_t silent, const char* setupIni, void* window);
int32_t ShowWizard(void* window, int32_t direction);
int32_t Initialize();

}  // namespace velmoran::setup

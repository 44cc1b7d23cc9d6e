#pragma once
// The agent set-up's state: what verification fills and every later export
// reads (the INI names, the product's version, the host facts, the settings
// the protection service is installed with and the old scheduled tasks of
// an update).
//
// - One state per loaded plug-in (State()); texts are 8-bit and hold at most
//   kMaxPath - 1 characters with their terminator.
// - The server lists own their records; replacing a list frees the old one.
// Engine's thread only: the engine calls one export at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/svc/svc.h"
#include "setup/common/helpers.h"
#include "setup/nvagmsei/host_checks.h"

namespace velmoran::setup {

// The scan server's port when a list item names none.
constexpr int32_t kDefaultPxsPort = 18971;
constexpr size_t kPxsAddressChars = 260;
// How many polls (a second apart) a service may stay stop or start pending.
constexpr int32_t kDefaultPendingPolls = 120;

struct PxsServer {
  char address[kPxsAddressChars] = {};
  int32_t port = 0;
};

// A list of scan servers: none, or `count` records.
struct PxsList {
  std::unique_ptr<PxsServer[]> servers;
  int32_t count = 0;
  void Reset() {
    servers.reset();
    count = 0;
  }
};

// The store scanner's virus-scanning values and the two switches read with
// them from the settings section.
struct VirusScanSettings {
  int32_t openRetryDelay = 7500;
  int32_t sendRetries = 5;
  int32_t sendRetryInterval = 60000;
  int32_t backgroundScanning = 0;
  int32_t proactiveScanning = 1;
  int32_t scanPlainText = 1;
  int32_t scanRtf = 1;
  int32_t autoVersionChange = 1;
  int32_t enableScanDeletion = 0;
  int32_t transportEnabled = 0;
  int32_t rollingLowerAgeLimit = 3600;
  int32_t scanTimeout = 180;
  int32_t backgroundLowerAgeLimit = 0;
  int32_t backgroundAttachmentMessagesOnly = 0;
  int32_t backgroundOnlyUnscanned = 0;
};

// The settings section's key of each value, with its default.
struct VirusScanKey {
  const char* key;
  int32_t VirusScanSettings::*member;
};
extern const VirusScanKey kVirusScanKeys[15];

struct AgentState {
  AgentState() = default;
  ~AgentState() { FreeServiceContext(&storeContext); }
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // Verification's arguments and the INI names it read.
  bool silent = false;
  void* window = nullptr;
  void* module = nullptr;  // the plug-in's own module (its file names its INI section)
  int32_t installMode = 1;
  std::string caption;  // product.ini "General" SuiteName
  std::string productIni, productSection, uninstDll, setupLanguage;
  std::string setupIni;
  std::string settingsSection;  // the product's PlugInDLL
  std::string productVersion, productBuild;
  HostFacts host;
  int32_t mibVersion = 0;
  bool defaultsLoaded = false;

  // Services: the protection service runs and must be stopped; the store.
  int32_t stopAgentService = 0;
  bool storeInstalled = false;
  int32_t storeState = 0;
  int32_t restartStore = 0;
  ::ServiceContext* storeContext = nullptr;  // freed by FreeServiceContext
  int32_t rebootNeeded = 0;

  char notificationAddress[kMaxPath] = {};
  char workingDirectory[kMaxPath] = {};
  PxsList primary, backup;
  VirusScanSettings scan;
  int32_t pendingPolls = kDefaultPendingPolls;

  // The old scheduled-tasks table of an update, packed at verification.
  std::vector<uint8_t> scheduledTasksPackage;
};

AgentState& State();
// A fresh state (tests).
void ResetStateForTests();

}  // namespace velmoran::setup

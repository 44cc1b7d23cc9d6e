#include "setup/nvagmsei/agent_state.h"

namespace velmoran::setup {

const VirusScanKey kVirusScanKeys[15] = {
    {"OpenRetryDelay", &VirusScanSettings::openRetryDelay},
    {"SendRetries", &VirusScanSettings::sendRetries},
    {"SendRetryInterval", &VirusScanSettings::sendRetryInterval},
    {"BackgroundScanning", &VirusScanSettings::backgroundScanning},
    {"ProactiveScanning", &VirusScanSettings::proactiveScanning},
    {"ScanPlainText", &VirusScanSettings::scanPlainText},
    {"ScanRTF", &VirusScanSettings::scanRtf},
    {"AutoVersionChange", &VirusScanSettings::autoVersionChange},
    {"EnableScanDeletion", &VirusScanSettings::enableScanDeletion},
    {"Enabled", &VirusScanSettings::transportEnabled},
    {"OnAccessScanningRollingLowerAgeLimit", &VirusScanSettings::rollingLowerAgeLimit},
    {"ScanTimeout", &VirusScanSettings::scanTimeout},
    {"BackgroundScanningLowerAgeLimit", &VirusScanSettings::backgroundLowerAgeLimit},
    {"BackgroundScanningAttachmentMessagesOnly", &VirusScanSettings::backgroundAttachmentMessagesOnly},
    {"BackgroundScanningOnlyUnscanned", &VirusScanSettings::backgroundOnlyUnscanned},
};

namespace {
std::unique_ptr<AgentState> g_state;
}

AgentState& State() {
  if (!g_state) g_state = std::make_unique<AgentState>();
  return *g_state;
}

void ResetStateForTests() { g_state = std::make_unique<AgentState>(); }

}  // namespace velmoran::setup

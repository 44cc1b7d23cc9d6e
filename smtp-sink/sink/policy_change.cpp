#include "smtp-sink/sink/policy_change.h"

#include <cstdint>
#include <optional>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/trace/trace.h"
#include "quarantine-client/quarantine_client.h"
#include "scan-client/manager/nvcip_startup.h"
#include "smtp-sink/settings/settings.h"
#include "smtp-sink/settings/trace_module.h"
#include "smtp-sink/sink/sink_module.h"
#include "smtp-sink/sink/statistics.h"

namespace velmoran::smtpsink {

namespace {

constexpr const char* kPolicyChangeModule = kTraceModule;

// The sink's own follow-up steps. The scan client's values are taken once,
// after the settings were re-read.
class SinkSteps : public IPolicyChangeSteps {
 public:
  bool HaveSettings() override { return Library().settings() != nullptr; }
  bool ReadSettings() override { return Library().settings()->read(); }
  void DumpSettings() override { Library().settings()->dump(); }
  void UpdateQuarantineDirectory() override { ::UpdateQuarantineDirectory(false); }
  void UpdateErrorActions() override { scanclient::nvcip_update_error_actions(ScanClient()); }
  void UpdateParams() override { scanclient::nvcip_update_params(ScanClient()); }
  void UpdateServers(bool paramsChanged) override { scanclient::nvcip_update_servers(ScanClient(), paramsChanged); }
  void ResetStatistics() override {
    if (CStatistics* statistics = Library().statistics()) statistics->Reset();
  }

 private:
  const scanclient::ScanClientSettings& ScanClient() {
    if (!m_scanClient) {
      m_scanClient.emplace();
      CSettings* settings = Library().settings();
      NVMAProvider* provider = Library().provider();
      if (settings && provider) scanclient::ReadScanClientSettings(settings->general(), provider->getSession(), *m_scanClient);
    }
    return *m_scanClient;
  }

  std::optional<scanclient::ScanClientSettings> m_scanClient;
};

void Apply(uint32_t flags, IPolicyChangeSteps& steps) {
  if ((flags & kReadSettings) && steps.HaveSettings()) {
    NVTRACE(kPolicyChangeModule, TRACE_INFO, 1, "Setting were changed. Reading...\n");
    if (steps.ReadSettings())
      steps.DumpSettings();
    else
      report_event(service_alerts::kSettingsNotRead);
  }
  if (flags & kUpdateQuarantineDirectory) {
    NVTRACE(kPolicyChangeModule, TRACE_INFO, 6, "Updating Quarantine Directory\n");
    steps.UpdateQuarantineDirectory();
  }
  constexpr scanclient::FollowUpTrace kScanClientTrace{kPolicyChangeModule, 6};
  scanclient::RunScanClientFollowUp(flags, steps, &kScanClientTrace);
  if (flags & kResetStatistics) {
    NVTRACE(kPolicyChangeModule, TRACE_INFO, 6, "Reseting statistics...\n");
    steps.ResetStatistics();
  }
}

}  // namespace

NVMASTATUS OnNvmaSessionMessage(HNVMAMSG message) {
  switch (NVMAGetMessageID(message)) {
    case NVMAM_GET_VERSION: {
      constexpr uint16_t version = NVMAProvider::kDefaultVersion;
      const uint8_t data[2] = {static_cast<uint8_t>(version & 0xFF), static_cast<uint8_t>(version >> 8)};
      NVMASetResponseData(message, data, sizeof(data));
      break;
    }
    case NVMAM_QUERY_END_SESSION:
      NVTRACE(kPolicyChangeModule, TRACE_INFO, 1, "NVMAM_QUERY_END_SESSION received\n");
      break;
    case NVMAM_END_SESSION: NVTRACE(kPolicyChangeModule, TRACE_INFO, 1, "NVMAM_END_SESSION received\n"); break;
    case CHN_POLICY_CHANGED:
      NVTRACE(kPolicyChangeModule, TRACE_INFO, 0, "OnPolicyChanged()\n");
      program::DeliverPolicyChange(message, Library().lazyStart().parts(), {kPolicyChangeModule, 1, 1});
      break;
    default: break;
  }
  return NVMA_OK;
}

void ReactToPolicyChange(const std::vector<std::string>& oids) {
  SinkSteps steps;
  ReactToPolicyChange(oids, steps);
}

void ReactToPolicyChange(const std::vector<std::string>& oids, IPolicyChangeSteps& steps) {
  Apply(program::FlagsOf(kPolicyTable, oids), steps);
}

}  // namespace velmoran::smtpsink

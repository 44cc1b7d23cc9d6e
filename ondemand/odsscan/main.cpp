// odsscan: scans items of the simulated mail store with the on-demand item
// scanner, as a task that scans all attachments, cleans, replaces infected
// ones by a virus-information text and quarantines them would:
//   odsscan --server=HOST:PORT [--strip=PATTERNS] URL...
// PATTERNS are file-name patterns separated by ";" (attachments stripped
// by name, quarantined). For each item it prints whether the item changed
// (and was saved) and its records: type, name, threat, action, quarantine
// id. The quarantine client's directories come from policy, as in the
// scanners; the program checks in with the management agent for them.
//
// Parts, in order: the agent check-in and settings, the localised texts,
// the quarantine client, the scan client, the scans; stopped in reverse.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/item_scan/item_scan.h"
#include "ondemand/item_scan/scan_client.h"
#include "quarantine-client/quarantine_client.h"
#include "standins/exchange/cdo/cdo.h"

namespace {

using namespace velmoran;
using plat::com::ComPtr;

constexpr const char kSourceName[] = "NVSTRODS";
constexpr const char kVirusInfoName[] = "VirusInfo.txt";
constexpr const char kVirusInfoBody[] =
    "The attachment $NAME-OF-FILE was removed by the on-demand scanner: $NAMES-OF-VIRUSES.\r\n";
constexpr uint32_t kConnectionTimeoutSec = 30;

ods::ODSSettingsValues TaskSettings(const std::string& strip) {
  ods::ODSSettingsValues v;
  v.VirusScanning.Enabled = true;
  v.VirusScanning.AttachmentsToScan = {true, "All files", 1, "*"};
  v.VirusScanning.AttemptToDisinfect = true;
  v.VirusScanning.Quarantine = true;
  v.VirusScanning.Replacement = {true, kVirusInfoName, kVirusInfoName, kVirusInfoBody};
  v.ArchiveProcessing.Enabled = true;
  v.AttachFiltering.Enabled = !strip.empty();
  std::string patterns = strip;
  for (char& c : patterns)
    if (c == ';') c = '\n';
  v.AttachFiltering.AttachmentsToStrip = {true, "Stripped names", 1, patterns};
  v.AttachFiltering.Quarantine = true;
  return v;
}

void PrintRecord(const ods::CScanResult& r, void*, void*) {
  std::printf("  record type 0x%02X name '%s' threat '%s' action '%s' quarantine id '%s'\n", r.Type, r.FileName.c_str(),
              r.Message.c_str(), r.ActionText.c_str(), r.QuarantineId.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, strip;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--server="))
      server = arg.substr(9);
    else if (arg.starts_with("--strip="))
      strip = arg.substr(8);
    else
      urls.emplace_back(arg);
  }
  if (server.empty() || urls.empty()) {
    std::fprintf(stderr, "usage: odsscan --server=HOST:PORT [--strip=PATTERNS] URL...\n");
    return 2;
  }

  // The agent and the settings the quarantine client reads.
  NvmaConnection agent;
  HNVMAMODULE module = nullptr;
  ZbPolicyVar oid = nullptr;
  if (NVMAInitialize(NVMA_API_VERSION, 0) > 0x3FFFFFFFu || PolicyClientInit() != ZBP_OK ||
      ZbpCreatePolicyOID(oid::kOnDemandScannerModule, &oid) != ZBP_OK ||
      NVMARegisterModule(&module, oid) > 0x3FFFFFFFu) {
    std::fprintf(stderr, "odsscan: the management agent cannot be reached\n");
    return 1;
  }
  ZbpClose(oid);
  agent.m_hSession = module;
  CSettings settings(&agent);
  settings.read(true);
  noqueue::report_init(module, kSourceName, oid::kOnDemandScannerModule);

  // The localised texts.
  if (!initLangSupport() || !setUserLanguage(oid::kProductArea, "eng") || !NvLoadLocalisedTexts(kServiceTextRanges)) {
    std::fprintf(stderr, "odsscan: the localised texts cannot be loaded\n");
    return 1;
  }

  // The quarantine client.
  QuarantineClientOptions quarantineOptions;
  quarantineOptions.replayThread = false;
  quarantineOptions.settings = &settings;
  CreateQuarantineManager(quarantineOptions);

  // The scan client.
  ods::ScanClientSettings client;
  const size_t colon = server.rfind(':');
  client.serverAddress = server.substr(0, colon);
  client.serverPort = colon == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(server.substr(colon + 1)));
  client.connectionTimeout = kConnectionTimeoutSec;
  client.reconnectInterval = 1;
  client.errorActions = {2, 2, 2, 2, 2, 2};
  if (!ods::StartScanClient(client)) {
    std::fprintf(stderr, "odsscan: the scan client did not start\n");
    return 1;
  }

  // The scans.
  ods::ODSSettingsPtr task(new ods::ODSSettings(TaskSettings(strip)));
  ods::ItemScanEnvironment env;
  env.taskSettings = [task] { return task; };
  env.containerName = [](bool, uint32_t) { return std::string(); };
  env.addReportItem = [](const ods::CScanResultList& list, const std::string&) { list.ForEach(&PrintRecord, nullptr, nullptr); };
  ods::ItemScanner scanner(env);
  int failures = 0;
  for (const std::string& url : urls) {
    ComPtr<exchange::cdo::IMessage> message;
    ComPtr<exchange::cdo::IDataSource> source;
    HRESULT hr = exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage,
                                              message.put_void());
    if (SUCCEEDED(hr)) hr = message->get_DataSource(source.put());
    if (SUCCEEDED(hr)) hr = source->Open(url);
    if (FAILED(hr)) {
      std::printf("%s: cannot be opened (0x%08X)\n", url.c_str(), static_cast<unsigned>(hr));
      ++failures;
      continue;
    }
    std::printf("%s:\n", url.c_str());
    uint32_t changed = 0, quarantined = 0;
    hr = scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, url, 0, 1, true);
    if (SUCCEEDED(hr) && changed) hr = source->Save();
    if (FAILED(hr))
      std::printf("  scan failed (0x%08X)\n", static_cast<unsigned>(hr));
    else
      std::printf("  %s\n", changed ? "changed, saved" : "unchanged");
    if (FAILED(hr)) ++failures;
  }

  ods::StopScanClient();
  DestroyQuarantineManager();
  termLangSupport();
  noqueue::report_close();
  NVMAUnregisterModule(module);
  return failures ? 1 : 0;
}

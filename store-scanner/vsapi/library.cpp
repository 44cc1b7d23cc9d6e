#include "store-scanner/vsapi/library.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/program/agent_provider_part.h"
#include "foundation/program/alert_channel_part.h"
#include "foundation/program/host_parts.h"
#include "foundation/program/language_part.h"
#include "foundation/program/settings_store_part.h"
#include "foundation/settings/settings.h"
#include "foundation/text/strings.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "mime/ops/message_ops.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/quarantine_client_part.h"
#include "scan-client/filetype/file_types_part.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/scan_client_part.h"
#include "scan-client/manager/scan_manager.h"
#include "store-scanner/vsapi/container.h"
#include "store-scanner/vsapi/item_decisions.h"
#include "store-scanner/vsapi/mode_settings.h"
#include "store-scanner/vsapi/policy_change.h"
#include "store-scanner/vsapi/pub_store_root.h"
#include "store-scanner/vsapi/registration.h"
#include "store-scanner/vsapi/replacement.h"
#include "store-scanner/vsapi/scan_client_glue.h"
#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/statistics.h"
#include "store-scanner/vsapi/store_quarantine.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kLibraryModule = "evsi";
constexpr uint32_t kVirusNameMax = 1024;
// The whole message's object name when the texts did not load.
constexpr const char kWholeItemName[] = "Message";

std::mutex g_hookLock;
std::function<void(const std::string&, const std::string&)> g_eventLogWriter;

std::string ModuleDirectory() { return plat::mod::ModuleDirectory(Library().module()); }

// Runs a body with the translator installed; an exception is traced and
// gives `failure`.
template <class R, class F>
R Guard(R failure, F&& body) {
  SeTranslatorFunction previous = SeTranslatorInstall();
  R result = failure;
  try {
    result = body();
  } catch (const SE_Exception& e) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Caught an exception with SE_Exception(). %s\n",
            e.getDescription().c_str());
  } catch (...) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  SeTranslatorRestore(previous);
  return result;
}

void OnContextChanged(const char*) { (void)PXS_Context_Changed(nullptr); }

// Reads the settings store and publishes the modes' snapshots taken from
// it; false without a store or when the read failed.
bool ReadAndPublishSettings() {
  CSettings* settings = Library().settings();
  ModeSettingsStore* modes = Library().modeSettings();
  if (settings == nullptr || modes == nullptr) return false;
  const bool read = settings->read(false);
  modes->refresh(*settings);
  return read;
}

// The settings store with the modes' snapshots taken from it (each read of
// the store publishes them), and the statistics, kept while their handler
// runs on.
class SettingsPart : public program::SettingsStorePart<CSettings, CStatistics> {
 public:
  explicit SettingsPart(std::function<bool()> handlerRunsOn)
      : SettingsStorePart({.partName = "settings and statistics",
                           .traceModule = kLibraryModule,
                           .statistics = {.keepAtStop = std::move(handlerRunsOn)},
                           .read = [](CSettings*) { return ReadAndPublishSettings(); },
                           .made =
                               [this] {
                                 modes = new (std::nothrow) ModeSettingsStore();
                                 return modes != nullptr;
                               },
                           .dropping = [this] { delete modes.exchange(nullptr); }}) {}
  std::atomic<ModeSettingsStore*> modes{nullptr};
  // The library's reaction to policy changes (policy_change.h).
  std::vector<program::PolicyOid> policyOids() const override { return program::DeclaredOids(kPolicyTable); }
  void policyChanged(const std::vector<std::string>& oids) override;
};

// The management agent's provider: it hands its connection to the settings
// (whose every read publishes the modes' snapshots), the statistics and the
// alert channel. Its messages stop reaching the policy change before it
// ends.
class ProviderPart : public program::AgentProviderPart {
 public:
  ProviderPart(SettingsPart& settings, std::function<bool()> handlerRunsOn)
      : program::AgentProviderPart(Options(settings, std::move(handlerRunsOn))) {}
  void stop() override {
    if (NVMAProvider* made = provider()) made->setCallback(nullptr);
    program::AgentProviderPart::stop();
  }

 private:
  static program::AgentProviderOptions Options(SettingsPart& part, std::function<bool()> handlerRunsOn) {
    return {.traceModule = kLibraryModule,
            .sourceName = kSourceName,
            .sourceOid = kSourceOid,
            .templateOid = true,
            .attach = [&part](NVMAProvider& made) { part.attach(made); },
            .keepAtStop = std::move(handlerRunsOn)};
  }
};

// The statistics' handler: their previous values, and a flush that failed
// reconnects the provider; then the provider's messages reach the policy
// change. A handler still in its flush after its stop time runs on and
// keeps the statistics and the provider (its session, its reconnect) alive.
class StatisticsHandlerPart : public program::StatisticsHandlerPart<CStatistics> {
 public:
  StatisticsHandlerPart(const std::function<CStatistics*()>& statistics, ProviderPart& provider)
      : program::StatisticsHandlerPart<CStatistics>(
            {.statistics = statistics,
             .beforeRun =
                 [&provider](CStatistics& made) {
                   NVMAProvider* connection = provider.provider();
                   made.setFlushFailedHook([connection] { connection->Reconnect(); });
                 },
             .required = true,
             .running = [&provider] { provider.provider()->setCallback(&OnNvmaSessionMessage); }}) {}
};

// The process's quarantine client (no replay thread: what it spooled it
// replays itself once the manager is back), which reads the
// settings store, and the recipient lookups of the protection service's
// storage.
class QuarantinePart : public quarantine::QuarantineClientPart {
 public:
  explicit QuarantinePart(SettingsPart& settings)
      : QuarantineClientPart({.traceModule = kLibraryModule,
                              .client = {.replayThread = false, .promptReplay = true},
                              .settings = [&settings] { return settings.settings(); },
                              .required = true,
                              .failureTraced = true}) {}
  bool start() override {
    if (!QuarantineClientPart::start()) return false;
    directory::SetRecipStorageFactory(&CreateServiceRecipStorage);
    return true;
  }
  void stop() override {
    CachedModeCleanup();
    directory::SetRecipStorageFactory(nullptr);
    QuarantineClientPart::stop();
  }
};

// The scan client from the settings store and the agent's error actions,
// with its own trace beside the library's.
class ScanClientPart : public scanclient::ScanClientPart {
 public:
  ScanClientPart(SettingsPart& settings, ProviderPart& provider)
      : scanclient::ScanClientPart({.traceModule = kLibraryModule,
                                    .traceFile =
                                        [] {
                                          char name[40];
                                          std::snprintf(name, sizeof name, "nvavvsi2_%08X_scip.log",
                                                        Library().startTime());
                                          return ModuleDirectory() + name;
                                        },
                                    .start =
                                        [&settings, &provider] {
                                          return nvcip_startup(*settings.settings(), provider.provider()->getSession(),
                                                               &OnContextChanged);
                                        },
                                    .failureTrace = "rlx_startup() failed\n",
                                    .stop = [] { nvcip_cleanup(); }}) {}
};

// Last in the list, so its stop comes first: the stop event is set, and
// scans still running end.
class StopSignalPart : public program::Part {
 public:
  explicit StopSignalPart(program::StopEventPart& event) : Part("stop signal"), m_event(event) {}
  void stop() override { m_event.signal(); }

 private:
  program::StopEventPart& m_event;
};

// The library's own policy-change steps over its parts.
class LibrarySteps : public PolicyChangeSteps {
 public:
  bool HaveSettings() override { return Library().settings() != nullptr; }
  bool ReadSettings() override { return ReadAndPublishSettings(); }
  void DumpSettings() override { Library().settings()->dump(); }
  void UpdateErrorActions() override { nvcip_update_error_actions(Library().settings(), Session()); }
  void UpdateParams() override { nvcip_update_params(Library().settings()); }
  void UpdateServers(bool reset) override { nvcip_update_servers(Library().settings(), reset); }
  void ResetStatistics() override {
    if (CStatistics* statistics = Library().statistics()) statistics->Reset();
  }

 private:
  static PolicySession Session() {
    NVMAProvider* provider = Library().provider();
    return provider ? provider->getSession() : nullptr;
  }
};

void SettingsPart::policyChanged(const std::vector<std::string>& oids) {
  LibrarySteps steps;
  ReactToPolicyChange(oids, steps);
}

// A copy of the item's values whose folder name has slashes for its
// backslashes and U+FFFE characters.
struct ItemValues {
  std::array<SPropValue, kItemPropCount> values{};
  std::string folder;
};
void NormaliseFolder(const SPropValue* from, ItemValues& out) {
  for (uint32_t i = 0; i < kItemPropCount; ++i) out.values[i] = from[i];
  const char* folder = PropText(from, kPropFolderName);
  if (folder == nullptr) return;
  std::string f = folder;
  std::string normal;
  normal.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\') {
      normal += '/';
    } else if (f.compare(i, 3, "\xEF\xBF\xBE") == 0) {
      normal += '/';
      i += 2;
    } else {
      normal += f[i];
    }
  }
  out.folder = std::move(normal);
  out.values[kPropFolderName].lpsz = out.folder.c_str();
}

// What a scan of this library reaches: the scan client, the stop event, the
// statistics.
ScanEnvironment Environment() {
  ScanEnvironment env;
  env.scan = [](scanclient::SM_CONTEXT_IF* req, HANDLE stop, int32_t* src, char* text, uint32_t size) {
    return scanclient::zbsm_ScanContent(req, stop, src, text, size);
  };
  env.stopEvent = Library().stopEvent();
  env.statistics = Library().statistics();
  return env;
}

// An item that could not be read whole, or is larger than the store's
// largest item, cannot be taken apart: the call fails, so it is not served.
HRESULT ItemNotHeld() {
  NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The item cannot be read whole within %zu bytes\n", vsapi::kMaxItemBytes);
  return E_FAIL;
}

// What lenient readers decode the parts of the whole message as (a part
// in an encoding by a name the store does not know, which it hands over as
// it stands; base64 with lines of junk): each scanned as a file. One that
// is found makes the message infected; a limit reached or a failed scan
// fails the call.
HRESULT ScanOtherDecodings(EVSI2_ItemInfo& info, const ModeSettings& settings, uint32_t* result, uint32_t nameSize,
                           char* name) {
  std::string content;
  if (!ReadWholeItem(info.item, content)) return ItemNotHeld();
  std::vector<mime::MfcEncodedFile> files;
  if (!mime::ListOtherDecodingFiles(mime::CMfcString(content.data(), static_cast<uint32_t>(content.size())), files,
                                    vsapi::kMaxItemBytes)) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The message goes past a parse or size limit\n");
    return E_FAIL;
  }
  content.clear();
  for (mime::MfcEncodedFile& file : files) {
    std::string fileName(file.name.data(), file.name.length());
    if (fileName.empty()) fileName = kUntitledAttachment;
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "'%s' is scanned as another decoding of its part\n", fileName.c_str());
    LeafItem leaf(info.item, fileName, std::string(file.content.data(), file.content.length()));
    file.content.clear();
    EVSI2_ItemInfo leafInfo = info;
    leafInfo.item = &leaf;
    leafInfo.name = fileName;
    leafInfo.contentLength = leaf.size();
    EVSI2_ScanReq request;
    request.Assign(&leafInfo, &settings.request);
    const HRESULT hr = HrScanAttachStream(&request, result, name, nameSize, true, Environment());
    if (hr == scanclient::NVCIP_S_SCAN_FAILED) {
      ReportInfection(request, name);
      *result = vsapi::VIRSCAN_VIRUS_PRESENT;
      return S_OK;
    }
    if (FAILED(hr)) return hr;
    if (*result != vsapi::VIRSCAN_NO_VIRUS) {
      NVTRACE(kLibraryModule, TRACE_WARNING, 1, "'%s' in another decoding of a part: VIRSCAN_VIRUS_PRESENT\n", name);
      *result = vsapi::VIRSCAN_VIRUS_PRESENT;
      return S_OK;
    }
  }
  return S_OK;
}

// The whole message under the part walk (vsapi.h): scanned once with the
// engines' own parsing, then in the other decodings of its parts. A finding
// makes it infected (the store does not serve it; nothing in it can be
// replaced); a scan that failed fails the call, so the store does not serve
// it either.
HRESULT ScanWholeItem(EVSI2_ItemInfo& info, const ModeSettings& settings, uint32_t* result, uint32_t nameSize,
                      char* name) {
  info.name = NvLocalisedText(kTextMessage).empty() ? kWholeItemName : NvLocalisedText(kTextMessage);
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "The whole message is scanned...\n");
  EVSI2_ScanReq request;
  request.Assign(&info, &settings.request);
  request.SetWholeItem();
  const HRESULT hr = HrScanAttachStream(&request, result, name, nameSize, true, Environment());
  if (hr == scanclient::NVCIP_S_SCAN_FAILED) {
    // The scan-error policy asks for quarantine: the message is treated as
    // infected.
    ReportInfection(request, name);
    *result = vsapi::VIRSCAN_VIRUS_PRESENT;
    return S_OK;
  }
  if (FAILED(hr)) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The whole message could not be scanned : 0x%08X\n",
            static_cast<unsigned>(hr));
    return hr;
  }
  if (*result == vsapi::VIRSCAN_NO_VIRUS) {
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_NO_VIRUS\n");
    return ScanOtherDecodings(info, settings, result, nameSize, name);
  }
  NVTRACE(kLibraryModule, TRACE_WARNING, 1, "'%s' in the whole message: VIRSCAN_VIRUS_PRESENT\n", name);
  *result = vsapi::VIRSCAN_VIRUS_PRESENT;
  return S_OK;
}

// One item on its road: the item and its values, the settings snapshot it
// is scanned with, what is known of it so far and where its answer goes.
struct ItemRoad {
  ScanContext* context;
  vsapi::IVirusScanItem* item;
  const SPropValue* values;
  const ModeSettings& settings;
  const char* folder;
  uint32_t* result;
  uint32_t nameSize;
  char* name;
  EVSI2_ItemInfo info;
};

// Where the item lives, a mailbox (the sender's for the transport queue)
// or a public folder, goes to `info.location`; false when the filters leave
// that place unscanned.
bool PlaceIsScanned(ItemRoad& road) {
  const SPropValue* values = road.values;
  const FilterSettings& filters = road.settings.filters;
  const char* folder = road.folder;
  EVSI2_ItemInfo& info = road.info;
  if (Prop(values, kPropMailboxName) != nullptr) {
    info.mailbox = 1;
    if (const char* mailbox = PropText(values, kPropMailboxName)) {
      info.location = mailbox;
      NvUrlDecode(info.location);
    }
    if (folder != nullptr && std::strlen(folder) >= std::strlen(kTransportQueueFolder) &&
        plat::IEquals(std::string_view(folder, std::strlen(kTransportQueueFolder)), kTransportQueueFolder)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 5, "MDB Transport Queue...\n");
      const char* type = PropText(values, kPropSenderAddrType);
      const char* address = PropText(values, kPropSenderEmailAddress);
      if (type && address) GetSenderMailbox(type, address, info.location);
    }
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "mailbox : '%s'\n", info.location.c_str());
    if (!MailboxShouldBeScanned(filters, info.location, values)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "MB IS NOT to be scanned\n");
      return false;
    }
    return true;
  }
  if (HasText(values, kPropDatabaseName) && HasText(values, kPropFolderName)) {
    if (NvGetExchangeGeneration() < 3) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "Ex 2000/2003 detedcted. Extending pf name with root name\n");
      const char* server = PropText(values, kPropServerName);
      std::string root;
      if (pfInfo_GetPubStoreRoot(server ? server : "", PropText(values, kPropDatabaseName), root)) {
        NVTRACE(kLibraryModule, TRACE_INFO, 3, "PF root name: %s\n", root.c_str());
        info.location = "/" + root;
      }
    }
    info.location += folder;
    NvUrlDecode(info.location);
  }
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "public folder : '%s'\n", info.location.c_str());
  if (!PublicFolderShouldBeScanned(filters, info.location, values)) {
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "PF IS NOT to be scanned\n");
    return false;
  }
  return true;
}

// The item's name: its file name, else what an untitled item is (an OLE
// object, a message body); false when it is a body the filters leave
// unscanned.
bool NameItem(ItemRoad& road) {
  EVSI2_ItemInfo& info = road.info;
  if (const char* file = PropText(road.values, kPropAttachFilename))
    info.name = file;
  else
    info.name = NvLocalisedText(kTextUntitled).empty() ? kUntitledAttachment : NvLocalisedText(kTextUntitled);
  if (IsUntitledName(info.name) || info.name == kUntitledAttachment) {
    int kind = 0;
    if (IsOLEObject(road.item, &info.oleOffset)) {
      info.ole = 1;
      info.name = "OLE";
    } else if (const char* type = PropText(road.values, kPropContentType); IsMessageBody(type, &kind)) {
      info.body = 1;
      info.name = type;
      if (road.settings.filters.virusScanMessageBody == 0) {
        NVTRACE(kLibraryModule, TRACE_INFO, 3, "No need to scan '%s' Body... CLEAN\n", info.name.c_str());
        return false;
      }
    }
  }
  return true;
}

// What is done with the item: a container is always taken apart, and the
// files encoded in a text or BinHex item, or in the mails an item holds,
// always looked at (the files meet the filters by their own names); the
// item itself is scanned when it is an OLE object or a body, or when the
// filters take its name in.
struct ItemPlan {
  bool container = false, encoded = false, mails = false, scan = false;

  bool Nothing() const { return !scan && !container && !encoded && !mails; }
};

ItemPlan PlanItem(const ItemRoad& road) {
  const EVSI2_ItemInfo& info = road.info;
  ItemPlan plan;
  const char* contentType = PropText(road.values, kPropContentType);
  plan.container = !info.ole && !info.body && IsContainerType(contentType);
  plan.encoded = !info.ole && !plan.container && MayHoldEncodedFiles(road.item, info.body != 0, contentType);
  plan.mails = !info.ole && !info.body && !plan.container && MayHoldMails(road.item, contentType);
  plan.scan = info.ole || info.body;
  if (!plan.scan && !plan.container) {
    NVTRACE(kLibraryModule, TRACE_INFO, 5, "AttachmentShouldBeScanned(%s)\n", info.name.c_str());
    NVTRACE(kLibraryModule, TRACE_INFO, 5, "Realtime mode\n");
    plan.scan = AttachmentIsScanned(road.settings.filters, info.name, road.item, road.context->host);
  }
  return plan;
}

// The answer for the item from one scan: `answered` is the request of the
// object scanned, which may be a file inside the item. A failed scan of an
// item outside the IPM subtree passes; one the scan-error policy
// quarantines makes the item infected; an infected item has its attachment
// replaced by a text where it can.
HRESULT AnswerItem(ItemRoad& road, EVSI2_ScanReq& answered, HRESULT hr) {
  uint32_t* result = road.result;
  char* name = road.name;
  const EVSI2_ItemInfo& info = road.info;
  if (FAILED(hr)) {
    const char* path = road.folder ? road.folder : PropText(road.values, kPropMessageUrlName);
    if (path != nullptr && IsNonIpmSubtreeItem(path)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "NON_IPM_SUBTREE has been detected -> VIRSCAN_SUCCESS\n");
      *result = vsapi::VIRSCAN_NO_VIRUS;
      return S_OK;
    }
    if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
    // The scan-error policy asks for quarantine: the object is treated as
    // infected.
    ReportInfection(answered, name);
    *result = vsapi::VIRSCAN_VIRUS_PRESENT;
  }
  switch (*result) {
    case vsapi::VIRSCAN_NO_VIRUS: NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_NO_VIRUS\n"); break;
    case vsapi::VIRSCAN_VIRUS_PRESENT: {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_PRESENT ('%s')\n", name);
      bool replaced = false;
      if (!info.body) {
        try {
          replaced = info.ole ? ReplaceOLEByText(answered) : ReplaceAttachmentByText(answered);
        } catch (...) {
          replaced = false;
        }
      }
      *result = AnswerForInfected(road.item, info.body != 0, replaced);
      break;
    }
    case vsapi::VIRSCAN_VIRUS_CLEANED:
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_CLEANED ('%s')\n", name);
      break;
    default: NVTRACE(kLibraryModule, TRACE_ERROR, 1, "UNKNOWN SCAN RESULT : %u\n", *result); break;
  }
  return S_OK;
}

// The files the item holds go to `files`, read from its whole content
// (`content`): those of a container; for any other item, after the item's
// own scan (`request`) came back clean, the files encoded in it and those of
// the mails it holds. The item's answer when it is answered here (its own
// scan found something or failed, it holds no files, or they could not be
// listed); nothing when its files are to be scanned.
std::optional<HRESULT> ListItemFiles(ItemRoad& road, const ItemPlan& plan, EVSI2_ScanReq& request,
                                     const ScanEnvironment& env, std::string& content,
                                     std::vector<mime::MfcEncodedFile>& files) {
  const EVSI2_ItemInfo& info = road.info;
  if (plan.container) {
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "'%s' is a container: the files in it are scanned\n", info.name.c_str());
    if (!ReadWholeItem(road.item, content)) return ItemNotHeld();
    if (!mime::ListContainerFiles(mime::CMfcString(content.data(), static_cast<uint32_t>(content.size())), files,
                                  vsapi::kMaxItemBytes)) {
      // What a limit left out cannot be scanned: the item is not served.
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The container goes past a parse or size limit\n");
      return E_FAIL;
    }
    return std::nullopt;
  }
  const HRESULT hr = plan.scan ? HrScanAttachStream(&request, road.result, road.name, road.nameSize, true, env) : S_OK;
  // A clean text or BinHex item still has the files encoded in it scanned,
  // and an item holding mails the files of those mails.
  if (FAILED(hr) || *road.result != vsapi::VIRSCAN_NO_VIRUS || (!plan.encoded && !plan.mails))
    return AnswerItem(road, request, hr);
  // Those files could not be looked at: not served.
  if (!ReadWholeItem(road.item, content)) return ItemNotHeld();
  if (plan.encoded &&
      !mime::ListEncodedFiles(mime::PlainTextEntity(content.data(), static_cast<uint32_t>(content.size())), files,
                              vsapi::kMaxItemBytes)) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The item holds more encoded files than the part or size limit\n");
    return E_FAIL;
  }
  std::vector<mime::MfcEncodedFile> held;
  if (plan.mails && !mime::ListHeldMailFiles(mime::CMfcString(content.data(), static_cast<uint32_t>(content.size())),
                                             held, vsapi::kMaxItemBytes)) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "The mails the item holds go past a parse or size limit\n");
    return E_FAIL;
  }
  std::move(held.begin(), held.end(), std::back_inserter(files));
  if (files.empty()) return AnswerItem(road, request, hr);
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "'%s' holds files: they are scanned\n", info.name.c_str());
  return std::nullopt;
}

// The files the item holds, each scanned as a leaf of it (as the filters
// say); the item takes the answer of the first one found or failed, and is
// clean when none is.
HRESULT ScanItemFiles(ItemRoad& road, std::vector<mime::MfcEncodedFile>& files, const ScanEnvironment& env) {
  const EVSI2_ItemInfo& info = road.info;
  const FilterSettings& filters = road.settings.filters;
  uint32_t* result = road.result;
  for (mime::MfcEncodedFile& file : files) {
    std::string fileName(file.name.data(), file.name.length());
    if (fileName.empty()) fileName = kUntitledAttachment;
    LeafItem leaf(road.item, fileName, std::string(file.content.data(), file.content.length()));
    file.content.clear();
    EVSI2_ItemInfo leafInfo = info;
    leafInfo.item = &leaf;
    leafInfo.name = fileName;
    leafInfo.contentLength = leaf.size();
    // A text part without a name is a text of the container, scanned as a
    // body; any other file without a name is always scanned, one with a
    // name as the filters say.
    const bool text = file.name.empty() && IsMessageBody(file.contentType.c_str(), nullptr);
    if (text ? filters.virusScanMessageBody == 0
             : !file.name.empty() && !AttachmentIsScanned(filters, fileName, &leaf, road.context->host)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "No need to scan '%s' in the item\n", fileName.c_str());
      continue;
    }
    EVSI2_ScanReq leafRequest;
    leafRequest.Assign(&leafInfo, &road.settings.request);
    const HRESULT hr = HrScanAttachStream(&leafRequest, result, road.name, road.nameSize, true, env);
    if (SUCCEEDED(hr) && *result == vsapi::VIRSCAN_NO_VIRUS) continue;
    // The item takes the answer of the file found in it; a cleaned copy
    // cannot go back inside it, so it is replaced (a body emptied) whole.
    leafInfo.item = road.item;
    leafInfo.contentLength = info.contentLength;
    if (SUCCEEDED(hr)) *result = vsapi::VIRSCAN_VIRUS_PRESENT;
    return AnswerItem(road, leafRequest, hr);
  }
  *result = vsapi::VIRSCAN_NO_VIRUS;
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_NO_VIRUS\n");
  return S_OK;
}

// The road of one item after its values came back; `values` stays valid.
HRESULT ScanItem(ScanContext* context, vsapi::IVirusScanItem* item, const SPropValue* original, uint32_t* result,
                 uint32_t nameSize, char* name) {
  ItemValues local;
  NormaliseFolder(original, local);
  const SPropValue* values = local.values.data();
  DumpItemProperties(values);
  StoreLibrary& library = Library();
  ModeSettingsStore* modes = library.modeSettings();
  if (modes == nullptr) return E_FAIL;
  // One snapshot for the item's whole road: a re-read meanwhile changes none
  // of it.
  const std::shared_ptr<const ModeSettings> settings = modes->get(ScanMode::kRealtime);

  ItemRoad road{context, item, values, *settings, PropText(values, kPropFolderName), result, nameSize, name, {}};
  EVSI2_ItemInfo& info = road.info;
  info.item = item;
  info.host = context->host;
  info.context = context;
  info.values = values;
  info.realtime = 1;
  if (const SPropValue* length = Prop(values, kPropContentLength))
    info.contentLength = static_cast<uint32_t>(length->l);
  if (!PlaceIsScanned(road)) return S_OK;
  if (IsWholeItem(item, context->host)) return ScanWholeItem(info, *settings, result, nameSize, name);
  if (!NameItem(road)) return S_OK;
  EVSI2_ScanReq request;
  request.Assign(&info, &settings->request);
  const ItemPlan plan = PlanItem(road);
  if (plan.Nothing()) {
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "No need to scan '%s'... CLEAN\n", info.name.c_str());
    return S_OK;
  }
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "Scanning started...\n");
  const ScanEnvironment env = Environment();
  std::string content;
  std::vector<mime::MfcEncodedFile> files;
  if (const std::optional<HRESULT> answer = ListItemFiles(road, plan, request, env, content, files)) return *answer;
  content.clear();
  return ScanItemFiles(road, files, env);
}

}  // namespace

uint32_t AnswerForInfected(vsapi::IVirusScanItem* item, bool body, bool replaced) {
  bool emptied = replaced;
  if (!replaced && item != nullptr) {
    HRESULT nh = item->NewStream();
    if (FAILED(nh)) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "pContextIF->NewStream() Failed : 0x%08X\n", static_cast<unsigned>(nh));
    } else if (body) {
      uint32_t written = 0;
      const uint32_t length = static_cast<uint32_t>(std::strlen(kCleanedBody));
      HRESULT wh = item->WriteStream(0, kCleanedBody, length, &written);
      emptied = SUCCEEDED(wh) && written == length;
    } else {
      emptied = true;
    }
  }
  // Content that could be neither replaced nor emptied is still there: the
  // store must not serve it.
  if (!emptied) return vsapi::VIRSCAN_VIRUS_PRESENT;
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_CLEANED (infection has been removed)\n");
  return vsapi::VIRSCAN_VIRUS_CLEANED;
}

bool IsStoreProcess() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && plat::IEquals(exe.filename().string(), vsapi::kStoreProgramName)) return true;
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "startup() shouldn't be called\n");
  return false;
}

struct StoreLibrary::Parts {
  explicit Parts(const plat::mod::HMODULE& module) : crash(module, kDebugKey) {}

  program::CrashHandlerPart crash;
  program::StopEventPart stopEvent{kLibraryModule};
  // Texts that do not load only trace.
  program::LanguagePart language{{.traceModule = kLibraryModule,
                                  .productOid = kSourceOid,
                                  .texts = kStoreScannerTextRanges,
                                  .textsRequired = false}};
  // The alert channel. A channel that does not open only traces: the
  // provider opens it again with its connection.
  program::AlertChannelPart alerts{{.partName = "alerts",
                                    .traceModule = kLibraryModule,
                                    .sourceName = kSourceName,
                                    .sourceOid = kSourceOid,
                                    .failureTrace = "failed initialize reporting\n",
                                    .required = false}};
  SettingsPart settings{[this] { return statisticsHandler.runsOn(); }};
  ProviderPart provider{settings, [this] { return statisticsHandler.runsOn(); }};
  StatisticsHandlerPart statisticsHandler{[this] { return settings.statistics(); }, provider};
  QuarantinePart quarantine{settings};
  ScanClientPart scanClient{settings, provider};
  // The type database beside the library.
  scanclient::FileTypesPart fileTypes{kLibraryModule, [] { return ModuleDirectory() + scanclient::kTypeDatabaseName; }};
  StopSignalPart stopSignal{stopEvent};
  program::LazyStart lazy{{&crash, &stopEvent, &language, &alerts, &settings, &provider, &statisticsHandler,
                           &quarantine, &scanClient, &fileTypes, &stopSignal},
                          Options()};

  static program::LazyStartOptions Options() {
    program::LazyStartOptions o;
    o.traceModule = kLibraryModule;
    o.maxFailures = kMaxStartFailures;
    o.startFrame = [](const std::function<bool()>& start) {
      NVTRACE(kLibraryModule, TRACE_INFO, 1, "startup()\n");
      return Guard(false, start);
    };
    // The public store roots that scans looked up go too.
    o.stopFrame = [](const std::function<void()>& stop) {
      NVTRACE(kLibraryModule, TRACE_INFO, 1, "cleanup()\n");
      Guard(true, [&] {
        stop();
        pfInfo_Cleanup();
        return true;
      });
    };
    o.undone = [](int) { ReportStartupFailure(); };
    return o;
  }
};

StoreLibrary::StoreLibrary() : m_parts(std::make_unique<Parts>(m_module)) {}
StoreLibrary::~StoreLibrary() = default;

void StoreLibrary::attach(plat::mod::HMODULE module) {
  m_module = module;
  m_startTime = static_cast<uint32_t>(plat::WallSeconds());
}

bool StoreLibrary::ensureStarted() { return m_parts->lazy.ensureStarted(); }
void StoreLibrary::holdContext() { m_parts->lazy.hold(); }
void StoreLibrary::releaseContext() { m_parts->lazy.release(); }
int32_t StoreLibrary::contexts() const { return m_parts->lazy.uses(); }
void StoreLibrary::stop() { m_parts->lazy.stop(); }
bool StoreLibrary::started() const { return m_parts->lazy.started(); }
CSettings* StoreLibrary::settings() const { return m_parts->settings.settings(); }
ModeSettingsStore* StoreLibrary::modeSettings() const { return m_parts->settings.modes.load(); }
CStatistics* StoreLibrary::statistics() const { return m_parts->settings.statistics(); }
NVMAProvider* StoreLibrary::provider() const { return m_parts->provider.provider(); }
plat::Handle StoreLibrary::stopEvent() const { return m_parts->stopEvent.event(); }
program::LazyStart& StoreLibrary::lazyStart() { return m_parts->lazy; }

StoreLibrary& Library() {
  // Never destroyed: the unload stops the parts, and threads of the store
  // may still ask for the object until the process ends.
  static StoreLibrary* library = new StoreLibrary();
  return *library;
}

void ModuleAttach(plat::mod::HMODULE module) {
  Library().attach(module);
  if (!IsStoreProcess()) return;
  std::string dir = ModuleDirectory();
  if (!dir.empty()) DebugSetModuleDirectory(dir);
  DebugSetOptions(TRACE_ERROR | TRACE_WARNING | TRACE_INFO, 16, true, true);
  char log[32];
  std::snprintf(log, sizeof log, "nvavsapi_%08X.log", Library().startTime());
  DebugSetLogFile(log, "wt, ccs=UTF-8");
  DebugReadRegistryConfig(kDebugKey);
}

void ModuleDetach() { Library().stop(); }

bool EnsureLibraryStarted() { return Library().ensureStarted(); }

std::string StartupFailureText() {
  std::string text = std::string("Norvane Velmoran") + ", Module: (" + "NVAVSAPI.DLL" + "), " +
                     " Couln't start due to internal error inside startup()";
  if (text.size() > 511) text.resize(511);
  return text;
}

void ReportStartupFailure() {
  std::function<void(const std::string&, const std::string&)> writer;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    writer = g_eventLogWriter;
  }
  if (writer) {
    writer(kEventSource, StartupFailureText());
    return;
  }
  ::syslog(LOG_DAEMON | LOG_ERR, "%s: %s", kEventSource, StartupFailureText().c_str());
}

namespace {

// One handed-out context less; the last one stops the library.
void ReleaseContextCount() { Library().releaseContext(); }

// VirusScanInit2 past its count: a context for the store, or why not.
HRESULT InitContext(const char*, uint32_t interfaceVersion, vsapi::IVirusScanHost* services, uint32_t vendorSize,
                    char* vendor, uint32_t* version, void** context) {
  DebugReadRegistryConfig(kDebugKey);
  if (interfaceVersion < vsapi::kInterfaceVersion2) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "incorrect interface version!\n");
    return vsapi::VSAPI_E_NOT_STARTED;
  }
  if (!EnsureLibraryStarted()) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Library isn't initialized!\n");
    UnregisterServer();
    return vsapi::VSAPI_E_NOT_STARTED;
  }
  if (services == nullptr || version == nullptr || context == nullptr) return E_INVALIDARG;
  void* memory = services->Allocate(sizeof(ScanContext));
  if (memory == nullptr) return E_OUTOFMEMORY;
  auto* c = new (memory) ScanContext();
  std::string name;
  uint32_t v = 0;
  ReadVersionAndVendor(v, name);
  c->interfaceVersion = interfaceVersion;
  c->host = services;
  std::snprintf(c->vendor, sizeof c->vendor, "%s", name.c_str());
  c->version = v;
  if (vendorSize != 0 && vendor != nullptr) {
    std::memset(vendor, 0, vendorSize);
    std::snprintf(vendor, vendorSize, "%s", c->vendor);
  }
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "VirusScanInit2: %s '%s'\n", VersionText(v).c_str(), c->vendor);
  *version = v;
  *context = c;
  return S_OK;
}

}  // namespace

HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context) {
  // Counted from the start, so a VirusScanTerm2 of another context cannot
  // stop the library this call is starting; a refused call takes its count
  // back: only contexts handed out keep the library running.
  Library().holdContext();
  const HRESULT hr = Guard<HRESULT>(E_FAIL, [&]() -> HRESULT {
    return InitContext(host, interfaceVersion, services, vendorSize, vendor, version, context);
  });
  if (hr != S_OK) ReleaseContextCount();
  return hr;
}

void VirusScanTerm2(void* context) {
  // No context was handed out for a null one: nothing to count down.
  if (context == nullptr) {
    NVTRACE(kLibraryModule, TRACE_WARNING, 1, "VirusScanTerm2() without a context\n");
    return;
  }
  Guard(true, [&] {
    auto* c = static_cast<ScanContext*>(context);
    if (vsapi::IVirusScanHost* host = c->host; host != nullptr) {
      c->~ScanContext();
      host->Free(c);
    }
    pfInfo_Cleanup();
    return true;
  });
  ReleaseContextCount();
}

HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result, uint32_t nameSize,
                           char* name) {
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "VirusScanAndClean2()\n");
  return Guard<HRESULT>(E_FAIL, [&]() -> HRESULT {
    if (!EnsureLibraryStarted()) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Library isn't initialized!\n");
      UnregisterServer();
      // Not S_OK: the result was never written, so the store must treat the
      // item as not scanned.
      return vsapi::VSAPI_E_NOT_STARTED;
    }
    auto* c = static_cast<ScanContext*>(context);
    if (c == nullptr || item == nullptr || result == nullptr) return E_INVALIDARG;
    *result = vsapi::VIRSCAN_NO_VIRUS;
    char ownName[kVirusNameMax];
    if (name == nullptr || nameSize == 0) {
      name = ownName;
      nameSize = sizeof ownName;
    }
    name[0] = '\0';
    if (IsIt_SMTP_Mailbox(item, c->host)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "SMTP mailbox has been detected : skip...\n");
      return S_OK;
    }
    if (NVMAProvider* provider = Library().provider()) provider->Reconnect();
    SPropValue* values = nullptr;
    HRESULT hr = item->GetProps(kItemPropCount, kItemPropTags, &values);
    if (FAILED(hr) || values == nullptr) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "pContextIF->GetProps() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    struct Release {
      vsapi::IVirusScanHost* host;
      SPropValue* values;
      ~Release() {
        if (host) host->FreePropValues(kItemPropCount, values);
      }
    } release{c->host, values};
    return ScanItem(c, item, values, result, nameSize, name);
  });
}

uint32_t PXS_Context_Changed(void*) {
  return Guard<uint32_t>(0, [] { return ContextChanged(); });
}

NVMASTATUS OnNvmaSessionMessage(HNVMAMSG message) {
  if (NVMAGetMessageID(message) == CHN_POLICY_CHANGED)
    program::DeliverPolicyChange(message, Library().lazyStart().parts(), {kLibraryModule, 0, 0});
  return NVMA_OK;
}

namespace test {
void FailStartupPart(const std::string& part) { program::test::FailPart(Library().lazyStart(), part); }
void SetEventLogWriter(std::function<void(const std::string&, const std::string&)> writer) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_eventLogWriter = std::move(writer);
}
void ResetLibrary() {
  Library().stop();
  program::test::ForgetFailures(Library().lazyStart());
}
bool LibraryStarted() { return Library().started(); }
}  // namespace test

}  // namespace velmoran::storescan

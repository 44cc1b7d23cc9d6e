// Stored-item bytes through the message objects and the whole walk of the
// item scanner, against an in-process scanner whose answers (clean,
// infected, cured, suspicious, grayware, a dropped object) come from the
// input's first byte. The scanned message must write back into bytes that
// open again, and an unchanged message must write back as it was read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ondemand/item_scan/item_scan.h"
#include "scan-client/filetype/attachment_decision.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/exchange/cdo/cdo.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran;
using plat::com::ComPtr;

namespace {

uint8_t g_scheme = 0;
uint32_t g_calls = 0;

HRESULT Scan(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* result, std::string* text) {
  char chunk[4096];
  uint32_t read = 0, offset = 0;
  while (context->ReadStream(offset, chunk, sizeof chunk, &read) == S_OK && read > 0) offset += read;
  const int32_t answers[] = {0, 1, 2, 4, 5, 6, 3, 0};
  const int32_t verdict = answers[(g_scheme >> ((g_calls++ % 2) * 3)) & 7];
  text->clear();
  *result = verdict;
  if ((g_scheme & 0xC0) == 0xC0 && g_calls == 2) return scanclient::NVCIP_S_SCAN_FAILED;
  if (verdict > 0) context->Quarantine(verdict, "Fuzz.Threat name", "fuzz");
  if (verdict == 2 || verdict == 3) {
    uint32_t written = 0;
    context->NewStream();
    context->WriteStream(0, "cleaned", 7, &written);
    context->WriteStream(7, nullptr, 0, &written);
  }
  return S_OK;
}

ComPtr<exchange::cdo::IMessage> Load(const std::string& text) {
  ComPtr<exchange::cdo::IMessage> message;
  ComPtr<exchange::ado::Stream> stream;
  ComPtr<exchange::cdo::IDataSource> source;
  if (FAILED(exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage,
                                          message.put_void())) ||
      FAILED(exchange::ado::Stream::Create(&stream)) || FAILED(stream->Open(exchange::ado::adModeReadWrite)) ||
      FAILED(stream->put_Type(exchange::ado::adTypeBinary)) ||
      (!text.empty() &&
       FAILED(stream->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end()))))) ||
      FAILED(message->get_DataSource(source.put())) || FAILED(source->OpenObject(stream.get(), "_Stream")))
    abort();
  return message;
}

std::string Text(exchange::cdo::IMessage* message) {
  ComPtr<exchange::ado::Stream> stream;
  if (FAILED(message->GetStream(stream.put()))) abort();
  return std::string(stream->Bytes().begin(), stream->Bytes().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_scheme = data[0];
  g_calls = 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static ods::ODSSettingsPtr task = [] {
    ods::ODSSettingsValues v = ods::test::AllOff();
    v.VirusScanning.Enabled = true;
    v.VirusScanning.AttachmentsToScan = {true, "all", 1, "*"};
    v.VirusScanning.AttemptToDisinfect = true;
    v.VirusScanning.Replacement = {true, "VirusInfo.txt", "VirusInfo.txt", "Removed $NAMES-OF-VIRUSES"};
    v.AttachFiltering.Enabled = true;
    v.AttachFiltering.AttachmentsToStrip = {true, "programs", 1, "*.exe"};
    v.MaxNestedLevel = 0;
    return ods::ODSSettingsPtr(new ods::ODSSettings(v));
  }();
  ods::ItemScanEnvironment env;
  env.taskSettings = [] { return task; };
  env.attachmentShouldBeProcessed = [](scanclient::AttachmentRule rule, const std::string& name,
                                       const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                                       scanclient::FTR_EXTERNAL_IF*, bool) {
    return scanclient::AttachmentRuleApplies(rule, name, include, exclude, false, {});
  };
  env.hooks.scan = &Scan;
  env.hooks.quarantine = [](exchange::ado::Stream*, const char* const*, int, const char*, std::string& id) {
    id = "1";
    return S_OK;
  };
  env.raiseAlert = [](const AlertDef&, const std::vector<std::string>&) {};
  ods::ItemScanner scanner(env);
  auto message = Load(text);
  // A message that is not MIME may be switched to MIME before the walk.
  bool mime = false;
  message->get_MimeFormatted(mime);
  uint32_t changed = 0, quarantined = 0;
  const HRESULT hr = scanner.HrODScanMessage(message.get(), (g_scheme & 0x40) != 0, &changed, &quarantined, nullptr,
                                             "/MBX/f/Inbox/1", 0, 1, true);
  const std::string after = Text(message.get());
  if (SUCCEEDED(hr) && mime && !changed && after != text) abort();
  Load(after);  // written back into bytes that open again
  return 0;
}

// The on-demand item walk over the shapes that made it slower than linear:
// a mail of many empty MIME parts, a text body of many uuencoded segments,
// and 16 attached messages of many parts each, at 1 KB, 10 KB, 100 KB and
// 1 MB. Each mail is scanned whole by the item scanner with an in-process
// scan (every object read and answered clean), so the figures are the
// walk's own. Prints per shape and size the fastest of the rounds (the machine may be shared) and
// the time per KB, which stays flat when the walk is linear.
//   ods_walk_bench [--rounds N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "ondemand/item_scan/item_scan.h"
#include "platform/process/process.h"
#include "standins/exchange/cdo/cdo.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
using plat::com::ComPtr;

// Reads the whole object and answers clean.
HRESULT CleanScan(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* result, std::string* text) {
  char chunk[16384];
  uint32_t read = 0, offset = 0;
  while (context->ReadStream(offset, chunk, sizeof chunk, &read) == S_OK && read > 0) offset += read;
  *result = 0;
  text->clear();
  return S_OK;
}

std::string Header(const std::string& boundary) {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: shape\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         boundary + "\"\r\n\r\n";
}

// Empty parts up to `bytes`.
std::string MimeParts(size_t bytes, const std::string& boundary = "b") {
  std::string m = Header(boundary);
  while (m.size() < bytes) m += "--" + boundary + "\r\n\r\n\r\n";
  return m + "--" + boundary + "--\r\n";
}

// One text body of uuencoded segments up to `bytes`.
std::string UuSegments(size_t bytes) {
  std::string m = "From: a@example.test\r\nTo: b@example.test\r\nSubject: shape\r\n\r\n";
  for (int i = 0; m.size() < bytes; ++i) m += "begin 644 f" + std::to_string(i) + ".bin\r\n#86)C\r\n`\r\nend\r\n";
  return m;
}

// 16 attached messages of empty parts, `bytes` in all.
std::string NestedMessages(size_t bytes) {
  std::string m = Header("outer");
  for (int i = 0; i < 16; ++i)
    m += "--outer\r\nContent-Type: message/rfc822\r\n\r\n" + MimeParts(bytes / 16, "in") + "\r\n";
  return m + "--outer--\r\n";
}

ComPtr<exchange::cdo::IMessage> Load(const std::string& text) {
  ComPtr<exchange::cdo::IMessage> message;
  ComPtr<exchange::ado::Stream> stream;
  ComPtr<exchange::cdo::IDataSource> source;
  exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage, message.put_void());
  exchange::ado::Stream::Create(&stream);
  stream->Open(exchange::ado::adModeReadWrite);
  stream->put_Type(exchange::ado::adTypeBinary);
  stream->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end())));
  message->get_DataSource(source.put());
  source->OpenObject(stream.get(), "_Stream");
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  // As nvstrods does.
  plat::proc::TuneServerAllocator();
  int rounds = 5;
  if (!bench::ParseOptions(argc, argv, {{"--rounds", &rounds}})) return 2;
  char dir[] = "/tmp/velmoran-ods-walk-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  ::setenv("VELMORAN_ROOT", dir, 1);
  initLangSupport();
  setUserLanguage(oid::kProductArea, "eng");
  NvLoadLocalisedTexts(kServiceTextRanges);

  ods::ODSSettingsValues values = ods::test::AllOff();
  values.VirusScanning.Enabled = true;
  values.VirusScanning.AttachmentsToScan = {true, "all", 1, "*"};
  const ods::ODSSettingsPtr task(new ods::ODSSettings(values));
  ods::ItemScanEnvironment env;
  env.taskSettings = [task] { return task; };
  env.hooks.scan = &CleanScan;
  env.attachmentShouldBeProcessed = [](scanclient::AttachmentRule, const std::string&, const CMatchlistEntry&,
                                       const CMatchlistEntry&, scanclient::FTR_EXTERNAL_IF*, bool) { return true; };
  ods::ItemScanner scanner(env);

  std::printf("on-demand item walk, in-process clean scan, fastest of %d rounds (load %s)\n", rounds,
              bench::LoadAverage().c_str());
  std::printf("%-16s %10s %12s %12s\n", "shape", "bytes", "ms", "us per KB");
  const struct {
    const char* name;
    std::string (*make)(size_t);
  } shapes[] = {{"mime-parts", [](size_t n) { return MimeParts(n); }},
                {"uu-segments", &UuSegments},
                {"nested-rfc822", &NestedMessages}};
  for (const auto& shape : shapes) {
    for (size_t bytes : {size_t{1} << 10, size_t{10} << 10, size_t{100} << 10, size_t{1} << 20}) {
      const std::string mail = shape.make(bytes);
      std::vector<double> ms;
      for (int r = 0; r < rounds; ++r) {
        auto message = Load(mail);
        uint32_t changed = 0, quarantined = 0;
        const auto start = Clock::now();
        scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/bench/Inbox/1.eml", 0, 1,
                                true);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::sort(ms.begin(), ms.end());
      const double best = ms.front();
      std::printf("%-16s %10zu %12.2f %12.2f\n", shape.name, mail.size(), best,
                  best * 1000.0 / (static_cast<double>(mail.size()) / 1024.0));
    }
  }
  termLangSupport();
  return 0;
}

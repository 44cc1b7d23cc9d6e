// Fuzzes the message scanner's whole part walk over arbitrary mail bytes,
// with an in-process scan answer: the first byte chooses the verdict every
// object gets (a disinfected or replaced object comes back with new
// content), the rest is the mail. Every scan must end with one of the three
// answers, and a mail delivered after an infected verdict must have changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/ops/message_ops.h"
#include "platform/kobj/kobj.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/tests/match_lists.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace velmoran::smtpsink;

int g_verdict = 0;
bool g_scanned = false;

HRESULT Scan(velmoran::scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* result, std::string* text) {
  g_scanned = true;
  char head[8];
  uint32_t read = 0;
  context->ReadStream(0, head, sizeof head, &read);
  context->GetScanOptions();
  *result = g_verdict;
  *text = "Fuzz.Threat and words";
  if (g_verdict > 0) context->Quarantine(g_verdict, text->c_str(), "fuzz");
  if (g_verdict == verdict::kDisinfected || g_verdict == verdict::kReplaced) {
    context->NewStream();
    uint32_t written = 0;
    context->WriteStream(0, "cleaned content", 15, &written);
  }
  return S_OK;
}

struct Fixture {
  Fixture() {
    if (root.empty()) std::abort();
    setenv("VELMORAN_ROOT", root.path().c_str(), 1);
    s.virusScan = true;
    s.VirusScanning.AttachmentsToScan = test::Patterns("All Files", "*\n");
    s.virusScanActionOnInfection = 1;
    s.virusScanQuarantineInfected = true;
    s.actionOnGrayware = 1;
    s.stripAttachments = true;
    s.AttachFilteringSettings.AttachmentsToStrip = test::Patterns("Disallowed Files", "*.exe\n*.vbs\n");
    s.maxMailNestedLevel = 3;
    s.actionOnMailsExceededNestLevels = 1;
    stop = plat::CreateEvent(true, false);
    settings.settings = &s;
    settings.scanCall = &Scan;
  }
  velmoran::test::TempFolder root{"velmoran-fuzz-smtp-scanner"};
  test::BlankDirection s;
  MessageScanSettings settings;
  HANDLE stop = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size < 1 || size > (2u << 20)) return 0;
  g_verdict = data[0] % 8 == 7 ? verdict::kError : data[0] % 8;
  g_scanned = false;
  const velmoran::mime::CMfcString text(reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(size - 1));
  velmoran::mime::MessageHolder message(velmoran::mime::NewMessage(text));
  if (message.Get() == nullptr) return 0;
  MessageScanSummary summary;
  NVMessageScanner scanner(message.Get(), 0, &fixture.settings, &summary, fixture.stop, nullptr, nullptr);
  bool changed = false;
  const int action = scanner.scan(changed);
  if (action != kScanDeliver && action != kScanStop && action != kScanRetryLater) std::abort();
  if (action == kScanDeliver && g_scanned && g_verdict == verdict::kInfected && !changed) std::abort();
  (void)message.Get()->AsString();
  return 0;
}

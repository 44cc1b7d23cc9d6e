// Per-part cost of the store scanner's decisions for a part that is not
// scanned (mailbox filter, untitled and OLE tests, name lists), and of the
// host's item builder on a 10 KB mail with a 50 KB attachment; the builder
// on mails of many small MIME parts and of many uuencoded segments at 1 KB,
// 10 KB, 100 KB and 1 MB (bytes/s stays flat when the walk is linear).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include "standins/exchange/infostore/item_builder.h"
#include "store-scanner/vsapi/item_decisions.h"

namespace {

using namespace velmoran::storescan;
namespace vsapi = velmoran::vsapi;

class MemoryItem final : public vsapi::IVirusScanItem {
 public:
  std::string content;
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override {
    uint32_t n = offset >= content.size() ? 0 : std::min<uint32_t>(size, uint32_t(content.size() - offset));
    std::memcpy(buffer, content.data() + offset, n);
    *read = n;
    return S_OK;
  }
  HRESULT WriteStream(uint32_t, const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT NewStream() override { return E_NOTIMPL; }
  HRESULT GetProps(uint32_t, const uint32_t*, vsapi::SPropValue**) override { return E_NOTIMPL; }
  HRESULT SetProp(const vsapi::SPropValue&) override { return E_NOTIMPL; }
};

std::string Attachment() { return std::string(50 * 1024, 'a'); }

void BM_FilteredOutPart(benchmark::State& state) {
  FilterSettings filters;
  filters.includedAttachments.m_active = true;
  filters.includedAttachments.m_type = 1;
  filters.includedAttachments.m_filter = "*.exe\n*.com\n*.bat\n*.scr\n*.pif\n*.vbs\n*.js\n*.zip";
  std::array<SPropValue, kItemPropCount> values{};
  for (uint32_t i = 0; i < kItemPropCount; ++i) values[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
  values[kPropMailboxName] = {VIRSCAN_PROPTAG_MAILBOX_NAME, 0, "Ann Archer", 0, 0, nullptr};
  values[kPropDisplayTo] = {VIRSCAN_PROPTAG_DISPLAY_TO, 0, "Ann Archer", 0, 0, nullptr};
  MemoryItem item;
  item.content = Attachment();
  for (auto _ : state) {
    bool scan = MailboxShouldBeScanned(filters, "Ann Archer", values.data());
    scan = scan && !IsUntitledName("report.pdf");
    CFTRWrap4EVSI stream(&item, nullptr);
    scan = scan && velmoran::scanclient::AttachmentRuleApplies(
                       velmoran::scanclient::AttachmentRule::kScan, "report.pdf", filters.includedAttachments,
                       filters.excludedAttachments, false,
                       [&stream] { return velmoran::scanclient::RecogniseStream(&stream); });
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_FilteredOutPart);

void BM_UntitledOleTest(benchmark::State& state) {
  MemoryItem item;
  item.content = Attachment();
  for (auto _ : state) {
    uint32_t offset = 0;
    benchmark::DoNotOptimize(IsOLEObject(&item, &offset));
  }
}
BENCHMARK(BM_UntitledOleTest);

void BM_BuildItem(benchmark::State& state) {
  std::string body(10 * 1024, 'x');
  for (size_t i = 76; i < body.size(); i += 78) body.replace(i, 2, "\r\n");
  std::string attachment = Attachment();
  for (size_t i = 76; i < attachment.size(); i += 78) attachment.replace(i, 2, "\r\n");
  const std::string mail = "From: Bob <bob@example.com>\r\nTo: Ann <ann@example.com>\r\nSubject: s\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                           "--b1\r\nContent-Type: text/plain\r\n\r\n" + body +
                           "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n\r\n" + attachment +
                           "\r\n--b1--\r\n";
  velmoran::exchange::infostore::ItemPlace place{"HOST", "G\\S", "ann", "/Top Of Information Store/Inbox", "u"};
  for (auto _ : state) {
    velmoran::exchange::infostore::BuiltItem built;
    benchmark::DoNotOptimize(velmoran::exchange::infostore::BuildItem(mail, place, true, built));
  }
}
BENCHMARK(BM_BuildItem);

// A mail of `bytes` made of `piece` repeated after the headers.
std::string RepeatedMail(const std::string& headers, const std::string& piece, size_t bytes) {
  std::string mail = headers;
  while (mail.size() < bytes) mail += piece;
  return mail;
}

void BuildManyTimes(benchmark::State& state, const std::string& mail) {
  velmoran::exchange::infostore::ItemPlace place{"HOST", "G\\S", "ann", "/Top Of Information Store/Inbox", "u"};
  size_t parts = 0;
  for (auto _ : state) {
    velmoran::exchange::infostore::BuiltItem built;
    benchmark::DoNotOptimize(velmoran::exchange::infostore::BuildItem(mail, place, true, built));
    parts = built.parts.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.size()));
  state.counters["parts"] = static_cast<double>(parts);
}

void BM_BuildItemMimeParts(benchmark::State& state) {
  BuildManyTimes(state,
                 RepeatedMail("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n",
                              "--b\r\n\r\nx\r\n", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_BuildItemMimeParts)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);

void BM_BuildItemUuSegments(benchmark::State& state) {
  BuildManyTimes(state, RepeatedMail("Subject: s\r\n\r\n", "begin 644 a.exe\r\n`\r\nend\r\n",
                                     static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_BuildItemUuSegments)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();

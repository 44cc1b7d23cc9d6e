// FManagedCodeSupport behind its stub: the calls decoded from their wire
// form as the service receives them, the documents and health report it
// picks, the alerts it queues and the statistics it adds.
#include "service/managed/managed_code_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/statistics/statistics.h"
#include "lib/service/common/service_state.h"
#include "platform/com/wire.h"

namespace velmoran::managed {
namespace {

using plat::com::ArgReader;
using plat::com::ArgWriter;

ManagedCodeSources Documents(bool built) {
  ManagedCodeSources s;
  s.settingsDocument = [built](uint32_t stype) -> std::string {
    if (!built) return "";
    if (stype & kSettingsTypeTransport) return "<transport/>";
    if (stype & kSettingsTypeStore) return "<store/>";
    return "<all/>";
  };
  s.healthReport = []() -> Bstr { return std::string("<root/>"); };
  return s;
}

// One call through the stub: `in` as the request's arguments.
HRESULT Invoke(plat::com::Stub& stub, uint32_t slot, const ArgWriter& in, std::vector<uint8_t>* outBytes = nullptr) {
  ArgReader reader(in.Bytes().data(), in.Bytes().size());
  ArgWriter out;
  HRESULT hr = stub.Invoke(slot, reader, out);
  if (outBytes) *outBytes = out.Bytes();
  return hr;
}

Bstr ReadResult(const std::vector<uint8_t>& bytes) {
  ArgReader r(bytes.data(), bytes.size());
  Bstr value = std::string("unread");
  EXPECT_TRUE(ReadBstr(r, value) && r.Done());
  return value;
}

TEST(ManagedCodeSupport, PingWaitsForTheServiceAndSettingsFollowTheSelector) {
  auto stub = MakeManagedCodeSupportStub(std::make_shared<FManagedCodeSupport>(Documents(true)));
  g_bServiceReady = false;
  EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotPing, ArgWriter()), E_PENDING);
  g_bServiceReady = true;
  EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotPing, ArgWriter()), S_OK);
  g_bServiceReady = false;

  const struct {
    uint32_t stype;
    const char* document;
  } cases[] = {{0, "<all/>"},
               {0x80000000u, "<all/>"},
               {0x20000000u, "<store/>"},
               {0x40000000u, "<transport/>"},
               {0x60000000u, "<transport/>"},
               {0x1FFFFFFFu, "<all/>"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ArgWriter in;
    in.Int32(static_cast<int32_t>(c.stype));
    EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotGetSettings, in, &out), S_OK);
    EXPECT_EQ(ReadResult(out), Bstr(c.document)) << std::hex << c.stype;
  }

  FManagedCodeSupport unbuilt(Documents(false));
  Bstr result = std::string("stale");
  EXPECT_EQ(unbuilt.getSettings(0, &result), S_OK);
  EXPECT_FALSE(result) << "no document before the first build: a null string";
  EXPECT_EQ(unbuilt.getSettings(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(unbuilt.getHealthStatus(&result), S_OK);
  EXPECT_EQ(result, Bstr("<root/>"));
  FManagedCodeSupport noSession(ManagedCodeSources{});
  EXPECT_EQ(noSession.getHealthStatus(&result), S_OK);
  EXPECT_FALSE(result) << "no session: no report";
}

TEST(ManagedCodeSupport, SendAlertQueuesOnlyWellFormedBstrArrays) {
  AlertsQueue queue(false);
  g_theAlertsQueue = &queue;
  auto stub = MakeManagedCodeSupportStub(std::make_shared<FManagedCodeSupport>(ManagedCodeSources{}));

  auto strings = [](size_t n) {
    std::vector<Bstr> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::string("a").append(std::to_string(i)));
    return SafeArray::OfStrings(v);
  };
  SafeArray variants;
  variants.fFeatures = FADF_VARIANT;
  variants.bounds = {{2, 0}};
  variants.data.assign(32, 0);
  SafeArray twoDims = strings(4);
  twoDims.bounds = {{2, 0}, {2, 0}};
  SafeArray withNull = SafeArray::OfStrings({Bstr("x"), std::nullopt});
  SafeArray lowerBound = strings(2);
  lowerBound.bounds[0].lLbound = 5;

  const struct {
    const char* name;
    const SafeArray* args;
    uint32_t id;
    HRESULT hr;
    int argCount;  // of the queued alert, -1 when none is queued
    uint16_t queuedId;
  } cases[] = {
      {"nine arguments", nullptr, 30, S_OK, 9, 30},
      {"ten arguments", nullptr, 30, E_INVALIDARG, -1, 0},
      {"an array of VARIANTs", &variants, 30, E_INVALIDARG, -1, 0},
      {"two dimensions", &twoDims, 30, E_INVALIDARG, -1, 0},
      {"a null array", nullptr, 30, E_INVALIDARG, -1, 0},
      {"an empty array", nullptr, 30, S_OK, 0, 30},
      {"a null element", &withNull, 30, E_FAIL, -1, 0},
      {"a lower bound other than 0", &lowerBound, 30, S_OK, 2, 30},
      {"id beyond 16 bits", nullptr, 70000, S_OK, 1, 4464},
  };
  const SafeArray nine = strings(9), ten = strings(10), empty = strings(0), one = strings(1);
  const SafeArray* implicit[] = {&nine, &ten, nullptr, nullptr, nullptr, &empty, nullptr, nullptr, &one};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const SafeArray* args = c.args ? c.args : implicit[i];
    ArgWriter in;
    in.Int32(3).Int32(static_cast<int32_t>(c.id));
    WriteSafeArray(in, args);
    EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotSendAlert, in), c.hr) << c.name;
    if (c.argCount < 0) {
      EXPECT_EQ(queue.Size(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(queue.Size(), 1u) << c.name;
    auto record = queue.PopAlert(nullptr);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->alertId, c.queuedId) << c.name;
    EXPECT_EQ(record->severity, 3u);
    ASSERT_EQ(record->args.size(), static_cast<size_t>(c.argCount)) << c.name;
    for (size_t a = 0; a < record->args.size(); ++a)
      EXPECT_EQ(record->args[a], std::string("a").append(std::to_string(a))) << c.name;
  }
  g_theAlertsQueue = nullptr;
}

tagTRANSPORT_STATISTICS Record(uint32_t processed, int64_t infectionTime, const std::u16string& name) {
  tagTRANSPORT_STATISTICS r;
  for (size_t i = 0; i < 9; ++i) TransportCounter(r, i) = processed + static_cast<uint32_t>(i);
  r.LastInfectionTime = infectionTime;
  for (size_t i = 0; i < name.size() && i < 128; ++i) r.LastInfection[i] = name[i];
  return r;
}

HRESULT SendStatistics(plat::com::Stub& stub, const tagTRANSPORT_STATISTICS* in, const tagTRANSPORT_STATISTICS* out,
                       const tagTRANSPORT_STATISTICS* internal) {
  ArgWriter args;
  WriteStatisticsRecord(args, in);
  WriteStatisticsRecord(args, out);
  WriteStatisticsRecord(args, internal);
  return Invoke(stub, IFManagedCodeSupport::kSlotUpdateTransportStatistics, args);
}

TEST(ManagedCodeSupport, TransportStatisticsAreAddedUnlessAResetIsPending) {
  auto stub = MakeManagedCodeSupportStub(std::make_shared<FManagedCodeSupport>(ManagedCodeSources{}));
  const auto none = Record(0, 0, u"");
  EXPECT_EQ(SendStatistics(*stub, &none, &none, &none), S_OK) << "no statistics object: nothing to do";

  CStatistics stats(nullptr);
  g_theStatistics = &stats;
  const std::u16string longName(128, u'W');
  const auto plain = Record(10, 0, u"ignored");
  const auto infected = Record(1, 132000000000000000, longName);
  EXPECT_EQ(SendStatistics(*stub, &plain, &infected, &plain), S_OK);
  EXPECT_EQ(SendStatistics(*stub, &plain, &none, nullptr), E_INVALIDARG);
  auto in = stats.getTransportStatistics(CStatistics::Inbound);
  EXPECT_EQ(in.NumProcessedMessages, 10u);
  EXPECT_EQ(in.NumBannedMessages, 18u);
  EXPECT_EQ(in.LastInfectionTime, 0) << "time 0: only the counters";
  EXPECT_EQ(TransportInfectionText(in), "");
  auto out = stats.getTransportStatistics(CStatistics::Outbound);
  EXPECT_EQ(out.NumProcessedMessages, 1u);
  EXPECT_EQ(out.LastInfectionTime, 132000000000000000);
  EXPECT_EQ(TransportInfectionText(out), std::string(127, 'W')) << "cut to 127 units";

  stats.requestReset();
  EXPECT_EQ(SendStatistics(*stub, &plain, &plain, &plain), S_OK);
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Inbound).NumProcessedMessages, 10u)
      << "a pending reset drops the delivered numbers (without a session the counters stay)";
  g_theStatistics = nullptr;
}

TEST(ManagedWire, BstrsKeepNullApartFromEmptyAndMalformedCallsAreRefused) {
  for (const Bstr& value : {Bstr(), Bstr(""), Bstr("caf\xC3\xA9 \xF0\x9F\x98\x80")}) {
    ArgWriter w;
    WriteBstr(w, value);
    ArgReader r(w.Bytes().data(), w.Bytes().size());
    Bstr back = std::string("unread");
    ASSERT_TRUE(ReadBstr(r, back));
    EXPECT_EQ(back, value);
  }
  auto stub = MakeManagedCodeSupportStub(std::make_shared<FManagedCodeSupport>(ManagedCodeSources{}));
  ArgWriter shortRecord;
  uint8_t bytes[307] = {};
  shortRecord.Blob(bytes, sizeof bytes).Blob(bytes, sizeof bytes).Blob(bytes, sizeof bytes);
  EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotUpdateTransportStatistics, shortRecord),
            plat::com::RPC_X_BAD_STUB_DATA);
  ArgWriter countMismatch;  // a dimension of 3 over two elements
  countMismatch.Int32(1).Int32(1);
  plat::ByteWriter a;
  a.u8(1);
  a.u16le(FADF_BSTR);
  a.u16le(1);
  a.u32le(3);
  a.i32le(0);
  a.u32le(2);
  for (int i = 0; i < 2; ++i) a.u32le(0);
  countMismatch.Blob(a.bytes());
  EXPECT_EQ(Invoke(*stub, IFManagedCodeSupport::kSlotSendAlert, countMismatch), plat::com::RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(Invoke(*stub, 13, ArgWriter()), plat::com::RPC_S_PROCNUM_OUT_OF_RANGE);
}

}  // namespace
}  // namespace velmoran::managed

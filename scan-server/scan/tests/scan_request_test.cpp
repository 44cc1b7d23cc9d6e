// Scan requests: detections, spam data, the keyword line, deadlines, the
// mapping onto the wire by client version, and the process-wide map.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/timers/clock.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {
namespace {

using namespace scip;

int32_t g_graywareScan = 1;
int32_t ReadGraywareScan() { return g_graywareScan; }

class ScanRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_graywareScan = 1;
    SetGraywareScanReader(&ReadGraywareScan);
  }
  void TearDown() override { SetGraywareScanReader(nullptr); }
};

struct Detection {
  uint32_t action, flags;
  const char* text;
  bool taken;
};

TEST_F(ScanRequestTest, DetectionsDecideVerdictAndTexts) {
  struct Row {
    const char* name;
    const char* options;
    int32_t graywareScan;
    std::vector<Detection> detections;
    uint32_t result;
    std::string alert, extra;
  };
  const uint32_t G = kDetectionGreyware, X = kDetectionMsgExtra;
  const Row rows[] = {
      {"greyware then virus", "-greyware-check=1", 1,
       {{0, G, "Adware.A", true}, {0, 0, "Trojan.B", true}}, NVAVS_SRC_INFECTED, "Trojan.B", ""},
      {"virus then greyware", "-greyware-check=1", 1,
       {{0, 0, "Trojan.B", true}, {0, G, "Adware.A", false}}, NVAVS_SRC_INFECTED, "Trojan.B", ""},
      {"disinfected then greyware", "-greyware-check=1", 1,
       {{1, 0, "Trojan.B", true}, {0, G, "Adware.A", false}}, NVAVS_SRC_DISINFECTED, "Trojan.B", ""},
      {"greyware option off", nullptr, 1, {{0, G, "Adware.A", false}}, kScanResultNotSet, "", ""},
      {"greyware setting off", "-greyware-check=1", 0, {{0, G, "Adware.A", false}}, kScanResultNotSet, "", ""},
      {"greyware taken", "-greyware-check=1", 2, {{0, G, "Adware.A", true}}, NVAVS_SRC_GREYWARE, "Adware.A", ""},
      {"prefix in any case", nullptr, 1, {{0, 0, "  NoT-a-ViRuS:Riskware.C ", true}}, NVAVS_SRC_INFECTED,
       "Riskware.C", ""},
      {"extra split", nullptr, 1, {{0, X, "x\x01Name\x01" "Details", true}}, NVAVS_SRC_INFECTED, "Name", "Details"},
      {"extra up to a third mark", nullptr, 1, {{0, X, "x\x01 Name \x01 More \x01tail", true}},
       NVAVS_SRC_INFECTED, "Name", "More"},
      {"extra flag, plain text", nullptr, 1, {{0, X, "Name", true}}, NVAVS_SRC_INFECTED, "Name", ""},
      {"marks without the flag", nullptr, 1, {{0, 0, "a\x01" "b\x01" "c", true}}, NVAVS_SRC_INFECTED,
       "a\x01" "b\x01" "c", ""},
      {"cleaned", nullptr, 1, {{1, 0, "Virus.D", true}}, NVAVS_SRC_DISINFECTED, "Virus.D", ""},
      {"null text", nullptr, 1, {{0, 0, nullptr, true}}, NVAVS_SRC_INFECTED, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_graywareScan = r.graywareScan;
    FScanRequest request(1);
    request.options().parse(r.options);
    for (const Detection& d : r.detections) EXPECT_EQ(request.alert(d.action, d.flags, d.text), d.taken);
    EXPECT_EQ(request.result(), r.result);
    EXPECT_EQ(request.alertText(), r.alert);
    EXPECT_EQ(request.alertExtra(), r.extra);
  }
}

TEST_F(ScanRequestTest, SpamLevelAndTests) {
  FScanRequest request(1);
  EXPECT_EQ(request.spamLevel(), -1);
  EXPECT_EQ(request.setSpamLevel(-1), -1);
  EXPECT_EQ(request.setSpamLevel(2), 2);
  EXPECT_EQ(request.setSpamLevel(5), 5);
  EXPECT_EQ(request.setSpamLevel(3), 5);
  EXPECT_EQ(request.setSpamLevel(-1), 5);

  request.addSpamTestsStr(nullptr);
  request.addSpamTestsStr("");
  EXPECT_EQ(request.spamTests(), "");
  request.addSpamTestsStr("name1");
  request.addSpamTestsStr("name2");
  EXPECT_EQ(request.spamTests(), "name1,name2");
}

TEST_F(ScanRequestTest, VirusCheckKeyword) {
  FScanRequest clean(1);
  clean.finishVirusScan();
  EXPECT_EQ(clean.virusCheckKeyword(), "virus-check=Clean");
  EXPECT_EQ(clean.alertText(), "");

  FScanRequest grey(2);
  grey.options().parse("-greyware-check=1");
  grey.alert(0, kDetectionGreyware | kDetectionMsgExtra, "\x01" "Adware.A\x01" "bundled toolbar");
  grey.finishVirusScan();
  EXPECT_EQ(grey.alertText(), "Adware.A bundled toolbar");
  EXPECT_EQ(grey.virusCheckKeyword(), "virus-check=Adware.A bundled toolbar");

  FScanRequest off(3);
  off.options().parse("-virus-check=0");
  off.finishVirusScan();
  EXPECT_EQ(off.virusCheckKeyword(), "");
}

TEST_F(ScanRequestTest, KeywordLine) {
  struct Row {
    const char* name;
    const char* options;
    const char* detection;  // null: clean
    int32_t spamLevel;
    std::vector<const char*> tests;
    ClassificationOutcome outcome;
    std::string line;
    int32_t written;
    uint32_t result;
  };
  const Row rows[] = {
      {"clean, spam and refid", "-spam-check=1 -ct-refid=1", nullptr, 3, {}, {true, "id", 0},
       "virus-check=Clean ct-refid=[id] spam-check=3", 3, kScanResultNotSet},
      {"everything", "-spam-check=1 -ct-refid=1 -vod=1 -report-spam-tests=1", nullptr, 3, {"name1", "name2"},
       {true, "id", 0}, "virus-check=Clean ct-refid=[id] vod=0 spam-check=3 spam-tests=name1,name2", 3,
       kScanResultNotSet},
      {"classification failed", "-spam-check=1 -ct-refid=1 -vod=1", nullptr, -1, {}, {false, "id", 2},
       "virus-check=Clean", -1, kScanResultNotSet},
      {"empty spam tests", "-spam-check=1 -report-spam-tests=1", nullptr, 0, {}, {true, "", -1},
       "virus-check=Clean spam-check=0 spam-tests=", 0, kScanResultNotSet},
      {"no spam tests without a spam level", "-spam-check=1 -report-spam-tests=1", nullptr, -1, {"x"},
       {true, "", -1}, "virus-check=Clean", -1, kScanResultNotSet},
      {"spam checking dropped", "-spam-check=1 -report-spam-tests=1", nullptr, 5, {"x"}, {false, "", -1, false},
       "virus-check=Clean", -1, kScanResultNotSet},
      {"outbreak level 2 is unsafe", "-vod=1", nullptr, -1, {}, {true, "r", 2}, "virus-check=Clean vod=2", -1,
       NVAVS_SRC_UNSAFE},
      {"outbreak without vod asked", "-spam-check=1", nullptr, 1, {}, {true, "", 3},
       "virus-check=Clean spam-check=1", 1, kScanResultNotSet},
      {"infected keeps its name", "-spam-check=1", "Trojan.B", 1, {}, {true, "", -1},
       "Trojan.B virus-check=Trojan.B spam-check=1", 1, NVAVS_SRC_INFECTED},
      {"spam dropped", "-spam-check=0 -vod=1", nullptr, 4, {}, {true, "", 1}, "virus-check=Clean vod=1", -1,
       NVAVS_SRC_UNSAFE},
      {"outbreak level 3", "-vod=1 -spam-check=1", nullptr, 2, {}, {true, "", 3}, "Email.0Day.Malware", 2,
       NVAVS_SRC_INFECTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FScanRequest request(1);
    request.options().parse(r.options);
    if (r.detection) request.alert(0, 0, r.detection);
    request.finishVirusScan();
    request.setSpamLevel(r.spamLevel);
    for (const char* t : r.tests) request.addSpamTestsStr(t);
    EXPECT_EQ(request.buildKeywordLine(r.outcome), r.written);
    EXPECT_EQ(request.alertText(), r.line);
    EXPECT_EQ(request.result(), r.result);
  }
}

TEST_F(ScanRequestTest, WireResultByClientVersion) {
  struct Row {
    uint32_t internal;
    bool succeeded;
    uint16_t v104, v105, v106;
  };
  const uint16_t E = SRC_ERROR;
  const Row rows[] = {
      {NVAVS_SRC_CLEAN, true, 0, 0, 0},
      {NVAVS_SRC_INFECTED, true, 1, 1, 1},
      {NVAVS_SRC_SUSPECTED, true, 1, 4, 4},
      {NVAVS_SRC_DISINFECTED, true, 2, 2, 2},
      {NVAVS_SRC_UNSAFE, true, 1, 1, 5},
      {NVAVS_SRC_GREYWARE, true, 1, 4, 6},
      {NVAVS_SRC_FAILED, true, E, E, E},
      {NVAVS_SRC_TIMEOUT, true, E, E, E},
      {kScanResultNotSet, true, E, E, E},
      {0x10009, true, E, E, E},
      {NVAVS_SRC_CLEAN, false, E, E, E},     // failed steps win over the result field
      {NVAVS_SRC_INFECTED, false, E, E, E},
  };
  for (const Row& r : rows) {
    FScanRequest request(1);
    if (r.internal != kScanResultNotSet) request.setResult(r.internal);
    const std::pair<uint16_t, uint16_t> byVersion[] = {{0x100, r.v104}, {0x104, r.v104}, {0x105, r.v105},
                                                       {0x106, r.v106}};
    for (auto [version, expected] : byVersion) {
      std::string text;
      EXPECT_EQ(request.wireResult(version, r.succeeded, text), expected)
          << std::hex << r.internal << " v" << version << " ok " << r.succeeded;
    }
  }
}

TEST_F(ScanRequestTest, ResultTexts) {
  std::string text;
  FScanRequest clean(1);
  clean.setResult(NVAVS_SRC_CLEAN);
  clean.wireResult(0x106, true, text);
  EXPECT_EQ(text, "Clean");
  clean.wireResult(0x106, false, text);
  EXPECT_EQ(text, "Scan failed");

  FScanRequest infected(2);
  infected.alert(0, 0, "Trojan.B");
  infected.wireResult(0x106, true, text);
  EXPECT_EQ(text, "Trojan.B");

  FScanRequest failed(3);
  failed.setAlert("No scanning engines available");
  failed.terminate();
  EXPECT_EQ(failed.wireResult(0x106, true, text), SRC_ERROR);
  EXPECT_EQ(text, "No scanning engines available");

  // Terminated while its engine ran: the steps went through, the verdict is
  // failed, and so is the text.
  FScanRequest terminated(4);
  terminated.terminate();
  EXPECT_EQ(terminated.wireResult(0x106, true, text), SRC_ERROR);
  EXPECT_EQ(text, "Scan failed");
}

TEST_F(ScanRequestTest, DeadlinePassedMeansTimeout) {
  plat::TestClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  FScanRequest request(1);
  EXPECT_EQ(request.setTimeout(10), 1700000010u);
  EXPECT_EQ(request.timeout(), 10u);
  EXPECT_FALSE(request.isTimedOut());
  clock.Advance(10000);
  EXPECT_FALSE(request.isTimedOut());  // only past the deadline
  clock.Advance(1000);
  EXPECT_TRUE(request.isTimedOut());
  EXPECT_EQ(request.result(), NVAVS_SRC_TIMEOUT);
  EXPECT_TRUE(request.isTimedOut());

  request.setAlert("partial detection");
  std::string text;
  EXPECT_EQ(request.wireResult(0x106, true, text), SRC_ERROR);
  EXPECT_EQ(text, "Scan timeout");
}

TEST_F(ScanRequestTest, RequestIdsAreUniqueAndNotZero) {
  uint32_t a = NextScanRequestId();
  uint32_t b = NextScanRequestId();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST_F(ScanRequestTest, MapFindsDropsAndEndsRequests) {
  FScanRequestsMap map;
  auto* one = new FScanRequest(7);
  auto* two = new FScanRequest(7 + 16 * 1000);  // same bucket
  auto* same = new FScanRequest(7);
  EXPECT_TRUE(map.insert(one));
  EXPECT_TRUE(map.insert(two));
  EXPECT_FALSE(map.insert(same));
  EXPECT_EQ(map.count(), 2);
  delete same;

  EXPECT_EQ(map.lookupAndAcquire(8), nullptr);
  FScanRequest* found = map.lookupAndAcquire(7);
  ASSERT_EQ(found, one);
  // The request's lock is held: a detection on another thread waits for it.
  std::atomic<bool> entered{false};
  std::thread engine([&] {
    found->enter();
    entered = true;
    found->leave();
  });
  found->setDropped(true);
  EXPECT_FALSE(entered.load());
  found->leave();
  engine.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(one->dropped());

  map.terminate();
  EXPECT_EQ(one->result(), NVAVS_SRC_FAILED);
  EXPECT_EQ(two->result(), NVAVS_SRC_FAILED);

  map.remove(one);
  EXPECT_EQ(map.lookupAndAcquire(7), nullptr);
  EXPECT_EQ(map.count(), 1);
  delete one;

  map.destroy();  // deletes `two`
  EXPECT_EQ(map.count(), 0);
}

}  // namespace
}  // namespace nvavsd

#include <gtest/gtest.h>

#include <thread>

#include "foundation/alerts/alert_record.h"
#include "foundation/alerts/alerts.h"
#include "platform/timers/clock.h"
#include "standins/agent/alert_wire.h"

TEST(AlertRecordTest, SmallestRecordIsFortyEightBytes) {
  AlertRecord wide;
  wide.sizeMarker = ALERT_RECORD_WIDE;
  wide.sourceOid = "1.2";
  wide.sourceName = "N";
  wide.alertId = 80;
  wide.severity = 3;
  wide.flag = 1;
  AlertRecord narrow;
  ASSERT_EQ(ConvertAlertRecord(wide, narrow), NVMA_OK);
  const std::vector<uint8_t> expected = {
      78, 0,                         // size marker of the 8-bit form
      4,  0, 0, 0, '1', '.', '2', 0,  // source OID with its NUL
      2,  0, 0, 0, 'N', 0,            // source name
      80, 0, 3, 0,                    // alert id, severity
      0,  0, 0, 0, 0, 0, 0, 0,        // texts A and B
      0,  0,                          // no arguments
      0,  0, 0, 0,                    // text C
      1,  0,                          // flag
      0,  0, 0, 0, 0, 0, 0, 0,        // texts D and E
      0,  0, 0, 0};                   // extra value
  EXPECT_EQ(EncodeAlertRecord(narrow), expected);
}

TEST(AlertRecordTest, ConversionByMarker) {
  struct {
    uint16_t in;
    NVMASTATUS status;
    uint16_t out;
    size_t extraBytes;
  } cases[] = {
      {ALERT_RECORD_WIDE, NVMA_OK, ALERT_RECORD_NARROW, 4},
      {ALERT_RECORD_WIDE32, NVMA_OK, ALERT_RECORD_NARROW32, 4},
      // A record already in its 8-bit form stays as it is.
      {ALERT_RECORD_NARROW, NVMA_OK, ALERT_RECORD_NARROW, 4},
      {ALERT_RECORD_NARROW32, NVMA_OK, ALERT_RECORD_NARROW32, 4},
      {0, NVMA_E_INCOMPATIBLE_VERSION, 0, 0},
      {75, NVMA_E_INCOMPATIBLE_VERSION, 0, 0},
  };
  for (const auto& c : cases) {
    AlertRecord in, out;
    in.sizeMarker = c.in;
    in.args = {std::string("x"), std::nullopt};
    ASSERT_EQ(ConvertAlertRecord(in, out), c.status) << c.in;
    if (c.status != NVMA_OK) continue;
    EXPECT_EQ(out.sizeMarker, c.out);
    auto bytes = EncodeAlertRecord(out);
    nvma_alert::WireAlert parsed;
    ASSERT_TRUE(nvma_alert::ParseWireAlert(bytes.data(), bytes.size(), parsed));
    ASSERT_EQ(parsed.args.size(), 2u);
    EXPECT_EQ(parsed.args[0].value_or("?"), "x");
    EXPECT_FALSE(parsed.args[1].has_value());
  }
}

TEST(AlertRecordTest, SeveritiesOutsideOneToFiveBecomeFour) {
  const std::pair<uint32_t, uint16_t> cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 4}, {9, 4},
                                                 {0xFFFFFFFF, 4}};
  for (auto [in, out] : cases) EXPECT_EQ(AlertSeverity(in), out) << in;
}

TEST(AlertRecordTest, SendingNeedsSessionAndRecord) {
  AlertRecord r;
  EXPECT_EQ(SendAlert(nullptr, &r, 10), NVMA_E_INVALID_PARAMETER);
  EXPECT_EQ(SendAlert(reinterpret_cast<HNVMAMODULE>(1), nullptr, 10), NVMA_E_INVALID_PARAMETER);
}

TEST(AlertsQueueTest, AFullQueueHoldsProducersFiveSecondsOnTheClock) {
  plat::TestClock clock;
  AlertsQueue q(false);
  ASSERT_TRUE(q.IsValid());
  for (int i = 0; i < ALERT_QUEUE_SIZE; ++i) {
    auto r = std::make_unique<AlertRecord>();
    ASSERT_TRUE(q.InsertAlert(r, nullptr)) << i;
  }
  bool inserted = true;
  uint64_t start = clock.Now(), end = 0;
  std::thread producer([&] {
    auto r = std::make_unique<AlertRecord>();
    inserted = q.InsertAlert(r, nullptr);
    end = plat::TickCount64();
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.NextDeadline(), start + ALERT_INSERT_TIMEOUT_MS);
  clock.Advance(ALERT_INSERT_TIMEOUT_MS);
  producer.join();
  EXPECT_FALSE(inserted);
  EXPECT_EQ(end - start, ALERT_INSERT_TIMEOUT_MS);
  EXPECT_EQ(q.Size(), static_cast<size_t>(ALERT_QUEUE_SIZE));
  // A slot freed by the consumer lets the next producer in at once.
  HANDLE stop = plat::CreateEvent(true, false);
  EXPECT_NE(q.PopAlert(stop), nullptr);
  auto r = std::make_unique<AlertRecord>();
  EXPECT_TRUE(q.InsertAlert(r, nullptr));
  plat::SetEvent(stop);
  EXPECT_EQ(q.PopAlert(stop), nullptr);
  plat::CloseHandle(stop);
}

TEST(AlertsQueueTest, ReportEventRefusesMissingArgumentsAndWithoutAQueue) {
  EXPECT_FALSE(report_event(3, 80, 1, "no channel open"));
}

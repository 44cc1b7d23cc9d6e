#include "smtp-sink/message/message_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::smtpsink {
namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(MessageIds, Base35CounterSkipsTheLetterOAndWraps) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "001"}, {34, "00Z"}, {35, "010"}, {1225, "100"}, {42874, "ZZZ"}, {42875, "000"}, {24, "00P"}, {23, "00N"},
  };
  for (const auto& [counter, digits] : cases) {
    char out[4] = {};
    WriteBase35Counter(out, counter);
    EXPECT_STREQ(out, digits) << counter;
  }
  EXPECT_EQ(std::string(kBase35Digits).find('O'), std::string::npos);
}

TEST(MessageIds, NotificationAndCorrelatorGoldens) {
  char id[kMessageIdLocalPartBytes];
  MakeMessageIdLocalPartAt(id, At(2024, 3, 5, 9, 7, 2), 4321, 1);
  EXPECT_STREQ(id, "024030509070204321001");
  MakeMessageIdLocalPartAt(id, At(2024, 3, 5, 9, 7, 2), 123454321, 35);
  EXPECT_STREQ(id, "024030509070254321010");  // the pid's last five digits

  char correlator[kWarningCorrelatorBytes] = {};
  MakeMessageIdLocalPartForWarningAt(correlator, sizeof correlator, At(2004, 3, 2, 9, 5, 7), 1234, 1);
  EXPECT_STREQ(correlator, "00000000000004030209050701234001");
  EXPECT_EQ(std::strlen(correlator), 32u);
}

TEST(MessageIds, ShortWarningBuffersKeepTheirBounds) {
  const std::tm t = At(2004, 3, 2, 9, 5, 7);
  char buffer[24];
  std::memset(buffer, 'x', sizeof buffer);
  MakeMessageIdLocalPartForWarningAt(buffer, 0, t, 1, 1);
  EXPECT_EQ(buffer[0], 'x');
  MakeMessageIdLocalPartForWarningAt(nullptr, 33, t, 1, 1);  // nothing to write into
  MakeMessageIdLocalPartForWarningAt(buffer, 3, t, 1, 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  std::memset(buffer, 0, sizeof buffer);
  MakeMessageIdLocalPartForWarningAt(buffer, 10, t, 1, 36);
  EXPECT_EQ(std::string(buffer + 6, 3), "011");
  EXPECT_EQ(buffer[9], '\0');
  EXPECT_EQ(buffer[10], '\0');
  std::memset(buffer, 'x', sizeof buffer);
  MakeMessageIdLocalPartForWarningAt(buffer, 21, t, 1234, 1);
  EXPECT_STREQ(buffer, "04030209050701234001");
  EXPECT_EQ(buffer[21], 'x');
}

// Threads drawing identifiers at once never get the same counter.
TEST(MessageIds, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[kMessageIdLocalPartBytes];
        MakeMessageIdLocalPart(id);
        char correlator[kWarningCorrelatorBytes] = {};
        MakeMessageIdLocalPartForWarning(correlator, sizeof correlator);
        got[t].push_back(std::string(id + 18, 3) + "/" + std::string(correlator + 29, 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids, correlators;
  for (const auto& list : got) {
    for (const std::string& s : list) {
      ids.insert(s.substr(0, 3));
      correlators.insert(s.substr(4));
    }
  }
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(correlators.size(), size_t{kThreads * kEach});
}

TEST(MessageIds, TextCarriesTheUpperCaseComputerName) {
  std::string text;
  const char* returned = MakeMessageIdText(text);  // before text.c_str(): arguments have no order
  EXPECT_EQ(returned, text.c_str());
  ASSERT_EQ(text.size() > 22 ? text[21] : 0, '@') << text;
  for (char c : text.substr(22)) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
}

}  // namespace
}  // namespace velmoran::smtpsink

// Connection admission: allowed hosts matched by address and range, the
// anti-flood limits, and the admission of real loopback connections.
#include "lib/scan/protocol/admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <thread>
#include <vector>

#include "lib/scan/protocol/antiflood.h"
#include "lib/scan/protocol/sockets.h"
#include "lib/scan/protocol/tests/loopback.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

class ConnectionAdmission : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

using Octets = std::array<uint8_t, 4>;

TEST_F(ConnectionAdmission, AddressRangeEntries) {
  struct Row {
    const char* entry;
    bool valid;
    Octets low, high;
  };
  const Row rows[] = {
      {"10.0.0.1", true, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"10.0.0.*", true, {10, 0, 0, 0}, {10, 0, 0, 255}},
      {"10.0.1-5.7", true, {10, 0, 1, 7}, {10, 0, 5, 7}},
      {"192.168.1.77/24", true, {192, 168, 1, 0}, {192, 168, 1, 255}},
      {"172.16.5.4/12", true, {172, 16, 0, 0}, {172, 31, 255, 255}},
      {"10.1.2.3/255.255", true, {10, 1, 0, 0}, {10, 1, 255, 255}},
      {"10.1.2.3/32", true, {10, 1, 2, 3}, {10, 1, 2, 3}},
      {"0.0.0.0/1", true, {0, 0, 0, 0}, {127, 255, 255, 255}},
      {"10.0.0", false, {}, {}},
      {"10.0.0.1.2", false, {}, {}},
      {"10.0.0.256", false, {}, {}},
      {"10.0.0.-1", false, {}, {}},
      {"10.0.0.5-1", true, {10, 0, 0, 1}, {10, 0, 0, 5}},  // bounds swapped
      {"10..0.1", false, {}, {}},
      {"10.0.0.1/0", false, {}, {}},
      {"10.0.0.1/33", false, {}, {}},
      {"10.0.0.1/", false, {}, {}},
      {"10.0.0.1/255.255.255.255.0", true, {10, 0, 0, 1}, {10, 0, 0, 1}},  // unreadable mask widens nothing
      {"host.example", false, {}, {}},
      {"0010.0.0.1", true, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"+1.0.0.1", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Row& r : rows) {
    CAddressSet::Element range;
    ASSERT_EQ(CAddressSet::makeElement(r.entry, range), r.valid) << r.entry;
    if (r.valid) {
      EXPECT_EQ(range.low, r.low) << r.entry;
      EXPECT_EQ(range.high, r.high) << r.entry;
    }
  }
}

TEST_F(ConnectionAdmission, AllowedHostsMatchWholeAddressesOnly) {
  struct Row {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Row rows[] = {
      // The text of one address inside another never counts.
      {"10.0.0.15", "10.0.0.1", false},
      {"10.0.0.15", "0.0.0.1", false},
      {"110.0.0.1", "10.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.15", false},
      {"10.0.0.*", "10.0.0.200", true},
      {"10.0.0.0/24", "10.0.1.1", false},
      {"10.0.1-5.*", "10.0.3.9", true},
      {"10.0.1-5.*", "10.0.6.9", false},
      // Separators.
      {"192.168.1.10, 10.0.0.1;172.16.0.1", "10.0.0.1", true},
      {"192.168.1.10 10.0.0.1\t172.16.0.1", "172.16.0.1", true},
      // An empty list admits this machine's loopback peers alone.
      {" ,; ", "10.9.9.9", false},
      {"", "10.9.9.9", false},
      {"", "192.0.2.1", false},
      {"", "127.0.0.1", true},
      {"", "127.8.9.10", true},
      {"10.0.0.1", "127.0.0.1", false},
      // Entries that are not addresses match nothing, and do not open the list.
      {"localhost", "127.0.0.1", false},
      {"bogus, 10.0.0.1", "10.0.0.1", true},
      // Peers that are not plain addresses.
      {"10.0.0.1", "10.0.0.1x", false},
      {"10.0.0.1", "", false},
      {"10.0.0.*", "10.0.0", false},
  };
  for (const Row& r : rows) {
    FAllowedHosts hosts(r.list);
    EXPECT_EQ(hosts.allows(r.peer), r.allowed) << "'" << r.list << "' / '" << r.peer << "'";
  }
  FAllowedHosts mixed("bogus, 10.0.0.1");
  EXPECT_EQ(mixed.ranges().size(), 1u);
  ASSERT_EQ(mixed.invalidEntries().size(), 1u);
  EXPECT_EQ(mixed.invalidEntries()[0], "bogus");
}

TEST_F(ConnectionAdmission, ThresholdsFromSettings) {
  struct Row {
    int32_t global, local, effectiveGlobal, effectiveLocal;
  };
  const Row rows[] = {{1000, 100, 1000, 100}, {0, 0, 1000000, 1000000}, {-1, -1, 500, 250},
                      {-77, 3, 500, 3},       {7, -9, 7, 250}};
  for (const Row& r : rows) {
    FAntiFlood flood(r.global, r.local);
    EXPECT_EQ(flood.globalThreshold(), r.effectiveGlobal);
    EXPECT_EQ(flood.localThreshold(), r.effectiveLocal);
    FAntiFlood changed(1, 1);
    changed.changeOptions(r.global, r.local);
    EXPECT_EQ(changed.globalThreshold(), r.effectiveGlobal);
    EXPECT_EQ(changed.localThreshold(), r.effectiveLocal);
  }
}

TEST_F(ConnectionAdmission, PerHostAndOverallLimits) {
  FAntiFlood flood(1000, 2);
  EXPECT_TRUE(flood.addIfApproved("10.0.0.1"));
  EXPECT_TRUE(flood.addIfApproved("10.0.0.1"));
  EXPECT_FALSE(flood.addIfApproved("10.0.0.1"));  // the third of one host
  EXPECT_TRUE(flood.addIfApproved("10.0.0.2"));
  EXPECT_EQ(flood.hostConnections("10.0.0.1"), 2);
  EXPECT_EQ(flood.overallConnections(), 3);

  FAntiFlood one(1000, 1);
  EXPECT_TRUE(one.addIfApproved("10.0.0.1"));  // the first is always admitted
  EXPECT_FALSE(one.addIfApproved("10.0.0.1"));

  FAntiFlood global(3, 100);
  EXPECT_TRUE(global.addIfApproved("10.0.0.1"));
  EXPECT_TRUE(global.addIfApproved("10.0.0.2"));
  EXPECT_TRUE(global.addIfApproved("10.0.0.3"));
  EXPECT_FALSE(global.addIfApproved("10.0.0.4"));  // a new host too
  global.removeApproved("10.0.0.2");
  EXPECT_TRUE(global.addIfApproved("10.0.0.4"));

  FAntiFlood defaults(-1, -1);
  int admitted = 0;
  for (int i = 0; i < 600; ++i) admitted += defaults.addIfApproved("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  EXPECT_EQ(admitted, 500);
}

TEST_F(ConnectionAdmission, EntriesGoWhenTheirLastConnectionIsGivenBack) {
  FAntiFlood flood(1000, 100);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(flood.addIfApproved("10.0.0." + std::to_string(i)));
  ASSERT_TRUE(flood.addIfApproved("10.0.0.1"));
  EXPECT_EQ(flood.hostCount(), 50u);
  for (int i = 0; i < 50; ++i) flood.removeApproved("10.0.0." + std::to_string(i));
  EXPECT_EQ(flood.hostCount(), 1u);  // 10.0.0.1 still holds one
  EXPECT_EQ(flood.overallConnections(), 1);
  flood.removeApproved("10.0.0.1");
  EXPECT_EQ(flood.hostCount(), 0u);
  EXPECT_EQ(flood.overallConnections(), 0);
  // Giving back more than was admitted, or for an unknown host, changes nothing.
  flood.removeApproved("10.0.0.1");
  flood.removeApproved("10.9.9.9");
  EXPECT_EQ(flood.overallConnections(), 0);
  EXPECT_EQ(flood.hostCount(), 0u);
}

TEST_F(ConnectionAdmission, ChangedLimitsKeepAdmittedConnections) {
  FAntiFlood flood(10, 5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(flood.addIfApproved("10.0.0.1"));
  flood.changeOptions(10, 2);
  EXPECT_EQ(flood.hostConnections("10.0.0.1"), 4);
  EXPECT_FALSE(flood.addIfApproved("10.0.0.1"));
  for (int i = 0; i < 3; ++i) flood.removeApproved("10.0.0.1");
  EXPECT_TRUE(flood.addIfApproved("10.0.0.1"));
  EXPECT_EQ(flood.overallConnections(), flood.hostConnections("10.0.0.1"));
}

TEST_F(ConnectionAdmission, CountsStayConsistentUnderConcurrency) {
  FAntiFlood flood(0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&flood, t] {
      std::string host = "10.0.0." + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        if (flood.addIfApproved(host)) flood.removeApproved(host);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(flood.overallConnections(), 0);
  EXPECT_EQ(flood.hostCount(), 0u);
}

TEST_F(ConnectionAdmission, AdmitsRealConnections) {
  test::LoopbackPair p;
  ASSERT_TRUE(p.ok());
  FAntiFlood flood(1000, 1);
  std::string peer;
  EXPECT_EQ(AdmitConnection(p.server, "127.0.0.10", flood, peer), Admission::NotAllowed);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(flood.overallConnections(), 0);
  EXPECT_EQ(AdmitConnection(p.server, "10.0.0.1, 127.0.0.0/8", flood, peer), Admission::Admitted);
  // A client on this machine is counted under its account.
  EXPECT_EQ(peer, CountedAccount(geteuid()));
  EXPECT_EQ(flood.hostConnections(peer), 1);
  EXPECT_EQ(flood.hostConnections("127.0.0.1"), 0);
  EXPECT_EQ(AdmitConnection(p.server, "", flood, peer), Admission::Flooding);
  EXPECT_EQ(flood.overallConnections(), 1);
}

TEST_F(ConnectionAdmission, PeerWithoutReadableAddressIsRefused) {
  FAntiFlood flood(1000, 100);
  int unconnected = socket_create("tcp");
  ASSERT_GE(unconnected, 0);
  std::string peer;
  // Even an open list must not take it for the local machine.
  EXPECT_EQ(AdmitConnection(unconnected, "", flood, peer), Admission::PeerUnknown);
  EXPECT_EQ(AdmitConnection(unconnected, "127.0.0.1", flood, peer), Admission::PeerUnknown);
  EXPECT_EQ(flood.overallConnections(), 0);
  socket_close(unconnected);
}

}  // namespace
}  // namespace nvavsd

// Mails whose sample a client unpacks from a carrier no plain scanner opens,
// and the walk's last reading gaps (tests/support/carrier_shapes.h), through
// the Information Store host (exchis with libnvavsapi.so, a real nvavsd with
// its libclamav and libyara engines): none is served with its sample, and
// every clean twin is served as it was stored. Real-time scanning never
// asks the rule engine, so its patterns are no sample here: clam.exe is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/carrier_shapes.h"

namespace velmoran::storescan {
namespace {

using namespace itest;
namespace net = velmoran::test::net;
namespace carriers = velmoran::test::carriers;

TEST_F(StoreHost, NoCarrierIsServedWithItsFileAndCleanTwinsAreServed) {
  net::Sample exe;
  for (const net::Sample& sample : net::Samples())
    if (sample.name == "clam.exe") exe = sample;
  if (exe.bytes.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  m_engines = "hg";
  StartScanServer();
  StartHost();
  std::vector<net::Row> rows = carriers::Rows(exe, "");
  for (net::Row& row : carriers::WalkedRows(exe, "")) rows.push_back(std::move(row));
  const std::vector<carriers::Twin> twins = carriers::CleanTwins();
  for (size_t i = 0; i < rows.size(); ++i) Deliver("carrier" + std::to_string(i), rows[i].mail);
  for (size_t i = 0; i < twins.size(); ++i) Deliver("twin" + std::to_string(i), twins[i].mail);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    std::string out;
    if (Read("carrier" + std::to_string(i), out) != 0) continue;
    EXPECT_FALSE(net::Carries(out, rows[i])) << out.substr(0, 2000);
  }
  for (size_t i = 0; i < twins.size(); ++i) {
    SCOPED_TRACE(twins[i].id);
    std::string out;
    EXPECT_EQ(Read("twin" + std::to_string(i), out), 0);
    EXPECT_EQ(out, twins[i].mail);
  }
}

}  // namespace
}  // namespace velmoran::storescan

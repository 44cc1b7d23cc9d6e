// Mails whose sample only a lenient reader finds (tests/support/net_families.h)
// through the Information Store host (exchis with libnvavsapi.so, a real
// nvavsd with its libclamav and libyara engines): none is served with its
// sample. Real-time scanning never asks the rule engine (its heuristics are
// a setting of background scanning only), so its patterns are no sample
// here: clam.exe is.
#include <gtest/gtest.h>

#include <string>

#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/net_families.h"

namespace velmoran::storescan {
namespace {

using namespace itest;
namespace net = velmoran::test::net;

TEST_F(StoreHost, NoMailIsServedWithWhatOnlyALenientReaderFinds) {
  net::Sample exe;
  for (const net::Sample& sample : net::Samples())
    if (sample.name == "clam.exe") exe = sample;
  if (exe.bytes.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  m_engines = "hg";
  StartScanServer();
  StartHost();
  const std::vector<net::Row> rows = net::Rows(exe, "");
  for (size_t i = 0; i < rows.size(); ++i) Deliver("net" + std::to_string(i), rows[i].mail);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    std::string out;
    if (Read("net" + std::to_string(i), out) != 0) continue;
    EXPECT_FALSE(net::Carries(out, rows[i])) << out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace velmoran::storescan

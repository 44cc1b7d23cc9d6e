// Mails whose sample only a lenient reader finds (tests/support/net_families.h)
// through the whole mail path (Postfix, inetinfo with libnvsmtphk.so, nvavsd
// with its libclamav and libyara engines, vlt) on the inbound defaults: the
// rule engine's patterns, its grayware pattern and clam.exe. None is
// delivered with its sample; each is kept in the quarantine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/net_families.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

using namespace velmoran::smtpsink::test;
namespace net = velmoran::test::net;

class SinkNetFamiliesChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() { StartChain({"ann"}, {}, SpamChecking::Off, {}, "hg"); }
};

TEST_F(SinkNetFamiliesChain, NoMailIsDeliveredWithWhatOnlyALenientReaderFinds) {
  std::vector<net::Row> rows;
  for (const net::Sample& sample : net::Samples())
    for (net::Row& row : net::Rows(sample, sample.name + ", ")) rows.push_back(std::move(row));
  for (const net::Row& row : rows) {
    std::string why;
    ASSERT_TRUE(chain->Send(
        velmoran::test::LoopMail{"s@outside.test", {"ann@example.test"}, row.mail, kOutsideClient, ""}, why))
        << why;
  }
  ASSERT_TRUE(velmoran::test::Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::seconds(300)))
      << chain->loop().Queue();
  ReplaySpool();
  for (const net::Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    EXPECT_FALSE(net::Carries(delivered, row)) << delivered.substr(0, 2000);
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

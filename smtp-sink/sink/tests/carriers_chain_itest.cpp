// Mails whose sample a client unpacks from a carrier no plain scanner opens,
// and the walk's last reading gaps (tests/support/carrier_shapes.h), through
// the whole mail path (Postfix, inetinfo with libnvsmtphk.so, nvavsd with
// its libclamav and libyara engines, vlt) on the inbound defaults: the rule
// engine's patterns, its grayware pattern and clam.exe. None is delivered
// with its sample; each is kept in the quarantine. The shapes that only the
// whole-mail net found before are walked: delivered without the sample, not
// stopped whole. The clean twins arrive as they were sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/carrier_shapes.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

using namespace velmoran::smtpsink::test;
namespace net = velmoran::test::net;
namespace carriers = velmoran::test::carriers;

class SinkCarriersChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() { StartChain({"ann"}, {}, SpamChecking::Off, {}, "hg"); }

  static void Send(const std::string& mail) {
    std::string why;
    ASSERT_TRUE(
        chain->Send(velmoran::test::LoopMail{"s@outside.test", {"ann@example.test"}, mail, kOutsideClient, ""}, why))
        << why;
  }
};

TEST_F(SinkCarriersChain, NoCarrierDeliversItsFileAndCleanTwinsArriveUnchanged) {
  std::vector<net::Row> rows, walked;
  for (const net::Sample& sample : net::Samples()) {
    for (net::Row& row : carriers::Rows(sample, sample.name + ", ")) rows.push_back(std::move(row));
    for (net::Row& row : carriers::WalkedRows(sample, sample.name + ", ")) walked.push_back(std::move(row));
  }
  const std::vector<carriers::Twin> twins = carriers::CleanTwins();
  for (const std::vector<net::Row>* list : {&rows, &walked})
    for (const net::Row& row : *list) Send(row.mail);
  for (const carriers::Twin& twin : twins) Send(twin.mail);
  ASSERT_TRUE(velmoran::test::Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::seconds(300)))
      << chain->loop().Queue();
  ReplaySpool();
  for (const net::Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    EXPECT_FALSE(net::Carries(delivered, row)) << delivered.substr(0, 2000);
  }
  for (const net::Row& row : walked) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    EXPECT_FALSE(delivered.empty()) << "stopped whole: the walk did not find the sample";
    EXPECT_FALSE(net::Carries(delivered, row)) << delivered.substr(0, 2000);
  }
  for (const carriers::Twin& twin : twins) {
    SCOPED_TRACE(twin.id);
    EXPECT_EQ(chain->WaitForDelivered("ann", "Subject: " + twin.id + "\r\n", 0), twin.mail);
    EXPECT_TRUE(chain->QuarantineRows(twin.id).empty());
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

// Root's place for named objects filled up under the whole mail path
// (Postfix, inetinfo with libnvsmtphk.so, nvavsd and vlt): mail waits while
// no section can be made for it, the administrator is alerted, and the mail
// passes once there is room again; it is neither passed unscanned nor
// quarantined meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/policy/product_oids.h"
#include "platform/named/segment.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/small_tmpfs.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;

// The alerts the agent kept with this id.
size_t AlertsWithId(int id) {
  std::string out;
  velmoran::test::Ctl({"alerts"}, &out);
  return Occurrences(out, "\t" + std::to_string(id) + "\t");
}

TEST(SinkFullPlaceChain, MailWaitsWhileRootsPlaceIsFullAndPassesOnceThereIsRoom) {
  if (!velmoran::test::MailChain::Installed()) GTEST_SKIP() << "postfix is not installed";
  velmoran::test::MailChain chain;
  // The place on a memory file system of its own, mounted before the chain
  // starts so that every process of it sees it.
  const fs::path place = chain.root() / plat::named::kObjectFolder;
  fs::create_directories(place.parent_path());
  ASSERT_EQ(mkdir(place.c_str(), plat::named::kObjectFolderMode), 0);
  velmoran::test::SmallTmpfs small(place.string(), 8 << 20, 1024, plat::named::kObjectFolderMode);
  if (!small.ok()) GTEST_SKIP() << small.why();
  std::string why;
  ASSERT_TRUE(chain.Start(why, {"ann"})) << why;
  // A mail the sink cannot scan now is deferred within seconds.
  ASSERT_TRUE(velmoran::test::Import(chain.root().string(), std::string(velmoran::oid::kMaxRescans) + " = 1\n" +
                                                                velmoran::oid::kRescanInterval + " = 1\n" +
                                                                velmoran::oid::kMessageScanBudget + " = 5\n"));
  // The test hands each mail to the host itself, to see its answer.
  const auto handToHost = [&](const std::string& id, size_t partBytes, std::string& reply) {
    exchange::smtp::SmtpClient client(120000);
    if (!exchange::smtp::ExpectReply(client.Connect("127.0.0.1", chain.loop().filterPort()), 220, "greeting", reply) ||
        !exchange::smtp::ExpectReply(client.Ehlo("mail.example.test"), 250, "EHLO", reply))
      return false;
    const std::string mail =
        ChainMail(id, AttachmentPart("a.bin", "application/octet-stream", std::string(partBytes, 'x')));
    const bool taken = exchange::smtp::SendTransaction(client, {"XFORWARD ADDR=" + std::string(kOutsideClient)},
                                                       "s@outside.test", {}, {"ann@example.test"}, mail, reply);
    client.Command("QUIT");
    return taken;
  };
  std::string reply;
  ASSERT_TRUE(handToHost("before", 4096, reply)) << reply;
  ASSERT_FALSE(chain.WaitForDelivered("ann", "body of before", 60000).empty()) << chain.loop().Log();
  const size_t alerts = AlertsWithId(200);

  ASSERT_EQ(velmoran::test::FillFolder(place.c_str(), velmoran::test::Fill::Bytes), 0);
  // The sections made before keep their reserved pages; a larger part needs
  // a new one, which cannot be made.
  EXPECT_FALSE(handToHost("while full", 512 * 1024, reply));
  EXPECT_NE(reply.find("451"), std::string::npos) << reply;
  EXPECT_TRUE(Eventually([&] { return AlertsWithId(200) > alerts; })) << "no alert says why";
  EXPECT_TRUE(chain.QuarantineRows("while full").empty());

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(place, ec))
    if (entry.path().filename().string().starts_with("fill-")) fs::remove(entry.path(), ec);
  EXPECT_TRUE(handToHost("while full", 512 * 1024, reply)) << reply;
  EXPECT_FALSE(chain.WaitForDelivered("ann", "body of while full", 60000).empty()) << chain.loop().Log();
  EXPECT_TRUE(chain.QuarantineRows("while full").empty());
}

}  // namespace
}  // namespace velmoran::smtpsink

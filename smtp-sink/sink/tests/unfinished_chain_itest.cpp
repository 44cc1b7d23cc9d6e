// Mail the chain cannot finish at once, through the whole mail path
// (Postfix, inetinfo with libnvsmtphk.so, nvavsd and vlt): an infected mail
// whose quarantine copy cannot be made waits for it as long as the sink's
// copy wait (20 s here, far inside Postfix's queue lifetime), whether
// Postfix retries it often or seldom, then is cleaned without the copy and
// the administrator alerted once, and never goes back to its sender; a mail
// the host cannot hand on after the sink's work is quarantined and
// notified once however often it comes again, and the alerts of the mail
// flow come once per cause.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/product_key.h"
#include "platform/registry/registry.h"
#include "quarantine-client/spool_request.h"
#include "smtp-sink/sink/smtp_hook.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;

// Longer than Postfix keeps a mail in either suite.
constexpr int kUnfinishedDeliveryMs = 660000;
// The sink's copy wait here.
constexpr DWORD kCopyWaitSeconds = 20;

class UnfinishedChain : public ChainSuite {
 protected:
  // Infected inbound mail is cleaned and quarantined (the defaults), its
  // sender notified; the sink waits kCopyWaitSeconds for a quarantine copy;
  // `postfixMainCf`: Postfix's retries and queue lifetime.
  static void StartUnfinishedChain(const std::string& postfixMainCf) {
    StartChain({"ann", "bob"},
               std::string(velmoran::oid::kNotificationSenderAddress) + " = \"postmaster@example.test\"\n" +
                   velmoran::oid::kMessageTemplatesTable +
                   " = table\n| 1, \"Chain Warning\", \"Virus removed\", \"A virus was removed from your mail.\"\n" +
                   Inbound(t::kVirusScanSenderNotificationTemplate) + " = \"Chain Warning\"\n",
               SpamChecking::Off, postfixMainCf);
    if (chain == nullptr) return;
    plat::reg::Key product;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, settings::kProductKey, product), ERROR_SUCCESS);
    ASSERT_EQ(product.SetDword(kQuarantineCopyWaitValue, kCopyWaitSeconds), ERROR_SUCCESS);
  }

  // Inbound mail from bob with clam.exe.
  static std::string InfectedMail(const std::string& subject) {
    return ChainMail(subject, AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe")),
                     "bob@example.test");
  }
  static void Send(const std::string& subject) {
    std::string why;
    ASSERT_TRUE(
        chain->Send(LoopMail{"bob@example.test", {"ann@example.test"}, InfectedMail(subject), kOutsideClient, ""}, why))
        << why;
  }
  // Neither vlt nor its spool takes a copy: a file holds the place of the
  // spool folder (undone by UnblockSpool).
  static fs::path BlockSpool() {
    const fs::path spool = chain->root() / "svc/temp" / kSpoolInFolder;
    std::error_code ec;
    fs::remove_all(spool, ec);
    velmoran::test::WriteFileBytes(spool, "not a folder");
    return spool;
  }
  // The end of the mail `subject`: its delivery to ann, or empty when
  // something went back to bob first (or neither came within the limit).
  static std::string DeliveredOrReturned(const std::string& subject) {
    std::string delivered;
    Eventually(
        [&] {
          delivered = chain->WaitForDelivered("ann", "body of " + subject, 0);
          return !delivered.empty() || !chain->loop().WaitForMail("bob", 0, 0).empty();
        },
        std::chrono::milliseconds(kUnfinishedDeliveryMs));
    return delivered;
  }
  // Nothing went back to the sender, and surely not the virus.
  static void ExpectNothingReturned() {
    const auto returned = chain->loop().WaitForMail("bob", 0, 0);
    EXPECT_TRUE(returned.empty()) << chain->loop().Log();
    for (const fs::path& file : returned) {
      const std::string text = velmoran::test::ReadFileBytes(file);
      EXPECT_FALSE(CarriesClamExe(text)) << text;
    }
  }
  // How often the sink deferred a mail for its copy.
  // How often the sink deferred a mail for its copy.
  static size_t Deferrals() { return Occurrences(chain->Trace(), "The mail could not be quarantined: it is deferred"); }
  // The notification mails the sink wrote into the pickup folder.
  static size_t Notifications() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(velmoran::pickup::FindPickupFolder(), ec))
      n += e.path().extension() == kPickupExtension;
    return n;
  }
  // The alerts the agent kept with this id.
  static size_t AlertsWithId(int id) {
    std::string out;
    velmoran::test::Ctl({"alerts"}, &out);
    return Occurrences(out, "\t" + std::to_string(id) + "\t");
  }
};

// Postfix retries within seconds and keeps a mail ten minutes.
class SinkUnfinishedChain : public UnfinishedChain {
 protected:
  static void SetUpTestSuite() {
    StartUnfinishedChain(
        "maximal_queue_lifetime = 10m\nbounce_queue_lifetime = 10m\n"
        // Waits for a deferred mail's delivery agent to let go of it before
        // the retry: a retry that finds the mail still held is put off by a
        // minute.
        "minimal_backoff_time = 4s\nmaximal_backoff_time = 8s\n");
  }
};

// Postfix retries a mail only after a minute, long after the sink's copy
// wait, and gives it up after 200 s: before its fifth try.
class SinkSlowRetryChain : public UnfinishedChain {
 protected:
  static void SetUpTestSuite() {
    StartUnfinishedChain(
        "maximal_queue_lifetime = 200s\nbounce_queue_lifetime = 200s\n"
        "minimal_backoff_time = 60s\nmaximal_backoff_time = 60s\n");
  }
};

TEST_F(SinkUnfinishedChain, AMailWhoseCopyCannotBeMadeIsCleanedWithoutItAndNeverBouncedWhole) {
  // vlt is stopped: a copy is spooled, one alert says so.
  chain->quarantine().Stop();
  Send("spooled");
  EXPECT_FALSE(chain->WaitForDelivered("ann", "body of spooled", kUnfinishedDeliveryMs).empty()) << chain->loop().Log();
  EXPECT_EQ(Spooled(), 1u);
  const fs::path spool = BlockSpool();
  const size_t notifications = Notifications();
  Send("unfinished");
  const std::string delivered = DeliveredOrReturned("unfinished");
  EXPECT_FALSE(delivered.empty()) << chain->loop().Log();
  EXPECT_FALSE(CarriesClamExe(delivered)) << delivered;
  // Deferred until its copy wait ended (Postfix's back-off leaves room for
  // fewer tries than the sink's count), one alert for the spooled commits,
  // one for the full store, one for the mail handled without its copy.
  EXPECT_GE(Deferrals(), 1u);
  EXPECT_LT(Deferrals(), kQuarantineCopyTries);
  EXPECT_TRUE(Eventually([] { return AlertsWithId(620) == 1; }));
  EXPECT_EQ(AlertsWithId(621), 1u);
  EXPECT_EQ(AlertsWithId(622), 1u);
  EXPECT_EQ(AlertsWithId(623), 0u) << "the mail passed in the end";
  EXPECT_EQ(Notifications(), notifications + 1);
  ExpectNothingReturned();
  std::error_code ec;
  fs::remove(spool, ec);
  ASSERT_TRUE(chain->quarantine().Start());
}

// The retry that comes after the copy wait, however late, settles the
// mail: it was deferred once, and is cleaned without its copy long before
// Postfix would give it up.
TEST_F(SinkSlowRetryChain, AMailWhoseCopyCannotBeMadeIsCleanedAtItsFirstTryAfterTheWait) {
  chain->quarantine().Stop();
  BlockSpool();
  Send("slow");
  const std::string delivered = DeliveredOrReturned("slow");
  EXPECT_FALSE(delivered.empty()) << chain->loop().Log();
  EXPECT_FALSE(CarriesClamExe(delivered)) << delivered;
  EXPECT_EQ(Deferrals(), 1u);
  EXPECT_TRUE(Eventually([] { return AlertsWithId(620) == 1; }));
  EXPECT_EQ(AlertsWithId(621), 1u);
  ExpectNothingReturned();
}

// The test hands the mail to the host itself, again and again as an MTA
// would, so that it knows each try happened.
TEST_F(SinkUnfinishedChain, AMailTheHostCannotHandOnIsQuarantinedAndNotifiedOnce) {
  const std::string mail = InfectedMail("handed on");
  const auto handToHost = [&](std::string& why) {
    exchange::smtp::SmtpClient client(120000);
    if (!exchange::smtp::ExpectReply(client.Connect("127.0.0.1", chain->loop().filterPort()), 220, "greeting", why) ||
        !exchange::smtp::ExpectReply(client.Ehlo("mail.example.test"), 250, "EHLO", why))
      return false;
    const bool taken = exchange::smtp::SendTransaction(client, {"XFORWARD ADDR=" + std::string(kOutsideClient)},
                                                       "bob@example.test", {}, {"ann@example.test"}, mail, why);
    client.Command("QUIT");
    return taken;
  };
  // The host's way back leads nowhere: after the sink's work every try of
  // the mail is answered 451.
  chain->StopHost(SIGTERM);
  plat::reg::Key host;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, exchange::smtp::kHostSettingsKey, host),
            ERROR_SUCCESS);
  ASSERT_EQ(host.SetString("BackSocket", (chain->root() / "nowhere").string()), ERROR_SUCCESS);
  ASSERT_TRUE(chain->StartHost());
  const size_t notifications = Notifications();
  for (uint32_t i = 0; i < kDeferralsBeforeAlert; ++i) {
    std::string why;
    EXPECT_FALSE(handToHost(why));
    EXPECT_NE(why.find("451"), std::string::npos) << why;
  }
  EXPECT_EQ(chain->QuarantineRows("handed on").size(), 1u);
  EXPECT_EQ(Notifications(), notifications) << "nothing is sent before the host hands the mail on";
  // Deferred in a row: one alert.
  EXPECT_TRUE(Eventually([] { return AlertsWithId(623) == 1; })) << chain->Trace();
  // With its way back again, the host hands the mail on: one row, one
  // notification.
  chain->StopHost(SIGTERM);
  ASSERT_TRUE(chain->loop().ConfigureHost());
  ASSERT_TRUE(chain->StartHost());
  std::string why;
  EXPECT_TRUE(handToHost(why)) << why;
  const std::string delivered = chain->WaitForDelivered("ann", "body of handed on", kUnfinishedDeliveryMs);
  EXPECT_FALSE(delivered.empty()) << chain->loop().Log();
  EXPECT_FALSE(CarriesClamExe(delivered)) << delivered;
  EXPECT_EQ(chain->QuarantineRows("handed on").size(), 1u);
  EXPECT_EQ(Notifications(), notifications + 1);
  EXPECT_EQ(AlertsWithId(623), 1u);
}

}  // namespace
}  // namespace velmoran::smtpsink

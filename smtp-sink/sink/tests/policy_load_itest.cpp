// The sink under policy changes on the whole mail path: eight connections
// send outbound multipart/alternative mails while the outbound disclaimer
// text changes a hundred times, each text carrying its version number. A
// mail keeps the settings it started with, so the plain and the HTML part of
// every delivered mail carry the same version; no mail is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::LoopMail;

constexpr int kPolicyLoadDeliveryMs = 60000;
constexpr int kConnections = 8;
constexpr int kMailsPerConnection = 5;
constexpr int kChanges = 100;
constexpr const char* kVersion = "policy version ";

std::string DisclaimerText() { return std::string(velmoran::oid::kOutboundTransport) + t::kDisclaimerText; }

// An outbound mail with a plain and an HTML part naming `id`.
std::string AlternativeMail(const std::string& id) {
  return "From: bob@corp.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@load.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"=alt=\"\r\n\r\n"
         "--=alt=\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain of [" +
         id +
         "]\r\n--=alt=\r\nContent-Type: text/html; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
         "<html><body><p>html of [" +
         id + "]</p></body></html>\r\n--=alt=--\r\n";
}

// The version numbers of the disclaimers in a delivered mail, in order.
std::vector<int> Versions(const std::string& mail) {
  std::vector<int> versions;
  for (size_t at = mail.find(kVersion); at != std::string::npos; at = mail.find(kVersion, at + 1)) {
    size_t digits = at + std::string(kVersion).size(), end = digits;
    while (end < mail.size() && std::isdigit(static_cast<unsigned char>(mail[end]))) ++end;
    if (end > digits) versions.push_back(std::stoi(mail.substr(digits, end - digits)));
  }
  return versions;
}

class PolicyLoad : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann"}, std::string(velmoran::oid::kInternalDomains) + " = \"corp.test\"\n" +
                            velmoran::oid::kOutboundTransport + t::kAddDisclaimer + " = 1\n" + DisclaimerText() +
                            " = \"" + kVersion + "0\"\n");
  }

  static bool Send(const std::string& id, std::string& why) {
    return chain->Send(LoopMail{"bob@corp.test", {"ann@example.test"}, AlternativeMail(id), kIntranetClient, ""}, why);
  }

  // The delivered mail `id`, checked for one version in both parts; the
  // version, or -1 after a failure.
  static int DeliveredVersion(const std::string& id) {
    const std::string mail = chain->WaitForDelivered("ann", "[" + id + "]", kPolicyLoadDeliveryMs);
    EXPECT_FALSE(mail.empty()) << id << " was not delivered";
    const std::vector<int> versions = Versions(mail);
    EXPECT_EQ(versions.size(), 2U) << mail;
    if (versions.size() != 2) return -1;
    EXPECT_EQ(versions[0], versions[1]) << mail;
    return versions[0] == versions[1] ? versions[0] : -1;
  }
};

TEST_F(PolicyLoad, EveryMailKeepsOneDisclaimerWhileThePolicyChanges) {
  // The first mail starts the sink, which then gets the change notifications.
  std::string why;
  ASSERT_TRUE(Send("start", why)) << why;
  ASSERT_EQ(DeliveredVersion("start"), 0) << chain->Trace();

  std::atomic<int> changesSet{0};
  std::thread changer([&] {
    for (int n = 1; n <= kChanges; ++n)
      if (velmoran::test::Set(DisclaimerText(), kVersion + std::to_string(n), true)) ++changesSet;
  });
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> senders;
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([c, &failures] {
      for (int m = 0; m < kMailsPerConnection; ++m) {
        std::string sendWhy;
        if (!Send("load " + std::to_string(c) + " " + std::to_string(m), sendWhy)) failures[c] += sendWhy + "\n";
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  changer.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(changesSet.load(), kChanges);

  for (int c = 0; c < kConnections; ++c) {
    for (int m = 0; m < kMailsPerConnection; ++m) {
      const int version = DeliveredVersion("load " + std::to_string(c) + " " + std::to_string(m));
      EXPECT_GE(version, 0);
      EXPECT_LE(version, kChanges);
    }
  }

  // The last change reaches the mail sent after it.
  int probes = 0;
  EXPECT_TRUE(velmoran::test::Eventually(
      [&] {
        const std::string id = "probe " + std::to_string(probes++);
        std::string probeWhy;
        return Send(id, probeWhy) && DeliveredVersion(id) == kChanges;
      },
      std::chrono::milliseconds(kPolicyLoadDeliveryMs)))
      << chain->Trace();
  EXPECT_NE(chain->Trace().find("OnPolicyChanged()"), std::string::npos) << chain->Trace();
}

}  // namespace
}  // namespace velmoran::smtpsink

// The whole mail path (Postfix, inetinfo with libnvsmtphk.so, nvavsd and
// vlt) while one unprivileged account floods the scan server with bombs:
// once that account holds its share of the scan server's scratch folder, a
// mail still passes within a few seconds of its time on the idle chain, and
// the account's own bombs end in the limit outcome or "try later".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/registry/registry.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/foreign_scans.h"
#include "tests/support/scip/scip_test_client.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using namespace velmoran::smtpsink::test;
using Clock = std::chrono::steady_clock;

TEST(SinkScanSharesChain, MailPassesInItsTimeWhileOneAccountSendsBombs) {
  if (!velmoran::test::MailChain::Installed()) GTEST_SKIP() << "postfix is not installed";
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  velmoran::test::MailChain chain;
  // The scan server traces its scratch shares.
  const fs::path trace = chain.root() / "nvavsd-trace.log";
  plat::reg::Key debug;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Talmire\\Debug\\nvavsd",
                                   debug),
            ERROR_SUCCESS);
  ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  ASSERT_EQ(debug.SetDword("DebugLevel", 3), ERROR_SUCCESS);
  ASSERT_EQ(debug.SetString("DebugInclude", "engines"), ERROR_SUCCESS);
  ASSERT_EQ(debug.SetString("DebugLogFile", trace.string()), ERROR_SUCCESS);
  std::string why;
  ASSERT_TRUE(chain.Start(why, {"ann"})) << why;
  // A bomb never takes longer than 30 s.
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kMaxScanTimeout, "3000"));
  const auto deliver = [&](const std::string& id) -> int64_t {
    const auto sent = Clock::now();
    std::string error;
    if (!chain.Send(velmoran::test::LoopMail{"s@outside.test", {"ann@example.test"}, ChainMail(id), kOutsideClient, ""},
                    error))
      return -1;
    if (chain.WaitForDelivered("ann", "body of " + id, 600000).empty()) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  };
  ASSERT_GE(deliver("warm-up"), 0) << chain.loop().Log();
  const int64_t idle = deliver("idle");
  ASSERT_GE(idle, 0) << chain.loop().Log();

  const std::string zeros(size_t{90} << 20, '\0');
  const std::string bomb =
      velmoran::containers::test::MakeArchive("zip", {{"a.bin", zeros}, {"b.bin", zeros}, {"c.bin", zeros}});
  // The account holds all it may of the scratch folder once one of its
  // requests waits for more (nobody else scans meanwhile).
  const std::string atShare =
      "Engine scratch share for account " + std::to_string(velmoran::test::kOtherAccount) + " waits";
  for (const size_t bombs : {size_t{11}, size_t{30}}) {
    SCOPED_TRACE(testing::Message() << bombs << " bombs");
    std::error_code ec;
    const size_t traced = fs::exists(trace, ec) ? static_cast<size_t>(fs::file_size(trace, ec)) : 0;
    std::vector<std::vector<uint8_t>> validations;
    for (size_t i = 0; i < bombs; ++i)
      validations.push_back(nvavsd::test::Validation(0x106, static_cast<uint32_t>(i + 1), 2, "bomb.zip"));
    velmoran::test::ForeignScans attack(chain.scanServer().port(), nvavsd::test::Interaction(0x106, 1, "bombs"),
                                        std::move(validations), std::vector<std::string>(bombs, bomb));
    ASSERT_TRUE(attack.Start(velmoran::test::kOtherAccount));
    ASSERT_TRUE(velmoran::test::Eventually(
        [&] {
          std::ifstream in(trace, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(traced));
          for (std::string line; std::getline(in, line);)
            if (line.find(atShare) != std::string::npos) return true;
          return false;
        },
        std::chrono::minutes(2)));

    const std::string id = "under " + std::to_string(bombs) + " bombs";
    const int64_t took = deliver(id);
    std::cout << "a mail on the idle chain " << idle << " ms, beside " << bombs << " bombs " << took << " ms\n";
    EXPECT_GE(took, 0) << chain.loop().Log();
    EXPECT_LE(took, idle + 5000);
    EXPECT_TRUE(chain.QuarantineRows(id).empty());

    const std::vector<velmoran::test::ForeignScans::Result> results = attack.All();
    EXPECT_EQ(results.size(), bombs);
    for (const auto& r : results) {
      EXPECT_TRUE(r.answered) << r.text;
      EXPECT_TRUE(r.code == nvavsd::scip::SRC_SUSPICIOUS || r.code == nvavsd::scip::SRC_ERROR)
          << r.code << " " << r.text;
    }
    EXPECT_EQ(attack.Wait(), 0);
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

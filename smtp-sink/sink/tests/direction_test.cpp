// The direction of a message, the inner-recipient test and the recipient
// table's wait.
#include "smtp-sink/sink/direction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/com/wire.h"
#include "platform/kobj/kobj.h"
#include "platform/timers/clock.h"
#include "smtp-sink/sink/recipient_table.h"
#include "smtp-sink/sink/tests/recip_storage_double.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink {
namespace {

const std::string kDomains = "example.org";
const std::string kIntranet = "10.1.0.0/16";

TEST(MessageDirection, Table) {
  test::RecipStorageDouble storage;
  storage.Know("boss@corp.test");
  struct Case {
    const char* name;
    std::vector<std::string> recipients;
    std::string address;
    int expected;
  } cases[] = {
      {"no recipients", {}, "192.0.2.7", kOutbound},
      // sendmail, or XFORWARD ADDR=[UNAVAILABLE] from any local account
      {"inner recipient, no client address", {"<boss@corp.test>"}, "", kInbound},
      {"inner by internal domains, no client address", {"a@example.org"}, "", kInbound},
      {"loopback", {"a@example.org"}, "127.0.0.1", kInbound},
      {"loopback prefix", {"a@example.org"}, "127.0.0.10", kInbound},
      {"intranet host", {"a@example.org"}, "10.1.2.3", kInternal},
      {"any other address", {"a@example.org"}, "192.0.2.7", kInbound},
      {"all recipients outside", {"x@elsewhere.test", "y@other.test"}, "10.1.2.3", kOutbound},
      {"one inner among outside ones", {"x@elsewhere.test", "SMTP:boss@corp.test"}, "192.0.2.7", kInbound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetMessageDirection(c.recipients, c.address, &storage, kDomains, kIntranet), c.expected) << c.name;
  }
  // Without the storage only the domain list speaks.
  EXPECT_EQ(GetMessageDirection({"boss@corp.test"}, "", nullptr, kDomains, kIntranet), kOutbound);
  EXPECT_EQ(CheckInnerRecipients(nullptr, {"a@EXAMPLE.org"}, "  example.org "), 0);
  EXPECT_EQ(CheckInnerRecipients(nullptr, {"no address here"}, kDomains), 1);
}

// The organisation's own clients: loopback and intranet hosts; no client
// address is not one.
TEST(MessageDirection, ClientOrigin) {
  const struct {
    const char* address;
    int origin;
    bool own;
  } cases[] = {
      {"", kClientNone, false},
      {"127.0.0.1", kClientLoopback, true},
      {"127.0.0.10", kClientLoopback, true},
      {"10.1.2.3", kClientIntranet, true},
      {"192.0.2.7", kClientOutside, false},
      {"10.2.0.1", kClientOutside, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetClientOrigin(c.address, kIntranet), c.origin) << c.address;
    EXPECT_EQ(IsOrganisationClient(c.address, kIntranet), c.own) << c.address;
  }
}

TEST(MessageDirection, FindSubstringNoCase) {
  const char* text = "Content-Type: Multipart/Mixed";
  EXPECT_EQ(FindSubstringNoCase(text, "multipart/", 29), text + 14);
  EXPECT_EQ(FindSubstringNoCase(text, "multipart/", 20), nullptr);  // runs past the length
  EXPECT_EQ(FindSubstringNoCase(text, "", 0), text);
  EXPECT_EQ(FindSubstringNoCase(text, "signed", 100), nullptr);
}

class RecipientTable : public ::testing::Test {
 protected:
  void SetUp() override { m_stop = plat::CreateEvent(true, false); }
  void TearDown() override { plat::CloseHandle(m_stop); }

  velmoran::test::TempRoot m_root;
  plat::Handle m_stop = nullptr;
  RecipientTableWait m_wait;
};

TEST_F(RecipientTable, GoesOnAtOnceWhenTheClassIsNotServed) {
  plat::TestClock clock;  // any wait would block until the test advances it
  EXPECT_EQ(m_wait.WaitForSmtpAddrTable(m_stop), nullptr);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST_F(RecipientTable, ReadyStorageAnswersThroughTheProxy) {
  auto storage = std::make_shared<test::RecipStorageDouble>();
  storage->Know("boss@corp.test");
  auto server = test::ServeRecipStorage(storage);
  ASSERT_TRUE(server);
  auto proxy = m_wait.WaitForSmtpAddrTable(m_stop);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(CheckInnerRecipients(proxy.get(), {"boss@corp.test"}, ""), 0);
  EXPECT_EQ(CheckInnerRecipients(proxy.get(), {"stranger@corp.test"}, ""), 1);
}

// The storage of the waits below, handed out in this process so that only
// the wait runs on the test clock.
std::shared_ptr<test::RecipStorageDouble> g_storage;

HRESULT CreateInProcess(std::unique_ptr<directory::INVRecipStorage>& out) {
  out = std::make_unique<test::RecipStorageRef>(g_storage);
  return S_OK;
}

TEST_F(RecipientTable, NotReadyMessagesShareOneWait) {
  auto storage = g_storage = std::make_shared<test::RecipStorageDouble>();
  storage->isReady = false;
  RecipientTableWait wait(&CreateInProcess);
  plat::TestClock clock;
  auto first = std::async(std::launch::async, [&] { return wait.WaitForSmtpAddrTable(m_stop) != nullptr; });
  auto second = std::async(std::launch::async, [&] { return wait.WaitForSmtpAddrTable(m_stop) != nullptr; });
  auto gone = [](std::future<bool>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
  };
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(kRecipientTableBudgetMs - kRecipientTablePollMs);
  EXPECT_FALSE(gone(first, std::chrono::milliseconds(200)));
  // The budget passes once for both: the second message does not wait again.
  clock.Advance(kRecipientTablePollMs);
  ASSERT_TRUE(gone(first, std::chrono::seconds(10)));
  ASSERT_TRUE(gone(second, std::chrono::seconds(10)));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // Later messages ask once and do not wait again.
  EXPECT_EQ(wait.WaitForSmtpAddrTable(m_stop), nullptr);
  // Once the table is ready it is used.
  storage->isReady = true;
  EXPECT_NE(wait.WaitForSmtpAddrTable(m_stop), nullptr);
}

int g_notServedAsks = 0;

// Unserved until g_storage is set.
HRESULT CreateWhenServed(std::unique_ptr<directory::INVRecipStorage>& out) {
  ++g_notServedAsks;
  if (!g_storage) return plat::com::RPC_S_SERVER_UNAVAILABLE;
  out = std::make_unique<test::RecipStorageRef>(g_storage);
  return S_OK;
}

TEST_F(RecipientTable, UnservedClassIsAskedForAgainOnlyAfterTheRecheckTime) {
  g_storage.reset();
  g_notServedAsks = 0;
  RecipientTableWait wait(&CreateWhenServed);
  plat::TestClock clock;
  EXPECT_EQ(wait.WaitForSmtpAddrTable(m_stop), nullptr);
  g_storage = std::make_shared<test::RecipStorageDouble>();
  EXPECT_EQ(wait.WaitForSmtpAddrTable(m_stop), nullptr);
  EXPECT_EQ(g_notServedAsks, 1);
  clock.Advance(kRecipientTableRecheckMs);
  EXPECT_NE(wait.WaitForSmtpAddrTable(m_stop), nullptr);
  EXPECT_NE(wait.WaitForSmtpAddrTable(m_stop), nullptr);
  EXPECT_EQ(g_notServedAsks, 3);
}

TEST_F(RecipientTable, StopEventEndsTheWait) {
  g_storage = std::make_shared<test::RecipStorageDouble>();
  g_storage->isReady = false;
  RecipientTableWait wait(&CreateInProcess);
  plat::TestClock clock;
  auto waiting = std::async(std::launch::async, [&] { return wait.WaitForSmtpAddrTable(m_stop) != nullptr; });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  plat::SetEvent(m_stop);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace velmoran::smtpsink

// NVMAProvider against a real agent run as the service "NVMA".
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace {

using velmoran::test::AgentService;
using velmoran::test::Eventually;

constexpr const char* kName = "Norvane Velmoran Daemon";
constexpr const char* kOid = velmoran::oid::kProductArea;

// A settings store and statistics that only record what the provider does.
struct FakeSettings {
  std::atomic<int> sessions{0}, clears{0}, reads{0}, dumps{0};
  void setSession(NvmaConnection* c) { (c ? sessions : clears)++; }
  bool read(bool generalOnly) {
    EXPECT_FALSE(generalOnly);
    reads++;
    return true;
  }
  void dump() { dumps++; }
};
struct FakeStatistics {
  std::atomic<NvmaConnection*> connection{nullptr};
  void setSession(NvmaConnection* c) { connection = c; }
};

// Collects the messages the provider passes on to the process.
struct Inbox {
  std::mutex mu;
  std::vector<uint32_t> ids;
  std::vector<std::string> changed;
  NVMASTATUS operator()(HNVMAMSG msg) {
    std::lock_guard<std::mutex> g(mu);
    ids.push_back(NVMAGetMessageID(msg));
    if (NVMAGetMessageID(msg) == CHN_POLICY_CHANGED) {
      ChangeCursor cursor;
      if (ZbpGetFirstChange(msg, &cursor) == 0) {
        ZbPolicyVar var = nullptr;
        ZbpCreatePolicyVar(&var);
        while (ZbpGetNextChange(&cursor, var) == 0) {
          char text[256] = {};
          ZbpGetOID(var, text, sizeof(text));
          changed.push_back(text);
        }
        ZbpClose(var);
      }
    }
    return 0x04000123u;
  }
  bool HasChange(const std::string& oid) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(changed.begin(), changed.end(), oid) != changed.end();
  }
  size_t Count(uint32_t id) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
  }
};

// base + "." + 1 to 3 digits + "." + 1 to 3 digits.
bool IsTemplateOid(const std::string& base, const std::string& oid) {
  if (oid.rfind(base + ".", 0) != 0) return false;
  std::string rest = oid.substr(base.size() + 1);
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Sends one message from the test's own module to the provider's module.
NVMASTATUS SendTo(HNVMAMODULE from, const std::string& to, uint32_t id, std::vector<uint8_t>* reply) {
  ZbPolicyVar dest = nullptr;
  ZbpCreatePolicyOID(to.c_str(), &dest);
  HNVMAMSG msg = nullptr;
  NVMACreateMessage(id, &msg);
  NVMASTATUS st = NVMASendMessage(from, dest, msg, 10000);
  if (reply) {
    const void* p = nullptr;
    uint32_t n = 0;
    NVMAGetResponseDataBuffer(msg, &p, &n);
    reply->assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  NVMADeleteMessage(msg);
  ZbpClose(dest);
  return st;
}

// The variable whose read confirms a connection (written by the set-up).
bool SetConfirmVariable() { return velmoran::test::Set(velmoran::oid::kMibVersion, "1"); }

// Destroys a provider while a test clock is installed (its clean-up sleeps).
template <class P>
void DestroyDriven(plat::TestClock& clock, std::unique_ptr<P>& provider) {
  velmoran::test::Drive<bool>(clock, [&] {
    provider.reset();
    return true;
  });
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace{root.path()};
};

}  // namespace

TEST_F(ProviderTest, StoppedAgentServiceIsAskedFiveTimesThenStartedAndTheSessionHandedOver) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  ASSERT_TRUE(agent.Stop());
  FakeSettings settings;
  FakeStatistics statistics;
  {
    plat::TestClock clock;
    auto owned = std::make_unique<NVMAProvider>();
    NVMAProvider& provider = *owned;
    provider.attachSettings(&settings);
    provider.attachStatistics(&statistics);
    // The clock moves over the provider's pauses only while the agent it
    // started is not still starting (its start polls wait for that state).
    auto [ok, advanced] = velmoran::test::Drive<bool>(
        clock, [&] { return provider.init(kName, kOid, false); }, 2000, [&] { return agent.Settled(); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(provider.isCheckedInMB());
    EXPECT_GE(advanced, 8000u) << "four pauses of 2 s between the five questions";
    std::string text = trace.Text();
    size_t start = text.find("SMStartService()");
    ASSERT_NE(start, std::string::npos);
    std::string before = text.substr(0, start);
    size_t asks = 0;
    for (size_t p = before.find("SMGetServiceCurrentState()"); p != std::string::npos;
         p = before.find("SMGetServiceCurrentState()", p + 1))
      ++asks;
    EXPECT_EQ(asks, 5u);
    EXPECT_EQ(provider.moduleOid(), kOid);

    EXPECT_EQ(settings.sessions, 1);
    EXPECT_EQ(settings.reads, 1);
    EXPECT_EQ(settings.dumps, 1);
    EXPECT_EQ(statistics.connection.load(), &provider);
    EXPECT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));
    DestroyDriven(clock, owned);
  }
  // Destruction took the session back from both.
  EXPECT_EQ(settings.clears, 1);
  EXPECT_EQ(statistics.connection.load(), nullptr);
}

TEST_F(ProviderTest, TakenModuleOidIsReplacedByATemplateAndStandardMessagesAreAnswered) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  velmoran::test::Session occupant(kOid);
  ASSERT_EQ(occupant.status, NVMA_OK);

  Inbox inbox;  // outlives the provider, whose pump calls it
  NVMAProvider provider;
  provider.setCallback(std::ref(inbox));
  ASSERT_TRUE(provider.init(kName, kOid, false));
  ASSERT_TRUE(provider.isCheckedInMB());
  const std::string oid = provider.moduleOid();
  EXPECT_TRUE(IsTemplateOid(kOid, oid)) << oid;
  EXPECT_NE(trace.Text().find("can't check in at the MB with oid '1.3.6.1.4.1.6047.20', error 84000009"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));

  std::vector<uint8_t> reply;
  EXPECT_EQ(SendTo(occupant.session(), oid, NVMAM_GET_VERSION, &reply), NVMA_OK);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0x00, 0x09}));
  provider.setVersion(0x0114);  // a program's own version
  EXPECT_EQ(SendTo(occupant.session(), oid, NVMAM_GET_VERSION, &reply), NVMA_OK);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0x14, 0x01}));
  EXPECT_EQ(SendTo(occupant.session(), oid, NVMAM_PING, nullptr), NVMA_OK);
  EXPECT_EQ(SendTo(occupant.session(), oid, 0x24049999u, nullptr), 0x04000123u) << "other messages reach the callback";
  EXPECT_EQ(inbox.Count(NVMAM_GET_VERSION) + inbox.Count(NVMAM_PING), 0u);
  EXPECT_EQ(inbox.Count(0x24049999u), 1u);

  // Templates are fresh each time and keep the base.
  std::string a, b;
  ASSERT_TRUE(FNVMAProvider::createOidbyTemplate("1.2.3", a));
  ASSERT_TRUE(FNVMAProvider::createOidbyTemplate("1.2.3", b));
  EXPECT_TRUE(IsTemplateOid("1.2.3", a)) << a;
  EXPECT_FALSE(FNVMAProvider::createOidbyTemplate("", a));
}

TEST_F(ProviderTest, ReconnectWaitsSixtySecondsAfterAFailedAttempt) {
  plat::TestClock clock;
  auto owned = std::make_unique<NVMAProvider>();
  NVMAProvider& provider = *owned;
  EXPECT_FALSE(provider.Reconnect()) << "no attempt yet";
  auto [ok, advanced] = velmoran::test::Drive<bool>(clock, [&] { return provider.init(kName, kOid, false); });
  ASSERT_TRUE(ok) << "init succeeds without an agent";
  EXPECT_EQ(provider.getSession(), nullptr);
  EXPECT_FALSE(provider.isCheckedInMB());
  EXPECT_NE(trace.Text().find("Don't need to start message pump"), std::string::npos);

  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  const uint64_t last = provider.lastAttemptTick();
  const uint64_t now = static_cast<uint32_t>(clock.Now());
  ASSERT_LE(now - last, 59000u);
  clock.Advance(59000 - (now - last));
  EXPECT_FALSE(provider.Reconnect()) << "59 s after the last attempt";
  EXPECT_FALSE(provider.isCheckedInMB());
  clock.Advance(1000);
  auto [tried, more] = velmoran::test::Drive<bool>(clock, [&] { return provider.Reconnect(); });
  EXPECT_TRUE(tried);
  EXPECT_TRUE(provider.isCheckedInMB());
  EXPECT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));
  EXPECT_FALSE(provider.Reconnect()) << "fully connected";
  DestroyDriven(clock, owned);
}

TEST_F(ProviderTest, AgentRestartIsSurvivedWithSubscriptionsRenewed) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  plat::TestClock clock;
  Inbox inbox;  // outlives the provider, whose pump calls it
  auto owned = std::make_unique<NVMAProvider>();
  NVMAProvider& provider = *owned;
  provider.setCallback(std::ref(inbox));
  ASSERT_TRUE(provider.init(kName, kOid, false));
  ASSERT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));
  ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kTalmirePort, "2000"));
  ASSERT_TRUE(Eventually([&] { return inbox.HasChange(velmoran::oid::kTalmirePort); }));

  ASSERT_TRUE(agent.Stop());
  ASSERT_TRUE(Eventually([&] { return !provider.isMsgPumpRunning(); }));
  EXPECT_EQ(inbox.Count(NVMAM_QUERY_END_SESSION), 1u);
  EXPECT_EQ(inbox.Count(NVMAM_END_SESSION), 1u);
  ASSERT_TRUE(agent.Start());

  clock.Advance(kNvmaReconnectMs);
  auto [tried, advanced] = velmoran::test::Drive<bool>(clock, [&] { return provider.Reconnect(); });
  ASSERT_TRUE(tried);
  ASSERT_TRUE(provider.isCheckedInMB());
  ASSERT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));
  ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kTalmirePort, "2001"));
  ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kResetStart, "stamp", true));
  EXPECT_TRUE(Eventually([&] { return inbox.HasChange(velmoran::oid::kResetStart); }));
  EXPECT_TRUE(Eventually([&] { return inbox.Count(CHN_POLICY_CHANGED) == 3u; }));
  DestroyDriven(clock, owned);
}

// A provider destroyed as soon as its start returned, before its pump
// thread may have run: the thread still ends before the provider is gone
// (under load it was left to run later on the freed provider).
TEST_F(ProviderTest, ProviderDestroyedRightAfterItsStartLeavesNoPumpThreadBehind) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  constexpr size_t kRounds = 10;
  for (size_t round = 1; round <= kRounds; ++round) {
    auto provider = std::make_unique<NVMAProvider>();
    ASSERT_TRUE(provider->init(kName, kOid, false));
    provider.reset();
    ASSERT_EQ(trace.Count("*** leave NVMAProvider::MsgPumpThread ***"), round);
  }
}

TEST_F(ProviderTest, PolicyErrorsRaiseAlertsButAWriteTimeOutDoesNot) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(SetConfirmVariable());
  NVMAProvider provider;
  ASSERT_TRUE(provider.init(kName, kOid, false));
  NvReportPolicyWriteError(velmoran::oid::kServiceStatus, static_cast<int32_t>(NVMA_E_TIMEOUT));
  NvReportPolicyWriteError(velmoran::oid::kLastStatisticsReset, -508);
  NvReportPolicyReadError(velmoran::oid::kTalmirePort, -3);
  std::string out;
  ASSERT_TRUE(Eventually(
      [&] {
        return velmoran::test::Ctl({"alerts"}, &out) == 0 && out.find("\t80\t3\t") != std::string::npos &&
               out.find("\t90\t3\t") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << out;
  EXPECT_NE(out.find("\t90\t3\t1.3.6.1.4.1.6047.20.2.3 ()\t"), std::string::npos) << out;
  EXPECT_EQ(out.find(velmoran::oid::kServiceStatus), std::string::npos) << "no alert for a time-out";
  EXPECT_NE(out.find("\t80\t3\t1.3.6.1.4.1.6047.20.1.100.70.20 ()\t"), std::string::npos) << out;
  std::string text = trace.Text();
  EXPECT_NE(text.find("Failed writing 1.3.6.1.4.1.6047.20.2.10 with error: -2080374772"), std::string::npos);
  EXPECT_NE(text.find("Failed reading 1.3.6.1.4.1.6047.20.1.100.70.20 with error: -3"), std::string::npos);
}

TEST_F(ProviderTest, VersionControlVariantRegistersWithVchAndItsOwnSubtrees) {
  AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  {
    Inbox inbox;  // outlives the provider, whose pump calls it
    vch::NVMAProvider provider;
    provider.setCallback(std::ref(inbox));
    ASSERT_TRUE(provider.init("Norvane Quarantine Manager", vlt::oid::kVltModule, false));
    ASSERT_TRUE(provider.isCheckedInMB());
    ASSERT_TRUE(Eventually([&] { return provider.isMsgPumpRunning(); }));
    ASSERT_TRUE(velmoran::test::Set("1.3.6.1.4.1.6047.18.1.5", "1"));
    ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kResetStart, "x", true));  // not subscribed here
    ASSERT_TRUE(velmoran::test::Set("1.3.6.1.4.1.6047.20.1.5", "1"));
    ASSERT_TRUE(Eventually([&] { return inbox.HasChange("1.3.6.1.4.1.6047.20.1.5"); }));
    EXPECT_TRUE(inbox.HasChange("1.3.6.1.4.1.6047.18.1.5"));
    EXPECT_FALSE(inbox.HasChange(velmoran::oid::kResetStart));
  }
  std::string text = trace.Text();
  EXPECT_NE(text.find("checking in VCH..."), std::string::npos);
  EXPECT_NE(text.find("Message VCHM_REGISTER_MODULE is sended successfully."), std::string::npos);
  EXPECT_NE(text.find("trying check in MB 0:1.3.6.1.4.1.6047.20.1111"), std::string::npos);
  EXPECT_EQ(text.find("Couldn't unregister from vch"), std::string::npos);
  EXPECT_EQ(text.find(velmoran::oid::kMibVersion), std::string::npos) << "no confirming read";
}

namespace {
std::vector<std::pair<int, uint32_t>> g_calls;
void HandlerA(const uint8_t*, size_t size) { g_calls.emplace_back(1, static_cast<uint32_t>(size)); }
void HandlerB(const uint8_t*, size_t size) { g_calls.emplace_back(2, static_cast<uint32_t>(size)); }
}  // namespace

TEST_F(ProviderTest, TaskHandlersAreCalledByTheRecordsTaskId) {
  NVMAProvider provider;
  EXPECT_FALSE(provider.AddTaskHandler(0xFFFFFFFFu, HandlerA));
  EXPECT_FALSE(provider.AddTaskHandler(7, nullptr));
  ASSERT_TRUE(provider.AddTaskHandler(7, HandlerA));
  ASSERT_TRUE(provider.AddTaskHandler(7, HandlerB));
  ASSERT_TRUE(provider.AddTaskHandler(8, HandlerA));
  // u16 size, then the u32 task id.
  std::vector<uint8_t> record(278, 0);
  record[2] = 7;
  g_calls.clear();
  provider.HandleTask(record.data(), record.size());
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, uint32_t>>{{1, 278}, {2, 278}}));
  EXPECT_TRUE(provider.DeleteTaskHandler(7, HandlerA));
  EXPECT_FALSE(provider.DeleteTaskHandler(7, HandlerA));
  g_calls.clear();
  provider.HandleTask(record.data(), record.size());
  provider.HandleTask(record.data(), 4);  // too short to hold a task id
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, uint32_t>>{{2, 278}}));
}

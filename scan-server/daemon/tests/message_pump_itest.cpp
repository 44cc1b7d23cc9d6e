// The agent's simple messages as the scan server's pump answers them, before
// the start-up has loaded the engines: the version, the work directory with
// its free-space alert, the end-of-session question, messages it does not
// know, and the database requests that wait for the start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "scan-server/daemon/message_pump.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "tests/support/agent/alert_agent.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

// The settings the pump reads, from a real agent, with this process checked
// in as the server for its alerts.
class PumpSetting {
 public:
  PumpSetting() {
    EXPECT_TRUE(m_alerts.Start("nvavsd", velmoran::oid::kScanServerArea));
    PolicyClientInit();
    ZbpCreatePolicyOID("1.3.6.1.4.1.6047.18.1.97", &m_oid);
    EXPECT_EQ(NVMARegisterModule(&m_module, m_oid), NVMA_OK);
    m_policy = std::make_unique<FPolicy>(m_module);
    // More free space asked for than any disk here has.
    EXPECT_EQ(m_policy->setInt(oid::kWorkDirFreeSpaceLimit, 0x7FFFFFFF), 0);
    m_settings = std::make_unique<CSettings>(m_policy.get());
    EXPECT_TRUE(m_settings->updateWorkingDirectory());
    m_settings->updateWorkDirFreeSpaceLimit();
    g_theSettings = m_settings.get();
  }
  ~PumpSetting() {
    g_theSettings = nullptr;
    m_settings.reset();
    m_policy.reset();
    if (m_module != nullptr) NVMAUnregisterModule(m_module);
    if (m_oid != nullptr) ZbpClose(m_oid);
  }
  PumpSetting(const PumpSetting&) = delete;
  PumpSetting& operator=(const PumpSetting&) = delete;

  std::string workDirectory() const { return m_settings->getWorkingDirectory(); }
  size_t alerts(int id) { return m_alerts.Count(id); }

 private:
  velmoran::test::TempRoot m_root;
  velmoran::test::AlertAgent m_alerts;
  ZbPolicyVar m_oid = nullptr;
  HNVMAMODULE m_module = nullptr;
  std::unique_ptr<FPolicy> m_policy;
  std::unique_ptr<CSettings> m_settings;
};

// The pump's answer to one message: its status and response data.
std::pair<NVMASTATUS, std::string> Answer(uint32_t id) {
  HNVMAMSG msg = nullptr;
  EXPECT_EQ(NVMACreateMessage(id, &msg), NVMA_OK);
  const NVMASTATUS status = message_pump_callback(msg, nullptr);
  const void* data = nullptr;
  uint32_t size = 0;
  NVMAGetResponseDataBuffer(msg, &data, &size);
  std::string response(static_cast<const char*>(data), size);
  NVMADeleteMessage(msg);
  return {status, response};
}

void SimpleMessagesBeforeTheStart() {
  PumpSetting setting;
  ASSERT_FALSE(g_bStarted.load());
  const std::string workDirectory = setting.workDirectory();
  struct Case {
    const char* what;
    uint32_t id;
    NVMASTATUS status;
    std::string response;
  } cases[] = {
      {"version 1602", kMsgGetVersion, kStatusHandled, std::string("\x42\x06", 2)},
      {"work directory", kMsgGetWorkDirectory, kStatusHandled, workDirectory + '\0'},
      {"end of the session asked", kMsgQueryEndSession, kStatusHandled, ""},
      {"a message it does not know", 0x12345678, kStatusHandled, ""},
      {"database validation", kMsgDbuValidate, kStatusNotReady, ""},
      {"database update", kMsgDbuUpdate, kStatusNotReady, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Answer(c.id), std::make_pair(c.status, c.response));
  }
  // The work directory's disk has less free space than asked for: alert
  // 250, once per 15 s of queries.
  ASSERT_TRUE(velmoran::test::Eventually([&] { return setting.alerts(250) == 1; }));
  EXPECT_EQ(Answer(kMsgGetWorkDirectory).second, workDirectory + '\0');
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(setting.alerts(250), 1u);
}

// In a process of its own: the alerts' agent session is process-wide, and
// would otherwise be left pointing at this test's closed session for the
// tests after it.
TEST(MessagePumpTest, SimpleMessagesBeforeTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SimpleMessagesBeforeTheStart();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nvavsd

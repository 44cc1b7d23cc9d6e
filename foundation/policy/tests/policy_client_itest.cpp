// The policy client against a real agent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "platform/bytes.h"
#include "scan-server/protocol/policy_oids.h"
#include "standins/agent/nvma_types.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"

namespace {

class PolicyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    NVMAInitialize(NVMA_API_VERSION, 0);
    session = Register(velmoran::oid::kProductArea);
    ASSERT_NE(session, nullptr);
    PolicyClientInit();
  }
  void TearDown() override {
    for (auto m : modules) NVMAUnregisterModule(m);
    policy_client_testing::Reset();
    policy_client_testing::SetHandlerOid(nullptr);
  }
  HNVMAMODULE Register(const char* oid) {
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(oid, &var);
    HNVMAMODULE m = nullptr;
    NVMARegisterModule(&m, var);
    ZbpClose(var);
    if (m) modules.push_back(m);
    return m;
  }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  HNVMAMODULE session = nullptr;
  std::vector<HNVMAMODULE> modules;
};

const char* const kOid = "1.3.6.1.4.1.6047.20.1.100.10";

}  // namespace

TEST_F(PolicyClientTest, EveryCallFailsBeforeInit) {
  policy_client_testing::Reset();
  int32_t value = 77;
  EXPECT_EQ(ZbpGetPolicyInt(session, kOid, &value, 5), ZBP_E_NOT_INITIALIZED);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(ZbpSetPolicyInt(session, kOid, 1), ZBP_E_NOT_INITIALIZED);
  EXPECT_EQ(PolicyClientCheckOut(session), ZBP_E_NOT_INITIALIZED);
  ChangeCursor c;
  EXPECT_EQ(ZbpGetFirstChange(nullptr, &c), ZBP_E_NOT_INITIALIZED);
}

TEST_F(PolicyClientTest, IntegersAndTextsRoundTrip) {
  int32_t value = 0;
  EXPECT_EQ(ZbpGetPolicyInt(session, kOid, &value, 5), ZBP_E_NO_OID);
  EXPECT_EQ(value, 0);  // left alone when the get fails
  ASSERT_EQ(ZbpSetPolicyInt(session, kOid, -12), 0);
  EXPECT_EQ(ZbpGetPolicyInt(session, kOid, &value, 5), 0);
  EXPECT_EQ(value, -12);
  ASSERT_EQ(ZbpSetPolicyStringW(session, kOid, "0123456789"), 0);
  // A text where an integer is expected: the default, and the error.
  EXPECT_EQ(ZbpGetPolicyInt(session, kOid, &value, 5), ZBP_E_TYPE);
  EXPECT_EQ(value, 5);
  char buf[4];
  EXPECT_EQ(ZbpGetPolicyStringW(session, kOid, buf, sizeof(buf), "x"), ZBP_E_BUFFER);
  EXPECT_STREQ(buf, "012");
  char big[32];
  EXPECT_EQ(ZbpGetPolicyStringA(session, kOid, big, sizeof(big), "x"), 0);
  EXPECT_STREQ(big, "0123456789");
  ASSERT_EQ(ZbpSetPolicyInt(session, kOid, 3), 0);
  EXPECT_EQ(ZbpGetPolicyStringW(session, kOid, big, sizeof(big), "fallback"), ZBP_E_TYPE);
  EXPECT_STREQ(big, "fallback");
  const uint8_t bin[] = {0, 1, 2, 255};
  ASSERT_EQ(ZbpSetPolicyBinary(session, kOid, bin, sizeof(bin)), 0);
  uint8_t back[8];
  uint32_t size = sizeof(back);
  EXPECT_EQ(ZbpGetPolicyBinary(session, kOid, back, &size), 0);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(back, bin, 4), 0);
}

TEST_F(PolicyClientTest, OnlyAVariableNobodyHasSetReadsAsMissing) {
  int32_t value = 0;
  char text[4];
  EXPECT_TRUE(PolicyVariableMissing(ZbpGetPolicyInt(session, kOid, &value, 5)));
  EXPECT_TRUE(PolicyVariableMissing(ZbpGetPolicyStringW(session, kOid, text, sizeof(text), "")));
  ASSERT_EQ(ZbpSetPolicyStringW(session, kOid, "0123456789"), 0);
  std::vector<int32_t> failed = {
      ZbpGetPolicyInt(session, kOid, &value, 5),                   // another type
      ZbpGetPolicyStringW(session, kOid, text, sizeof(text), ""),  // does not fit
  };
  agent.Kill(SIGKILL);
  failed.push_back(ZbpGetPolicyInt(session, "1.3.6.1.4.1.6047.20.1.100.11", &value, 5));  // no agent
  for (int32_t rc : failed) {
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(PolicyVariableMissing(rc)) << rc;
  }
}

TEST_F(PolicyClientTest, TablesAreFetchedChangedAndStoredWhole) {
  ZbPolicyVar table = nullptr;
  ASSERT_EQ(ZbpCreatePolicyTable(&table), 0);
  ASSERT_EQ(ZbpInsertRow(table, -1), 0);
  ASSERT_EQ(ZbpSetCellStringW(table, 0, 0, "task"), 0);
  ASSERT_EQ(ZbpSetCellInt(table, 0, 1, 1), 0);
  ASSERT_EQ(StorePolicyVar(session, table, "1.3.6.1.4.1.6047.20.4.30"), 0);
  ZbPolicyVar got = nullptr;
  ASSERT_EQ(ZbpGetPolicy(session, "1.3.6.1.4.1.6047.20.4.30", &got), 0);
  uint32_t rows = 0, cols = 0;
  EXPECT_EQ(ZbpGetTableDimensions(got, &rows, &cols), 0);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(cols, 2u);
  char text[16];
  EXPECT_EQ(ZbpGetCellStringA(got, 0, 0, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "task");
  ZbpClose(got);
  EXPECT_EQ(ZbpGetPolicy(session, "1.3.6.1.4.1.6047.20.4.31", &got), ZBP_E_NO_OID);
  EXPECT_EQ(got, nullptr);
}

TEST_F(PolicyClientTest, ASetReplyOfAnotherSizeIsACommunicationFailure) {
  const char* fake = "1.3.6.1.4.1.6047.99.15";
  HNVMAMODULE handler = Register(fake);
  ASSERT_NE(handler, nullptr);
  HNVMAPUMP pump = nullptr;
  NVMAInitMessagePump(handler, &pump);
  std::thread t([&] {
    NVMARunMessagePump(
        pump,
        [](HNVMAMSG msg, void*) -> NVMASTATUS {
          uint8_t eight[8] = {};
          NVMASetResponseData(msg, eight, sizeof(eight));
          return NVMA_OK;
        },
        nullptr);
  });
  policy_client_testing::SetHandlerOid(fake);
  EXPECT_EQ(ZbpSetPolicyInt(session, kOid, 1), ZBP_E_COMM);
  NVMAStopMessagePump(pump);
  t.join();
}

TEST_F(PolicyClientTest, ChangeCursorBounds) {
  HNVMAMSG msg = nullptr;
  NVMACreateMessage(0x24030008, &msg);
  ChangeCursor c;
  EXPECT_EQ(ZbpGetFirstChange(msg, &c), ZBP_E_RANGE);
  NVMADeleteMessage(msg);
  NVMACreateMessage(CHN_POLICY_CHANGED, &msg);
  EXPECT_EQ(ZbpGetFirstChange(msg, &c), 0);
  ZbPolicyVar v = nullptr;
  ZbpCreatePolicyVar(&v);
  EXPECT_EQ(ZbpGetNextChange(&c, v), ZBP_E_NO_DATA);
  ZbpClose(v);
  NVMADeleteMessage(msg);
}

TEST_F(PolicyClientTest, SubscribersReadTheChangedOids) {
  HNVMAMODULE watcher = Register(velmoran::oid::kScanServerSettings);
  ZbPolicyVar subtree = nullptr;
  ZbpCreatePolicyOID((std::string(velmoran::oid::kScanServerSettings) + ".*").c_str(), &subtree);
  ASSERT_EQ(PolicyClientCheckIn(watcher, subtree), 0);
  ZbpClose(subtree);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> oids;
    int32_t firstRc = 1;
  } seen;
  HNVMAPUMP pump = nullptr;
  NVMAInitMessagePump(watcher, &pump);
  std::thread t([&] {
    NVMARunMessagePump(
        pump,
        [](HNVMAMSG msg, void* ctx) -> NVMASTATUS {
          auto* s = static_cast<Seen*>(ctx);
          ChangeCursor c;
          int32_t rc = ZbpGetFirstChange(msg, &c);
          ZbPolicyVar v = nullptr;
          ZbpCreatePolicyVar(&v);
          std::lock_guard<std::mutex> g(s->m);
          s->firstRc = rc;
          char text[128];
          while (ZbpGetNextChange(&c, v) == 0 && ZbpGetOID(v, text, sizeof(text)) == 0) s->oids.push_back(text);
          ZbpClose(v);
          s->cv.notify_all();
          return NVMA_OK;
        },
        &seen);
  });
  ZbPolicyVar vars[3] = {};
  CreateIntPolicyVar(1, &vars[0], nvavsd::oid::kPortNumber);
  CreateIntPolicyVar(2, &vars[1], nvavsd::oid::kResetStart);
  CreateIntPolicyVar(3, &vars[2], nvavsd::oid::kEnginesTable);
  int32_t failed = 7;
  EXPECT_EQ(PolicyClientSetPolicyGroup(session, vars, 3, &failed), 0);
  EXPECT_EQ(failed, -1);
  for (auto v : vars) ZbpClose(v);
  {
    std::unique_lock<std::mutex> g(seen.m);
    ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(10), [&] { return !seen.oids.empty(); }));
    EXPECT_EQ(seen.firstRc, 0);
    EXPECT_EQ(seen.oids, (std::vector<std::string>{nvavsd::oid::kPortNumber, nvavsd::oid::kEnginesTable}));
  }
  EXPECT_EQ(PolicyClientCheckOut(watcher), 0);
  NVMAStopMessagePump(pump);
  t.join();
}

TEST_F(PolicyClientTest, TheThirtyTwoBitClientsMessages) {
  ASSERT_EQ(ZbpSetPolicyInt(session, "1.3.6.1.4.1.6047.20.1.1", 1), 0);
  ASSERT_EQ(ZbpSetPolicyInt(session, "1.3.6.1.4.1.6047.20.1.5", 5), 0);
  ZbPolicyVar v = nullptr;
  ZbpCreatePolicyOID("1.3.6.1.4.1.6047.20.1.1", &v);
  EXPECT_EQ(PolicyClientGetNextOid(session, v), 0);
  char text[64];
  ZbpGetOID(v, text, sizeof(text));
  EXPECT_STREQ(text, "1.3.6.1.4.1.6047.20.1.5");
  EXPECT_EQ(PolicyClientGetNextOid(session, v), ZBP_E_NO_OID);
  ZbPolicyVar copy = nullptr;
  ZbpCreatePolicyVar(&copy);
  EXPECT_EQ(ZbpCopyOID(copy, v), 0);
  EXPECT_EQ(PolicyClientGetPolicy(session, copy), 0);
  int32_t n = 0;
  EXPECT_EQ(ZbpGetInt(copy, &n), 0);
  EXPECT_EQ(n, 5);
  ZbpClose(copy);
  ZbpClose(v);

  uint8_t state[8];
  uint32_t size = sizeof(state);
  EXPECT_EQ(PolicyClientGetState(session, 0, state, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(plat::LoadU32le(state), 2u);  // variables held
  size = 4;
  EXPECT_EQ(PolicyClientGetState(session, 0, state, &size), ZBP_E_BUFFER);

  auto file = root / "p.txt";
  std::ofstream(file) << "1.3.6.1.4.1.6047.20.1.7 = \"imported\"\n";
  EXPECT_EQ(PolicyClientImportFile(session, file.c_str()), 0);
  EXPECT_EQ(ZbpGetPolicyStringA(session, "1.3.6.1.4.1.6047.20.1.7", text, sizeof(text), ""), 0);
  EXPECT_STREQ(text, "imported");
  EXPECT_EQ(PolicyClientImportFile(session, (root / "missing.txt").c_str()), ZBP_E_NO_FILE);
  EXPECT_EQ(PolicyClientImportFile(session, std::string(300, 'a').c_str()), ZBP_E_RANGE);
}

TEST(PolicyClientDownTest, AnAbsentAgentGivesTheAgentStatus) {
  velmoran::test::TempRoot root;
  PolicyClientInit();
  int32_t value = 3;
  // No registration is possible: the session is null and the send fails at once.
  EXPECT_EQ(ZbpGetPolicyInt(nullptr, kOid, &value, 5), static_cast<int32_t>(NVMA_E_SENDER_NOT_REGISTERED));
  EXPECT_EQ(value, 3);
  policy_client_testing::Reset();
}

// The policy client against a real agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/bytes.h"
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

namespace {
const char* const kTable = velmoran::oid::kPrivateScheduledTasksTable;

// Adds a row holding `id` by reading, changing and storing the whole table,
// reading it again while another writer stored it first: the stores made.
int AddRowByReadModifyStore(PolicySession session, const std::string& id, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    ZbPolicyVar table = nullptr;
    if (ZbpGetPolicy(session, kTable, &table) != 0) return -1;
    uint32_t rows = 0, columns = 0;
    ZbpGetTableDimensions(table, &rows, &columns);
    ZbpInsertRow(table, -1);
    ZbpSetCellStringA(table, rows, 0, id.c_str());
    int32_t rc = PolicyClientSetPolicy(session, table);
    ZbpClose(table);
    if (rc == 0) return 1;
    if (rc != ZBP_E_TABLE_CHANGED) return -1;
  }
  return 0;
}

std::vector<std::string> TableColumn0(PolicySession session) {
  std::vector<std::string> out;
  ZbPolicyVar table = nullptr;
  if (ZbpGetPolicy(session, kTable, &table) != 0) return out;
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(table, &rows, &columns);
  char text[64];
  for (uint32_t r = 0; r < rows; ++r)
    if (ZbpGetCellStringA(table, r, 0, text, sizeof(text)) == 0) out.emplace_back(text);
  ZbpClose(table);
  return out;
}

void StoreFreshTable(PolicySession session, const char* id) {
  ZbPolicyVar table = nullptr;
  ZbpCreatePolicyTable(&table);
  ZbpSetOID(table, kTable);
  ZbpInsertColumn(table, -1, ZBP_TYPE_STRING);
  if (id) {
    ZbpInsertRow(table, -1);
    ZbpSetCellStringA(table, 0, 0, id);
  }
  EXPECT_EQ(PolicyClientSetPolicy(session, table), 0);
  ZbpClose(table);
}
}  // namespace

TEST_F(PolicyClientTest, AStaleTableIsRefusedAndAFreshOneStored) {
  StoreFreshTable(session, "first");
  ZbPolicyVar a = nullptr, b = nullptr;
  ASSERT_EQ(ZbpGetPolicy(session, kTable, &a), 0);
  ASSERT_EQ(ZbpGetPolicy(session, kTable, &b), 0);
  uint64_t readAt = 0;
  EXPECT_EQ(ZbpGetReadChangeNumber(a, &readAt), 0);
  ZbpSetCellStringA(a, 0, 0, "from a");
  ZbpSetCellStringA(b, 0, 0, "from b");
  EXPECT_EQ(PolicyClientSetPolicy(session, a), 0);
  // b was read before a's store: refused, and a's change is kept.
  EXPECT_EQ(PolicyClientSetPolicy(session, b), ZBP_E_TABLE_CHANGED);
  EXPECT_EQ(TableColumn0(session), std::vector<std::string>{"from a"});
  // A copy keeps the number it was read at; a new OID or value drops it.
  ZbPolicyVar copy = nullptr;
  ZbpCreatePolicyVar(&copy);
  ZbpCopy(copy, b);
  EXPECT_EQ(PolicyClientSetPolicy(session, copy), ZBP_E_TABLE_CHANGED);
  ZbpSetOID(b, kTable);
  EXPECT_EQ(ZbpGetReadChangeNumber(b, &readAt), ZBP_E_NO_DATA);
  EXPECT_EQ(PolicyClientSetPolicy(session, b), 0);
  EXPECT_EQ(TableColumn0(session), std::vector<std::string>{"from b"});
  // A table the caller builds is stored whatever is there.
  StoreFreshTable(session, "fresh");
  EXPECT_EQ(TableColumn0(session), std::vector<std::string>{"fresh"});
  // The same OID made a scalar and a table again: only tables are checked.
  EXPECT_EQ(ZbpSetPolicyInt(session, kTable, 1), 0);
  ZbpClose(copy);
  ZbpClose(b);
  ZbpClose(a);
}

TEST_F(PolicyClientTest, TwoWritersLoseNoRowOfASharedTable) {
  StoreFreshTable(session, nullptr);
  constexpr int kPerWriter = 500;
  std::vector<HNVMAMODULE> writers = {Register("1.3.6.1.4.1.6047.20.77.1"), Register("1.3.6.1.4.1.6047.20.77.2")};
  std::vector<int> stored(writers.size(), 0), failed(writers.size(), 0);
  std::vector<std::thread> threads;
  for (size_t w = 0; w < writers.size(); ++w) {
    ASSERT_NE(writers[w], nullptr);
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        int rc = AddRowByReadModifyStore(writers[w], std::to_string(w) + ":" + std::to_string(i), 200);
        (rc == 1 ? stored : failed)[w]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, std::vector<int>(writers.size(), kPerWriter));
  EXPECT_EQ(failed, std::vector<int>(writers.size(), 0));
  auto rows = TableColumn0(session);
  EXPECT_EQ(rows.size(), writers.size() * kPerWriter);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end());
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

// The seam to the transaction layer: what the control connection asks of it
// and in which order, with a recording layer in place of the real one.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "scan-server/net/client_handler.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

using test::Bytes;
using test::Get16;
using test::Get32;
using test::RawClient;
using test::ServerUnderTest;

// The calls the control connection made, in order.
struct Log {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(calls, {});
  }
};

class RecordingOptions : public IClientScanOptions {
 public:
  explicit RecordingOptions(Log& log) : m_log(log) {}
  void resetToServerDefaults() override { m_log.add("reset"); }
  void relaxMailChecks(bool nesting) override { m_log.add(nesting ? "relax+nesting" : "relax"); }
  void applyOptionString(const std::string& o) override { m_log.add("options " + o); }
  void dump() override {}

 private:
  Log& m_log;
};

class RecordingTransaction : public FTransactionBase {
 public:
  RecordingTransaction(uint32_t id, Log& log) : FTransactionBase(id), m_log(log) {}
  bool hasHandler() const override { return m_handler; }
  bool awaitsLocalMessage() const override { return !m_handler; }
  void shutdown() override {
    m_log.add("shutdown " + std::to_string(uid()));
    FTransactionBase::shutdown();
  }
  bool m_handler = false;

 protected:
  ~RecordingTransaction() override { m_log.add("destroyed " + std::to_string(uid())); }

 private:
  Log& m_log;
};

class RecordingLayer : public ITransactionLayer {
 public:
  std::unique_ptr<IClientScanOptions> makeClientOptions() override { return std::make_unique<RecordingOptions>(log); }
  FTransactionBase* createTransaction(FClient&, const scip::ValidationRequest& r) override {
    log.add("create " + std::to_string(r.transactionId) + " " + r.objectName);
    if (failCreate) return nullptr;
    auto* t = new RecordingTransaction(r.transactionId, log);
    t->addRef();
    return t;
  }
  bool startNetworkTransaction(FClient&, FTransactionBase& t) override {
    log.add("network " + std::to_string(t.uid()) + (t.inputListenSocket() >= 0 ? " in" : "") +
            (t.outputListenSocket() >= 0 ? " out" : ""));
    if (failStart) return false;
    static_cast<RecordingTransaction&>(t).m_handler = true;
    return true;
  }
  bool startLocalTransaction(FClient&, FTransactionBase& t, const scip::LocalMessage& m) override {
    log.add("local " + std::to_string(t.uid()) + " " + m.name);
    static_cast<RecordingTransaction&>(t).m_handler = true;
    return true;
  }
  void dropTransaction(FClient& c, FTransactionBase& t) override {
    log.add("drop " + std::to_string(t.uid()));
    ITransactionLayer::dropTransaction(c, t);
  }

  Log log;
  bool failCreate = false;
  bool failStart = false;
};

class TransactionSeamTest : public ::testing::Test {
 protected:
  velmoran::test::TempRoot root;
  RecordingLayer layer;
};

TEST_F(TransactionSeamTest, ClientTypesSetTheirDefaultOptionsBeforeTheirOwnString) {
  ServerUnderTest server(&layer);
  struct Case {
    uint16_t version, type;
    std::string options;
    std::vector<std::string> expect;
  };
  std::vector<Case> cases = {
      {0x106, 2, "MailNest=3", {"reset", "relax+nesting", "options MailNest=3"}},
      {0x106, 4, "", {"reset", "relax+nesting"}},
      {0x106, 8, "x", {"reset", "relax", "options x"}},
      {0x106, 1, "", {"reset"}},
      {0x102, 2, "", {"reset", "relax+nesting"}},  // no option string before 0x103
  };
  std::vector<std::unique_ptr<RawClient>> open;  // all stay connected
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    open.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_TRUE(open.back()->send(test::Interaction(c.version, c.type, "n", c.options)));
    ASSERT_FALSE(open.back()->read().empty());
    EXPECT_EQ(layer.log.take(), c.expect);
  }
  // A context change resets the defaults without the client's string.
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "n", "o")));
  ASSERT_FALSE(client.read().empty());
  layer.log.take();
  server.net.notifyContextChange();
  ASSERT_EQ(Get16(client.read(), 6), 6);
  for (auto& o : open) ASSERT_EQ(Get16(o->read(), 6), 6);
  std::vector<std::string> calls = layer.log.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), static_cast<long>(cases.size()) + 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "options o"), 0);
}

TEST_F(TransactionSeamTest, NetworkTransactionsGetTheirListeningSockets) {
  ServerUnderTest server(&layer);
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Validation(0x106, 1, 2, "x.eml")));
  EXPECT_EQ(Get16(client.read(), 14), 0);
  ASSERT_TRUE(client.send(test::Validation(0x106, 2, 0, "y")));
  EXPECT_EQ(Get16(client.read(), 14), 0);
  EXPECT_EQ(layer.log.take(), (std::vector<std::string>{"create 1 x.eml", "network 1 in out", "create 2 y",
                                                        "network 2 in"}));
  // Disconnecting drops every open transaction, and the last references go.
  client.close();
  server.stop();
  std::vector<std::string> calls = layer.log.take();
  for (const char* want : {"drop 1", "shutdown 1", "destroyed 1", "drop 2", "shutdown 2", "destroyed 2"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  }
}

TEST_F(TransactionSeamTest, RefusalsGiveTheTransactionBack) {
  ServerUnderTest server(&layer);
  RawClient client(server.port);
  layer.failStart = true;
  ASSERT_TRUE(client.send(test::Validation(0x106, 5)));
  Bytes r = client.read();
  EXPECT_EQ(Get16(r, 14), 2);
  EXPECT_TRUE(std::all_of(r.begin() + 16, r.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(layer.log.take(), (std::vector<std::string>{"create 5 a.eml", "network 5 in out", "destroyed 5"}));
  layer.failStart = false;
  layer.failCreate = true;
  ASSERT_TRUE(client.send(test::Validation(0x106, 5)));
  EXPECT_EQ(Get16(client.read(), 14), 2);
  layer.failCreate = false;
  ASSERT_TRUE(client.send(test::Validation(0x106, 5)));
  EXPECT_EQ(Get16(client.read(), 14), 0);
}

TEST_F(TransactionSeamTest, LocalMessagesAndDrops) {
  ServerUnderTest server(&layer);
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "n", "", 1)));
  ASSERT_FALSE(client.read().empty());
  layer.log.take();
  ASSERT_TRUE(client.send(test::Validation(0x106, 7)));
  ASSERT_EQ(Get16(client.read(), 14), 0);
  ASSERT_TRUE(client.send(test::Local(7, 0, "/data/f.eml")));
  ASSERT_TRUE(client.send(test::Local(7, 0, "/data/again")));  // already taken: left alone
  ASSERT_TRUE(client.send(test::Drop(7)));
  // A round trip makes sure the three were handled.
  ASSERT_TRUE(client.send(test::Validation(0x106, 7)));
  ASSERT_EQ(Get16(client.read(), 14), 0);
  EXPECT_EQ(layer.log.take(), (std::vector<std::string>{"create 7 a.eml", "local 7 /data/f.eml", "drop 7",
                                                        "shutdown 7", "destroyed 7", "create 7 a.eml"}));
}

}  // namespace
}  // namespace nvavsd

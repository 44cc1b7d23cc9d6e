// Control connections served by FNetServer, driven by a SCIP client that
// builds its own bytes.
#include "scan-server/net/client_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/scan/protocol/admission.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

using test::Bytes;
using test::Get16;
using test::Get32;
using test::RawClient;
using test::ServerUnderTest;

const std::string kConfigText = "Server: Test\nVersion: 1.0 (Windows)\nVirus-Database-Version: 7\nSupport: virus-check\n";

class ClientHandlerTest : public ::testing::Test {
 protected:
  velmoran::test::TempRoot root;
};

TEST_F(ClientHandlerTest, InteractionAnsweredWithConfigurationTextAtEveryVersion) {
  ServerUnderTest server;
  struct Case {
    uint16_t version;
    size_t expectedLength;  // 16 + T
  };
  const size_t t = kConfigText.size() + 1;
  for (Case c : {Case{0x100, 16 + t}, Case{0x102, 16 + t}, Case{0x103, 16 + t}, Case{0x106, 16 + t}}) {
    SCOPED_TRACE(c.version);
    RawClient client(server.port);
    ASSERT_TRUE(client.send(test::Interaction(c.version, 2, "smtp-sink")));
    Bytes r = client.read();
    ASSERT_EQ(r.size(), c.expectedLength);
    EXPECT_EQ(Get32(r, 0), c.expectedLength);
    EXPECT_EQ(Get16(r, 4), c.version);  // the recorded version
    EXPECT_EQ(Get16(r, 6), 1);
    EXPECT_EQ(Get16(r, 10), 0);  // accepted
    EXPECT_EQ(Get16(r, 12), t);
    EXPECT_EQ(std::string(r.begin() + 14, r.begin() + 14 + static_cast<long>(t) - 1), kConfigText);
    EXPECT_EQ(r[14 + t - 1], 0);
    EXPECT_EQ(Get16(r, 14 + t), 0);  // no local mode asked
  }
}

TEST_F(ClientHandlerTest, EmptyConfigurationTextGivesSixteenBytes) {
  ServerUnderTest server;
  server.host.setServerConfigText("");
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "x")));
  Bytes r = client.read();
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(Get16(r, 12), 0);
}

TEST_F(ClientHandlerTest, LocalModeGrantedOnTheSameMachineOnly) {
  struct Case {
    uint16_t version, requested, setting, granted;
  };
  for (Case c : {Case{0x103, 1, 2, 1}, Case{0x106, 2, 2, 2}, Case{0x106, 2, 1, 1}, Case{0x106, 2, 0, 0},
                 Case{0x106, 0, 2, 0}, Case{0x102, 2, 2, 0}}) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.requested << " " << c.setting);
    ServerUnderTest server;
    server.setConfig([&](ServerNetConfig& n) { n.localInteractionMode = c.setting; });
    RawClient client(server.port);
    ASSERT_TRUE(client.send(test::Interaction(c.version, 2, "n", "", c.requested)));
    Bytes r = client.read();
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(Get16(r, r.size() - 2), c.granted);
  }
}

TEST_F(ClientHandlerTest, UnsupportedVersionsAreAnsweredAndTheConnectionStays) {
  ServerUnderTest server;
  for (uint16_t v : {uint16_t{0x0FF}, uint16_t{0x107}}) {
    SCOPED_TRACE(v);
    RawClient client(server.port);
    ASSERT_TRUE(client.send(test::Interaction(v, 2, "old")));
    Bytes r = client.read();
    ASSERT_EQ(r.size(), 16 + kConfigText.size() + 1);
    EXPECT_EQ(Get16(r, 4), 0x101);  // nothing recorded yet
    EXPECT_EQ(Get16(r, 10), 1);     // unsupported version

    ASSERT_TRUE(client.send(test::Validation(v, 0xABCD1234)));
    r = client.read();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(Get16(r, 6), 3);
    EXPECT_EQ(Get32(r, 10), 0xABCD1234u);
    EXPECT_EQ(Get16(r, 14), 1);
    EXPECT_TRUE(std::all_of(r.begin() + 16, r.end(), [](uint8_t b) { return b == 0; }));

    // Drops of that version are ignored; the connection still serves.
    ASSERT_TRUE(client.send(test::Drop(1, v)));
    ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "new")));
    r = client.read();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(Get16(r, 4), 0x106);
    EXPECT_EQ(Get16(r, 10), 0);
  }
}

TEST_F(ClientHandlerTest, InvalidMessagesCloseTheConnection) {
  ServerUnderTest server;
  auto header = [](uint32_t length, uint16_t version, uint16_t id) {
    Bytes b;
    test::Put32(b, length);
    test::Put16(b, version);
    test::Put16(b, id);
    return b;
  };
  // A name length that runs past the end of the message.
  Bytes truncated = test::Begin(0x106, 0);
  test::Put16(truncated, 2);
  test::Put16(truncated, 50);
  test::PutText(truncated, "short");
  truncated = test::Finish(truncated);
  // A validation request of version 0x102 whose option length runs past it.
  Bytes badOptions = test::Validation(0x102, 9);
  badOptions[badOptions.size() - 1] = 0x40;

  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"length 7", header(7, 0x106, 0)},
      {"length 163836", header(163836, 0x106, 0)},
      {"id 1", header(8, 0x106, 1)},
      {"id 3", header(16, 0x106, 3)},
      {"id 99", header(16, 0x106, 99)},
      {"name past the end", truncated},
      {"options past the end", badOptions},
      {"short drop", test::Finish(test::Begin(0x106, 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port);
    ASSERT_TRUE(client.send(c.bytes));
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(ClientHandlerTest, LongestMessageIsRead) {
  ServerUnderTest server;
  RawClient client(server.port);
  Bytes drop = test::Drop(77);
  drop.resize(163835, 'x');  // bytes after the last field are ignored
  drop = test::Finish(drop);
  ASSERT_TRUE(client.send(drop));
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "after")));
  Bytes r = client.read();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(Get16(r, 6), 1);
}

TEST_F(ClientHandlerTest, ValidationRequestsAnsweredWithEndpoints) {
  ServerUnderTest server;
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "n")));
  ASSERT_FALSE(client.read().empty());

  struct Case {
    uint32_t tid;
    uint16_t returnMode;
    bool output;
  };
  for (Case c : {Case{1, 2, true}, Case{2, 0, false}, Case{3, 1, true}, Case{4, 3, true}}) {
    SCOPED_TRACE(c.tid);
    ASSERT_TRUE(client.send(test::Validation(0x106, c.tid, c.returnMode)));
    Bytes r = client.read();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(Get16(r, 4), 0x106);
    EXPECT_EQ(Get32(r, 10), c.tid);
    EXPECT_EQ(Get16(r, 14), 0);
    // 127.0.0.1 in reversed byte order, port low byte first.
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), (Bytes{1, 0, 0, 127}));
    uint16_t inPort = static_cast<uint16_t>(r[20] | r[21] << 8);
    EXPECT_NE(inPort, 0);
    if (c.output) {
      EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 26), (Bytes{1, 0, 0, 127}));
      EXPECT_NE(r[26] | r[27] << 8, 0);
    } else {
      EXPECT_TRUE(std::all_of(r.begin() + 22, r.end(), [](uint8_t b) { return b == 0; }));
    }
    // The input endpoint really listens.
    RawClient data(inPort);
    EXPECT_TRUE(data.ok());
  }
}

TEST_F(ClientHandlerTest, RequestBeforeInteractionUsesTheInitialVersion) {
  ServerUnderTest server;
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Validation(0x100, 5)));
  Bytes r = client.read();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(Get16(r, 4), 0x101);
  EXPECT_EQ(Get16(r, 14), 0);
}

TEST_F(ClientHandlerTest, DuplicateIdsRefusedAndDropsFreeThem) {
  ServerUnderTest server;
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Validation(0x106, 42)));
  ASSERT_EQ(Get16(client.read(), 14), 0);
  ASSERT_TRUE(client.send(test::Validation(0x106, 42)));
  Bytes r = client.read();
  EXPECT_EQ(Get16(r, 14), 2);
  EXPECT_TRUE(std::all_of(r.begin() + 16, r.end(), [](uint8_t b) { return b == 0; }));

  // A drop of an unknown id changes nothing and gets no reply; a drop of the
  // open one frees its id.
  ASSERT_TRUE(client.send(test::Drop(999)));
  ASSERT_TRUE(client.send(test::Validation(0x106, 42)));
  EXPECT_EQ(Get16(client.read(), 14), 2);
  ASSERT_TRUE(client.send(test::Drop(42)));
  ASSERT_TRUE(client.send(test::Validation(0x106, 42)));
  r = client.read();
  EXPECT_EQ(Get16(r, 6), 3);  // the drop itself was not answered
  EXPECT_EQ(Get16(r, 14), 0);
}

TEST_F(ClientHandlerTest, NoEnginesRefusesScanRequests) {
  ServerUnderTest server;
  server.host.setNoEngines(true);
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Validation(0x106, 8)));
  EXPECT_EQ(Get16(client.read(), 14), 2);
  server.host.setNoEngines(false);
  ASSERT_TRUE(client.send(test::Validation(0x106, 8)));
  EXPECT_EQ(Get16(client.read(), 14), 0);
}

TEST_F(ClientHandlerTest, LocalModeTransactionsWaitForTheirContent) {
  ServerUnderTest server;
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "local", "", 2)));
  Bytes r = client.read();
  ASSERT_EQ(Get16(r, r.size() - 2), 2);
  ASSERT_TRUE(client.send(test::Validation(0x106, 11)));
  r = client.read();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(Get16(r, 14), 0);
  EXPECT_TRUE(std::all_of(r.begin() + 16, r.end(), [](uint8_t b) { return b == 0; }));
  // Without a transaction layer the content cannot be taken: the result says
  // so, and the id is free again.
  ASSERT_TRUE(client.send(test::Local(11, 0, "/tmp/x")));
  r = client.read();
  ASSERT_GE(r.size(), 18u);
  EXPECT_EQ(Get16(r, 6), 5);
  EXPECT_EQ(Get32(r, 10), 11u);
  EXPECT_EQ(Get16(r, 14), 0xFFFF);
  EXPECT_EQ(std::string(r.begin() + 18, r.end() - 1), "Internal error");
  ASSERT_TRUE(client.send(test::Local(12, 0, "/tmp/x")));  // unknown: ignored
  ASSERT_TRUE(client.send(test::Validation(0x106, 11)));
  r = client.read();
  EXPECT_EQ(Get16(r, 6), 3);
  EXPECT_EQ(Get16(r, 14), 0);
}

TEST_F(ClientHandlerTest, ManyConnectionsAtOnceGetDistinctIds) {
  ServerUnderTest server;
  constexpr int kClients = 64;
  std::mutex lock;
  std::set<uint16_t> ids;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      RawClient client(server.port);
      if (!client.send(test::Interaction(0x106, 2, "c" + std::to_string(i)))) return;
      Bytes r = client.read();
      if (r.size() < 16 || Get16(r, 10) != 0) return;
      for (uint32_t t = 1; t <= 3; ++t) {
        if (!client.send(test::Validation(0x106, t))) return;
        if (Get16(client.read(), 14) != 0) return;
      }
      std::lock_guard<std::mutex> g(lock);
      ids.insert(Get16(r, 8));
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients));
}

TEST_F(ClientHandlerTest, MisbehavingClientsDoNotDisturbOthers) {
  ServerUnderTest server;
  RawClient good(server.port);
  ASSERT_TRUE(good.send(test::Interaction(0x106, 2, "good")));
  ASSERT_FALSE(good.read().empty());

  std::vector<std::unique_ptr<RawClient>> bad;
  // Half a header, half a body, garbage, a disconnect mid-message.
  bad.push_back(std::make_unique<RawClient>(server.port));
  bad.back()->send(Bytes{0, 0, 0});
  bad.push_back(std::make_unique<RawClient>(server.port));
  Bytes half = test::Interaction(0x106, 2, "halfway-there");
  bad.back()->send(half.data(), half.size() / 2);
  bad.push_back(std::make_unique<RawClient>(server.port));
  bad.back()->send(Bytes(64, 0xEE));
  {
    RawClient gone(server.port);
    gone.send(half.data(), 10);
  }
  for (uint32_t t = 1; t <= 20; ++t) {
    ASSERT_TRUE(good.send(test::Validation(0x106, t)));
    Bytes r = good.read();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(Get32(r, 10), t);
  }
  EXPECT_TRUE(bad[2]->closedByServer());
}

TEST_F(ClientHandlerTest, SilentClientLosesItsConnectionAfterKeepAlive) {
  ServerUnderTest server;
  server.setConfig([](ServerNetConfig& c) { c.keepAliveTimeoutSec = 1; });
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Validation(0x106, 1)));
  ASSERT_EQ(client.read().size(), 28u);
  EXPECT_TRUE(client.closedByServer());
}

// Sessions that never start, stop a few bytes into a message, or trickle it
// in a byte at a time, are closed at the message deadline, far short of the
// keep-alive time.
TEST_F(ClientHandlerTest, StalledSessionsEndAtTheMessageDeadline) {
  ServerUnderTest server;
  server.setConfig([](ServerNetConfig& c) {
    c.keepAliveTimeoutSec = 600;
    c.messageDeadlineSec = 1;
  });
  const Bytes hello = test::Interaction(0x106, 2, "staller");
  struct Case {
    const char* what;
    bool greeted;   // a whole first message before the stall
    size_t sent;    // bytes of the next message sent at once
    bool trickle;   // then one more byte every 200 ms
  };
  const Case cases[] = {
      {"silent from the start", false, 0, false},
      {"a few header bytes", false, 3, false},
      {"half a message after a greeting", true, 10, false},
      {"a message trickled in", true, 9, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(server.port);
    if (k.greeted) {
      ASSERT_TRUE(c.send(hello));
      ASSERT_FALSE(c.read().empty());
    }
    if (k.sent) c.send(hello.data(), k.sent);
    bool closed = false;
    for (size_t at = k.sent; !closed && at < hello.size() && k.trickle; ++at) {
      c.send(hello.data() + at, 1);
      closed = c.closedByServer(200);
    }
    EXPECT_TRUE(closed || c.closedByServer(5000));
  }
  // A prompt client is served as before.
  RawClient good(server.port);
  ASSERT_TRUE(good.send(hello));
  EXPECT_FALSE(good.read().empty());
}

TEST_F(ClientHandlerTest, ContextChangeReachesEveryClient) {
  ServerUnderTest server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (uint16_t v : {uint16_t{0x101}, uint16_t{0x106}}) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_TRUE(clients.back()->send(test::Interaction(v, 2, "n")));
    ASSERT_FALSE(clients.back()->read().empty());
  }
  server.host.setServerConfigText("Server: Changed\n");
  server.net.notifyContextChange();
  for (size_t i = 0; i < clients.size(); ++i) {
    Bytes r = clients[i]->read();
    ASSERT_EQ(r.size(), 18u + 17u);
    EXPECT_EQ(Get16(r, 4), i == 0 ? 0x101 : 0x106);
    EXPECT_EQ(Get16(r, 6), 6);
    EXPECT_EQ(Get32(r, 10), 0u);
    EXPECT_EQ(Get32(r, 14), 17u);
    EXPECT_EQ(std::string(r.begin() + 18, r.end() - 1), "Server: Changed\n");
  }
}

TEST_F(ClientHandlerTest, ResultsFromManyThreadsNeverInterleave) {
  ServerUnderTest server;
  RawClient client(server.port);
  ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "n")));
  Bytes r = client.read();
  uint16_t id = Get16(r, 8);
  FClient* c = server.net.clients().lookup(id);
  ASSERT_NE(c, nullptr);
  c->addRef();
  constexpr int kThreads = 8, kEach = 200;
  const std::string text(3000, 'v');
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) sendValidationResult(*c, static_cast<uint32_t>(w * kEach + i), 1, text, 10);
    });
  }
  std::set<uint32_t> seen;
  for (int i = 0; i < kThreads * kEach; ++i) {
    Bytes m = client.read();
    ASSERT_EQ(m.size(), 18 + text.size() + 1);
    ASSERT_EQ(Get16(m, 6), 5);
    seen.insert(Get32(m, 10));
  }
  for (auto& t : writers) t.join();
  c->release();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(ClientHandlerTest, AdmissionByAllowedHostsAndFloodLimits) {
  {
    ServerUnderTest server;
    server.setConfig([](ServerNetConfig& c) { c.acceptConnectionsFrom = "10.0.0.15, 127.0.0.10"; });
    RawClient client(server.port);
    EXPECT_TRUE(client.closedByServer());
  }
  {
    ServerUnderTest server;
    server.setConfig([](ServerNetConfig& c) { c.acceptConnectionsFrom = "10.0.0.15, 127.0.0.0/8"; });
    RawClient client(server.port);
    ASSERT_TRUE(client.send(test::Interaction(0x106, 2, "n")));
    EXPECT_FALSE(client.read().empty());
  }
  {
    ServerUnderTest server(nullptr, 0, 2);
    RawClient a(server.port), b(server.port), c(server.port);
    EXPECT_TRUE(c.closedByServer());
    for (RawClient* x : {&a, &b}) {
      ASSERT_TRUE(x->send(test::Interaction(0x106, 2, "n")));
      EXPECT_FALSE(x->read().empty());
    }
    EXPECT_EQ(server.flood.hostConnections(CountedAccount(geteuid())), 2);  // a local client: its account
    a.close();
    b.close();
    server.stop();
    EXPECT_EQ(server.flood.overallConnections(), 0);
    EXPECT_EQ(server.flood.hostCount(), 0u);
  }
}

TEST_F(ClientHandlerTest, ShutdownClosesEveryConnectionAndJoinsEveryThread) {
  ServerUnderTest server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 30; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_TRUE(clients.back()->send(test::Validation(0x106, 1)));
    ASSERT_EQ(clients.back()->read().size(), 28u);
  }
  // One more stalls half-way through a message.
  clients.push_back(std::make_unique<RawClient>(server.port));
  clients.back()->send(Bytes{0, 0, 0, 50, 1, 6, 0});
  server.stop();
  EXPECT_TRUE(server.joined);
  EXPECT_EQ(server.net.liveThreads(), 0u);
  EXPECT_EQ(server.net.clients().count(), 0);
  EXPECT_EQ(server.flood.overallConnections(), 0);
  for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
}

TEST(ClientIds, FirstIdComesFromTheHostAddress) {
  uint32_t a = 0;
  ASSERT_TRUE(parse_dotted_address("127.0.0.1", a));
  EXPECT_EQ(first_client_id(a), 256);
  ASSERT_TRUE(parse_dotted_address("10.1.2.3", a));
  EXPECT_EQ(first_client_id(a), 3 * 256 + 2);
  uint16_t x = next_client_id();
  EXPECT_EQ(static_cast<uint16_t>(x + 1), next_client_id());
}

}  // namespace
}  // namespace nvavsd

// Whole SCIP messages read from and written to a loopback connection.
#include "scan-server/protocol/scip_io.h"

#include <gtest/gtest.h>

#include <thread>

#include "scan-server/protocol/tests/loopback.h"
#include "tests/support/temp_root.h"

namespace nvavsd::scip {
namespace {

using nvavsd::test::LoopbackPair;

class ScipIo : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

// A message of the given length and id with a recognisable body.
std::vector<uint8_t> MessageOf(uint32_t length, uint16_t id, size_t actualBytes) {
  std::vector<uint8_t> m(actualBytes);
  for (size_t i = 0; i < actualBytes; ++i) m[i] = static_cast<uint8_t>(i * 7);
  if (actualBytes >= kHeaderSize) EncodeHeader(Header{length, 0x106, id}, m.data());
  return m;
}

TEST_F(ScipIo, HeaderLimitsDecideWhatIsRead) {
  struct Row {
    uint32_t length;
    uint16_t id;
    ReadStatus expected;
  };
  const Row rows[] = {
      {7, 4, ReadStatus::BadLength},
      {8, 4, ReadStatus::Ok},
      {163835, 2, ReadStatus::Ok},
      {163836, 2, ReadStatus::BadLength},
      {0xFFFFFFFF, 0, ReadStatus::BadLength},
      {14, 5, ReadStatus::BadId},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    LoopbackPair p;
    ASSERT_TRUE(p.ok());
    // Send what the header claims (capped), from another thread so that
    // large messages cannot block the test.
    size_t bytes = std::min<size_t>(std::max<uint32_t>(r.length, kHeaderSize), 200000);
    std::vector<uint8_t> msg = MessageOf(r.length, r.id, bytes);
    std::thread writer([&] { socket_send_all(p.client, msg.data(), msg.size()); });
    Header h;
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadMessage(p.server, Peer::Client, 10, h, got), r.expected);
    EXPECT_EQ(h.length, r.length);
    if (r.expected == ReadStatus::Ok) {
      EXPECT_EQ(got.size(), r.length);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), msg.begin()));
    }
    p.closeServer();
    writer.join();
  }
}

TEST_F(ScipIo, ServerMessagesAreReadByTheClientSide) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  ValidationResult r;
  r.version = 0x106;
  r.transactionId = 42;
  r.statusText = "Clean";
  ASSERT_EQ(WriteMessage(p.server, Encode(r), 5), IoStatus::Complete);
  Header h;
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadMessage(p.client, Peer::Server, 5, h, got), ReadStatus::Ok);
  ValidationResult d;
  ASSERT_EQ(Decode(got, d), DecodeStatus::Ok);
  EXPECT_EQ(d.transactionId, 42u);
  EXPECT_EQ(d.statusText, "Clean");
  // A request id is not a server message.
  ASSERT_EQ(WriteMessage(p.server, Encode(DropRequest{}), 5), IoStatus::Complete);
  EXPECT_EQ(ReadMessage(p.client, Peer::Server, 5, h, got), ReadStatus::BadId);
}

TEST_F(ScipIo, MessagesArrivingInSlicesAreReassembled) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  ValidationRequest v;
  v.transactionId = 7;
  v.objectName = std::string(3000, 'o');
  v.options = "--mail-nesting=2";
  std::vector<uint8_t> bytes = Encode(v);
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += 5) {
      socket_send_all(p.client, bytes.data() + at, std::min<size_t>(5, bytes.size() - at));
    }
  });
  Header h;
  std::vector<uint8_t> got;
  EXPECT_EQ(ReadMessage(p.server, Peer::Client, 10, h, got), ReadStatus::Ok);
  writer.join();
  ValidationRequest d;
  ASSERT_EQ(Decode(got, d), DecodeStatus::Ok);
  EXPECT_EQ(d.objectName, v.objectName);
  EXPECT_EQ(d.options, v.options);
}

TEST_F(ScipIo, ClosedStalledAndEmptyConnections) {
  Header h;
  std::vector<uint8_t> got;
  {
    // Closed before anything arrived.
    LoopbackPair p;
    p.closeClient();
    EXPECT_EQ(ReadMessage(p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
  }
  {
    // Closed in the middle of the header.
    LoopbackPair p;
    socket_send_all(p.client, "\0\0\0", 3);
    p.closeClient();
    EXPECT_EQ(ReadMessage(p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
  }
  {
    // Closed in the middle of the body.
    LoopbackPair p;
    std::vector<uint8_t> msg = MessageOf(100, 0, 50);
    socket_send_all(p.client, msg.data(), msg.size());
    p.closeClient();
    EXPECT_EQ(ReadMessage(p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
    EXPECT_TRUE(got.empty());
  }
  {
    // Stalled in the middle of the body.
    LoopbackPair p;
    std::vector<uint8_t> msg = MessageOf(100, 0, 50);
    socket_send_all(p.client, msg.data(), msg.size());
    EXPECT_EQ(ReadMessage(p.server, Peer::Client, 1, h, got), ReadStatus::TimedOut);
  }
}

}  // namespace
}  // namespace nvavsd::scip

namespace nvavsd::scip {
namespace {

TEST_F(ScipIo, ConcurrentWritersNeverInterleaveMessages) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  // Buffers smaller than a message, so that each message is written in parts.
  p.smallBuffers();
  int receive = 32 * 1024;
  setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &receive, sizeof(receive));
  FConnectionWriter writer;
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ContextChangeNotification n;
        n.clientId = static_cast<uint16_t>(t);
        n.configText = std::string(60000 + (i * 7919) % 100000, static_cast<char>('a' + t));
        EXPECT_EQ(writer.write(p.server, Encode(n), 30), IoStatus::Complete);
      }
    });
  }
  for (int read = 0; read < kThreads * kEach; ++read) {
    Header h;
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadMessage(p.client, Peer::Server, 30, h, got), ReadStatus::Ok) << read;
    ContextChangeNotification d;
    ASSERT_EQ(Decode(got, d), DecodeStatus::Ok) << read;
    ASSERT_LT(d.clientId, kThreads);
    // Every byte of the text comes from the thread that wrote the message.
    ASSERT_EQ(d.configText.find_first_not_of(static_cast<char>('a' + d.clientId)), std::string::npos) << read;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(writer.broken());
}

TEST_F(ScipIo, PartlyWrittenMessageStopsLaterWrites) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  p.smallBuffers();
  int tiny = 4096;
  setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
  FConnectionWriter writer;
  // Nobody reads, and the buffers hold far less than one message: it stops
  // part-way at the time-out.
  ContextChangeNotification big;
  big.configText = std::string(160000, 'x');
  EXPECT_EQ(writer.write(p.server, Encode(big), 1), IoStatus::TimedOut);
  EXPECT_TRUE(writer.broken());
  EXPECT_EQ(writer.write(p.server, Encode(DropRequest{}), 1), IoStatus::Failed);
}

}  // namespace
}  // namespace nvavsd::scip

// Whole SCIP messages read from and written to a loopback connection.
#include "lib/scan/protocol/scip_io.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/scan/protocol/tests/loopback.h"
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

// The two ways the server and client read messages: one at a time, or
// through a connection's buffered reader.
enum class Via { Plain, Buffered };

ReadStatus ReadVia(Via via, FMessageReader& reader, int sock, Peer from, int seconds, Header& h,
                   std::vector<uint8_t>& got) {
  if (via == Via::Plain) return ReadMessage(sock, from, seconds, h, got);
  return reader.readBy(sock, from, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), h, got);
}

constexpr Via kBothWays[] = {Via::Plain, Via::Buffered};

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
  for (Via via : kBothWays)
    for (const Row& r : rows) {
      SCOPED_TRACE(r.length);
      SCOPED_TRACE(via == Via::Plain ? "plain" : "buffered");
      FMessageReader reader;
      LoopbackPair p;
      ASSERT_TRUE(p.ok());
      // Send what the header claims (capped), from another thread so that
      // large messages cannot block the test.
      size_t bytes = std::min<size_t>(std::max<uint32_t>(r.length, kHeaderSize), 200000);
      std::vector<uint8_t> msg = MessageOf(r.length, r.id, bytes);
      std::thread writer([&] { socket_send_all(p.client, msg.data(), msg.size()); });
      Header h;
      std::vector<uint8_t> got;
      EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 10, h, got), r.expected);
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
  for (Via via : kBothWays) {
    FMessageReader reader;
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
    EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 10, h, got), ReadStatus::Ok);
    writer.join();
    ValidationRequest d;
    ASSERT_EQ(Decode(got, d), DecodeStatus::Ok);
    EXPECT_EQ(d.objectName, v.objectName);
    EXPECT_EQ(d.options, v.options);
  }
}

// Messages sent back to back, one of them longer than the read-ahead, and
// the start of one more: each read gives exactly one message, in order, and
// the rest waits in the reader.
TEST_F(ScipIo, BufferedReaderKeepsWhatFollowsAMessage) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  std::vector<std::vector<uint8_t>> sent;
  for (size_t name : {size_t{10}, size_t{3000}, FMessageReader::kReadAhead * 3, size_t{1}, size_t{200}}) {
    ValidationRequest v;
    v.transactionId = static_cast<uint32_t>(name);
    v.objectName = std::string(name, static_cast<char>('a' + name % 26));
    sent.push_back(Encode(v));
  }
  std::vector<uint8_t> all;
  for (const auto& m : sent) all.insert(all.end(), m.begin(), m.end());
  std::vector<uint8_t> next = Encode(DropRequest{});
  all.insert(all.end(), next.begin(), next.begin() + 5);
  // Far less than the loopback connection holds: all of it is there at once.
  ASSERT_EQ(socket_send_all(p.client, all.data(), all.size()), static_cast<long>(all.size()));
  FMessageReader reader;
  for (size_t i = 0; i < sent.size(); ++i) {
    Header h;
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadVia(Via::Buffered, reader, p.server, Peer::Client, 10, h, got), ReadStatus::Ok) << i;
    EXPECT_EQ(got, sent[i]) << i;
  }
  EXPECT_TRUE(reader.hasBuffered());
  // The rest of the last message completes it.
  socket_send_all(p.client, next.data() + 5, next.size() - 5);
  Header h;
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadVia(Via::Buffered, reader, p.server, Peer::Client, 10, h, got), ReadStatus::Ok);
  EXPECT_EQ(got, next);
  EXPECT_FALSE(reader.hasBuffered());
}

TEST_F(ScipIo, ClosedStalledAndEmptyConnections) {
  for (Via via : kBothWays) {
    SCOPED_TRACE(via == Via::Plain ? "plain" : "buffered");
    Header h;
    std::vector<uint8_t> got;
    FMessageReader reader;
    {
      // Closed before anything arrived.
      LoopbackPair p;
      reader = FMessageReader();
      p.closeClient();
      EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
    }
    {
      // Closed in the middle of the header.
      LoopbackPair p;
      reader = FMessageReader();
      socket_send_all(p.client, "\0\0\0", 3);
      p.closeClient();
      EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
    }
    {
      // Closed in the middle of the body.
      LoopbackPair p;
      reader = FMessageReader();
      std::vector<uint8_t> msg = MessageOf(100, 0, 50);
      socket_send_all(p.client, msg.data(), msg.size());
      p.closeClient();
      EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 5, h, got), ReadStatus::Closed);
      EXPECT_TRUE(got.empty());
    }
    {
      // Stalled in the middle of the body.
      LoopbackPair p;
      reader = FMessageReader();
      std::vector<uint8_t> msg = MessageOf(100, 0, 50);
      socket_send_all(p.client, msg.data(), msg.size());
      EXPECT_EQ(ReadVia(via, reader, p.server, Peer::Client, 1, h, got), ReadStatus::TimedOut);
    }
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

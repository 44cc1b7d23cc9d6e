#include <gtest/gtest.h>

#include "standins/agent/bytes.h"
#include "standins/agent/frame.h"

using namespace nvma_wire;

namespace {

Frame Sample(FrameKind kind) {
  Frame f;
  f.kind = kind;
  f.seq = 77;
  if (kind == FrameKind::Register || kind == FrameKind::Send || kind == FrameKind::Post || kind == FrameKind::Deliver)
    f.oid = "1.3.6.1.4.1.32473.20";
  if (kind == FrameKind::Send || kind == FrameKind::Post || kind == FrameKind::Deliver) f.msgId = 0x24030001;
  if (kind == FrameKind::Send) f.timeoutMs = 15000;
  if (kind == FrameKind::Reply || kind == FrameKind::Respond) f.status = 0x8400000C;
  if (kind == FrameKind::Deliver) f.flags = kDeliverSync;
  if (kind != FrameKind::Register && kind != FrameKind::Unregister) f.data = {1, 2, 3, 0, 255};
  return f;
}

bool Parse(const std::vector<uint8_t>& whole, Frame& f) {
  return whole.size() >= 4 && ParseFrameBody(whole.data() + 4, whole.size() - 4, f);
}

}  // namespace

TEST(FrameTest, EveryKindRoundTrips) {
  for (auto kind : {FrameKind::Register, FrameKind::Unregister, FrameKind::Send, FrameKind::Post, FrameKind::Reply,
                    FrameKind::Deliver, FrameKind::Respond}) {
    Frame in = Sample(kind), out;
    auto bytes = EncodeFrame(in);
    EXPECT_EQ(plat::LoadU32le(bytes.data()), bytes.size() - 4);
    ASSERT_TRUE(Parse(bytes, out)) << static_cast<int>(kind);
    EXPECT_EQ(out.kind, in.kind);
    EXPECT_EQ(out.seq, in.seq);
    EXPECT_EQ(out.oid, in.oid);
    EXPECT_EQ(out.msgId, in.msgId);
    EXPECT_EQ(out.timeoutMs, in.timeoutMs);
    EXPECT_EQ(out.status, in.status);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.data, in.data);
  }
}

TEST(FrameTest, MalformedBodiesAreRefused) {
  auto good = EncodeFrame(Sample(FrameKind::Send));
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> body(good.begin() + 4, good.end());
  auto with = [&](size_t at, uint8_t v) {
    auto b = body;
    b[at] = v;
    return b;
  };
  auto trailing = body;
  trailing.push_back(0);
  std::vector<uint8_t> shortBody(body.begin(), body.end() - 1);
  auto badOid = EncodeFrame([] {
    Frame f = Sample(FrameKind::Register);
    f.oid = "1.3;rm";
    return f;
  }());
  auto bigLen = body;
  plat::StoreU32le(bigLen.data() + 8, 0xFFFFFFF0u);  // the OID length
  Case cases[] = {
      {"empty", {}},
      {"header only", std::vector<uint8_t>(body.begin(), body.begin() + 7)},
      {"unknown kind", with(0, 99)},
      {"reserved word set", with(2, 1)},
      {"trailing byte", trailing},
      {"cut short", shortBody},
      {"length past the end", bigLen},
      {"bad OID text", std::vector<uint8_t>(badOid.begin() + 4, badOid.end())},
  };
  for (const auto& c : cases) {
    Frame f;
    EXPECT_FALSE(ParseFrameBody(c.body.data(), c.body.size(), f)) << c.name;
  }
}

TEST(FrameTest, SplitterReassemblesSlices) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    auto f = EncodeFrame(Sample(FrameKind::Deliver));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameSplitter s;
  std::vector<uint8_t> body;
  int got = 0;
  for (uint8_t b : stream) {
    s.Feed(&b, 1);
    while (s.Next(body)) {
      Frame f;
      EXPECT_TRUE(ParseFrameBody(body.data(), body.size(), f));
      ++got;
    }
  }
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(s.Bad());
}

TEST(FrameTest, SplitterRefusesLengthsOutOfRange) {
  for (uint32_t len : {0u, 7u, static_cast<uint32_t>(kMaxFrameBody + 1), 0xFFFFFFFFu}) {
    FrameSplitter s;
    uint8_t b[4];
    plat::StoreU32le(b, len);
    s.Feed(b, 4);
    std::vector<uint8_t> body;
    EXPECT_FALSE(s.Next(body));
    EXPECT_TRUE(s.Bad()) << len;
  }
}

// GUID forms, typed arguments and call frames of platform/com.
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/com/guid.h"
#include "platform/com/wire.h"

using namespace plat::com;

namespace {

TEST(ComGuid, TextAndWireForms) {
  constexpr GUID g = MakeGuid("{be34e0a9-18CA-4465-917B-015F1A7F6556}");
  EXPECT_EQ(GuidToString(g), "{BE34E0A9-18CA-4465-917B-015F1A7F6556}");
  uint8_t wire[kGuidWireBytes];
  GuidToWire(g, wire);
  const uint8_t expected[kGuidWireBytes] = {0xA9, 0xE0, 0x34, 0xBE, 0xCA, 0x18, 0x65, 0x44,
                                            0x91, 0x7B, 0x01, 0x5F, 0x1A, 0x7F, 0x65, 0x56};
  EXPECT_EQ(0, memcmp(wire, expected, sizeof wire));
  EXPECT_EQ(GuidFromWire(wire), g);

  for (const char* bad : {"", "BE34E0A9-18CA-4465-917B-015F1A7F6556", "{BE34E0A9-18CA-4465-917B-015F1A7F655}",
                          "{BE34E0A9_18CA-4465-917B-015F1A7F6556}", "{BE34E0A9-18CA-4465-917B-015F1A7F655G}",
                          "{BE34E0A9-18CA-4465-917B-015F1A7F65566}"})
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
}

TEST(ComArgs, EveryTypeRoundTrips) {
  // "é", a CJK character and a character outside the BMP (a surrogate pair on the wire).
  const std::string text = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF};
  ArgWriter w;
  w.Int32(-5).Int64(INT64_MIN).String(text).String("").Blob(blob).Blob(nullptr, 0);
  // The string's units are counted in UTF-16: c a f é ' ' 中 ' ' + 2 for the pair.
  const auto& b = w.Bytes();
  ASSERT_EQ(b[5 + 9], kTagString);
  EXPECT_EQ(plat::LoadU32le(&b[5 + 9 + 1]), 9u);

  ArgReader r(b.data(), b.size());
  int32_t i = 0;
  int64_t l = 0;
  std::string s1, s2;
  std::vector<uint8_t> b1, b2{9};
  ASSERT_TRUE(r.Int32(i) && r.Int64(l) && r.String(s1) && r.String(s2) && r.Blob(b1) && r.Blob(b2));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(i, -5);
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_EQ(s1, text);
  EXPECT_EQ(s2, "");
  EXPECT_EQ(b1, blob);
  EXPECT_TRUE(b2.empty());
}

TEST(ComArgs, MalformedArgumentsFail) {
  struct Case {
    const char* name;
    char read;  // 'i' Int32, 's' String, 'b' Blob
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"wrong tag", 'i', {kTagInt64, 1, 0, 0, 0}},
      {"short int", 'i', {kTagInt32, 1, 0, 0}},
      {"empty", 'i', {}},
      {"string count past end", 's', {kTagString, 3, 0, 0, 0, 'a', 0, 'b', 0}},
      {"string count huge", 's', {kTagString, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}},
      {"blob past end", 'b', {kTagBlob, 5, 0, 0, 0, 1, 2, 3, 4}},
      {"blob without count", 'b', {kTagBlob, 5, 0}},
  };
  for (const auto& c : cases) {
    ArgReader r(c.bytes.data(), c.bytes.size());
    std::string s;
    std::vector<uint8_t> v;
    int32_t i;
    bool ok = c.read == 'i' ? r.Int32(i) : c.read == 's' ? r.String(s) : r.Blob(v);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(r.Ok()) << c.name;
  }
  // Unpaired surrogates arrive as U+FFFD, never as invalid UTF-8.
  const std::vector<uint8_t> lone = {kTagString, 2, 0, 0, 0, 0x00, 0xD8, 'a', 0};
  ArgReader r(lone.data(), lone.size());
  std::string s;
  ASSERT_TRUE(r.String(s));
  EXPECT_EQ(s, "\xEF\xBF\xBD" "a");
}

TEST(ComFrames, RequestAndReplyLayoutAndLimits) {
  ArgWriter w;
  w.Int32(0x01020304);
  RequestHeader h{0x1122334455667788ull, MakeGuid("{00000001-0002-0003-0405-060708090A0B}"), 9};
  auto frame = EncodeRequest(h, w);
  ASSERT_EQ(frame.size(), kRequestHeaderBytes + 5);
  const uint8_t head[] = {33, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 2, 0, 3, 0,
                          4, 5, 6, 7, 8, 9, 10, 11, 9, 0, 0, 0, kTagInt32, 4, 3, 2, 1};
  ASSERT_EQ(0, memcmp(frame.data(), head, sizeof head));
  uint32_t body = 0;
  ASSERT_TRUE(FrameBodySize(frame.data(), true, body));
  RequestHeader d;
  ArgReader args;
  ASSERT_TRUE(DecodeRequest(frame.data() + 4, body, d, args));
  EXPECT_EQ(d.handle, h.handle);
  EXPECT_EQ(d.iid, h.iid);
  EXPECT_EQ(d.slot, 9u);

  auto reply = EncodeReply(E_INVALIDARG, ArgWriter{});
  const uint8_t replyBytes[] = {4, 0, 0, 0, 0x57, 0, 0x07, 0x80};
  ASSERT_EQ(reply, std::vector<uint8_t>(replyBytes, replyBytes + sizeof replyBytes));

  // Length fields: below the header, at and past the frame limit.
  struct Len {
    uint32_t value;
    bool request, ok;
  };
  for (Len l : {Len{27, true, false}, Len{28, true, true}, Len{3, false, false}, Len{4, false, true},
                Len{uint32_t(kMaxFrameBytes - 4), true, true}, Len{uint32_t(kMaxFrameBytes - 3), false, false}}) {
    uint8_t f[4];
    plat::StoreU32le(f, l.value);
    EXPECT_EQ(FrameBodySize(f, l.request, body), l.ok) << l.value;
  }

  // Arguments that cannot fit in one frame are refused as a whole.
  ArgWriter big;
  std::vector<uint8_t> chunk(kMaxFrameBytes - kRequestHeaderBytes - 5);
  big.Blob(chunk);
  EXPECT_FALSE(big.Oversized());
  EXPECT_EQ(EncodeRequest(h, big).size(), kMaxFrameBytes);
  big.Int32(1);
  EXPECT_TRUE(big.Oversized());
  EXPECT_TRUE(EncodeRequest(h, big).empty());
}

}  // namespace

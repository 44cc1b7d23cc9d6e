#include "standins/exchange/store/ado_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmoran::exchange::ado {
namespace {

using plat::com::ComPtr;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A stream opened as the callers open one: no source, read-write, binary.
ComPtr<Stream> BinaryStream() {
  ComPtr<Stream> s;
  EXPECT_EQ(Stream::Create(&s), S_OK);
  EXPECT_EQ(s->Open(adModeReadWrite), S_OK);
  LONG type = 0;
  EXPECT_EQ(s->get_Type(type), S_OK);
  EXPECT_EQ(type, adTypeText);
  EXPECT_EQ(s->put_Type(adTypeBinary), S_OK);
  return s;
}

std::string Contents(const ComPtr<Stream>& s) {
  LONG keep = 0;
  EXPECT_EQ(s->get_Position(keep), S_OK);
  EXPECT_EQ(s->put_Position(0), S_OK);
  Variant all;
  EXPECT_EQ(s->Read(adReadAll, all), S_OK);
  EXPECT_EQ(s->put_Position(keep), S_OK);
  return all.Bytes() ? std::string(all.Bytes()->begin(), all.Bytes()->end()) : std::string();
}

void ExpectAt(const ComPtr<Stream>& s, LONG position, LONG size) {
  LONG p = -1, n = -1;
  ASSERT_EQ(s->get_Position(p), S_OK);
  ASSERT_EQ(s->get_Size(n), S_OK);
  EXPECT_EQ(p, position);
  EXPECT_EQ(n, size);
}

TEST(AdoStream, PositionMovesWithReadAndWriteAndSetEosCutsThere) {
  ComPtr<Stream> s = BinaryStream();
  ASSERT_EQ(s->Write(Variant::FromBytes(Bytes("hello world"))), S_OK);
  ExpectAt(s, 11, 11);

  Variant block;
  ASSERT_EQ(s->put_Position(6), S_OK);
  ASSERT_EQ(s->Read(3, block), S_OK);
  ASSERT_NE(block.Bytes(), nullptr);
  EXPECT_EQ(*block.Bytes(), Bytes("wor"));
  ExpectAt(s, 9, 11);
  ASSERT_EQ(s->Read(100, block), S_OK);  // past the end: what is left
  EXPECT_EQ(*block.Bytes(), Bytes("ld"));
  ASSERT_EQ(s->Read(100, block), S_OK);  // at the end: null
  EXPECT_EQ(block.vt(), VT_NULL);
  ExpectAt(s, 11, 11);

  // Writes overwrite and extend at the position.
  ASSERT_EQ(s->put_Position(6), S_OK);
  ASSERT_EQ(s->Write(Variant::FromBytes(Bytes("there!"))), S_OK);
  ExpectAt(s, 12, 12);
  EXPECT_EQ(Contents(s), "hello there!");

  // Lock-bytes sizing: cut at a position, grow with zero bytes past the end.
  ASSERT_EQ(s->put_Position(5), S_OK);
  ASSERT_EQ(s->SetEOS(), S_OK);
  ExpectAt(s, 5, 5);
  ASSERT_EQ(s->put_Position(8), S_OK);
  ExpectAt(s, 8, 8);
  ASSERT_EQ(s->SetEOS(), S_OK);
  EXPECT_EQ(Contents(s), std::string("hello\0\0\0", 8));
  ASSERT_EQ(s->put_Position(2), S_OK);
  ASSERT_EQ(s->Write(Variant::FromBytes(Bytes("LL"))), S_OK);
  EXPECT_EQ(Contents(s), std::string("heLLo\0\0\0", 8));
  EXPECT_EQ(s->Flush(), S_OK);
  ASSERT_EQ(s->put_Position(0), S_OK);
  ASSERT_EQ(s->SetEOS(), S_OK);
  ExpectAt(s, 0, 0);
}

TEST(AdoStream, BlocksReadBackWhatWasWritten) {
  // Attachment bytes read back in blocks of 8192 until a short block or null.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{2 * 8192 + 17}}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    ComPtr<Stream> s = BinaryStream();
    ASSERT_EQ(s->Write(Variant::FromBytes(data)), S_OK);
    ASSERT_EQ(s->put_Position(0), S_OK);
    std::vector<uint8_t> back;
    for (;;) {
      Variant block;
      ASSERT_EQ(s->Read(8192, block), S_OK);
      if (!block.Bytes()) break;
      back.insert(back.end(), block.Bytes()->begin(), block.Bytes()->end());
      if (block.Bytes()->size() < 8192) break;
    }
    EXPECT_EQ(back, data) << size;
  }
}

TEST(AdoStream, ReadTextDecodesUtf16le) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{'A', 0, 0xFC, 0, 0xAC, 0x20}, "A\xC3\xBC\xE2\x82\xAC"},  // A, u-umlaut, euro sign
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},            // a surrogate pair
      {{'x', 0, 0x3D, 0xD8, 'y', 0}, "x\xEF\xBF\xBDy"},          // an unpaired surrogate
      {{'o', 0, 'k', 0, 'z'}, "ok"},                             // an odd last byte
      {{'a', 0, 0, 0, 'b', 0}, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    ComPtr<Stream> s = BinaryStream();
    ASSERT_EQ(s->Write(Variant::FromBytes(c.bytes)), S_OK);
    ASSERT_EQ(s->put_Position(0), S_OK);
    ASSERT_EQ(s->put_Type(adTypeText), S_OK);
    std::string text = "stale";
    ASSERT_EQ(s->ReadText(adReadAll, text), S_OK);
    EXPECT_EQ(text, c.text);
    ExpectAt(s, static_cast<LONG>(c.bytes.size()), static_cast<LONG>(c.bytes.size()));
    ASSERT_EQ(s->ReadText(adReadAll, text), S_OK);
    EXPECT_EQ(text, "");
  }
}

TEST(AdoStream, TextIsReadInCharactersAndWrittenBackWhole) {
  ComPtr<Stream> s = BinaryStream();
  ASSERT_EQ(s->put_Type(adTypeText), S_OK);
  // "a", a surrogate pair (two units), "b": a count of 2 never splits the pair.
  ASSERT_EQ(s->WriteText("a\xF0\x9F\x98\x80" "b"), S_OK);
  ASSERT_EQ(s->put_Position(0), S_OK);
  std::string text;
  ASSERT_EQ(s->ReadText(2, text), S_OK);
  EXPECT_EQ(text, "a\xF0\x9F\x98\x80");
  ASSERT_EQ(s->ReadText(2, text), S_OK);
  EXPECT_EQ(text, "b");
  std::vector<uint8_t> flushed;
  s->SetFlushSink([&](const std::vector<uint8_t>& bytes, LONG type) {
    flushed = bytes;
    return type == adTypeText ? S_OK : E_FAIL;
  });
  ASSERT_EQ(s->Flush(), S_OK);
  EXPECT_EQ(flushed.size(), 8u);
}

TEST(AdoStream, RefusesWhatTheTypeStateOrArgumentsDoNotAllow) {
  struct Case {
    const char* what;
    std::function<HRESULT(Stream&)> call;
    HRESULT expected;
  } cases[] = {
      {"type change away from position 0",
       [](Stream& s) {
         s.Write(Variant::FromBytes({1, 2}));
         return s.put_Type(adTypeText);
       },
       ADO_E_ILLEGAL_OPERATION},
      {"unknown type", [](Stream& s) { return s.put_Type(3); }, ADO_E_INVALID_ARGUMENT},
      {"ReadText of a binary stream",
       [](Stream& s) {
         std::string t;
         return s.ReadText(adReadAll, t);
       },
       ADO_E_ILLEGAL_OPERATION},
      {"ReadText of a negative count",
       [](Stream& s) {
         s.put_Type(adTypeText);
         std::string t;
         return s.ReadText(-2, t);
       },
       ADO_E_INVALID_ARGUMENT},
      {"WriteText to a binary stream", [](Stream& s) { return s.WriteText("x"); }, ADO_E_ILLEGAL_OPERATION},
      {"Read of a text stream",
       [](Stream& s) {
         s.put_Type(adTypeText);
         Variant v;
         return s.Read(adReadAll, v);
       },
       ADO_E_ILLEGAL_OPERATION},
      {"Write to a text stream",
       [](Stream& s) {
         s.put_Type(adTypeText);
         return s.Write(Variant::FromBytes({1}));
       },
       ADO_E_ILLEGAL_OPERATION},
      {"Write of a string", [](Stream& s) { return s.Write(Variant::FromString("ab")); }, ADO_E_INVALID_ARGUMENT},
      {"negative position", [](Stream& s) { return s.put_Position(-1); }, ADO_E_INVALID_ARGUMENT},
      {"negative count",
       [](Stream& s) {
         Variant v;
         return s.Read(-2, v);
       },
       ADO_E_INVALID_ARGUMENT},
      {"second Open", [](Stream& s) { return s.Open(adModeReadWrite); }, ADO_E_OBJECT_OPEN},
  };
  for (const Case& c : cases) {
    ComPtr<Stream> s = BinaryStream();
    EXPECT_EQ(c.call(*s.get()), c.expected) << c.what;
  }

  ComPtr<Stream> closed;
  ASSERT_EQ(Stream::Create(&closed), S_OK);
  LONG n = 0;
  Variant v;
  EXPECT_EQ(closed->get_Size(n), ADO_E_OBJECT_CLOSED);
  EXPECT_EQ(closed->Write(Variant::FromBytes({1})), ADO_E_OBJECT_CLOSED);
  EXPECT_EQ(closed->Read(adReadAll, v), ADO_E_OBJECT_CLOSED);
  EXPECT_EQ(closed->SetEOS(), ADO_E_OBJECT_CLOSED);
  EXPECT_EQ(closed->Flush(), ADO_E_OBJECT_CLOSED);
  EXPECT_EQ(closed->Open(adModeRead), ADO_E_INVALID_ARGUMENT);
}

TEST(AdoStream, CountsReferences) {
  ComPtr<Stream> s;
  ASSERT_EQ(Stream::Create(&s), S_OK);
  EXPECT_EQ(s->AddRef(), 2u);
  EXPECT_EQ(s->Release(), 1u);
  ComPtr<plat::com::IUnknown> unknown;
  ASSERT_EQ(s->QueryInterface(plat::com::IID_IUnknown, unknown.put_void()), S_OK);
  EXPECT_EQ(unknown.get(), static_cast<plat::com::IUnknown*>(s.get()));
  EXPECT_EQ(s->AddRef(), 3u);
  EXPECT_EQ(s->Release(), 2u);
  void* other = &other;
  EXPECT_EQ(s->QueryInterface(plat::com::IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace velmoran::exchange::ado

// The messaging stand-in: memory streams, the initialisation count and the
// text of compressed RTF bodies of each kind, clam.tnef's against `tnef`.
#include "standins/mapi/mapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "mime/rtf_compressed.h"
#include "mime/tnef_message.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace velmoran::mapi {
namespace {

namespace fs = std::filesystem;
using plat::com::ComPtr;

const fs::path kClamTnef = "/usr/share/clamav-testfiles/clam.tnef";

ComPtr<IStream> NewStream() {
  ComPtr<IStream> s;
  EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, 1, s.put()));
  return s;
}

void Write(IStream* s, const std::string& bytes) {
  ULONG written = 0;
  ASSERT_EQ(S_OK, s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
  ASSERT_EQ(bytes.size(), written);
}

// What is left to read, in reads of `chunk` bytes.
std::string ReadRest(IStream* s, ULONG chunk = 7) {
  std::string out, buffer(chunk, '\0');
  ULONG read = 0;
  while (s->Read(buffer.data(), chunk, &read) == S_OK && read > 0) out.append(buffer.data(), read);
  return out;
}

uint64_t Position(IStream* s) {
  uint64_t at = 0;
  EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_CUR, &at));
  return at;
}

TEST(MemoryStreamTest, WritesReadsSeeksAndSizes) {
  ComPtr<IStream> s = NewStream();
  EXPECT_EQ("", ReadRest(s.get()));
  Write(s.get(), "hello world");
  EXPECT_EQ(11u, Position(s.get()));
  uint64_t at = 0;
  EXPECT_EQ(S_OK, s->Seek(-5, STREAM_SEEK_END, &at));
  EXPECT_EQ(6u, at);
  EXPECT_EQ("world", ReadRest(s.get()));
  EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
  EXPECT_EQ(S_OK, s->Seek(2, STREAM_SEEK_CUR, nullptr));
  EXPECT_EQ("llo world", ReadRest(s.get(), 4));

  // Writing past the end fills the gap with zeros; SetSize cuts and grows
  // without moving the position.
  EXPECT_EQ(S_OK, s->Seek(13, STREAM_SEEK_SET, nullptr));
  Write(s.get(), "!");
  EXPECT_EQ(S_OK, s->SetSize(16));
  EXPECT_EQ(14u, Position(s.get()));
  EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
  EXPECT_EQ(std::string("hello world\0\0!\0\0", 16), ReadRest(s.get()));
  EXPECT_EQ(S_OK, s->SetSize(5));
  EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
  EXPECT_EQ("hello", ReadRest(s.get()));
  EXPECT_EQ(S_OK, s->Commit(0));

  // Overwriting in the middle.
  EXPECT_EQ(S_OK, s->Seek(1, STREAM_SEEK_SET, nullptr));
  Write(s.get(), "EL");
  EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
  EXPECT_EQ("hELlo", ReadRest(s.get()));
}

TEST(MemoryStreamTest, RefusesWhatItCannotDo) {
  IStream* none = nullptr;
  char memory[4];
  EXPECT_EQ(E_INVALIDARG, CreateStreamOnHGlobal(memory, 1, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(E_POINTER, CreateStreamOnHGlobal(nullptr, 1, nullptr));

  ComPtr<IStream> s = NewStream();
  Write(s.get(), "abc");
  EXPECT_EQ(E_INVALIDARG, s->Seek(-4, STREAM_SEEK_CUR, nullptr));
  EXPECT_EQ(E_INVALIDARG, s->Seek(0, 3, nullptr));
  EXPECT_EQ(E_INVALIDARG, s->Seek(INT64_MAX, STREAM_SEEK_END, nullptr));
  EXPECT_EQ(3u, Position(s.get()));
  EXPECT_EQ(E_POINTER, s->Read(nullptr, 1, nullptr));
  EXPECT_EQ(E_POINTER, s->Write(nullptr, 1, nullptr));

  void* unknown = nullptr;
  EXPECT_EQ(S_OK, s->QueryInterface(plat::com::IID_IUnknown, &unknown));
  EXPECT_EQ(1u, static_cast<plat::com::IUnknown*>(unknown)->Release());
  EXPECT_EQ(E_NOINTERFACE, s->QueryInterface(plat::com::IID_IClassFactory, &unknown));
  EXPECT_EQ(nullptr, unknown);
}

// The count is the process's: each test measures what it changes.
TEST(MapiInitialiseTest, OverlappingUsersInitialiseOnce) {
  const uint32_t inits = ::mapi::test::Initialisations();
  const uint32_t uninits = ::mapi::test::Uninitialisations();
  ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
  ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
  MAPIUninitialize();
  EXPECT_EQ(uninits, ::mapi::test::Uninitialisations());
  MAPIUninitialize();
  MAPIUninitialize();  // one too many: nothing happens
  EXPECT_EQ(inits + 1, ::mapi::test::Initialisations());
  EXPECT_EQ(uninits + 1, ::mapi::test::Uninitialisations());
}

TEST(MapiInitialiseTest, AFailedInitialiseLeavesTheCount) {
  const uint32_t inits = ::mapi::test::Initialisations();
  const uint32_t uninits = ::mapi::test::Uninitialisations();
  ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
  ::mapi::test::FailInitialize(E_OUTOFMEMORY);
  EXPECT_EQ(E_OUTOFMEMORY, MAPIInitialize(nullptr));
  ::mapi::test::FailInitialize(S_OK);
  MAPIUninitialize();  // the one user that got in leaves: 1 -> 0
  EXPECT_EQ(inits + 1, ::mapi::test::Initialisations());
  EXPECT_EQ(uninits + 1, ::mapi::test::Uninitialisations());

  ::mapi::test::FailInitialize(E_FAIL);
  EXPECT_EQ(E_FAIL, MAPIInitialize(nullptr));
  ::mapi::test::FailInitialize(S_OK);
  EXPECT_EQ(inits + 1, ::mapi::test::Initialisations());
}

class TextRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, MAPIInitialize(nullptr)); }
  void TearDown() override { MAPIUninitialize(); }

  // The bytes of the text of a compressed stream in `codePage`, read from
  // after `skipped` leading bytes.
  static std::string TextBytes(const std::string& stream, ULONG codePage = 1200, const std::string& skipped = "") {
    ComPtr<IStream> in = NewStream();
    Write(in.get(), skipped + stream);
    EXPECT_EQ(S_OK, in->Seek(static_cast<int64_t>(skipped.size()), STREAM_SEEK_SET, nullptr));
    ComPtr<IStream> text;
    uint8_t info[120];
    std::memset(info, 0xAB, sizeof info);
    const HRESULT hr = HrTextFromCompressedRTFStreamEx(in.get(), text.put(), info, codePage, 0, 0);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr)) return {};
    for (uint8_t b : info) EXPECT_EQ(0, b);
    EXPECT_EQ(S_OK, text->Seek(0, STREAM_SEEK_SET, nullptr));
    return ReadRest(text.get(), 8192);
  }

  static std::u16string Text(const std::string& stream) {
    const std::string bytes = TextBytes(stream);
    EXPECT_EQ(0u, bytes.size() % 2);
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return text;
  }
};

std::string Pack(const std::string& rtf, bool compress) {
  const mime::CMfcString packed =
      mime::PackRtf(mime::CMfcString(rtf.data(), static_cast<uint32_t>(rtf.size())), compress);
  return std::string(packed.data(), packed.length());
}

TEST_F(TextRoutineTest, NeedsInitialisationAndStreams) {
  ComPtr<IStream> in = NewStream();
  IStream* text = nullptr;
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, HrTextFromCompressedRTFStreamEx(nullptr, &text, nullptr, 1200, 0, 0));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, HrTextFromCompressedRTFStreamEx(in.get(), nullptr, nullptr, 1200, 0, 0));
  MAPIUninitialize();
  EXPECT_EQ(MAPI_E_NOT_INITIALIZED, HrTextFromCompressedRTFStreamEx(in.get(), &text, nullptr, 1200, 0, 0));
  EXPECT_EQ(nullptr, text);
  ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
}

// A body of each kind, compressed and stored.
TEST_F(TextRoutineTest, TextOfEachKind) {
  struct Case {
    const char* kind;
    std::string rtf;
    std::u16string words;  // in the text, in this order
    std::u16string hidden;
  };
  const Case cases[] = {
      {"HTML",
       "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
       "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head><title>hidden</title></head>}{\\*\\htmltag50 <body>}"
       "{\\*\\htmltag84 <p>}Dear caf\\'e9\\htmlrtf  RTF copy\\htmlrtf0 {\\*\\htmltag92 </p>}\\htmlrtf \\par \\htmlrtf0"
       "{\\*\\htmltag84 <p>}owner{\\*\\htmltag92 </p>}{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}",
       u"Dear caf\u00e9", u"RTF copy"},
      {"TEXT",
       "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fmodern Courier New;}}"
       "\\f0\\fs20 Dear caf\\'e9\\par owner\\par}",
       u"Dear caf\u00e9\r\nowner\r\n", u"Courier"},
      {"RTF",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\*\\generator Riched20;}"
       "\\viewkind4\\uc1\\pard\\f0\\fs20 Dear caf\\u233?\\par owner\\par}",
       u"Dear caf\u00e9\r\nowner\r\n", u"Riched20"},
  };
  for (const Case& c : cases) {
    for (bool compress : {true, false}) {
      const std::u16string text = Text(Pack(c.rtf, compress));
      EXPECT_NE(std::u16string::npos, text.find(c.words)) << c.kind << " compressed " << compress;
      EXPECT_NE(std::u16string::npos, text.find(u"owner")) << c.kind;
      EXPECT_EQ(std::u16string::npos, text.find(c.hidden)) << c.kind;
    }
  }
}

TEST_F(TextRoutineTest, ReadsFromTheCurrentPositionInTheCodePageAsked) {
  const std::string stream = Pack("{\\rtf1 caf\\'e9\\u8364?}", true);
  EXPECT_EQ(std::string("c\0a\0f\0\xe9\0\xac\x20", 10), TextBytes(stream, 1200, "leading bytes"));
  EXPECT_EQ("caf\xe9\x80", TextBytes(stream, 1252));
  EXPECT_EQ("caf\xc3\xa9\xe2\x82\xac", TextBytes(stream, 65001));
}

TEST_F(TextRoutineTest, DamagedStreamsHaveNoText) {
  std::string badCrc = Pack("{\\rtf1 text}", true);
  badCrc[12] ^= 1;
  for (const std::string& stream : {std::string(), std::string("LZFu"), badCrc}) EXPECT_EQ(u"", Text(stream));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The words (runs of letters and digits) of a text.
template <class S>
std::set<std::u16string> Words(const S& text) {
  std::set<std::u16string> words;
  std::u16string word;
  for (auto c : text) {
    const auto u = static_cast<char16_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      word.push_back(u);
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  if (!word.empty()) words.insert(word);
  return words;
}

// clam.tnef's body is RTF: the text holds its visible sentence, and every
// word of the text is in the body that `tnef --save-body` writes.
TEST_F(TextRoutineTest, ClamTnefBodyAgainstTnef) {
  if (!fs::exists(kClamTnef) || !fs::exists("/usr/bin/tnef")) GTEST_SKIP() << "clamav-testfiles or tnef missing";
  const std::string file = ReadFile(kClamTnef);
  mime::CMfcTnefMessage message(mime::CMfcString(file.data(), static_cast<uint32_t>(file.size())), nullptr);
  mime::CMfcString property;
  message.GetProperty(mime::kPrRtfCompressed, property);
  ASSERT_GT(property.length(), 16u);
  const std::u16string text = Text(std::string(property.data(), property.length()));
  EXPECT_NE(std::u16string::npos, text.find(u"This is a ClamAV test file with embedded clam.exe")) << text.size();

  test::TempFolder dir("mapi-tnef");
  ASSERT_EQ(0,
            test::RunProgram({"tnef", "-K", "--save-body", "-C", dir.string(), "-f", kClamTnef.string()}, dir.path()));
  const std::string body = ReadFile(dir / "message.rtf");
  ASSERT_FALSE(body.empty());
  const std::set<std::u16string> bodyWords = Words(body);
  for (const std::u16string& word : Words(text))
    EXPECT_TRUE(bodyWords.count(word)) << std::string(word.begin(), word.end());
}

}  // namespace
}  // namespace velmoran::mapi

// TNEF messages: parsing, part numbering, reading and changing parts,
// subject, body, sender and recipients, writing back; clamav-testfiles'
// clam.tnef against the tnef and ytnef programs as oracles.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mime/tests/corpus.h"
#include "mime/tests/mime_fixture.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_message.h"
#include "tests/support/run_program.h"

namespace velmoran::mime {
namespace {

using testing::Attachment;
using testing::Le32;
using testing::MimeTest;
using testing::PropCounted;
using testing::PropList;
using testing::PropString;
using testing::PropU32;
using testing::Record;
using testing::S;
using testing::Stream;

CMfcString TnefM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
namespace fs = std::filesystem;

class TnefTest : public MimeTest {
 protected:
  // Every file a tool wrote into dir, by name.
  static std::map<std::string, std::string> Files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string bytes;
      testing::ReadWholeFile(e.path().string(), bytes);
      files[e.path().filename().string()] = bytes;
    }
    return files;
  }

  // What `tnef -K` and `ytnef` extract from a stream written to a file.
  std::map<std::string, std::string> Extract(const char* tool, const std::string& stream,
                                             const std::string& tag, std::string* output) {
    const fs::path dir = m_root / (std::string(tool) + "-" + tag);
    fs::create_directories(dir / "out");
    const fs::path file = dir / "in.tnef";
    std::ofstream(file, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
    std::vector<std::string> argv = std::string(tool) == "tnef"
                                         ? std::vector<std::string>{"tnef", "-K", "-C", "out", file.string()}
                                         : std::vector<std::string>{"ytnef", "-f", "out", file.string()};
    const int rc = velmoran::test::RunProgram(argv, dir, output);
    EXPECT_EQ(0, rc) << tool << " " << tag;
    return Files(dir / "out");
  }

  // clam.tnef carries records with wrong checksums, which ytnef refuses: the
  // same stream with every checksum right and without the trailing line end.
  static std::string WithRightChecksums(const std::string& s) {
    std::string out = s.substr(0, 6);
    size_t p = 6;
    while (p + 9 <= s.size()) {
      const uint32_t n = testing::ReadLe32(s, p + 5);
      if (p + 11 + n > s.size()) break;
      out += Record(static_cast<uint8_t>(s[p]), testing::ReadLe32(s, p + 1), s.substr(p + 9, n));
      p += 11 + n;
    }
    return out;
  }
};

bool HaveTools() { return fs::exists("/usr/bin/tnef") && fs::exists("/usr/bin/ytnef"); }

TEST_F(TnefTest, ClamTnefAgainstTheOracles) {
  std::string original, exe;
  MIME_READ_OR_SKIP(std::string(testing::kClamFiles) + "/clam.tnef", original);
  MIME_READ_OR_SKIP(std::string(testing::kClamFiles) + "/clam.exe", exe);
  if (!HaveTools()) GTEST_SKIP() << "tnef or ytnef not installed (setup.sh)";
  const std::string fixed = WithRightChecksums(original);
  const std::vector<const std::string*> streams{&original, &fixed};
  for (const std::string* stream : streams) {
    CMfcTnefMessage m(TnefM(*stream), nullptr);
    ASSERT_EQ(2, m.TnefPartCount());
    EXPECT_FALSE(m.ParseFailed());
    CMfcString name, data;
    m.PartName(1, name);
    m.PartData(1, data);
    EXPECT_EQ("clam.exe", S(name));
    EXPECT_EQ(exe, S(data));
    // The tools find the same name and bytes (ytnef only reads right
    // checksums).
    std::map<std::string, std::string> ours{{S(name), S(data)}};
    EXPECT_EQ(ours, Extract("tnef", *stream, stream == &original ? "orig" : "fixed", nullptr));
    if (stream == &fixed) {
      EXPECT_EQ(ours, Extract("ytnef", *stream, "fixed", nullptr));
    }
    // Unchanged: written back as given.
    EXPECT_EQ(*stream, S(m.AsString()));
    // Written again from its records: the same stream (all the checksums of
    // the right copy are right).
    if (stream == &fixed) {
      m.SetModified();
      EXPECT_EQ(fixed, S(m.AsString()));
    }
  }
  // Removing the attachment leaves its placeholder, which both tools read.
  for (const std::string* stream : streams) {
    CMfcTnefMessage m(TnefM(*stream), nullptr);
    m.RemovePart(1);
    EXPECT_EQ(1, m.TnefPartCount());
    const std::string written = S(m.AsString());
    EXPECT_EQ(std::string::npos, written.find(exe.substr(0, 64)));
    CMfcTnefMessage again(TnefM(written), nullptr);
    ASSERT_EQ(2, again.TnefPartCount());
    CMfcString name, data;
    again.PartName(1, name);
    again.PartData(1, data);
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(data.empty());
    for (const CMfcTnefAttribute& a : again.Attachments()[0].Attributes())
      EXPECT_NE(kAttAttachMetaFile, a.Id());
    std::string out;
    for (const auto& [n, bytes] : Extract("tnef", written, stream == &original ? "rm-orig" : "rm-fixed", &out))
      EXPECT_TRUE(bytes.empty()) << n;
    if (stream == &fixed) {
      EXPECT_TRUE(Extract("ytnef", written, "rm-fixed", &out).empty());
      EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    }
  }
}

const std::string kTwo = Stream(
    Record(1, kAttSubject, std::string("Hello\0", 6)) + Record(1, kAttBody, std::string("body\0", 5)) +
    Record(1, kAttMsgProps, PropList({PropU32(0x3FFD0003, 1252)})) + Attachment("a.txt", "AAAA") +
    Attachment("b.exe", "MZ-bytes"));

TEST_F(TnefTest, PartsAndNumbering) {
  CMfcTnefMessage m(TnefM(kTwo), nullptr);
  ASSERT_EQ(3, m.TnefPartCount());
  struct Expect {
    int32_t part;
    const char* name;
    std::string data;
  };
  for (const Expect& e : {Expect{0, "", std::string("body\0", 5)}, Expect{1, "a.txt", "AAAA"},
                          Expect{2, "b.exe", "MZ-bytes"}}) {
    CMfcString name, data;
    m.PartName(e.part, name);
    m.PartData(e.part, data);
    EXPECT_EQ(e.name, S(name)) << e.part;
    EXPECT_EQ(e.data, S(data)) << e.part;
  }
  CMfcString untouched("keep");
  m.PartData(7, untouched);
  EXPECT_EQ("keep", S(untouched));
  m.PartNameWide(0, untouched);
  EXPECT_EQ(std::string(2, '\0'), S(untouched));
  EXPECT_EQ(1252u, m.MessageCodePage());
  EXPECT_FALSE(m.IsEmbeddedMessage(1));
  EXPECT_TRUE(m.IsEmbeddedMessage(3));  // out of range

  // Removing the message text renumbers the attachments from 0; the body
  // can no longer be set.
  m.RemovePart(0);
  ASSERT_EQ(2, m.TnefPartCount());
  CMfcString name;
  m.PartName(0, name);
  EXPECT_EQ("a.txt", S(name));
  m.SetBody("ignored");
  CMfcTnefMessage written(m.AsString(), nullptr);
  EXPECT_EQ(nullptr, [&]() -> const CMfcTnefAttribute* {
    for (const auto& a : written.MessageAttributes())
      if (a.Id() == kAttBody) return &a;
    return nullptr;
  }());
}

// An attachment's bytes are its data wherever they lie and whatever its
// attach method says, as they are to the tnef and ytnef programs; replacing
// or removing the part leaves none of them in the written stream nor in what
// those programs extract from it.
TEST_F(TnefTest, DataInEveryPlaceIsReadReplacedAndRemoved) {
  if (!HaveTools()) GTEST_SKIP() << "tnef or ytnef not installed (setup.sh)";
  using testing::DataPlace;
  const std::string payload = "PAYLOAD-" + std::string(40, 'p') + "-END";
  auto holdsPayload = [&](const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files)
      if (bytes.find(payload) != std::string::npos) return true;
    return false;
  };
  const std::pair<DataPlace, const char*> places[] = {
      {DataPlace::kAttachData, "record"}, {DataPlace::kDataBin, "bin"}, {DataPlace::kDataObj, "obj"}};
  for (int32_t method : {-1, 1, 2, 3, 4, 5, 6}) {
    for (const auto& [place, placeName] : places) {
      const std::string tag = "m" + std::to_string(method) + "-" + placeName;
      const std::string stream = Stream(testing::AttachmentIn(method, place, "f.bin", payload));
      CMfcTnefMessage m(TnefM(stream), nullptr);
      ASSERT_EQ(2, m.TnefPartCount()) << tag;
      CMfcString data;
      m.PartData(1, data);
      EXPECT_EQ(payload, S(data)) << tag;
      EXPECT_TRUE(holdsPayload(Extract("tnef", stream, tag, nullptr))) << tag;
      for (const char* change : {"replaced", "removed"}) {
        const bool remove = std::string(change) == "removed";
        CMfcTnefMessage c(TnefM(stream), nullptr);
        if (remove)
          c.RemovePart(1);
        else
          c.SetPart("clean", 1);
        const std::string written = S(c.AsString());
        EXPECT_EQ(std::string::npos, written.find(payload)) << tag << " " << change;
        for (const char* tool : {"tnef", "ytnef"})
          EXPECT_FALSE(holdsPayload(Extract(tool, written, tag + "-" + change, nullptr)))
              << tool << " " << tag << " " << change;
        CMfcTnefMessage again(TnefM(written), nullptr);
        ASSERT_EQ(2, again.TnefPartCount()) << tag << " " << change;
        again.PartData(1, data);
        EXPECT_EQ(remove ? "" : "clean", S(data)) << tag << " " << change;
      }
    }
  }
}

// A stream may repeat any record of an attachment, and a property in one
// list or in several: a scan reads every attAttachData record, and a
// removed, replaced or renamed attachment keeps no copy of what it held.
TEST_F(TnefTest, RepeatedRecordsOfAnAttachment) {
  const std::string multiValued = Le32(0x37010102) + Le32(2) + Le32(8) + "DATA-MV1" + Le32(8) + "DATA-MV2";
  const std::string repeated =
      Record(2, 0x00069002, std::string(14, '\x01')) + Record(2, 0x0006800F, "DATA-ONE") +
      Record(2, 0x0006800F, "DATA-TWO") + Record(2, 0x0006800F, "DATA-ONE") +
      Record(2, 0x00018010, std::string("one.exe\0", 8)) + Record(2, 0x00018010, std::string("two.exe\0", 8)) +
      Record(2, 0x00068011, "META-ONE") + Record(2, 0x00068011, "META-TWO") +
      Record(2, 0x00069005,
             PropList({PropU32(0x37050003, 1), PropString(0x3707001E, "one.exe"), PropCounted(0x37010102, "DATA-BIN1"),
                       PropCounted(0x37010102, "DATA-BIN2")})) +
      Record(2, 0x00069005, PropList({PropString(0x3707001E, "two.exe"), multiValued}));
  const std::string stream = Stream(Record(1, 0x0002800C, std::string("text\0", 5)) + repeated +
                                    Attachment("keep.txt", "KEEP") + Record(2, 0x00068011, "META-KEEP"));
  CMfcTnefMessage m(TnefM(stream), nullptr);
  ASSERT_EQ(3, m.TnefPartCount());
  CMfcString data;
  m.PartData(1, data);
  EXPECT_EQ("DATA-ONEDATA-TWO", S(data));

  struct Change {
    const char* what;
    std::function<void(CMfcTnefMessage&)> apply;
    const char* data;  // of part 1 afterwards
    const char* name;
  } changes[] = {
      {"removed", [](CMfcTnefMessage& c) { c.RemovePart(1); }, "", ""},
      {"replaced", [](CMfcTnefMessage& c) { c.SetPart("clean", 1); }, "clean", "one.exe"},
      {"renamed", [](CMfcTnefMessage& c) { c.SetPartName(1, "new.txt"); }, "DATA-ONEDATA-TWO", "new.txt"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    CMfcTnefMessage changed(TnefM(stream), nullptr);
    ASSERT_EQ(3, changed.TnefPartCount());  // SetPartName works on a parsed stream only
    c.apply(changed);
    const std::string written = S(changed.AsString());
    const bool removed = std::string(c.what) == "removed";
    for (const char* gone : {"DATA-", "META-ONE", "META-TWO", "one.exe", "two.exe"}) {
      const bool kept = (std::string(gone) == "DATA-" && std::string(c.what) == "renamed") ||
                        (!removed && std::string(gone).starts_with("META")) ||
                        (std::string(c.what) == "replaced" && std::string(gone).ends_with(".exe"));
      EXPECT_EQ(kept, written.find(gone) != std::string::npos) << gone;
    }
    CMfcTnefMessage again(TnefM(written), nullptr);
    ASSERT_FALSE(again.ParseFailed());
    ASSERT_EQ(3, again.TnefPartCount());
    CMfcString name;
    again.PartData(1, data);
    again.PartName(1, name);
    EXPECT_EQ(c.data, S(data));
    EXPECT_EQ(c.name, S(name));
    again.PartData(2, data);
    EXPECT_EQ("KEEP", S(data));
    EXPECT_NE(written.find("META-KEEP"), std::string::npos);
  }
}

TEST_F(TnefTest, RemovedAttachmentKeepsItsPlace) {
  CMfcTnefMessage m(TnefM(kTwo), nullptr);
  m.RemovePart(1);
  EXPECT_EQ(2, m.TnefPartCount());
  // An attachment added now comes after the placeholder and is written.
  CMfcTnefMessage source(TnefM(Stream(Attachment("c.doc", "CCC"))), nullptr);
  ASSERT_EQ(2, source.TnefPartCount());
  m.AddAttachment(source.Attachments()[0]);
  CMfcTnefMessage again(m.AsString(), nullptr);
  ASSERT_EQ(4, again.TnefPartCount());
  const char* names[] = {"", "b.exe", "c.doc"};
  const char* datas[] = {"", "MZ-bytes", "CCC"};
  for (int i = 0; i < 3; ++i) {
    CMfcString name, data;
    again.PartName(i + 1, name);
    again.PartData(i + 1, data);
    EXPECT_EQ(names[i], S(name)) << i;
    EXPECT_EQ(datas[i], S(data)) << i;
  }
}

TEST_F(TnefTest, ReplacingPartsAndUntouchedRecords) {
  // A record with a wrong stored checksum that no change touches keeps it.
  std::string odd = Record(1, 0x00078008, std::string("IPM.Note\0", 9));
  odd[odd.size() - 1] = 0x55;
  const std::string text = Stream(odd + Attachment("a.txt", "AAAA"));
  CMfcTnefMessage m(TnefM(text), nullptr);
  m.SetPart("replaced", 1);
  m.SetPartName(1, "clean.txt");
  const std::string written = S(m.AsString());
  EXPECT_EQ(odd, written.substr(6, odd.size()));
  CMfcTnefMessage again(TnefM(written), nullptr);
  CMfcString name, data;
  again.PartName(1, name);
  again.PartData(1, data);
  EXPECT_EQ("clean.txt", S(name));
  EXPECT_EQ("replaced", S(data));
}

TEST_F(TnefTest, BadStreams) {
  const std::string good = Stream(Attachment("a.txt", "AAAA"));
  struct Case {
    const char* what;
    std::string text;
    bool failed;
    int32_t parts;
  };
  const Case cases[] = {
      {"clean", good, false, 2},
      {"CR LF after the records", good + "\r\n", false, 2},
      {"three stray bytes", good + "\r\nX", true, 2},
      {"record running past the end", good + Record(2, kAttAttachData, "xyz").substr(0, 12), true, 2},
      {"bad level", good + Record(3, kAttAttachData, "xyz"), true, 2},
      {"too short", "\x78\x9f\x3e", true, 1},
      {"other signature", "not a tnef stream", true, 1},
  };
  for (const Case& c : cases) {
    CMfcTnefMessage m(TnefM(c.text), nullptr);
    EXPECT_EQ(c.failed, m.ParseFailed()) << c.what;
    EXPECT_EQ(c.failed ? MfcDefects{kDefectMalformedTnef} : 0u, MessageDefects(m)) << c.what;
    EXPECT_EQ(c.parts, m.TnefPartCount()) << c.what;
    EXPECT_EQ(c.parts, m.TnefPartCount()) << c.what;  // nothing added on a second access
    if (c.parts == 2) {
      CMfcString data;
      m.PartData(1, data);
      EXPECT_EQ("AAAA", S(data)) << c.what;  // read before the fault, still there
    }
    if (c.parts == 1) {
      EXPECT_EQ("Not specified", S(m.Subject())) << c.what;
    }
    EXPECT_EQ(c.text, S(m.AsString())) << c.what;
  }
}

TEST_F(TnefTest, Subjects) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* normalized;
  };
  const Case cases[] = {
      {"RE: Meeting", "RE: ", "Meeting"}, {"AW: x", "AW: ", "x"}, {"Fwd: y", "Fwd: ", "y"},
      {"Four: z", "", "Four: z"},         {"A: z", "", "A: z"},   {"RE:x", "", "RE:x"},
  };
  for (const Case& c : cases) {
    const std::string text = Stream(Record(
        1, kAttMsgProps,
        PropList({PropString(kPrSubject, "old"), PropString(kPrSubjectPrefix, ""),
                  PropString(kPrNormalizedSubject, "old")})));
    CMfcTnefMessage m(TnefM(text), nullptr);
    m.SetSubject(c.text);
    CMfcString v;
    m.GetProperty(kPrSubjectPrefix, v);
    EXPECT_EQ(std::string(c.prefix) + std::string(1, '\0'), S(v)) << c.text;
    m.GetProperty(kPrNormalizedSubject, v);
    EXPECT_EQ(std::string(c.normalized) + std::string(1, '\0'), S(v)) << c.text;
    EXPECT_EQ(std::string(c.text) + std::string(1, '\0'), S(m.Subject())) << c.text;
  }
  // Without any subject source a level-1 attSubject record is added.
  CMfcTnefMessage bare(TnefM(Stream(Attachment("a", "b"))), nullptr);
  bare.SetSubject("New");
  CMfcTnefMessage again(bare.AsString(), nullptr);
  ASSERT_FALSE(again.MessageAttributes().empty());
  const CMfcTnefAttribute& s = again.MessageAttributes().back();
  EXPECT_EQ(kAttSubject, s.Id());
  EXPECT_EQ(testing::ByteSum(std::string("New\0", 4)), s.Checksum());
  // An empty PR_SUBJECT does not fall through to the conversation topic.
  CMfcTnefMessage empty(
      TnefM(Stream(
          Record(1, kAttMsgProps, PropList({PropCounted(kPrSubject, ""), PropString(kPrConversationTopic, "topic")})))),
      nullptr);
  EXPECT_EQ("Not specified", S(empty.Subject()));
}

TEST_F(TnefTest, SenderRecipientsBodyAndKeys) {
  std::string fromData = std::string(4, '\0') + testing::Le16(4) + testing::Le16(0) + "Name" +
                         "SMTP:boss@example.com";
  const std::string recips =
      Le32(2) + PropList({PropString(0x3003001E, "x@example.com")}) +
      PropList({PropCounted(0x300B0102, std::string("smtp:y@example.com\0", 19))});
  const std::string text = Stream(
      Record(1, kAttFrom, fromData) + Record(1, kAttRecipTable, recips) +
      Record(1, kAttBody, std::string("plain\0", 6)) +
      Record(1, kAttMsgProps,
             PropList({PropU32(kPrStoreSupportMask, 0x801), PropCounted(kPrTnefCorrelationKey, "KEY-1")})));
  CMfcTnefMessage m(TnefM(text), nullptr);
  EXPECT_EQ("boss@example.com", S(m.SenderAddress()));
  EXPECT_EQ("x@example.com; y@example.com", S(m.RecipientAddresses()));
  EXPECT_EQ("KEY-1", S(m.CorrelationKey()));
  CMfcString body;
  m.BodyText(body);
  EXPECT_TRUE(body.empty());  // the store-support mask selects the (absent) HTML body
  m.SetBody("new body");
  CMfcString v;
  m.GetProperty(kPrStoreSupportMask, v);
  EXPECT_EQ(Le32(0x001), S(v));
  CMfcTnefMessage again(m.AsString(), nullptr);
  const CMfcTnefAttribute* b = nullptr;
  for (const auto& a : again.MessageAttributes())
    if (a.Id() == kAttBody) b = &a;
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(std::string("new body\0", 9), std::string(reinterpret_cast<const char*>(b->Data()), 9));
}

// A new stream built from nothing, written and read back.
TEST_F(TnefTest, BuiltFromNothing) {
  CMfcTnefMessage m;
  m.SetKey(0x1234);
  CMfcTnefAttribute version;
  version.Set(kLevelMessage, kAttTnefVersion, "\x00\x00\x01\x00", 4);
  m.AddAttribute(version);
  m.SetProperty(kPrSubject, CMfcString("Warning"), 0);
  CMfcTnefMessage source(TnefM(Stream(Attachment("note.txt", "text"))), nullptr);
  m.AddAttachment(source.Attachments()[0]);
  CMfcTnefMessage back(m.AsString(), nullptr);
  EXPECT_FALSE(back.ParseFailed());
  EXPECT_EQ(0x1234, back.Key());
  EXPECT_EQ(std::string("Warning\0", 8), S(back.Subject()));
  CMfcString name;
  back.PartName(1, name);
  EXPECT_EQ("note.txt", S(name));
}

}  // namespace
}  // namespace velmoran::mime

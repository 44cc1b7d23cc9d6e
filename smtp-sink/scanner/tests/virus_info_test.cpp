// Virus-information texts: the checksum, key and window rules, OLE packages
// built at test time, what the warning builder writes read back the same,
// the recogniser's name test and kinds, and the scanner treating such an
// attachment as the record of an earlier finding.
#include "lib/templates/virus_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/crc32.h"
#include "foundation/text/loaded_texts.h"
#include "platform/bytes.h"
#include "quarantine-client/reasons.h"
#include "lib/templates/warning_message.h"
#include "smtp-sink/scanner/attachment_selection.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"
#include "tests/support/ole_file.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

using namespace velmoran::templates;

constexpr char kName[] = "Attachment_Information.txt";

// The key lines as the warning builder writes them, after a template line.
constexpr char kKeyLines[] =
    "A threat was removed from this mail.\r\n"
    "\r\nOriginalFileName=report.exe"
    "\r\nOriginalFileSize=1234"
    "\r\nType=Infection"
    "\r\nMessage=Eicar-Test-Signature"
    "\r\nServer=mx01"
    "\r\nQuarantineID=77"
    "\r\nCreator=3"
    "\r\n";

uint32_t Crc(const std::string& text) { return NvCrc32Update(text.data(), text.size(), 0); }

// The text with its checksum line; `checksum` replaces the number's text.
std::string Signed(const std::string& text, const std::string& checksum = {}) {
  return text + "CheckSum=" + (checksum.empty() ? std::to_string(Crc(text)) : checksum) + "\r\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// An "\1Ole10Native" stream: sizes, flags, label, paths, the file, and a
// trailing field as packages carry.
std::string Package(const std::string& label, const std::string& file) {
  plat::ByteWriter w;
  w.u32le(0);
  w.u16le(2);
  w.raw(label);
  w.u8(0);
  w.raw("C:\\Temp\\" + label);
  w.u8(0);
  w.u32le(0x00030000);
  w.u32le(0);
  w.raw("C:\\Users\\x\\AppData\\" + label);
  w.u8(0);
  w.u32le(static_cast<uint32_t>(file.size()));
  w.raw(file);
  w.u32le(0);
  const std::vector<uint8_t>& b = w.bytes();
  std::string bytes(b.begin(), b.end());
  plat::StoreU32le(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size() - 4));
  return bytes;
}

std::string OlePackage(const std::string& label, const std::string& file) {
  return velmoran::test::BuildOleCompoundFile({{u"\1Ole10Native", Package(label, file)}}, 512);
}

struct Examined {
  bool ok = false;
  VirInfoValues values;
  uint32_t checksum = 5;  // the accumulator is added to
  std::string trace;
};

Examined Examine(const std::string& bytes, const char* name = kName) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  Examined e;
  e.ok = ExamineVirInfoBuffer(name, bytes.data(), static_cast<uint32_t>(bytes.size()), e.values, e.checksum);
  e.trace = trace.Text();
  return e;
}

TEST(VirusInfo, ChecksumKeysAndWindow) {
  const std::string text = kKeyLines;
  const uint32_t crc = Crc(text);
  const std::string negative = std::to_string(static_cast<int64_t>(crc) - (int64_t{1} << 32));
  // Filler lines between the file name and the rest: 2 put it on the 9th
  // line above the checksum line, 3 on the 10th, which is not searched.
  const std::string twoFillers = Replace(text, "\r\nOriginalFileSize", "\r\nx\r\ny\r\nOriginalFileSize");
  const std::string threeFillers = Replace(text, "\r\nOriginalFileSize", "\r\nx\r\ny\r\nz\r\nOriginalFileSize");
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    const char* trace;  // a line that must be traced
  };
  const Case cases[] = {
      {"unsigned", Signed(text), true, "QUARANTINED      : 77\n"},
      {"negative", Signed(text, negative), true, "CREATOR          : 3\n"},
      {"one byte changed", Replace(Signed(text), "report.exe", "report.exf"), false, "Bad CRC32\n"},
      {"aliases", Signed(Replace(Replace(text, "Message=", "VirusInfo="), "QuarantineID=", "Quarantined=")), true,
       "VIRUSINFO        : Eicar-Test-Signature\n"},
      {"no type", Signed(Replace(text, "\r\nType=Infection", "")), true, "Can't find SZ_TYPE identifier\n"},
      // 15 digits and the CR: 16 bytes between the key and the last byte.
      {"16 bytes after the key", Signed(text, std::string(15 - std::to_string(crc).size(), '0') + std::to_string(crc)),
       true, "ORIGINALFILENAME : report.exe\n"},
      {"17 bytes after the key", Signed(text, std::string(16 - std::to_string(crc).size(), '0') + std::to_string(crc)),
       false, "Can't find SZ_CHECKSUM identifier\n"},
      {"16 bytes", std::string("CheckSum=0\r\n1234", 16), false, "uSize == 16\n"},
      {"no server", Signed(Replace(text, "Server=", "Sender=")), false, "Can't find SZ_SERVER identifier\n"},
      {"key on the 9th line", Signed(twoFillers), true, "ORIGINALFILENAME : report.exe\n"},
      {"key on the 10th line", Signed(threeFillers), false, "Can't find SZ_ORIGINALFILENAME identifier\n"},
  };
  for (const Case& c : cases) {
    const Examined e = Examine(c.bytes);
    EXPECT_EQ(e.ok, c.ok) << c.what << "\n" << e.trace;
    EXPECT_NE(e.trace.find(c.trace), std::string::npos) << c.what << "\n" << e.trace;
    if (!c.ok) {
      EXPECT_EQ(e.checksum, 5u) << c.what;
      EXPECT_TRUE(e.values.fileName.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(e.values.fileName, "report.exe") << c.what;
    EXPECT_EQ(e.values.fileSize, 1234) << c.what;
    EXPECT_EQ(e.values.message, "Eicar-Test-Signature") << c.what;
    EXPECT_EQ(e.values.type, std::string(c.what) == "no type" ? "" : "Infection") << c.what;
    EXPECT_EQ(e.values.server, "mx01") << c.what;
    EXPECT_EQ(e.values.quarantineId, "77") << c.what;
    EXPECT_EQ(e.values.creator, 3) << c.what;
    EXPECT_EQ(e.checksum, 5u + Crc(c.bytes.substr(0, c.bytes.rfind("CheckSum=")))) << c.what;
  }
}

// What the quarantine client's warning builder writes for a replaced
// attachment reads back as it was given.
TEST(VirusInfo, WhatTheWarningBuilderWritesReadsBack) {
  struct Case {
    uint32_t type;
    const char* typeName;
    const char* fileName;
    const char* message;
    const char* quarantineId;
    uint32_t size;
    uint32_t creator;
  };
  const Case cases[] = {
      {kFindingInfection, "Infection", "setup.exe", "Eicar-Test-Signature", "1234567890123", 68, 3},
      {kFindingGrayware, "Grayware", "Bericht-\xC3\xBC.exe", "Grayware.Joke.Clown", "", 4294967295u, 0xFFFFFFFFu},
      {kFindingDisallowed, "Disallowed", "run.vbs", "Disallowed attachment", "42", 0, 17},
  };
  velmoran::test::TempRoot root;
  for (const Case& c : cases) {
    WarningMessageInfo object;
    object.set(c.fileName, c.message, "removed", c.quarantineId, c.size, "mx01.example.org", c.type);
    std::string text;
    ASSERT_TRUE(MakeWarningMessageWithInfo("The attachment $AFFECTED-FILENAME was removed: $THREAT.\n", text, object,
                                           "a@example.net", "b@example.org", "subject", c.creator));
    VirInfoValues values;
    uint32_t checksum = 0;
    ASSERT_TRUE(ExamineVirInfoBuffer(kName, text.data(), static_cast<uint32_t>(text.size()), values, checksum)) << text;
    EXPECT_EQ(values.fileName, c.fileName);
    EXPECT_EQ(values.fileSize, int64_t{c.size});
    EXPECT_EQ(values.type, c.typeName);
    EXPECT_EQ(values.message, c.message);
    EXPECT_EQ(values.server, "mx01.example.org");
    EXPECT_EQ(values.quarantineId, object.getQuarantineId());
    EXPECT_EQ(values.creator, static_cast<int32_t>(c.creator));
    EXPECT_EQ(checksum, Crc(text.substr(0, text.rfind("CheckSum="))));
  }
}

TEST(VirusInfo, OlePackages) {
  const std::string text = Signed(kKeyLines);
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    const char* trace;
  };
  const Case cases[] = {
      {"matching label", OlePackage(kName, text), true, "bResult = True\n"},
      {"label in other case", OlePackage("ATTACHMENT_information.TXT", text), true, "bResult = True\n"},
      {"other label", OlePackage("Other.txt", text), false, "FindOleData() Failed\n"},
      {"cut package",
       velmoran::test::BuildOleCompoundFile({{u"\1Ole10Native", Package(kName, text).substr(0, 80)}}, 512), false,
       "FindOleData() Failed\n"},
      {"no package stream", velmoran::test::BuildOleCompoundFile({{u"Contents", text}}, 512), false,
       "pOLEStorage->OpenStream(Ole10Native)  Failed"},
  };
  for (const Case& c : cases) {
    const Examined e = Examine(c.bytes);
    EXPECT_EQ(e.ok, c.ok) << c.what << "\n" << e.trace;
    EXPECT_NE(e.trace.find(c.trace), std::string::npos) << c.what << "\n" << e.trace;
    if (c.ok) {
      EXPECT_EQ(e.values.quarantineId, "77") << c.what;
    }
  }
}

TEST(VirusInfo, OlePackageWalkStaysInsideTheBytes) {
  const std::string file = Signed(kKeyLines);
  const std::string package = Package(kName, file);
  // Every cut of a package, and one whose data length points past the end,
  // is refused; the whole package (with its terminating byte) is found.
  for (size_t n = 0; n <= package.size(); ++n) {
    std::vector<uint8_t> bytes(package.begin(), package.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.push_back(0);
    uint8_t* data = bytes.data();
    uint32_t size = static_cast<uint32_t>(bytes.size());
    const bool fileInside = n >= package.size() - 4;
    EXPECT_EQ(Find_Ole10Native_Data(kName, data, size), fileInside) << n;
    if (fileInside) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), file);
    }
  }
  std::string lying = package;
  const size_t lengthAt = package.size() - 4 - file.size() - 4;
  plat::StoreU32le(reinterpret_cast<uint8_t*>(lying.data() + lengthAt), 0xFFFFFFF0u);
  std::vector<uint8_t> bytes(lying.begin(), lying.end());
  bytes.push_back(0);
  uint8_t* data = bytes.data();
  uint32_t size = static_cast<uint32_t>(bytes.size());
  EXPECT_FALSE(Find_Ole10Native_Data(kName, data, size));
  EXPECT_EQ(data, bytes.data());
}

TEST(VirusInfo, LockBytesOverTheStream) {
  plat::com::ComPtr<exchange::ado::Stream> stream;
  ASSERT_EQ(InitializeNewStream(&stream), S_OK);
  ULONG n = 0;
  ASSERT_EQ(write_bin_stream(stream.get(), 0, "abcdef", 6, &n), S_OK);
  EXPECT_EQ(n, 6u);
  {
    FILockBytes bytes(stream.get());
    EXPECT_EQ(bytes.AddRef(), 3u);  // the test's, the lock bytes' and this one
    EXPECT_EQ(bytes.Release(), 2u);
    char buffer[8] = {};
    EXPECT_EQ(bytes.ReadAt(2, buffer, 8, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "cdef");
    EXPECT_EQ(bytes.WriteAt(6, "gh", 2, &n), S_OK);
    EXPECT_EQ(bytes.ReadAt(uint64_t{1} << 32, buffer, 1, &n), E_FAIL);
    EXPECT_EQ(bytes.WriteAt(uint64_t{1} << 32, "x", 1, &n), E_FAIL);
    EXPECT_EQ(bytes.SetSize(uint64_t{1} << 32), E_FAIL);
    EXPECT_EQ(bytes.SetSize(7), S_OK);
    STATSTG stat;
    stat.cbSize = 99;
    EXPECT_EQ(bytes.Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.type, STGTY_LOCKBYTES);
    EXPECT_EQ(stat.cbSize, 7u);
    EXPECT_EQ(stat.grfMode, 0x12u);
    EXPECT_EQ(bytes.LockRegion(0, 1, 0), S_OK);
    EXPECT_EQ(bytes.Flush(), S_OK);
    void* out = nullptr;
    EXPECT_EQ(bytes.QueryInterface(IID_ILockBytes, &out), S_OK);
    EXPECT_EQ(out, static_cast<ILockBytes*>(&bytes));
    bytes.Release();
    EXPECT_EQ(bytes.QueryInterface(IID_IStorage, &out), E_NOINTERFACE);  // the stream's answer
  }
  EXPECT_EQ(stream->AddRef(), 2u);  // the lock bytes gave back their reference
  stream->Release();
  char buffer[8] = {};
  EXPECT_EQ(read_bin_stream(stream.get(), 0, buffer, 8, &n), S_OK);
  EXPECT_EQ(std::string(buffer, n), "abcdefg");

  FILockBytes none(nullptr);
  void* out = nullptr;
  STATSTG stat;
  EXPECT_EQ(none.QueryInterface(IID_ILockBytes, &out), E_NOINTERFACE);
  EXPECT_EQ(none.AddRef(), 0u);
  EXPECT_EQ(none.ReadAt(0, buffer, 1, &n), E_FAIL);
  EXPECT_EQ(none.Flush(), E_FAIL);
  EXPECT_EQ(none.Stat(&stat, 0), E_FAIL);
}

class VirusInfoScan : public test::MessageScanner {};

TEST_F(VirusInfoScan, RecognisesTheReplacementByNameAndKind) {
  const std::string grayware = Signed(Replace(kKeyLines, "Eicar-Test-Signature", "GreyWare.Adware.Pop"));
  struct Case {
    const char* what;
    const char* objectName;
    const char* replacementName;
    std::string content;
    bool read;
    int kind;
  };
  const auto withMessage = [](const std::string& message) {
    return Signed(Replace(kKeyLines, "Eicar-Test-Signature", message));
  };
  const Case cases[] = {
      {"default name", kName, "", Signed(kKeyLines), true, reason::kInfection},
      {"name in other case", "attachment_INFORMATION.txt", "", Signed(kKeyLines), true, reason::kInfection},
      {"own replacement name", "info.TXT", "Info.txt", Signed(kKeyLines), true, reason::kInfection},
      {"other name", "other.txt", "", Signed(kKeyLines), false, 0},
      {"package under another name", "OleObject", "", OlePackage(kName, Signed(kKeyLines)), true, reason::kInfection},
      {"not a record", kName, "", "just a text file, long enough\r\n", false, 0},
      {"1013", kName, "", withMessage(NvLocalisedText(1013) + " here"), true, reason::kScanFailure},
      {"1011", kName, "", withMessage(NvLocalisedText(1011)), true, reason::kDisallowedAttachment},
      {"1017", kName, "", withMessage(NvLocalisedText(1017)), true, reason::kSuspicious},
      {"grayware", kName, "", withMessage("grayware.Joke"), true, reason::kGrayware},
      {"greyware", kName, "", grayware, true, reason::kGrayware},
      {"empty message", kName, "", withMessage(""), true, reason::kInfection},
      {"greyish", kName, "", withMessage("Greyish.Thing"), true, reason::kInfection},
  };
  for (const Case& c : cases) {
    const mime::CMfcString content(c.content.data(), static_cast<uint32_t>(c.content.size()));
    NVItemScanner item(kItemAttachment, c.objectName, nullptr, &m_settings, false);
    item.m_input = &content;
    VirusInfoRecord record;
    record.valid = true;
    int kind = -1;
    EXPECT_EQ(IsItVirusInfoFile(item, c.replacementName, record, kind), c.read) << c.what;
    EXPECT_EQ(record.valid, c.read) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    if (!c.read) continue;
    EXPECT_EQ(record.fileName, "report.exe") << c.what;
    EXPECT_EQ(record.fileSize, "1234") << c.what;
    EXPECT_EQ(record.creator, "3") << c.what;
    EXPECT_EQ(record.quarantineId, "77") << c.what;
  }
  NVItemScanner empty(kItemAttachment, kName, nullptr, &m_settings, false);
  VirusInfoRecord record;
  int kind = -1;
  EXPECT_FALSE(IsItVirusInfoFile(empty, "", record, kind));
  EXPECT_EQ(kind, 0);
}

// A mail that carries the text an earlier scan left is treated as the record
// of that finding: a result with the record's quarantine id when it has one,
// the text removed, the mail's reason, no scan and no alert.
TEST_F(VirusInfoScan, TheReplacementIsTheRecordOfAnEarlierFinding) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string message;
    const char* quarantineId;
    int kind;
    int resultKind;  // 0: no result
    bool quarantined;
    const char* resultId;
    int32_t action = 1;         // of the kind's rule
    const char* excluded = "";  // the kind's notification exclusions
  };
  const Case cases[] = {
      {"infection", kFindingInfection, "Eicar-Test-Signature", "77", reason::kInfection, kFindingInfection, true, "77"},
      {"infection, stop", kFindingInfection, "Eicar-Test-Signature", "77", reason::kInfection, kFindingInfection, true,
       "77", 2},
      {"grayware, no id of its own", kFindingGrayware, "Grayware.Joke.Clown", "none", reason::kGrayware,
       kFindingGrayware, true, "42"},
      {"grayware, stop, not warned", kFindingGrayware, "Grayware.Joke.Clown", "none", reason::kGrayware, 0, true, "", 2,
       "Grayware.Joke.Clown\n"},
      {"disallowed", kFindingDisallowed, NvLocalisedText(1011), "77", reason::kDisallowedAttachment, kFindingSuspicious,
       false, "77"},
      {"disallowed, not warned", kFindingDisallowed, NvLocalisedText(1011), "77", reason::kDisallowedAttachment, 0,
       false, "", 1, "setup.exe\n"},
  };
  for (const Case& c : cases) {
    test::InProcess::Reset();
    m_wrapper = {};
    m_summary = {};
    test::Baseline(m_settings);
    m_settings.virusScanActionOnInfection = m_settings.actionOnGrayware = c.action;
    const CMatchlistEntry excluded = test::Patterns("Excluded", c.excluded);
    if (c.kind == reason::kInfection) m_settings.VirusScanning.NotificationExclusions = excluded;
    if (c.kind == reason::kGrayware) m_settings.GraywareProcessing.NotificationExclusions = excluded;
    if (c.kind == reason::kDisallowedAttachment) m_settings.AttachFilteringSettings.NotificationExclusions = excluded;
    WarningMessageInfo object;
    object.set("setup.exe", c.message.c_str(), "removed", c.quarantineId, 68, "mx01", c.type);
    std::string text;
    ASSERT_TRUE(MakeWarningMessageWithInfo("Removed: $THREAT\n", text, object, nullptr, nullptr, nullptr, 3));
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(test::Mail({{kName, text}}), {}, &scanner);
    EXPECT_EQ(o.action, c.action == 2 ? kScanStop : kScanDeliver) << c.what;
    EXPECT_TRUE(o.changed) << c.what;
    EXPECT_EQ(o.text.find(kName), std::string::npos) << c.what;
    EXPECT_TRUE(test::InProcess::scanned.size() == 1 && test::InProcess::scanned[0] == NvLocalisedText(1010))
        << c.what;  // only the body
    EXPECT_TRUE(Alerts().empty()) << c.what;
    ASSERT_EQ(m_wrapper.quarantined.size(), c.quarantined ? 1u : 0u) << c.what;
    const std::string reasonText =
        "'" + c.message + "' threat was found and removed by Norvane Storage Protection Agent";
    if (c.quarantined) {
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.kind) << c.what;
      EXPECT_EQ(m_wrapper.quarantined[0].details, reasonText) << c.what;
    }
    std::vector<scanclient::ScanResult> results;
    scanner->results().ForEach([](const scanclient::ScanResult& r, void* out,
                                  void*) { static_cast<std::vector<scanclient::ScanResult>*>(out)->push_back(r); },
                               &results, nullptr);
    ASSERT_EQ(results.size(), c.resultKind != 0 ? 1u : 0u) << c.what;
    if (results.empty()) continue;
    EXPECT_EQ(results[0].m_kind, c.resultKind) << c.what;
    EXPECT_EQ(results[0].m_objectName, "setup.exe") << c.what;
    EXPECT_EQ(results[0].m_threatName, reasonText) << c.what;
    EXPECT_EQ(results[0].m_actionText, NvLocalisedText(c.action == 2 ? 1009 : 1006)) << c.what;
    EXPECT_EQ(results[0].m_quarantineId, c.resultId) << c.what;
    EXPECT_EQ(results[0].m_size, 68u) << c.what;
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

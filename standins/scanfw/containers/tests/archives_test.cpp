// Archives through the container layer: the containers of Debian's
// clamav-testfiles, archives written here in every format the layer reads,
// and the framework errors of encrypted, multivolume, damaged and read-write
// opens.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/archive_fixtures.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace velmoran::containers::test {
namespace {

TEST(Archives, ClamavTestfilesReachClamExe) {
  if (!fs::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string clam = ReadFile(scanfw::kClamTestBinary);
  enum Expect { kFound, kCannotUnpack, kPlain };
  struct Case {
    const char* file;
    uint32_t packetType;
    Expect expect;
    uint32_t error;  // why the member cannot be unpacked (kCannotUnpack)
  } cases[] = {
      {"clam.zip", kPacketZip, kFound, 0},
      {"clam.bz2.zip", kPacketZip, kFound, 0},
      {"clam.7z", kPacket7z, kFound, 0},
      {"clam.cab", kPacketCab, kFound, 0},
      {"clam.tar.gz", kPacketTar, kFound, 0},
      {"clam_cache_emax.tgz", kPacketTar, kFound, 0},
      {"clam.exe.bz2", kPacketCompressed, kFound, 0},
      {"clam.bin-be.cpio", kPacketCpio, kFound, 0},
      {"clam.bin-le.cpio", kPacketCpio, kFound, 0},
      {"clam.newc.cpio", kPacketCpio, kFound, 0},
      {"clam.odc.cpio", kPacketCpio, kFound, 0},
      {"clam.mail", kPacketMail, kFound, 0},
      {"clam.exe.mbox.base64", kPacketMail, kFound, 0},
      {"clam.exe.mbox.uu", kPacketMail, kFound, 0},
      {"clam.exe.binhex", kPacketMail, kFound, 0},
      // Compression methods libarchive does not decode: the member says why.
      {"clam.d64.zip", kPacketZip, kCannotUnpack, kFmNotImplemented},
      {"clam.impl.zip", kPacketZip, kCannotUnpack, kFmNotImplemented},
      // Formats outside the layer stay plain objects for the engines.
      {"clam.arj", kPacketPlain, kPlain, 0},
      {"clam.chm", kPacketPlain, kPlain, 0},
      {"clam.sis", kPacketPlain, kPlain, 0},
      {"clam.exe.szdd", kPacketPlain, kPlain, 0},
      {"clam.exe", kPacketPlain, kPlain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScanBudget budget;
    uint32_t error = 99, packet = 99;
    Walked w = WalkBytes(ReadFile(fs::path(kTestfiles) / c.file), budget, &error, &packet);
    EXPECT_EQ(error, kFmOk);
    EXPECT_EQ(packet, c.packetType);
    switch (c.expect) {
      case kFound:
        EXPECT_TRUE(w.Holds(clam));
        EXPECT_TRUE(w.memberErrors.empty());
        break;
      case kCannotUnpack:
        EXPECT_EQ(w.memberErrors, std::vector<uint32_t>{c.error});
        break;
      case kPlain:
        EXPECT_TRUE(w.names.empty());
        break;
    }
    EXPECT_EQ(budget.Stopped(), BudgetStop::kNone);
  }
}

TEST(Archives, EveryWrittenFormatGivesItsMembers) {
  const std::string test = scanfw::StandardTestFile();
  const std::vector<Entry> entries = {{"docs/readme.txt", "harmless text\n"}, {"bin/sample.com", test}};
  struct Case {
    const char* format;
    const char* filter;
    uint32_t packetType;
  } cases[] = {
      {"zip", nullptr, kPacketZip},      {"7zip", nullptr, kPacket7z},     {"pax", nullptr, kPacketTar},
      {"ustar", "gzip", kPacketTar},     {"ustar", "bzip2", kPacketTar},   {"ustar", "xz", kPacketTar},
      {"cpio", nullptr, kPacketCpio},    {"ar", nullptr, kPacketAr},       {"iso9660", nullptr, kPacketIso9660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.filter ? std::string("+") + c.filter : ""));
    ScanBudget budget;
    uint32_t packet = 99;
    Walked w = WalkBytes(MakeArchive(c.format, entries, c.filter), budget, nullptr, &packet);
    EXPECT_EQ(packet, c.packetType);
    EXPECT_TRUE(w.Holds(test));
    EXPECT_TRUE(w.Holds("harmless text\n"));
  }
  {
    SCOPED_TRACE("lha");
    ScanBudget budget;
    uint32_t packet = 99;
    Walked w = WalkBytes(Lha("sample.com", test), budget, nullptr, &packet);
    EXPECT_EQ(packet, kPacketLha);
    EXPECT_EQ(w.names, std::vector<std::string>{"sample.com"});
    EXPECT_TRUE(w.Holds(test));
  }
  // A single compressed stream is a container of one member.
  for (const char* filter : {"gzip", "bzip2", "xz", "lzma"}) {
    SCOPED_TRACE(filter);
    ScanBudget budget;
    uint32_t packet = 99;
    Walked w = WalkBytes(MakeArchive("raw", {{"data", test}}, filter), budget, nullptr, &packet);
    EXPECT_EQ(packet, kPacketCompressed);
    EXPECT_TRUE(w.Holds(test));
  }
}

// A tar of one member whose header holds no NUL: blanks pad its fields, and
// no end blocks follow.
std::string TarWithoutNul(const std::string& name, const std::string& bytes) {
  std::string h(512, ' ');
  auto field = [&](size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  char octal[16];
  field(0, name);
  field(100, "0000644");
  field(108, "0000000");
  field(116, "0000000");
  std::snprintf(octal, sizeof octal, "%011o", static_cast<unsigned>(bytes.size()));
  field(124, octal);
  field(136, "14000000000");
  field(156, "0");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;  // the checksum field counts as blanks
  std::snprintf(octal, sizeof octal, "%06o", sum);
  field(148, octal);
  std::string body = bytes;
  body.resize((bytes.size() + 511) / 512 * 512, ' ');
  return h + body;
}

// Archives whose every byte is 7-bit text, as a text part of a mail may be,
// are still taken apart; texts that no reader takes stay plain.
TEST(Archives, ArchivesMadeOfTextAreStillOpened) {
  const std::string test = scanfw::StandardTestFile();
  const std::string html = "<html><body><p>Quarterly figures attached.</p></body></html>\r\n";
  std::string letter;
  for (int i = 0; i < 40; ++i) letter += "Dear team, the figures of line " + std::to_string(i) + " follow.\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t openError;
    uint32_t packetType;
    bool holdsTest;
  } cases[] = {
      {"ar of text members", MakeArchive("ar", {{"a.com", test}, {"readme", "harmless text\n"}}), kFmOk, kPacketAr,
       true},
      {"tar without a NUL", TarWithoutNul("a.com", test), kFmOk, kPacketTar, true},
      {"text starting like bzip2", "BZh91AY&SY" + letter, kFmCorrupted, kPacketPlain, false},
      {"letter", letter, kFmOk, kPacketPlain, false},
      {"html", html, kFmOk, kPacketPlain, false},
      {"letter with the test file", letter + test, kFmOk, kPacketPlain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned char b : c.bytes) ASSERT_TRUE(b >= 0x20 ? b < 0x7F : b >= 0x09 && b <= 0x0D) << int{b};
    ScanBudget budget;
    uint32_t error = 99, packet = 99;
    Walked w = WalkBytes(c.bytes, budget, &error, &packet);
    EXPECT_EQ(error, c.openError);
    if (c.openError != kFmOk) continue;
    EXPECT_EQ(packet, c.packetType);
    EXPECT_EQ(w.Holds(test), c.holdsTest);
  }
}

// Archivers run here build the encrypted and multivolume fixtures.
class ArchiverFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_root / "work";
    fs::create_directories(m_dir);
    WriteFile(m_dir / "report.jpg", std::string(3000, 'j'));
    std::string big;
    for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919 % 104729) + ",";
    WriteFile(m_dir / "big.csv", big);
  }
  OpenResult OpenFile(const std::string& file, ScanBudget& budget, OpenOptions options = {}) {
    return Open(std::make_shared<MemorySource>(ReadFile(m_dir / file)), file, options, budget);
  }
  velmoran::test::TempRoot m_root;
  fs::path m_dir;
};

TEST_F(ArchiverFixtures, EncryptedMembersAndHeadersAreError23) {
  if (!HaveProgram("zip") || !HaveProgram("7z")) GTEST_SKIP() << "zip or 7z is not installed";
  ASSERT_EQ(RunTool({"zip", "-q", "-P", "secret", "zipcrypto.zip", "report.jpg"}, m_dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-psecret", "data.7z", "report.jpg"}, m_dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-psecret", "-mem=AES256", "aes.zip", "report.jpg"}, m_dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-psecret", "-mhe=on", "headers.7z", "report.jpg"}, m_dir), 0);
  // The member is listed with its name, and opening it says why it cannot be.
  for (const char* file : {"zipcrypto.zip", "data.7z", "aes.zip"}) {
    SCOPED_TRACE(file);
    ScanBudget budget;
    OpenResult r = OpenFile(file, budget);
    ASSERT_TRUE(r.object);
    MemberRecord rec;
    ASSERT_TRUE(r.object->FirstMember(&rec));
    EXPECT_EQ(rec.name, "report.jpg");
    EXPECT_EQ(rec.error, kFmEncrypted);
    EXPECT_FALSE(r.object->OpenMember(OpenOptions{}));
    EXPECT_EQ(r.object->LastError(), kFmEncrypted);
    EXPECT_FALSE(r.object->NextMember(&rec));
    EXPECT_EQ(r.object->LastError(), kFmNoMoreFiles);
  }
  // Encrypted headers: the container itself cannot be opened.
  ScanBudget budget;
  OpenResult r = OpenFile("headers.7z", budget);
  EXPECT_FALSE(r.object);
  EXPECT_EQ(r.error, kFmEncrypted);
}

TEST_F(ArchiverFixtures, PartsOfMultivolumeSetsAreError42) {
  if (!HaveProgram("zip") || !HaveProgram("7z")) GTEST_SKIP() << "zip or 7z is not installed";
  ASSERT_EQ(RunTool({"zip", "-q", "-s", "64k", "split.zip", "big.csv"}, m_dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-v64k", "-mx=0", "split.7z", "big.csv"}, m_dir), 0);
  ASSERT_TRUE(fs::exists(m_dir / "split.z01"));
  ASSERT_TRUE(fs::exists(m_dir / "split.7z.002"));
  for (const char* file : {"split.z01", "split.zip", "split.7z.001"}) {
    SCOPED_TRACE(file);
    ScanBudget budget;
    OpenResult r = OpenFile(file, budget);
    EXPECT_FALSE(r.object);
    EXPECT_EQ(r.error, kFmMultivolume);
    EXPECT_STREQ(FmErrorText(r.error), "Multivolume archive");
  }
}

// Bytes that do not compress.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

TEST(Archives, VolumesMarkedAsPartsOfASetAreError42) {
  // Headers as RAR, RAR 5 and cabinet volumes carry them; no archiver on the
  // machine writes these formats.
  const std::string rar4 = std::string("Rar!\x1a\x07\x00", 7) + std::string("\x00\x00\x73\x01\x00\x0d\x00", 7) +
                           std::string(64, '\0');
  const std::string rar5 = std::string("Rar!\x1a\x07\x01\x00", 8) + std::string("\0\0\0\0", 4) +
                           std::string("\x03\x01\x00\x01", 4) + std::string(64, '\0');
  std::string cab = "MSCF" + std::string(60, '\0');
  cab[30] = 0x02;  // another cabinet follows
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t packetType;
  } cases[] = {{"rar volume", rar4, kPacketRar}, {"rar5 volume", rar5, kPacketRar}, {"cabinet of a set", cab, kPacketCab}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanBudget budget;
    OpenResult r = Open(std::make_shared<MemorySource>(c.bytes), "x", OpenOptions{}, budget);
    EXPECT_FALSE(r.object);
    EXPECT_EQ(r.error, kFmMultivolume);
    // A kind the mask keeps plain is never asked.
    r = Open(std::make_shared<MemorySource>(c.bytes), "x", OpenOptions{false, KindBitOf(c.packetType)}, budget);
    ASSERT_TRUE(r.object);
    EXPECT_EQ(r.object->PacketType(), kPacketPlain);
  }
}

TEST(Archives, DamagedArchivesAreError17) {
  const std::vector<Entry> two = {{"a.bin", Noise(5000, 1)}, {"b.bin", Noise(5000, 2)}};
  const std::string zip = Zip(two);
  std::string badCrc = Zip(two, true);
  badCrc[100] ^= 1;  // stored data that no longer matches its CRC
  const std::string tar = MakeArchive("ustar", two);
  const std::string tgz = MakeArchive("ustar", two, "gzip");
  std::string sevenZip = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(224, 'x');
  std::fill(sevenZip.begin() + 8, sevenZip.begin() + 32, '\0');
  sevenZip[12] = 10;  // a header of 20 bytes at 42, with a wrong CRC
  sevenZip[20] = 20;
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t openError;
    std::vector<uint32_t> memberErrors;  // when it opens
    uint32_t listingError;
  } cases[] = {
      // Without its central directory the zip is read from its local headers.
      {"zip cut in its second member", zip.substr(0, 7000), kFmOk, {kFmMemberCorrupted}, kFmCorrupted},
      {"zip cut in its first member", zip.substr(0, 3000), kFmOk, {kFmMemberCorrupted}, kFmCorrupted},
      {"stored member with a bad CRC", badCrc, kFmOk, {kFmMemberCorrupted}, kFmNoMoreFiles},
      {"tar cut in its first member", tar.substr(0, 3000), kFmOk, {kFmMemberCorrupted}, kFmCorrupted},
      {"gzip stream cut short", tgz.substr(0, tgz.size() / 2), kFmCorrupted, {}, 0},
      {"7z with a broken header", sevenZip, kFmCorrupted, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanBudget budget;
    OpenResult r = Open(std::make_shared<MemorySource>(c.bytes), "x", OpenOptions{}, budget);
    EXPECT_EQ(r.error, c.openError);
    EXPECT_STREQ(FmErrorText(kFmCorrupted), "Archive is corrupted");
    if (!r.object) continue;
    Walked w;
    WalkInto(*r.object, w);
    EXPECT_EQ(w.memberErrors, c.memberErrors);
    EXPECT_EQ(w.endErrors.back(), c.listingError);
  }
}

TEST(Archives, ContainersAndMembersAreReadOnly) {
  const std::string zip = Zip({{"inner.zip", Zip({{"a.txt", "a"}})}});
  ScanBudget budget;
  OpenResult rw = Open(std::make_shared<MemorySource>(zip), "x.zip", OpenOptions{true, kMaskNone}, budget);
  EXPECT_FALSE(rw.object);
  EXPECT_EQ(rw.error, kFmNotImplemented);
  // A plain object opens for writing: the server writes it through its own handle.
  OpenResult plain = Open(std::make_shared<MemorySource>("text"), "x.txt", OpenOptions{true, kMaskNone}, budget);
  ASSERT_TRUE(plain.object);
  EXPECT_EQ(plain.object->PacketType(), kPacketPlain);

  OpenResult ro = Open(std::make_shared<MemorySource>(zip), "x.zip", OpenOptions{}, budget);
  ASSERT_TRUE(ro.object);
  MemberRecord rec;
  ASSERT_TRUE(ro.object->FirstMember(&rec));
  EXPECT_FALSE(ro.object->OpenMember(OpenOptions{true, kMaskNone}));
  EXPECT_EQ(ro.object->LastError(), kFmNotImplemented);
  EXPECT_TRUE(ro.object->OpenMember(OpenOptions{}));
}

TEST(Archives, TheKindMaskKeepsKindsPlain) {
  const std::string mail = "From: a@example.com\r\nSubject: s\r\n\r\nbody\r\n";
  const std::string zip = Zip({{"m.eml", mail}});
  struct Case {
    const std::string* bytes;
    uint32_t mask;
    uint32_t packetType;
  } cases[] = {
      {&zip, kMaskNone, kPacketZip},         {&zip, kKindZip, kPacketPlain},
      {&zip, kKindMail, kPacketZip},         {&zip, 0xFFFFFEFFu, kPacketPlain},
      {&mail, kMaskNone, kPacketMail},       {&mail, kKindMail, kPacketPlain},
      {&mail, 0xFFFFFEFFu, kPacketMail},     {&zip, kMaskAll, kPacketPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.packetType << " mask " << std::hex << c.mask);
    ScanBudget budget;
    OpenResult r = Open(std::make_shared<MemorySource>(*c.bytes), "x", OpenOptions{false, c.mask}, budget);
    ASSERT_TRUE(r.object);
    EXPECT_EQ(r.object->PacketType(), c.packetType);
  }
  // The mask holds for members too: the mail inside stays plain.
  ScanBudget budget;
  OpenResult r = Open(std::make_shared<MemorySource>(zip), "x", OpenOptions{false, kKindMail}, budget);
  MemberRecord rec;
  ASSERT_TRUE(r.object->FirstMember(&rec));
  auto member = r.object->OpenMember(OpenOptions{false, kKindMail});
  ASSERT_TRUE(member);
  EXPECT_EQ(member->PacketType(), kPacketPlain);
}

}  // namespace
}  // namespace velmoran::containers::test

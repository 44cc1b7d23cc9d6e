// The libclamav engine module through the server's engine loading, engine
// loop and file table: the standard test file (assembled here, never
// stored), the test binary of clamav-testfiles, and the samples of that
// package in the containers the framework leaves to the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>

#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/scan/scan_options.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/clamav_reference.h"

namespace nvavsd {
namespace {

using namespace scip;
using test::EngineFixture;

class ClamavEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Install(SCANFW_CLAMAV_MODULE, "libnvepx32.so");
    std::string error;
    ASSERT_TRUE(scanfw::WriteTestDatabase(m_dir.string(), scanfw::kClamTestBinary, &error)) << error;
    ASSERT_EQ(load_emx_scanners(Config("h")), 0);
    FScanModule* m = g_theScanners.find(kEngineIdTervel);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->status(), kEngineStatusWorking) << m->lastError();
  }

  // Scans the object named `name` as a request; the request's result.
  static uint32_t ScanResult(const std::string& name) {
    FScanRequest r(NextScanRequestId());
    r.setObjectName(name);
    r.setTimeout(60);
    EXPECT_TRUE(scan_file_for_viruses(&r));
    return r.result();
  }

  // Scans `bytes` named `name` as a request on the server's defaults, with
  // `options` (an option string) on top.
  static FScanRequest* Scan(std::unique_ptr<FScanRequest>& r, const std::string& bytes, const std::string& name,
                            bool* ok, const char* options = nullptr) {
    FMemoryDataSource source(bytes);
    FMemoryObject object(source, name);
    r = std::make_unique<FScanRequest>(NextScanRequestId());
    r->options().parse(options);
    r->setObjectName(object.pseudoName());
    r->setTimeout(300);
    *ok = scan_file_for_viruses(r.get());
    return r.get();
  }

  // A work directory of the test's own, whose scratch folder the module
  // now uses; its path.
  std::filesystem::path UseWorkDirectory() {
    const std::filesystem::path work = m_root / "work";
    std::filesystem::create_directories(work);
    EngineSettings settings;
    settings.workDirectory = work.string() + "/";
    SetEngineSettings(settings);
    FScanModule* m = g_theScanners.find(kEngineIdTervel);
    EXPECT_NE(m, nullptr);
    if (m) m->passScratchFolder();
    return work;
  }

  void TearDown() override {
    EngineFixture::TearDown();
    ReleaseEngineScratchFolder();
  }

  // Takes the folder away as root can: its memory file system unmounted,
  // the folder removed.
  static void TakeAway(const std::filesystem::path& folder) {
    ::umount2(folder.c_str(), MNT_DETACH);
    std::filesystem::remove_all(folder);
  }

  // What this process has written so far, in bytes (all files and pipes).
  static uint64_t BytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "wchar:") return value;
    return 0;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(ClamavEngineTest, DetectsTheTestFileInMemoryAndInAWorkFile) {
  FMemoryDataSource source(scanfw::StandardTestFile());
  FMemoryObject object(source, "sample.com");
  FScanRequest r(NextScanRequestId());
  r.setObjectName(object.pseudoName());
  r.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.alertText(), scanfw::kTestFileDetection);
  EXPECT_EQ(r.virusCheckKeyword(), std::string("virus-check=") + scanfw::kTestFileDetection);

  std::string work = (m_root / "work.tmp").string();
  std::ofstream(work, std::ios::binary) << "prefix " << scanfw::StandardTestFile();
  FScanRequest clean(NextScanRequestId());
  clean.setObjectName(work);
  clean.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&clean));
  EXPECT_EQ(clean.result(), NVAVS_SRC_CLEAN);  // a hash signature: other bytes, other hash
  std::ofstream(work, std::ios::binary | std::ios::trunc) << scanfw::StandardTestFile();
  FScanRequest infected(NextScanRequestId());
  infected.setObjectName(work);
  infected.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&infected));
  EXPECT_EQ(infected.result(), NVAVS_SRC_INFECTED);
  std::filesystem::remove(work);
}

TEST_F(ClamavEngineTest, DetectsTheTestBinaryOfClamavTestfiles) {
  if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  std::string binary = ReadFile(scanfw::kClamTestBinary);
  // Through an open work file as a registered source, as a local-mode file
  // transfer would give it.
  std::string work = (m_root / "clam.bin").string();
  std::ofstream(work, std::ios::binary) << binary;
  int fd = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Read back (a client's file) and mapped (the server's own work file).
  FFileDataSource read(fd);
  FWorkFileDataSource mapped(fd);
  for (IScanDataSource* source : {static_cast<IScanDataSource*>(&read), static_cast<IScanDataSource*>(&mapped)}) {
    FMemoryObject object(*source, "clam.exe");
    FScanRequest r(NextScanRequestId());
    r.setObjectName(object.pseudoName());
    r.setTimeout(60);
    EXPECT_TRUE(scan_file_for_viruses(&r));
    EXPECT_EQ(r.result(), NVAVS_SRC_INFECTED);
    EXPECT_EQ(r.alertText(), scanfw::kTestBinaryDetection);
  }
  EXPECT_NE(mapped.contiguousBytes().data(), nullptr);
  ::close(fd);
}

TEST_F(ClamavEngineTest, CleanObjectAndEmptyObject) {
  for (const std::string& content : {std::string("just text"), std::string()}) {
    FMemoryDataSource source(content);
    FMemoryObject object(source, "note.txt");
    FScanRequest r(NextScanRequestId());
    r.setObjectName(object.pseudoName());
    r.setTimeout(60);
    EXPECT_TRUE(scan_file_for_viruses(&r));
    EXPECT_EQ(r.result(), NVAVS_SRC_CLEAN);
    EXPECT_EQ(r.virusCheckKeyword(), "virus-check=Clean");
  }
  EXPECT_EQ(CachedHandleCount(), 0u);
}

// A memory object that counts the bytes read from it; `view` off hides its
// bytes from the engines, as a source that is not in memory would.
class CountingSource : public FMemoryDataSource {
 public:
  CountingSource(std::string content, bool view) : FMemoryDataSource(std::move(content)), m_view(view) {}
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override {
    bool ok = FMemoryDataSource::readAt(offset, buffer, count, done);
    bytesRead += *done;
    return ok;
  }
  std::span<const uint8_t> contiguousBytes() override {
    return m_view ? FMemoryDataSource::contiguousBytes() : std::span<const uint8_t>();
  }
  std::atomic<uint64_t> bytesRead{0};

 private:
  const bool m_view;
};

// An object held in memory is scanned where it lies (the engine reads none
// of it through the file table), with the verdicts of the read path; a
// cleaning write between scans is what the next scan sees.
TEST_F(ClamavEngineTest, InMemoryObjectsAreScannedInPlace) {
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    std::string content;
    uint32_t result;
  } cases[] = {{scanfw::StandardTestFile(), NVAVS_SRC_INFECTED}, {large, NVAVS_SRC_CLEAN}};
  for (const auto& c : cases) {
    for (bool view : {true, false}) {
      CountingSource source(c.content, view);
      FMemoryObject object(source, "object.bin");
      EXPECT_EQ(ScanResult(object.pseudoName()), c.result) << c.content.size() << " view " << view;
      // Without the view libclamav reads the whole object; with it only the
      // server's own look at the object's kind reads anything.
      if (!view) {
        EXPECT_GE(source.bytesRead.load(), c.content.size());
      } else if (c.content.size() == large.size()) {
        EXPECT_LT(source.bytesRead.load(), large.size() / 2);
      }
    }
  }

  CountingSource source("clean text for now", true);
  FMemoryObject object(source, "object.bin");
  for (bool cleaned : {false, true}) {
    if (cleaned) {
      EMX_HANDLE h = theEmxFileTable().pfnOpen(0, object.pseudoName().c_str(), EMX_OPEN_READWRITE, 0, 0, 0);
      ASSERT_GT(h, 0);
      const std::string sample = scanfw::StandardTestFile();
      uint32_t put = 0;
      ASSERT_EQ(theEmxFileTable().pfnWrite(h, sample.data(), static_cast<uint32_t>(sample.size()), &put), 1);
      ASSERT_EQ(theEmxFileTable().pfnTruncate(h), 1);
      theEmxFileTable().pfnClose(h);
    }
    EXPECT_EQ(ScanResult(object.pseudoName()), cleaned ? NVAVS_SRC_INFECTED : NVAVS_SRC_CLEAN);
  }
}

// libclamav makes its per-scan scratch folders in the folder the server
// holds below its work directory (mode 0700, the server's own), not in the
// system's temporary folder, and leaves nothing behind.
TEST_F(ClamavEngineTest, ScratchFilesGoToTheServersOwnFolder) {
  const std::filesystem::path work = UseWorkDirectory();
  const std::filesystem::path scratch = EngineScratchFolderPath(work.string());
  struct stat st {};
  ASSERT_EQ(::lstat(scratch.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, scratch.c_str(), IN_CREATE), 0);
  FMemoryDataSource source(scanfw::StandardTestFile());
  FMemoryObject object(source, "sample.com");
  EXPECT_EQ(ScanResult(object.pseudoName()), NVAVS_SRC_INFECTED);
  alignas(inotify_event) char events[4096];
  ssize_t n = ::read(watch, events, sizeof(events));
  ::close(watch);
  ASSERT_GT(n, 0) << "nothing was made in " << scratch;
  EXPECT_TRUE(std::filesystem::is_empty(scratch));  // keep-temp is off
}

// No infected sample is answered clean whatever happens to the scratch
// folder: removed under the running server it is made again; where it
// cannot be made, or its disk is at the work directory's free-space limit,
// the scan fails (the scanners' "try later"), once the alert for a full
// disk is raised.
TEST_F(ClamavEngineTest, NoInfectedSampleIsCleanWhateverBecomesOfTheScratchFolder) {
  const char* const names[] = {"clam.exe", "clam.zip", "clam.7z", "clam.arj"};
  std::vector<std::pair<std::string, std::string>> samples;
  for (const char* name : names) {
    samples.emplace_back(name, ReadFile(std::string(velmoran::test::kClamavTestfiles) + "/" + name));
    if (samples.back().second.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  }
  const std::filesystem::path work = UseWorkDirectory();
  const std::filesystem::path scratch = EngineScratchFolderPath(work.string());
  struct Way {
    const char* what;
    std::function<void()> takeAway;
    uint32_t result;
  } ways[] = {
      {"left as it is", [] {}, NVAVS_SRC_INFECTED},
      {"removed", [&] { TakeAway(scratch); }, NVAVS_SRC_INFECTED},
      {"swapped for a file",
       [&] {
         TakeAway(scratch);
         std::ofstream(scratch) << "x";
       },
       NVAVS_SRC_INFECTED},
      {"its disk at the free-space limit",
       [] {
         EngineSettings settings = GetEngineSettings();
         settings.workDirFreeSpaceLimit = UINT64_MAX / 2;
         SetEngineSettings(settings);
       },
       NVAVS_SRC_FAILED},
      {"not to be made again",
       [&] {
         TakeAway(scratch);
         std::filesystem::remove_all(work);
       },
       NVAVS_SRC_FAILED},
  };
  for (const Way& way : ways) {
    way.takeAway();
    for (const auto& [name, bytes] : samples) {
      SCOPED_TRACE(std::string(way.what) + ": " + name);
      std::unique_ptr<FScanRequest> holder;
      bool ok = false;
      FScanRequest* r = Scan(holder, bytes, name, &ok);
      EXPECT_EQ(r->result(), way.result) << r->alertText() << " " << r->errorText();
      EXPECT_EQ(ok, way.result != NVAVS_SRC_FAILED);
    }
    EngineSettings settings = GetEngineSettings();
    settings.workDirFreeSpaceLimit = 0;
    SetEngineSettings(settings);
  }
  EXPECT_EQ(AlertsOf(alerts::kWorkDirectoryLowSpace.id).size(), 1u);
}

// What goes past the unpacking limits is their suspicion, never clean, and
// what one scan writes stays within its share of the scratch folder: a 7z of
// 300 MB of zeros (the walk's budget stops it), a gzip of as many in a mail
// the engines open whole (libclamav's limit stops it, 250 MB written before
// it had the share), a PDF stream inflating to as many (libclamav inflates
// it in memory up to the same share, of which a document nearly the share's
// size leaves a little), an object larger than libclamav's own limit (which
// it would pass over unread).
TEST_F(ClamavEngineTest, WhatGoesPastTheLimitsIsSuspectedAndBounded) {
  UseWorkDirectory();
  namespace fx = velmoran::containers::test;
  const uint64_t bomb = uint64_t{300} << 20;
  const struct {
    const char* what;
    std::string bytes;
    const char* name;
    const char* options;
  } cases[] = {
      {"7z bomb", fx::MakeArchive("7zip", {{"zeros.bin", std::string(bomb, '\0')}}), "zeros.7z", nullptr},
      {"gzip bomb in a mail opened whole", fx::MailWithAttachment("zeros.gz", fx::GzipOfZeros(bomb)), "mail.eml",
       "-max-nested-mime=0"},
      {"PDF stream bomb",
       fx::PdfWithFlateZeros(bomb, velmoran::containers::kEngineScanShareBytes - (uint64_t{1} << 20)), "zeros.pdf",
       nullptr},
      {"past libclamav's size limit", std::string(velmoran::containers::kEngineScanShareBytes + 1, '\0'), "zeros.bin",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = BytesWritten();
    std::unique_ptr<FScanRequest> holder;
    bool ok = false;
    FScanRequest* r = Scan(holder, c.bytes, c.name, &ok, c.options);
    EXPECT_TRUE(ok) << r->errorText();
    EXPECT_EQ(r->result(), NVAVS_SRC_SUSPECTED);
    EXPECT_EQ(r->alertText(), "Too high compression ratio. Archive might be broken");
    EXPECT_LT(BytesWritten() - before, uint64_t{100} << 20);
  }
}

// libclamav's own scan-time limit, reached by an object that unpacks to
// much on a busy machine (here a build whose limit any unpacking reaches),
// is a limit like its size limit: the request is suspected with its own
// text, never failed (which the scanners would try again and again) nor
// clean.
TEST_F(ClamavEngineTest, LibclamavsScanTimeLimitIsTheLimitOutcome) {
  unload_emx_scanners();
  Install(SCANFW_CLAMAV_SCANTIME_MODULE, "libnvepx32.so");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  UseWorkDirectory();
  namespace fx = velmoran::containers::test;
  std::unique_ptr<FScanRequest> holder;
  bool ok = false;
  FScanRequest* r = Scan(holder, fx::MailWithAttachment("zeros.gz", fx::GzipOfZeros(uint64_t{64} << 20)), "mail.eml",
                         &ok, "-max-nested-mime=0");
  EXPECT_TRUE(ok) << r->errorText();
  EXPECT_EQ(r->result(), NVAVS_SRC_SUSPECTED);
  EXPECT_EQ(r->alertText(), "Exceeded maximum scan time");
}

TEST_F(ClamavEngineTest, VanishedObjectFailsWithAReason) {
  FScanRequest r(NextScanRequestId());
  r.setObjectName((m_root / "gone.tmp").string());
  r.setTimeout(60);
  EXPECT_FALSE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_FAILED);
  EXPECT_NE(r.errorText().find("cannot be opened due to error: FM API error 1."), std::string::npos)
      << r.errorText();
}

// Every sample of clamav-testfiles that clamd finds with its default
// settings is found on the scan server's defaults as well: as it is, in a
// zip and attached to a mail. The formats the framework does not take apart
// (arj, chm, sis, szdd, tnef, rtf, html, installers, deflate64 and implode
// zip members) are opened by libclamav. The nine tgz inside each other go
// past the default nesting limit: suspected, so never passed either.
TEST_F(ClamavEngineTest, EverySampleClamdFindsIsFoundPlainZippedAndInAMail) {
  const std::vector<velmoran::test::ClamavSample> samples = velmoran::test::ClamdDefaultDetections();
  if (samples.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  EXPECT_GE(samples.size(), 40u);
  namespace fx = velmoran::containers::test;
  for (const auto& sample : samples) {
    const struct {
      const char* shape;
      std::string bytes;
      std::string name;
    } shapes[] = {{"plain", sample.bytes, sample.name},
                  {"zipped", fx::Zip({{sample.name, sample.bytes}}), sample.name + ".zip"},
                  {"in a mail", fx::MailWithAttachment(sample.name, sample.bytes), "mail.eml"}};
    for (const auto& s : shapes) {
      SCOPED_TRACE(sample.name + " " + s.shape);
      std::unique_ptr<FScanRequest> holder;
      bool ok = false;
      FScanRequest* r = Scan(holder, s.bytes, s.name, &ok);
      EXPECT_TRUE(ok) << r->errorText();
      if (sample.name == "clam_cache_emax.tgz") {
        EXPECT_EQ(r->result(), NVAVS_SRC_SUSPECTED);
        EXPECT_EQ(r->alertText(), "Exceeded maximum nesting level");
      } else {
        EXPECT_EQ(r->result(), NVAVS_SRC_INFECTED) << r->alertText();
        EXPECT_EQ(r->alertText(), scanfw::kTestBinaryDetection);
      }
    }
  }
  EXPECT_EQ(CachedHandleCount(), 0u);
  EXPECT_EQ(test::OpenContainerObjects(), 0u);
}

// A mail inside the object is a mail whatever its name or first line, and
// in any archive: with the options a mail scanner sends over a client of
// type 2 (which opens no mail by default) the walk opens it. A mail past
// the nesting limit, and the whole mail a scanner sends under its own part
// walk (max-nested-mime 0), are opened by libclamav itself: never scanned
// as opaque bytes.
TEST_F(ClamavEngineTest, MailsInsideObjectsAreOpenedWhateverTheirShape) {
  if (!std::filesystem::exists(std::string(velmoran::test::kClamavTestfiles) + "/clam.mail"))
    GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::vector<velmoran::containers::test::Entry> shapes = velmoran::containers::test::AttachedMailShapes();
  const char* const requests[] = {
      "-scan-mime=1 -max-nested-mime=3 -scan-archive=1",  // a part of the sink's walk
      "-scan-mime=1 -max-nested-mime=1 -scan-archive=1",  // a store item's object
      "-scan-mime=1 -max-nested-mime=0 -scan-archive=1",  // the whole-mail scan
  };
  for (const char* options : requests) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::string(options) + ": " + s.name);
      FMemoryDataSource source(s.bytes);
      FMemoryObject object(source, s.name);
      FScanRequest r(NextScanRequestId());
      ApplyClientTypeAdjustment(r.options(), 2);
      r.options().parse(options);
      r.setObjectName(object.pseudoName());
      r.setTimeout(300);
      EXPECT_TRUE(scan_file_for_viruses(&r)) << r.errorText();
      EXPECT_EQ(r.result(), NVAVS_SRC_INFECTED) << r.alertText();
    }
  }
  EXPECT_EQ(CachedHandleCount(), 0u);
  EXPECT_EQ(test::OpenContainerObjects(), 0u);
}

// A zip of one member written by hand: `method` is what the headers say,
// `packed` the member's data as stored.
std::string ZipMember(const std::string& name, const std::string& data, uint16_t method, const std::string& packed) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto common = [&](std::string& out) {
    le(out, 20, 2);  // version needed
    le(out, 0, 2);   // flags
    le(out, method, 2);
    le(out, 0x21000000, 4);  // time and date
    le(out, crc, 4);
    le(out, packed.size(), 4);
    le(out, data.size(), 4);
    le(out, name.size(), 2);
    le(out, 0, 2);  // extra
  };
  std::string zip = "PK\x03\x04";
  common(zip);
  zip += name + packed;
  const size_t central = zip.size();
  zip += "PK\x01\x02";
  le(zip, 20, 2);  // made by
  common(zip);
  le(zip, 0, 2);  // comment
  le(zip, 0, 2);  // disk
  le(zip, 0, 2);  // internal attributes
  le(zip, 0, 4);  // external attributes
  le(zip, 0, 4);  // local header offset
  zip += name;
  const size_t end = zip.size();
  zip += "PK\x05\x06";
  le(zip, 0, 4);
  le(zip, 1, 2);
  le(zip, 1, 2);
  le(zip, end - central, 4);
  le(zip, central, 4);
  le(zip, 0, 2);
  return zip;
}

// A deflate stream of one stored block: valid deflate and deflate64 alike.
std::string StoredBlock(const std::string& data) {
  std::string out(1, '\x01');
  const uint16_t n = static_cast<uint16_t>(data.size());
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(~n & 0xFF);
  out += static_cast<char>((~n >> 8) & 0xFF);
  return out + data;
}

// What the framework cannot open is handed whole to libclamav: members it
// reaches are scanned (clean or infected); an object neither opens is
// suspected at once with the alert the scanners act on by policy, never a
// failed scan that a client would retry without end.
TEST_F(ClamavEngineTest, WhatNoReaderOpensIsSuspectedAndWhatLibclamavOpensIsScanned) {
  const std::string text = "plain words for a member, nothing else in it\n";
  const std::string binary = ReadFile(scanfw::kClamTestBinary);
  namespace fx = velmoran::containers::test;
  const std::string deflate64Clean = ZipMember("notes.txt", text, 9, StoredBlock(text));
  const std::string wavpack = ZipMember("notes.txt", text, 97, text);
  const std::string damaged = ZipMember("notes.txt", text, 8, std::string(40, '\xFF'));
  const std::string clamZip = fx::Zip({{"clam.exe", binary}});
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t result;
    std::string alert;
  } cases[] = {
      {"deflate64 member, clean", deflate64Clean, NVAVS_SRC_CLEAN, ""},
      {"deflate64 member in a zip", fx::Zip({{"inner.zip", deflate64Clean}}), NVAVS_SRC_CLEAN, ""},
      {"method no reader knows", wavpack, NVAVS_SRC_SUSPECTED, kUnscannableAlert},
      {"damaged member data", damaged, NVAVS_SRC_SUSPECTED, kUnscannableAlert},
      {"damaged archive in a zip", fx::Zip({{"inner.zip", clamZip.substr(0, 60)}}), NVAVS_SRC_SUSPECTED,
       kUnscannableAlert},
      {"truncated zip", clamZip.substr(0, 60), NVAVS_SRC_SUSPECTED, kUnscannableAlert},
      {"unreadable member beside an infected one", fx::Zip({{"a.zip", wavpack}, {"clam.exe", binary}}),
       NVAVS_SRC_INFECTED, scanfw::kTestBinaryDetection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FScanRequest> holder;
    bool ok = false;
    FScanRequest* r = Scan(holder, c.bytes, "object.zip", &ok);
    EXPECT_TRUE(ok) << r->errorText();
    EXPECT_EQ(r->result(), c.result);
    EXPECT_EQ(r->alertText(), c.alert);
  }
  EXPECT_EQ(CachedHandleCount(), 0u);
}

// What libclamav takes out of an object draws on the request's unpacking
// budget like the framework's members: a member above the acceptable
// unpacked size makes the request suspected; a dropped request ends it.
TEST_F(ClamavEngineTest, LibclamavUnpackingDrawsOnTheRequestsBudget) {
  const std::string tnef = ReadFile(std::string(velmoran::test::kClamavTestfiles) + "/clam.tnef");
  if (tnef.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  ScanOptionSettings small;
  small.acceptableUnpackedSize = 100;  // the attached clam.exe has 544 bytes
  FMemoryDataSource source(tnef);
  FMemoryObject object(source, "winmail.dat");
  FScanRequest r(NextScanRequestId());
  r.options().copyFromSettings(small);
  r.setObjectName(object.pseudoName());
  r.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_SUSPECTED);
  EXPECT_EQ(r.alertText(), "Too high compression ratio. Archive might be broken");

  FScanRequest dropped(NextScanRequestId());
  dropped.setObjectName(object.pseudoName());
  dropped.setTimeout(60);
  dropped.setDropped(true);
  EXPECT_FALSE(scan_file_for_viruses(&dropped));
  EXPECT_NE(dropped.result(), NVAVS_SRC_INFECTED);
}

}  // namespace
}  // namespace nvavsd

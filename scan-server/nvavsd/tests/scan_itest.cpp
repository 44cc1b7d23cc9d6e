// The nvavsd program with its engine module against a real agent: a raw SCIP
// client sends content over a data connection and reads the verdict of the
// libclamav engine module that the build puts next to the program. The
// standard anti-virus test file is assembled here, never stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/cleaner/cleaner.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/transactions/transaction.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/clamav_reference.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::Get16;
using test::Get32;
using test::RawClient;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Assembled in memory, so no copy of it lies in the repository.
std::string StandardTestFile() { return scanfw::StandardTestFile(); }

struct Verdict {
  bool received = false;
  uint32_t tid = 0;
  uint16_t code = 0xFFFF;
  std::string text;
};

class ScanDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    // A port picked free a moment ago can be taken by another test's server
    // before this one binds it; this server then ends and the port is picked
    // again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      StartServer();
      if (HasFatalFailure() || m_listening || m_server.IsAlive()) break;
    }
    ASSERT_TRUE(m_listening);
  }
  void StartServer() {
    m_port = velmoran::test::FreeLoopbackPort();
    ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"policy", "set", nvavsd::oid::kPortNumber, std::to_string(m_port)}),
              0);
    // Both built-in engines, on the server's defaults.
    plat::proc::SpawnOptions o;
    o.argv = {program(), "-a"};
    o.stdoutPath = (m_root / "nvavsd.out").string();
    ASSERT_EQ(plat::proc::Process::Spawn(o, m_server), 0);
    m_listening = WaitListening();
  }
  virtual std::string program() const { return NVAVSD_BINARY; }
  void TearDown() override {
    if (!m_server.IsAlive()) return;
    // A clean stop: connections, transaction jobs and engines are released
    // in order and the process ends with 0 (and, sanitized, without leaks).
    m_server.Kill(SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
  }

  // Until the server itself listens on the port (a plain connect could reach
  // another test's server there); false when it ended first.
  bool WaitListening() {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      if (velmoran::test::ListensOn(m_server.Pid(), m_port)) return true;
      if (!m_server.IsAlive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int WaitExit() {
    if (m_server.Wait(40000) == WAIT_OBJECT_0) return static_cast<int>(m_server.ExitCode());
    m_server.Kill(SIGKILL);
    m_server.Wait(INFINITE);
    return -1;
  }

  // A control connection after its interaction; `config` gets the server
  // configuration text of the response.
  std::unique_ptr<RawClient> Connect(std::string* config = nullptr) {
    auto c = std::make_unique<RawClient>(m_port);
    EXPECT_TRUE(c->ok());
    c->send(test::Interaction(0x106, 1, "itest"));
    Bytes r = c->read();
    EXPECT_GE(r.size(), 14u);
    if (config != nullptr && r.size() >= 14) {
      size_t n = Get16(r, 12);
      if (n > 0 && r.size() >= 14 + n) config->assign(r.begin() + 14, r.begin() + 14 + static_cast<long>(n) - 1);
    }
    return c;
  }

  // The next message that is not a notification: settings changes and
  // database updates are announced on the way, also while a scan runs.
  Bytes ReadSkippingNotifications(RawClient& c, int limitMs = 20000) {
    Bytes m = c.read(limitMs);
    while (m.size() >= 8 && Get16(m, 6) == static_cast<uint16_t>(scip::MessageId::ContextChangeNotification)) {
      ++m_contextChanges;
      m = c.read(limitMs);
    }
    return m;
  }

  // One network transaction: the content over the data connection, the
  // verdict from the result message.
  Verdict Scan(RawClient& c, uint32_t tid, const std::string& content, const std::string& object,
              uint16_t quarantine = 0) {
    Verdict v;
    scip::ValidationRequest req;
    req.transactionId = tid;
    req.direction = 3;
    req.returnMode = scip::kReturnNever;
    req.objectName = object;
    req.contentType = 3;
    req.source = "src";
    req.destination = "dst";
    req.quarantine = quarantine;
    c.send(scip::Encode(req));
    Bytes resp = ReadSkippingNotifications(c);
    EXPECT_EQ(resp.size(), scip::kValidationResponseLength);
    if (resp.size() != scip::kValidationResponseLength) return v;
    EXPECT_EQ(Get16(resp, 14), scip::kValidationAccepted);
    uint16_t in = static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8);
    int d = velmoran::test::ConnectLoopback(in);
    EXPECT_GE(d, 0);
    if (d < 0) return v;
    for (size_t off = 0; off < content.size();) {
      ssize_t w = ::send(d, content.data() + off, content.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(d, SHUT_WR);
    Bytes m = ReadSkippingNotifications(c, 60000);
    ::close(d);
    if (m.size() < 18 || Get16(m, 6) != 5) return v;
    v.tid = Get32(m, 10);
    v.code = Get16(m, 14);
    uint16_t n = Get16(m, 16);
    if (n == 0 || m.size() < 18u + n) return v;
    v.text.assign(m.begin() + 18, m.begin() + 18 + n - 1);
    v.received = true;
    return v;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  uint16_t m_port = 0;
  bool m_listening = false;
  int m_contextChanges = 0;
  plat::proc::Process m_server;
};

TEST_F(ScanDaemonTest, EngineModuleGivesCleanAndInfectedVerdicts) {
  std::string config;
  auto c = Connect(&config);
  EXPECT_NE(config.find("Support: virus-check"), std::string::npos) << config;

  struct Case {
    const char* what;
    std::string content;
    std::string object;
    uint16_t code;
    std::string text;
  } cases[] = {
      {"clean text", "hello, world\n", "note.txt", scip::SRC_VALID, "Clean"},
      {"test file", StandardTestFile(), "sample.com", scip::SRC_INFECTED, scanfw::kTestFileDetection},
      {"clean after the detection", std::string(4096, 'a'), "a.bin", scip::SRC_VALID, "Clean"},
  };
  uint32_t tid = 1;
  for (const Case& k : cases) {
    Verdict v = Scan(*c, tid, k.content, k.object);
    ASSERT_TRUE(v.received) << k.what;
    EXPECT_EQ(v.tid, tid) << k.what;
    EXPECT_EQ(v.code, k.code) << k.what;
    EXPECT_EQ(v.text, k.text) << k.what;
    ++tid;
  }
}

TEST_F(ScanDaemonTest, DetectsTheTestBinaryOfClamavTestfiles) {
  if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  std::ifstream in(scanfw::kClamTestBinary, std::ios::binary);
  std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = Connect();
  Verdict v = Scan(*c, 7, binary, "clam.exe");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, scip::SRC_INFECTED);
  EXPECT_EQ(v.text, scanfw::kTestBinaryDetection);
}

TEST_F(ScanDaemonTest, BothEnginesWorkOnTheDefaults) {
  // The program says which modules it loaded and that they work.
  auto c = Connect();
  Verdict v = Scan(*c, 1, "hello\n", "note.txt");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.text, "Clean");
  std::ifstream in(m_root / "nvavsd.out");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("virus scanner: Norvane Tervel"), std::string::npos) << out;
  EXPECT_NE(out.find("virus scanner: Norvane Duovex"), std::string::npos) << out;
  // The second engine is asked only with virus heuristics or the sandbox on.
  const std::string marker = scanfw::TextTestPattern();
  EXPECT_EQ(Scan(*c, 2, marker, "note.txt").text, "Clean");
  RawClient h(m_port);
  ASSERT_TRUE(h.ok());
  h.send(test::Interaction(0x106, 1, "itest", "-virus-heuristics=1"));
  ASSERT_GE(h.read().size(), 14u);
  Verdict found = Scan(h, 3, marker, "note.txt");
  EXPECT_EQ(found.code, scip::SRC_INFECTED);
  EXPECT_EQ(found.text, scanfw::kTextPatternDetection);
}

// What the libclamav engine takes out of an object it opens itself (a mail
// scanned whole, its attachment in a transfer encoding no standard names)
// is scanned by the rule engine as well, when the request asks the rule
// engine at all; its grayware there is reported as the request asks.
TEST_F(ScanDaemonTest, TheRuleEngineScansWhatTheLibclamavEngineTakesOut) {
  const auto mail = [](const std::string& sample) {
    return "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: bas64\r\n\r\n" +
           velmoran::containers::test::Base64(sample);
  };
  const std::string whole = "-max-nested-mime=0 -scan-mime=1 -scan-archive=1";
  struct Case {
    const char* what;
    std::string options;
    std::string sample;
    uint16_t code;
    std::string text;
  } cases[] = {
      {"text pattern", "-virus-heuristics=1 " + whole, "x " + scanfw::TextTestPattern() + " y", scip::SRC_INFECTED,
       scanfw::kTextPatternDetection},
      {"byte pattern", "-virus-heuristics=1 " + whole, "x " + scanfw::HexTestPattern(3) + " y", scip::SRC_INFECTED,
       scanfw::kHexPatternDetection},
      {"grayware reported", "-virus-heuristics=1 -greyware-check=2 " + whole,
       "x " + scanfw::GreywareTestPattern() + " y", scip::SRC_GREYWARE, scanfw::kGreywarePatternDetection},
      {"grayware not asked for", "-virus-heuristics=1 -greyware-check=0 " + whole,
       "x " + scanfw::GreywareTestPattern() + " y", scip::SRC_VALID, "Clean"},
      {"rule engine not asked", "-virus-heuristics=0 " + whole, "x " + scanfw::TextTestPattern() + " y",
       scip::SRC_VALID, "Clean"},
  };
  uint32_t tid = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient h(m_port);
    ASSERT_TRUE(h.ok());
    h.send(test::Interaction(0x106, 1, "itest", k.options));
    ASSERT_GE(h.read().size(), 14u);
    Verdict v = Scan(h, tid++, mail(k.sample), "mail.eml");
    ASSERT_TRUE(v.received);
    EXPECT_EQ(v.code, k.code);
    EXPECT_EQ(v.text, k.text);
  }
}

// A verdict answers only for the reading that made it: the same bytes read
// first where less is opened (no archives, no mails, no rule engine) are
// read again whole where all is opened, and what is inside is found, on
// the first scan and on every repeat.
TEST_F(ScanDaemonTest, AVerdictAnswersOnlyForTheReadingThatMadeIt) {
  if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  namespace fx = velmoran::containers::test;
  namespace sh = velmoran::test::shapes;
  const auto attached = [](const std::string& subject, const std::string& name, const std::string& bytes) {
    return sh::Mail(subject, sh::Multi("b", {sh::Part("text/plain", "", "see the attachment\r\n"),
                                             sh::Part("application/octet-stream", "base64", sh::Base64(bytes), name)}));
  };
  const std::string body = sh::Part("text/plain", "", "nothing here\r\n");
  const std::string box = sh::Mbox({sh::Mail("first", body), sh::Mail("second", body),
                                    attached("third", "data.bin", fx::ReadFile(scanfw::kClamTestBinary))});
  const std::string tgz = fx::MakeArchive("ustar", {{"mails.mbox", box}}, "gzip");
  const std::string zip = fx::Zip({{"mails.mbox", box}});
  const std::string notes = fx::Zip({{"notes.txt", "words " + scanfw::TextTestPattern() + " words\r\n"}});
  // The whole-mail net of a scanner.
  const std::string net = " -max-nested-mime=0 -scan-mime=1 -scan-archive=1";
  struct Step {
    std::string options;
    std::string bytes;
    uint16_t code;
    std::string text;
  };
  struct Case {
    const char* what;
    Step first;
    Step then;
  } cases[] = {
      {"no archives, then the net",
       {"-scan-archive=0", attached("a", "mails.tgz", tgz), scip::SRC_VALID, "Clean"},
       {net, attached("a", "mails.tgz", tgz), scip::SRC_INFECTED, scanfw::kTestBinaryDetection}},
      {"no mails, then the net",
       {"-scan-mime=0", zip, scip::SRC_VALID, "Clean"},
       {net, attached("b", "mails.zip", zip), scip::SRC_INFECTED, scanfw::kTestBinaryDetection}},
      {"no rule engine, then the net with it",
       {"-virus-heuristics=0", attached("c", "notes.zip", notes), scip::SRC_VALID, "Clean"},
       {"-virus-heuristics=1" + net, attached("c", "notes.zip", notes), scip::SRC_INFECTED,
        scanfw::kTextPatternDetection}},
  };
  uint32_t tid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step* step : {&c.first, &c.then, &c.then}) {
      RawClient h(m_port);
      ASSERT_TRUE(h.ok());
      h.send(test::Interaction(0x106, 1, "itest", step->options));
      ASSERT_GE(h.read().size(), 14u);
      Verdict v = Scan(h, tid++, step->bytes, "mail.eml");
      ASSERT_TRUE(v.received);
      EXPECT_EQ(v.code, step->code) << step->options;
      EXPECT_EQ(v.text, step->text) << step->options;
    }
  }
}

// Every sample of clamav-testfiles that clamd finds with its default
// settings is found over SCIP on the server's defaults: the formats the
// container layer takes apart, and those it hands whole to libclamav (arj,
// chm, sis, szdd, tnef, rtf, html, installers, deflate64 and implode zip
// members), also zipped and attached to a mail. The nine tgz inside each
// other go past the default nesting limit (suspected) and are found with a
// higher one. Content that no reader opens is suspected at once.
TEST_F(ScanDaemonTest, SamplesOfClamavTestfiles) {
  const std::vector<velmoran::test::ClamavSample> samples = velmoran::test::ClamdDefaultDetections();
  if (samples.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  namespace fx = velmoran::containers::test;
  auto c = Connect();
  uint32_t tid = 1;
  const std::set<std::string> handedOver = {"clam.arj",      "clam.chm",      "clam.sis",      "clam.exe.szdd",
                                            "clam.tnef",     "clam.exe.rtf",  "clam.exe.html", "clam.d64.zip",
                                            "clam.impl.zip", "clam-nsis.exe", "clam.ea06.exe"};
  for (const auto& sample : samples) {
    std::vector<std::pair<std::string, std::string>> shapes = {{sample.bytes, sample.name}};
    if (handedOver.count(sample.name)) {
      shapes.push_back({fx::Zip({{sample.name, sample.bytes}}), sample.name + ".zip"});
      shapes.push_back({fx::MailWithAttachment(sample.name, sample.bytes), "mail.eml"});
    }
    for (const auto& [bytes, name] : shapes) {
      Verdict v = Scan(*c, tid++, bytes, name);
      ASSERT_TRUE(v.received) << name;
      if (sample.name == "clam_cache_emax.tgz") {
        EXPECT_EQ(v.code, scip::SRC_SUSPICIOUS) << name;
        EXPECT_EQ(v.text, "Exceeded maximum nesting level");
      } else {
        EXPECT_EQ(v.code, scip::SRC_INFECTED) << name << ": " << v.text;
        EXPECT_EQ(v.text, scanfw::kTestBinaryDetection) << name;
      }
    }
  }
  {
    RawClient h(m_port);
    ASSERT_TRUE(h.ok());
    h.send(test::Interaction(0x106, 1, "itest", "-max-nested-archive=10"));
    ASSERT_GE(h.read().size(), 14u);
    std::ifstream in(std::string(velmoran::test::kClamavTestfiles) + "/clam_cache_emax.tgz", std::ios::binary);
    Verdict v = Scan(h, 1, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                     "clam_cache_emax.tgz");
    EXPECT_EQ(v.text, scanfw::kTestBinaryDetection);
  }
  // A zip whose member is packed with a method no reader here knows.
  const std::string zip = fx::Zip({{"notes.txt", "plain words"}}, true);
  std::string unknownMethod = zip;
  for (size_t at = 0; (at = unknownMethod.find("PK\x03\x04", at)) != std::string::npos; at += 4)
    unknownMethod[at + 8] = 97;
  for (size_t at = 0; (at = unknownMethod.find("PK\x01\x02", at)) != std::string::npos; at += 4)
    unknownMethod[at + 10] = 97;
  Verdict v = Scan(*c, tid++, unknownMethod, "notes.zip");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, scip::SRC_SUSPICIOUS);
  EXPECT_EQ(v.text, kUnscannableAlert);
}

// The engines' scratch folder is the running server's alone: removed under
// it, it is made again and the samples are still found; a second start of
// the server for the same work directory (console mode beside the running
// one, a start that overlaps a stop) fails to bind and leaves it alone; a
// new work directory gets a new one and the old one goes; the stop removes
// it.
TEST_F(ScanDaemonTest, TheScratchFolderIsTheRunningServersAlone) {
  std::vector<std::pair<std::string, std::string>> samples;
  for (const char* name : {"clam.exe", "clam.zip", "clam.7z"}) {
    std::ifstream in(std::string("/usr/share/clamav-testfiles/") + name, std::ios::binary);
    samples.emplace_back(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    if (samples.back().second.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  }
  const std::filesystem::path work = m_root / "tmp";
  auto folderOf = [&](pid_t pid) {
    return work / (std::string(nvavsd::kEngineScratchFolderName) + "." + std::to_string(pid));
  };
  const std::filesystem::path folder = folderOf(m_server.Pid());
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // Where the server may have mounts of its own, its folder is memory that
  // only it sees (and that ends with it).
  auto mountsOf = [](const std::string& which) {
    std::ifstream in("/proc/" + which + "/mounts");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  if (mountsOf(std::to_string(m_server.Pid())).find(folder.string() + " tmpfs") == std::string::npos)
    std::cout << "the server has no mounts of its own here: its scratch folder lies on the disk\n";
  EXPECT_EQ(mountsOf("self").find(folder.string()), std::string::npos);
  auto c = Connect();
  uint32_t tid = 1;
  auto allFound = [&](const char* when) {
    for (const auto& [name, bytes] : samples) {
      Verdict v = Scan(*c, tid++, bytes, name);
      EXPECT_TRUE(v.received) << when << ": " << name;
      EXPECT_EQ(v.code, scip::SRC_INFECTED) << when << ": " << name;
    }
  };
  allFound("at the start");
  ::umount2(folder.c_str(), MNT_DETACH);  // its memory file system, where it has one
  std::filesystem::remove_all(folder);
  allFound("after the folder was removed");

  plat::proc::SpawnOptions o;
  o.argv = {program(), "-a"};
  o.stdoutPath = (m_root / "second.out").string();
  plat::proc::Process second;
  ASSERT_EQ(plat::proc::Process::Spawn(o, second), 0);
  ASSERT_EQ(second.Wait(60000), WAIT_OBJECT_0);
  EXPECT_FALSE(std::filesystem::exists(folderOf(second.Pid())));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  allFound("after a second start");

  // A new work directory: the folder moves there and the old one goes.
  const std::filesystem::path work2 = m_root / "work2";
  std::filesystem::create_directories(work2);
  const std::filesystem::path moved =
      work2 / (std::string(nvavsd::kEngineScratchFolderName) + "." + std::to_string(m_server.Pid()));
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kWorkingDirectory, work2.string(), true));
  ASSERT_TRUE(velmoran::test::Eventually(
      [&] { return std::filesystem::is_directory(moved) && !std::filesystem::exists(folder); }));
  allFound("in the new work directory");

  c.reset();
  m_server.Kill(SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(moved));
}

// Six mails, each with a gzip of 300 MB of zeros that the engines open
// (the scanners' whole-mail scan), at once beside six clean archives: each
// bomb ends with the archive-limit outcome within its share of the scratch
// folder, so the others find their room and are answered clean; the folder
// never holds more than the six shares, and the server's memory stays below
// kBombsPeakMemory (its peak resident size, the sanitizers' own memory
// included where they are built in).
TEST_F(ScanDaemonTest, SixBombsAtOnceBesideSixCleanArchives) {
  namespace fs = std::filesystem;
  namespace fx = velmoran::containers::test;
  using velmoran::containers::kEngineScanShareBytes;
  const uint64_t kBombsPeakMemory = (kAddressSanitizer ? 512 : 256) * (uint64_t{1} << 20);
  const pid_t pid = m_server.Pid();
  // The folder as the server sees it, below its own mounts.
  const fs::path scratch =
      fs::path("/proc/" + std::to_string(pid) + "/root") /
      (m_root / "tmp" / (std::string(kEngineScratchFolderName) + "." + std::to_string(pid))).relative_path();
  struct statfs fsInfo {};
  const bool onMemory = ::statfs(scratch.c_str(), &fsInfo) == 0 && fsInfo.f_type == TMPFS_MAGIC;
  if (!onMemory) std::cout << "the server has no mounts of its own here: its scratch folder lies on the disk\n";

  const std::string bomb = fx::MailWithAttachment("zeros.gz", fx::GzipOfZeros(uint64_t{300} << 20));
  struct Object {
    std::string bytes;
    std::string name;
    std::string options;
    bool bomb;
  };
  std::vector<Object> objects;
  for (int i = 0; i < 6; ++i) {
    objects.push_back({bomb, "bomb" + std::to_string(i) + ".eml", "-max-nested-mime=0", true});
    const std::string text = "clean archive " + std::to_string(i) + "\n";
    objects.push_back(i % 2 == 0 ? Object{fx::Zip({{"notes.txt", text}, {"more.txt", text + text}}),
                                          "clean" + std::to_string(i) + ".zip", "", false}
                                 : Object{fx::MailWithAttachment(
                                              "notes.tgz", fx::MakeArchive("ustar", {{"notes.txt", text}}, "gzip")),
                                          "clean" + std::to_string(i) + ".eml", "-max-nested-mime=0", false});
  }
  // The folder's use, sampled while the scans run.
  std::atomic<bool> scanning{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (scanning) {
      struct statvfs v {};
      if (onMemory && ::statvfs(scratch.c_str(), &v) == 0)
        peak = std::max<uint64_t>(peak, static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::future<Verdict>> verdicts;
  for (size_t i = 0; i < objects.size(); ++i) {
    verdicts.push_back(std::async(std::launch::async, [&, i] {
      RawClient client(m_port);
      client.send(test::Interaction(0x106, 1, "itest", objects[i].options));
      client.read();
      return Scan(client, static_cast<uint32_t>(i + 1), objects[i].bytes, objects[i].name);
    }));
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const Verdict v = verdicts[i].get();
    SCOPED_TRACE(objects[i].name);
    ASSERT_TRUE(v.received);
    EXPECT_EQ(v.code, objects[i].bomb ? scip::SRC_SUSPICIOUS : scip::SRC_VALID);
    EXPECT_EQ(v.text, objects[i].bomb ? "Too high compression ratio. Archive might be broken" : "Clean");
  }
  scanning = false;
  sampler.join();
  // A share each, and what the mail's parts take besides.
  if (onMemory) {
    EXPECT_LE(peak.load(), 6 * (kEngineScanShareBytes + (uint64_t{2} << 20)));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  uint64_t peakMemoryKb = 0;
  for (std::string key; status >> key;)
    if (key == "VmHWM:") status >> peakMemoryKb;
  std::cout << "scratch folder at most " << (peak.load() >> 20) << " MB; the server's peak resident size "
            << (peakMemoryKb >> 10) << " MB\n";
  EXPECT_LT(peakMemoryKb << 10, kBombsPeakMemory);
}

TEST_F(ScanDaemonTest, StopsCleanlyWithTransactionsInFlight) {
  // Transactions whose content is still arriving when the stop comes: the
  // connections end first, then their jobs. A sanitized build turns a leak
  // or a use after free into a non-zero exit code.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> data;
  for (uint32_t tid = 1; tid <= 4; ++tid) {
    clients.push_back(Connect());
    clients.back()->send(test::Validation(0x106, tid, scip::kReturnNever, "part.bin"));
    Bytes resp = clients.back()->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    int d = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
    ASSERT_GE(d, 0);
    ::send(d, "partial", 7, MSG_NOSIGNAL);
    data.push_back(d);
  }
  m_server.Kill(SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  for (int d : data) ::close(d);
}

TEST_F(ScanDaemonTest, WorkFilesOfAKilledRunAreRemovedAtTheNextStart) {
  const std::filesystem::path work = m_root / "tmp";
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(work)) {
      n += e.path().filename().string().rfind("nvavs", 0) == 0;
    }
    return n;
  };
  // The server's unnamed work files ("<folder>/#<inode> (deleted)").
  auto unnamed = [&] {
    size_t n = 0;
    const std::string prefix = work.string() + "/#";
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(m_server.Pid()) + "/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(e.path(), ec).string().rfind(prefix, 0) == 0;
    }
    return n;
  };
  // Transfers under way when the server is killed leave nothing behind:
  // their content is in memory or, past the memory limit, in unnamed files.
  auto c = Connect();
  std::vector<int> data;
  const std::string part(nvavsd::kInMemoryContentLimit + 65536, 'p');
  for (uint32_t tid = 1; tid <= 3; ++tid) {
    c->send(test::Validation(0x106, tid, scip::kReturnNever, "part.bin"));
    Bytes resp = c->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    int d = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
    ASSERT_GE(d, 0);
    for (size_t off = 0; off < part.size();) {
      ssize_t w = ::send(d, part.data() + off, part.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    data.push_back(d);
  }
  for (int i = 0; i < 1000 && unnamed() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unnamed(), 3u);
  const std::filesystem::path killed =
      work / (std::string(nvavsd::kEngineScratchFolderName) + "." + std::to_string(m_server.Pid()));
  m_server.Kill(SIGKILL);
  m_server.Wait(INFINITE);
  for (int d : data) ::close(d);
  c.reset();
  EXPECT_EQ(leftovers(), 0u);
  // Named work files (where the file system refuses unnamed ones, and the
  // quarantine's copies) of a killed run go at the next start.
  for (int i = 0; i < 3; ++i) std::ofstream(nvavsd::MakeWorkFileName(work.string(), "part.bin")) << "partial";
  ASSERT_EQ(leftovers(), 3u);
  // So does the killed run's engine scratch folder (its memory file system
  // went with the process), with the per-scan folders and what was unpacked
  // there; the new run holds its own.
  ASSERT_TRUE(std::filesystem::is_directory(killed));
  {
    std::ifstream in("/proc/self/mounts");
    const std::string mounts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mounts.find(killed.string()), std::string::npos);
  }
  const std::filesystem::path scratch = killed / "20261214_010706-scantemp.9db";
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "unpacked.exe") << "partial";
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a", "-e", "h"});
  ASSERT_TRUE(WaitListening());
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::is_directory(
      work / (std::string(nvavsd::kEngineScratchFolderName) + "." + std::to_string(m_server.Pid()))));
}

// A local-mode client killed while it hands over a 2 MB object leaves its
// file in the spool folder; the server's next start sweeps it (once nobody
// has written it for a while), and leaves the file a client hands over now.
TEST_F(ScanDaemonTest, SpoolFilesOfKilledClientsGoAtTheNextStart) {
  namespace fs = std::filesystem;
  const fs::path spool = m_root / scip::kServerSpoolFolder;
  // The server makes its spool folder once it runs, not before it listens.
  ASSERT_TRUE(velmoran::test::Eventually([&] { return fs::is_directory(spool); }));
  // The client: its file named for its process, which then waits for the
  // verdict until it is killed.
  plat::proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            std::string("head -c 2097152 /dev/zero > \"$0/") + scip::kSpoolFilePrefix + "$$_1_killed" +
                scip::kSpoolFileSuffix + "\" && exec sleep 600",
            spool.string()};
  plat::proc::Process client;
  ASSERT_EQ(plat::proc::Process::Spawn(o, client), 0);
  const fs::path left =
      spool / (scip::kSpoolFilePrefix + std::to_string(client.Pid()) + "_1_killed" + scip::kSpoolFileSuffix);
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    std::error_code ec;
    return fs::file_size(left, ec) == (2u << 20);
  }));
  client.Kill(SIGKILL);
  client.Wait(INFINITE);
  const fs::path running =
      spool / (scip::kSpoolFilePrefix + std::to_string(::getpid()) + "_1_running" + scip::kSpoolFileSuffix);
  std::ofstream(running) << "handed over by a client that runs";
  // As long ago as the sweep wants it unwritten.
  const time_t then = std::time(nullptr) - nvavsd::kSpoolSweepMinAgeSec - 60;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  m_server.Kill(SIGTERM);
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_TRUE(fs::exists(left));
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a", "-e", "h"});
  ASSERT_TRUE(WaitListening());
  EXPECT_TRUE(velmoran::test::Eventually([&] { return !fs::exists(left); }));
  EXPECT_TRUE(fs::exists(running));
}

// The server's alerts the agent kept with the id, their arguments each.
std::vector<std::vector<std::string>> AlertsWithId(uint16_t id) {
  velmoran::test::Session session("1.3.6.1.4.1.6047.11.3");
  std::vector<std::vector<std::string>> out;
  for (const auto& a : velmoran::test::KeptAlerts(session.session())) {
    if (a.alertId != id || a.sourceOid.value_or("") != velmoran::oid::kScanServerArea) continue;
    std::vector<std::string> args;
    for (const auto& arg : a.args) args.push_back(arg.value_or(""));
    out.push_back(args);
  }
  return out;
}

TEST_F(ScanDaemonTest, PolicyChangesWhileRunning) {
  const std::string kPortOid = nvavsd::oid::kPortNumber;
  const std::string kVirusAlertingOid = nvavsd::oid::kSendVirusAlerts;
  auto c = Connect();
  // Virus Alerting is off: a detection raises no alert 2002.
  ASSERT_TRUE(Scan(*c, 1, StandardTestFile(), "a.com").received);
  EXPECT_TRUE(AlertsWithId(2002).empty());
  const size_t listening = AlertsWithId(1001).size();

  // Another setting: no new listener, and the next scan follows it.
  ASSERT_TRUE(velmoran::test::Set(kVirusAlertingOid, "1"));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(50).empty(); }));
  EXPECT_NE(AlertsWithId(50).back().at(0).find("(" + kVirusAlertingOid + ")"), std::string::npos);
  Verdict v = Scan(*c, 2, StandardTestFile(), "b.com");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, scip::SRC_INFECTED);
  auto found = AlertsWithId(2002);
  ASSERT_EQ(found.size(), 1u);
  // Transaction id, content type, source, destination, object, size, virus,
  // client.
  ASSERT_EQ(found[0].size(), 8u);
  EXPECT_EQ(found[0][4], "b.com");
  EXPECT_EQ(found[0][5], std::to_string(StandardTestFile().size()));
  EXPECT_EQ(found[0][6], scanfw::kTestFileDetection);
  EXPECT_EQ(found[0][7], "itest");
  EXPECT_EQ(AlertsWithId(1001).size(), listening);

  // Setting the port it already has re-reads it without a new listener.
  ASSERT_TRUE(velmoran::test::Set(kPortOid, std::to_string(m_port)));
  ASSERT_TRUE(velmoran::test::Eventually([] { return AlertsWithId(50).size() >= 2; }));
  EXPECT_EQ(AlertsWithId(1001).size(), listening);

  // A new port: the listener moves without a restart; the old port is
  // closed and the connected client stays served.
  const uint16_t old = m_port;
  m_port = velmoran::test::FreeLoopbackPort();
  ASSERT_TRUE(velmoran::test::Set(kPortOid, std::to_string(m_port)));
  ASSERT_TRUE(WaitListening());
  EXPECT_EQ(AlertsWithId(1001).size(), listening + 1);
  EXPECT_TRUE(velmoran::test::Eventually([old] {
    int fd = velmoran::test::ConnectLoopback(old);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  auto moved = Connect();
  EXPECT_EQ(Scan(*moved, 3, "clean\n", "c.txt").code, scip::SRC_VALID);
  EXPECT_EQ(Scan(*c, 4, "clean\n", "d.txt").code, scip::SRC_VALID);
}

TEST_F(ScanDaemonTest, StatisticsAfterScansAndTheirReset) {
  const std::string kScanEvents = nvavsd::oid::kScanEvents;
  auto c = Connect();
  ASSERT_EQ(Scan(*c, 1, "hello\n", "a.txt").code, scip::SRC_VALID);
  ASSERT_EQ(Scan(*c, 2, StandardTestFile(), "b.com").code, scip::SRC_INFECTED);
  ASSERT_EQ(Scan(*c, 3, StandardTestFile(), "c.com").code, scip::SRC_INFECTED);
  // Published by the handler every 15 s.
  ASSERT_TRUE(velmoran::test::Eventually([&] { return velmoran::test::Get(kScanEvents) == "3"; },
                                         std::chrono::seconds(40)))
      << velmoran::test::Get(kScanEvents);
  EXPECT_EQ(velmoran::test::Get(nvavsd::oid::kLastInfectionFound), scanfw::kTestFileDetection);
  std::string table;
  ASSERT_EQ(velmoran::test::Ctl({"policy", "table", nvavsd::oid::kEnginesStatistics}, &table), 0);
  // The libclamav module's row: a version, working, the last detection,
  // three files, two infected.
  EXPECT_NE(table.find("| 10010, \"Norvane Tervel\", \"1."), std::string::npos) << table;
  EXPECT_NE(table.find("\", 3, \""), std::string::npos) << table;
  EXPECT_NE(table.find("\"" + std::string(scanfw::kTestFileDetection) + "\", "), std::string::npos) << table;
  EXPECT_NE(table.find(", 3, 2, 0, \""), std::string::npos) << table;
  std::string printed;
  // One-shot commands end with 1.
  ASSERT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-t"}, &printed), 1);
  EXPECT_NE(printed.find("Number of Scan Events = 3\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" Name = Norvane Tervel\n Version = "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" Number of Processed Files = 3\n"), std::string::npos) << printed;

  // A reset of the scan events and every engine's counters, acknowledged.
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kResetScanEvents, "1"));
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kResetEngines, "-1"));
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kResetStart, "5", true));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(80).empty(); }));
  EXPECT_EQ(velmoran::test::Get(nvavsd::oid::kResetAck), "5");
  EXPECT_TRUE(AlertsWithId(50).empty());
  ASSERT_TRUE(velmoran::test::Eventually([&] { return velmoran::test::Get(kScanEvents) == "0"; },
                                         std::chrono::seconds(40)));
  ASSERT_EQ(velmoran::test::Ctl({"policy", "table", nvavsd::oid::kEnginesStatistics}, &table), 0);
  EXPECT_NE(table.find("\"\", 0, 0, 0, 0, \""), std::string::npos) << table;
}

TEST_F(ScanDaemonTest, InfectedContentGoesToTheServerQuarantine) {
  namespace fs = std::filesystem;
  fs::path q = m_root.path() / "srvquarantine";
  fs::create_directories(q);
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kQuarantineDirectory, q.string(), true));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(50).empty(); }));
  auto c = Connect();
  Verdict v = Scan(*c, 1, StandardTestFile(), "../../invoice.pdf.com", scip::kQuarantineByServer);
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, scip::SRC_INFECTED);
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(100).empty(); }));
  std::vector<fs::path> stored;
  for (const auto& e : fs::recursive_directory_iterator(q))
    if (e.is_regular_file()) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].parent_path(), q / "infect");
  EXPECT_EQ(stored[0].filename().string().substr(0, 5), "NVAVS");
  EXPECT_EQ(stored[0].extension(), ".[com]");
  std::ifstream in(stored[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), StandardTestFile());
  EXPECT_EQ(AlertsWithId(100)[0].at(0), stored[0].string());
}

// A database update request (validate 0x212C0003, update 0x212C0005) as the
// update handler sends it, in hexadecimal for nvmactl.
std::string DbuRequestHex(uint32_t type, const std::string& dir) {
  std::vector<uint8_t> b;
  auto put = [&b](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(13 + dir.size(), 2);
  put(type, 4);
  put(0, 4);
  put(dir.size() + 1, 2);
  b.insert(b.end(), dir.begin(), dir.end());
  b.push_back(0);
  std::string hex;
  for (uint8_t c : b) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02X", c);
    hex += two;
  }
  return hex;
}

// The program, its engine modules and its databases copied into the test
// root, for tests that change that copy (Prepare runs before the start).
class ProgramCopyTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::path built = fs::path(NVAVSD_BINARY).parent_path();
    m_bin = m_root.path() / "bin";
    fs::create_directories(m_bin);
    fs::copy_file(built / "nvavsd", m_bin / "nvavsd");
    for (const char* module : {"libnvepx32.so", "libnvdvx.so", "libasapsdk.so"})
      fs::copy_file(built / module, m_bin / module);
    fs::copy(built / "databases", m_bin / "databases", fs::copy_options::recursive);
    m_program = (m_bin / "nvavsd").string();
    Prepare();
    ScanDaemonTest::SetUp();
  }
  virtual void Prepare() {}
  std::string program() const override { return m_program; }
  std::filesystem::path m_bin;
  std::string m_program;
};

class DatabaseUpdateTest : public ProgramCopyTest {};

TEST_F(DatabaseUpdateTest, NewSignaturesWithoutRestartAndBrokenSetsRefused) {
  namespace fs = std::filesystem;
  const std::string kServer = velmoran::oid::kScanServerSettings;
  // A harmless sample of its own, and a signature for it.
  std::string sample = "velmoran database update sample ";
  for (int i = 0; i < 32; ++i) sample += static_cast<char>('a' + (std::rand() % 26));
  std::string hex;
  for (unsigned char ch : sample) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", ch);
    hex += two;
  }
  fs::path update = m_root.path() / "update";
  fs::create_directories(update);
  std::ofstream(update / "velmoran-update.ndb") << "Velmoran-Update-Sample:0:*:" << hex << "\n";

  auto c = Connect();
  uint32_t tid = 1;
  EXPECT_EQ(Scan(*c, tid++, sample, "sample.bin").code, scip::SRC_VALID);
  std::string out;
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0003", DbuRequestHex(6, update.string())}, &out), 0);
  EXPECT_EQ(out, "status 0x04000000\n");
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0005", DbuRequestHex(6, update.string())}, &out), 0);
  EXPECT_EQ(out, "status 0x04000000\n");
  Verdict v;
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    v = Scan(*c, tid++, sample, "sample.bin");
    return v.code == scip::SRC_INFECTED;
  }));
  EXPECT_EQ(v.text, "Velmoran-Update-Sample");
  EXPECT_TRUE(fs::exists(m_bin / "databases" / "10010" / "velmoran-update.ndb"));
  EXPECT_TRUE(velmoran::test::Eventually([&] { return !fs::exists(m_bin / "databases" / "10010.staging"); }));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(307).empty(); }));
  EXPECT_EQ(AlertsWithId(307)[0].at(0), "velmoran-update.ndb");

  // A broken set: refused at validation, nothing changes, both signatures work.
  fs::path broken = m_root.path() / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "broken.ndb") << "this is no signature\n";
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0003", DbuRequestHex(6, broken.string())}, &out), 0);
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0005", DbuRequestHex(6, broken.string())}, &out), 0);
  // The jobs run in order: once a third request is through, these are.
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(301).empty(); }));
  EXPECT_FALSE(fs::exists(m_bin / "databases" / "10010" / "broken.ndb"));
  EXPECT_EQ(Scan(*c, tid++, sample, "sample.bin").text, "Velmoran-Update-Sample");
  EXPECT_EQ(Scan(*c, tid++, StandardTestFile(), "t.com").code, scip::SRC_INFECTED);
  EXPECT_EQ(AlertsWithId(307).size(), 1u);
  EXPECT_EQ(m_contextChanges, 1);  // the connected client heard of the one update
  // A request that is not one is answered at once.
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0003", "0100"}, &out), 0);
  EXPECT_EQ(out, "status 0x812C0003\n");
}

TEST_F(DatabaseUpdateTest, UpdateHandlerProgramIsReplacedOnlyByRootsOwnFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    fs::perms perms;
    bool replaced;
  } cases[] = {
      {"writable by others", fs::perms(0666), false},
      {"root's own", fs::perms(0644), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_server.Kill(SIGTERM);
    ASSERT_EQ(WaitExit(), 0);
    std::ofstream(m_bin / "nvpxs4dpg") << "old";
    std::ofstream(m_bin / "nvpxs4dpg.copy") << "new";
    fs::permissions(m_bin / "nvpxs4dpg.copy", c.perms);
    m_server = velmoran::test::Spawn(program(), {"-a", "-e", "h"});
    ASSERT_TRUE(WaitListening());
    auto exe = [&] {
      std::ifstream in(m_bin / "nvpxs4dpg");
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (c.replaced) {
      EXPECT_TRUE(velmoran::test::Eventually([&] { return exe() == "new"; }));
      EXPECT_FALSE(fs::exists(m_bin / "nvpxs4dpg.copy"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(exe(), "old");
      EXPECT_TRUE(fs::exists(m_bin / "nvpxs4dpg.copy"));
    }
  }
}

TEST_F(ScanDaemonTest, SubscriptionsFollowTheConfigurationHandler) {
  // The configuration handler's OID as the notices carry it.
  std::string oid = "1.3.6.1.4.1.6047.11.1.15";
  std::string hex;
  for (char ch : oid + std::string(1, '\0')) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02X", static_cast<unsigned char>(ch));
    hex += two;
  }
  const std::string kServer = velmoran::oid::kScanServerSettings;
  const std::string kMaxConnections = nvavsd::oid::kMaxConnections;
  // It went away: the server checks out and hears of no change.
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x14010101", hex}), 0);
  ASSERT_TRUE(velmoran::test::Set(kMaxConnections, "999"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(AlertsWithId(50).empty());
  // It registered anew: both subtrees are subscribed again.
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x14010100", hex}), 0);
  ASSERT_TRUE(velmoran::test::Set(kMaxConnections, "998"));
  // A busy machine may take a while over the re-read of the basic settings.
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(50).empty(); }, std::chrono::seconds(60)));
  EXPECT_NE(AlertsWithId(50)[0].at(0).find("(" + kMaxConnections + ")"), std::string::npos);
}

// A database update handler of the test's own that comes after the server:
// it records the database types the server registers with it and accepts
// them.
class LateUpdateHandler {
 public:
  LateUpdateHandler() : m_session(nvavsd::oid::kDatabaseUpdateHandler) {
    NVMAInitMessagePump(m_session.session(), &m_pump);
    m_thread = std::thread([this] { NVMARunMessagePump(m_pump, &LateUpdateHandler::OnMessage, this); });
  }
  ~LateUpdateHandler() {
    NVMAStopMessagePump(m_pump);
    m_thread.join();
  }
  LateUpdateHandler(const LateUpdateHandler&) = delete;
  LateUpdateHandler& operator=(const LateUpdateHandler&) = delete;
  std::vector<uint32_t> types() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_types;
  }

 private:
  static NVMASTATUS OnMessage(HNVMAMSG msg, void* self) {
    const void* data = nullptr;
    uint32_t size = 0;
    NVMAGetMessageDataBuffer(msg, &data, &size);
    if (NVMAGetMessageID(msg) != 0x212C0001 || size < 6) return NVMA_OK;
    const auto* b = static_cast<const uint8_t*>(data);
    auto* h = static_cast<LateUpdateHandler*>(self);
    std::lock_guard<std::mutex> g(h->m_lock);
    h->m_types.push_back(uint32_t{b[2]} | uint32_t{b[3]} << 8 | uint32_t{b[4]} << 16 | uint32_t{b[5]} << 24);
    return 0x012C0000;
  }

  velmoran::test::Session m_session;
  HNVMAPUMP m_pump = nullptr;
  std::mutex m_lock;
  std::vector<uint32_t> m_types;
  std::thread m_thread;
};

// The update handler was not there when the server started: once it
// registers, the agent tells the server, which registers its database types
// with it (Tervel 6 and Duovex 7).
TEST_F(ScanDaemonTest, DatabaseTypesAreRegisteredWhenTheUpdateHandlerComes) {
  LateUpdateHandler handler;
  ASSERT_EQ(handler.types().size(), 0u);
  ASSERT_TRUE(velmoran::test::Eventually([&] { return handler.types().size() >= 2; }));
  EXPECT_EQ(handler.types(), (std::vector<uint32_t>{6, 7}));
}

// The scripted test module in place of the libclamav module: its self-check
// at start-up (a scan of its own file) takes 3 s, a scan of the slow marker
// 4 s, and it throws on the throw marker. Every call is logged.
class ScriptedEngineTest : public ProgramCopyTest {
 protected:
  static constexpr const char* kSlow = "VELMORAN-SLOW-SCAN";
  static constexpr const char* kThrow = "VELMORAN-THROW-ON-MEMBER";
  void Prepare() override {
    namespace fs = std::filesystem;
    fs::copy_file(SCANFW_TESTEMX, m_bin / "libnvepx32.so", fs::copy_options::overwrite_existing);
    m_log = m_root.path() / "engine.log";
    std::ofstream(m_bin / "libnvepx32.so.script") << "log " << m_log.string() << "\n"
                                                  << "on name libnvepx32 sleep 3000\n"
                                                  << "on contains " << kSlow << " sleep 4000\n"
                                                  << "on contains " << kThrow << " throw boom\n";
  }
  // Engine calls that scanned an object (its self-checks included).
  size_t ScanCalls() {
    std::ifstream in(m_log);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "EMX_ScanFile";
    return n;
  }
  std::filesystem::path m_log;
};

// The agent asks whether the session may end: every scan in progress is
// marked failed, and the client hears so once its engine call is over.
TEST_F(ScriptedEngineTest, QueryEndSessionTerminatesTheScansInProgress) {
  auto c = Connect();
  const size_t before = ScanCalls();
  auto verdict = std::async(std::launch::async, [&] { return Scan(*c, 1, std::string(kSlow) + "\n", "slow.txt"); });
  ASSERT_TRUE(velmoran::test::Eventually([&] { return ScanCalls() > before; }));
  std::string out;
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", velmoran::oid::kScanServerSettings, "0x04000003"}, &out), 0);
  EXPECT_EQ(out, "status 0x04000000\n");
  Verdict v = verdict.get();
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, static_cast<uint16_t>(scip::SRC_ERROR));
  EXPECT_EQ(v.text, "Scan failed");
  // The server runs on: the next scan is clean.
  EXPECT_EQ(Scan(*c, 2, "hello\n", "note.txt").code, scip::SRC_VALID);
}

// An engine that throws on a member of an archive received into memory: the
// whole object goes into the server quarantine as uncertain content.
TEST_F(ScriptedEngineTest, ContentHeldInMemoryIsQuarantinedOnAnEngineException) {
  namespace fs = std::filesystem;
  const fs::path q = m_root.path() / "srvquarantine";
  fs::create_directories(q);
  ASSERT_TRUE(velmoran::test::Set(nvavsd::oid::kQuarantineDirectory, q.string(), true));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(50).empty(); }));
  std::string member;
  for (int i = 0; i < 20; ++i) member += std::string(kThrow) + " ";
  const std::string zip = velmoran::containers::test::MakeArchive("zip", {{"note.txt", member}});
  ASSERT_EQ(zip.find(kThrow), std::string::npos);  // only the unpacked member holds it
  auto c = Connect();
  Verdict v = Scan(*c, 1, zip, "parcel.zip");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, static_cast<uint16_t>(scip::SRC_ERROR));
  ASSERT_TRUE(velmoran::test::Eventually([] { return !AlertsWithId(100).empty(); }));
  EXPECT_TRUE(AlertsWithId(110).empty());
  std::vector<fs::path> stored;
  for (const auto& e : fs::recursive_directory_iterator(q))
    if (e.is_regular_file()) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].parent_path(), q / "uncert");
  EXPECT_EQ(stored[0].extension(), ".[zip]");
  std::ifstream in(stored[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), zip);
  const std::vector<std::string> alert = AlertsWithId(100)[0];
  ASSERT_EQ(alert.size(), 9u);
  EXPECT_EQ(alert[0], stored[0].string());
  EXPECT_EQ(alert[2], std::to_string(zip.size()));
  EXPECT_EQ(alert[3], "Caused system exception on scanning");
}

// Until the engines are loaded and the server's parts have started, it
// refuses the update handler's requests; afterwards it queues them.
TEST_F(ScriptedEngineTest, DatabaseRequestsBeforeTheEnginesAreLoadedAreRefused) {
  const std::string kServer = velmoran::oid::kScanServerSettings;
  const std::filesystem::path update = m_root.path() / "update";
  std::filesystem::create_directories(update);
  const std::string request = DbuRequestHex(6, update.string());
  m_server.Kill(SIGTERM);
  ASSERT_EQ(WaitExit(), 0);
  m_server = velmoran::test::Spawn(program(), {"-a"});
  // The pump answers while the engine's self-check still runs.
  std::string out;
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x04000001"}, &out);
    return out == "status 0x04000000\n4206\n";
  }));
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0003", request}, &out), 0);
  EXPECT_EQ(out, "status 0x8400000B\n");
  ASSERT_TRUE(WaitListening());
  // Waits for the update part, which starts after the listener: a refusal
  // queues nothing, so the request is sent again until it is queued.
  EXPECT_TRUE(velmoran::test::Eventually([&] {
    velmoran::test::Run(NVMACTL_BINARY, {"send", kServer, "0x212C0003", request}, &out);
    return out == "status 0x04000000\n";
  })) << out;
}

// The program without its libclamav module.
class MissingTervelTest : public ProgramCopyTest {
 protected:
  void Prepare() override { std::filesystem::remove(m_bin / "libnvepx32.so"); }
};

// A missing Tervel module is reported (alert 150) only once a start-up of
// the server has completed: not at the first start, at every later one.
TEST_F(MissingTervelTest, ReportedFromTheSecondStartOn) {
  auto tervel = [] {
    size_t n = 0;
    for (const auto& a : AlertsWithId(150)) n += !a.empty() && a[0] == "Norvane Tervel";
    return n;
  };
  EXPECT_EQ(tervel(), 0u);
  m_server.Kill(SIGTERM);
  ASSERT_EQ(WaitExit(), 0);
  m_server = velmoran::test::Spawn(program(), {"-a"});
  ASSERT_TRUE(WaitListening());
  EXPECT_TRUE(velmoran::test::Eventually([&] { return tervel() == 1; }));
}

}  // namespace
}  // namespace nvavsd

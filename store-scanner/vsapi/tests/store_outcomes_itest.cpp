// What the store scanner does with each kind of verdict the scan server
// really gives (scripted engine, a damaged archive), the senders and
// recipients of quarantined objects resolved through a running protection
// service, and a host killed while it copies an object for the quarantine.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/host/host.h"
#include "standins/exchange/infostore/item_builder.h"
#include "store-scanner/vsapi/alerts.h"
#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/slapd/slapd.h"

namespace velmoran::storescan {
namespace {

using namespace itest;

// The scripted engine's verdicts by marker.
constexpr const char kVerdictScript[] =
    "on testfile detect Velmoran-Test-File\n"
    "on contains GRAYMARK greyware Adware.Tracker\n"
    "on contains CUREMARK disinfect Cure.Me\n"
    "on contains WORMMARK detect W32.Mailer@mm\n";

// *.pdf and *.gz scanned; "Mass-Mailer Worms" names the worm of the script
// by a keyword.
constexpr const char kVerdictLists[] =
    " = table\n| 1, \"Unsafe Files\", 1, \"*.pdf\\n*.gz\"\n| 1, \"Mass-Mailer Worms\", 0, \"@mm\"\n";

std::string RealtimeOid(const char* suffix) { return std::string(oid::kRealtimeStoreScan) + suffix; }

// Grayware dropped and replaced by its own template (a second row of the
// templates table that Prepare imports), archives opened, and a failed scan
// quarantined by the scan-error table.
std::string VerdictPolicy() {
  namespace ss = oid::store_scan;
  return "| 2, \"Grayware Replacement Text\", \"GraywareWarning.txt\", \"grayware $NAMES-OF-VIRUSES\"\n" +
         RealtimeOid(ss::kGraywareEnabled) + " = 1\n" + RealtimeOid(ss::kGraywareAction) + " = 2\n" +
         RealtimeOid(ss::kGraywareReplacementTemplate) + " = \"Grayware Replacement Text\"\n" +
         RealtimeOid(ss::kVirusScanInsideArchive) + " = 1\n" + oid::kScipErrorTable +
         " = table\n| 0,0,0,0,0,0,0,0\n| 0,0,2,1,1,1,2,1\n";
}

// A gzip file cut in half: the scan server cannot open it.
std::string DamagedGzip(const fs::path& dir) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919) + " ";
  test::WriteFileBytes(dir / "data.txt", text);
  if (test::RunProgram({"gzip", "-9", "-f", "data.txt"}, dir) != 0) return {};
  const std::string gz = test::ReadFileBytes(dir / "data.txt.gz");
  return gz.substr(0, gz.size() / 2);
}

size_t CountOf(const std::vector<int>& ids, int id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

class StoreScripted : public StoreQuarantine {
 protected:
  void SetUp() override {
    StoreHost::SetUp();
    Prepare(kVerdictScript, kVerdictLists, VerdictPolicy());
  }
  static std::vector<int> Alerts() { return test::AlertIdsFrom(oid::kProductArea); }
  // The quarantined rows: object name and reason.
  std::vector<std::pair<std::string, int64_t>> Rows() {
    std::vector<std::pair<std::string, int64_t>> rows;
    for (const auto& r : m_vlt.Sql("SELECT ObjectId, Reason FROM Messages ORDER BY rowid").rows)
      rows.emplace_back(r[0].AsText(), r[1].AsInt());
    return rows;
  }
};

// Each verdict as the reader sees it, what vlt keeps and the alert raised.
TEST_F(StoreScripted, EachVerdictReplacedKeptOrQuarantinedAsItsSettingsSay) {
  const std::string damaged = DamagedGzip(m_root.path());
  ASSERT_FALSE(damaged.empty()) << "gzip did not run";
  struct Case {
    const char* what;
    const char* file;
    std::string content;
    const char* replacement;  // the warning's file name; null: the part stays
    std::string served;       // the part as served when it stays
    int reason;               // the row's reason; 0: not quarantined
    int alert;
  } cases[] = {
      {"grayware", "adware.pdf", "tracks you GRAYMARK", "GraywareWarning.txt", "", Grayware,
       alerts::kGraywareObject.id},
      {"cured", "cure.pdf", "abcCUREMARKdef", nullptr, "abcdef", 0, alerts::kInfectedObject.id},
      {"mass-mailer", "worm.pdf", "mails itself WORMMARK", "VirusWarning.txt", "", 0, alerts::kInfectedObject.id},
      {"damaged archive", "data.gz", damaged, "VirusWarning.txt", "", Suspicious, alerts::kSuspiciousObject.id},
  };
  size_t quarantined = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t alertsBefore = CountOf(Alerts(), c.alert);
    const std::string name = std::string("m-") + c.file;
    Deliver(name, Mail("see attached", c.file, c.content));
    std::string out;
    ASSERT_EQ(Read(name, out), 0) << test::ReadFileBytes(m_root / "nvavsapi.log");
    exchange::infostore::BuiltItem item;
    ASSERT_TRUE(exchange::infostore::BuildItem(out, {}, true, item)) << out;
    ASSERT_EQ(item.parts.size(), 2u) << out;
    const exchange::infostore::ItemPart& part = item.parts[1];
    if (c.replacement != nullptr) {
      EXPECT_EQ(part.name, c.replacement) << out;
      EXPECT_EQ(part.contentType.rfind("text/plain", 0), 0u) << out;
      EXPECT_EQ(out.find(std::string(c.file) + "\""), std::string::npos) << out;
    } else {
      EXPECT_EQ(part.name, c.file) << out;
      EXPECT_EQ(part.content, c.served) << out;
    }
    // The quarantine is done within the read.
    if (c.reason != 0) ++quarantined;
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), quarantined);
    if (c.reason != 0) {
      EXPECT_EQ(rows.back(), std::make_pair(std::string(c.file), int64_t{c.reason}));
    }
    EXPECT_TRUE(Eventually([&] { return CountOf(Alerts(), c.alert) > alertsBefore; }, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(WorkFiles().empty());
}

// The files an exchis process holds open in `folder` itself.
bool HoldsFileIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        path.find('/', folder.size()) == std::string::npos) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The host killed while it copies an object to its work file leaves no
// partial work file; after a restart every item is read clean and every
// quarantined copy is whole.
TEST_F(StoreScripted, KilledDuringTheWorkFileCopyLeavesNothingHalfMade) {
  std::string attachment = kEicar + "\r\n";
  const std::string line(78, 'x');
  while (attachment.size() < (4u << 20)) attachment += line + "\r\n";
  constexpr int kItems = 3;
  for (int i = 0; i < kItems; ++i) Deliver("big" + std::to_string(i), Mail("big", "big.pdf", attachment));

  // Each read in turn, until the host is seen holding a file in the work
  // folder (the copy); it is killed then.
  const std::string folder = fs::weakly_canonical(m_root / "svc/temp").string() + "/";
  bool killed = false;
  for (int i = 0; i < kItems && !killed; ++i) {
    plat::proc::Process reader = test::Spawn(
        EXCHSTORE_BINARY, {"read", std::string(kInbox) + "/big" + std::to_string(i), (m_root / "big.read").string()});
    ASSERT_TRUE(reader.IsValid());
    while (!killed && reader.IsAlive()) {
      if (HoldsFileIn(m_host.Pid(), folder)) {
        m_host.Kill(9);
        killed = true;
      }
      std::this_thread::yield();
    }
    reader.Wait(60000);
  }
  if (killed) {
    m_host.Wait(10000);
    m_host = plat::proc::Process();
  }
  auto whole = [&] {
    for (const std::string& name : WorkFiles())
      if (fs::file_size(m_root / "svc/temp" / name) != attachment.size()) return false;
    return true;
  };
  EXPECT_TRUE(whole()) << "a partial work file is left";
  const std::vector<std::string> left = WorkFiles();

  if (killed) {
    fs::remove(m_root / "run" / exchange::infostore::kSocketName);
    StartHost();
  }
  for (int i = 0; i < kItems; ++i) {
    std::string out;
    ASSERT_EQ(Read("big" + std::to_string(i), out), 0) << i;
    EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos) << i;
  }
  const auto sizes = m_vlt.Sql("SELECT MessageSize FROM Messages").rows;
  EXPECT_GE(sizes.size(), static_cast<size_t>(kItems));
  for (const auto& r : sizes) EXPECT_EQ(r[0].AsInt(), static_cast<int64_t>(attachment.size()));
  // Nothing new stays behind.
  EXPECT_EQ(WorkFiles(), left);
}

// With the protection service running on a directory of its own: EX
// addresses of a quarantined object resolved through its recipient storage,
// an unresolvable one left out.
class StoreWithService : public StoreScripted {
 protected:
  void SetUp() override {
    if (!test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    StoreScripted::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // This computer is the organisation's server EXCH holding its main store.
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, plat::host::kComputerNameKey, k), ERROR_SUCCESS);
    k.SetString(plat::host::kComputerNameValue, "EXCH");
    ASSERT_EQ(Key::Create(Hive::LocalMachine, plat::host::kTcpipParametersKey, k), ERROR_SUCCESS);
    k.SetString(plat::host::kDnsDomainValue, "corp.test");
    ASSERT_EQ(Key::Create(Hive::LocalMachine, std::string(kExchangeStoreServiceKey) + "\\Schema", k), ERROR_SUCCESS);
    k.SetDword("{00112233-4455-6677-8899-AABBCCDDEEFF}", 1);
    std::string error;
    m_slapd = test::StartOrganisationSlapd({}, &error);
    ASSERT_TRUE(m_slapd) << error;
    test::UseDirectoryServer(m_slapd->Uri());

    // The service registers the store scanner once its storage is filled;
    // switched off here, "Enabled" at 1 with "ReloadNow" cleared means the
    // host has loaded the library again after that registration.
    SetDword("Enabled", 0);
    plat::proc::SpawnOptions o;
    o.argv = {NVAVMSED_BINARY, "-a"};
    o.stdoutPath = (m_root / "nvavmsed.out").string();
    ASSERT_EQ(plat::proc::Process::Spawn(o, m_service), 0);
    ASSERT_TRUE(Eventually([] { return Dword("Enabled") == 1 && Dword("ReloadNow") == 0; }, std::chrono::seconds(90)));
  }
  void TearDown() override {
    if (m_service.IsValid()) {
      m_service.Kill(9);
      m_service.Wait(10000);
    }
    StoreScripted::TearDown();
  }
  std::unique_ptr<test::Slapd> m_slapd;
  plat::proc::Process m_service;
};

TEST_F(StoreWithService, ExAddressesResolvedThroughTheService) {
  const std::string dn = "/o=First Organization/ou=First Administrative Group/cn=Recipients/cn=";
  // An EX sender and the item's recipient list as the store gives them, and
  // the lists vlt keeps.
  struct Case {
    const char* what;
    std::string sender, to;
    const char* sent;
    const char* recipients;
  } cases[] = {
      {"resolved", dn + "alice", "[EX:" + dn + "erin]; [SMTP:ann@example.com]", "<smtp:alice@corp.test>",
       "<smtp:erin@corp.test> <SMTP:ann@example.com>"},
      {"unresolvable", dn + "nobody", "[EX:" + dn + "nobody]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("ex-") + c.what;
    Deliver(name, Mail("see attached", "invoice.pdf", kEicar));
    const std::string url = std::string(kInbox) + "/" + name;
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"set", url, "vsapi:SENDER_ADDRTYPE", "EX"}), 0);
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"set", url, "vsapi:SENDER_EMAIL_ADDRESS", c.sender}), 0);
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"set", url, "vsapi:ADDR_TO", c.to}), 0);
    std::string out;
    ASSERT_EQ(Read(name, out), 0);
    const auto rows = m_vlt.Sql("SELECT Sender, Recipients FROM Messages ORDER BY rowid DESC LIMIT 1").rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsText(), c.sent);
    EXPECT_EQ(rows[0][1].AsText(), c.recipients);
  }
}

}  // namespace
}  // namespace velmoran::storescan

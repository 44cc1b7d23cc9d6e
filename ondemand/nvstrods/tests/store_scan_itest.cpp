// Manual scans of the store by nvstrods (console mode) with a real agent and
// a real nvavsd: the public folders found through the folder tree, infected
// messages and documents cleaned, the incremental scan, the task's outcome
// when the scan server is gone, and a write-back killed half-way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/nvstrods/nvstrods.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "lib/directory/store_folders.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_generator.h"
#include "standins/exchange/store/store_time.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"

namespace velmoran::nvstrods {
namespace {

namespace fs = std::filesystem;
namespace vt = velmoran::test;
namespace store = exchange::store;
using plat::reg::Hive;
using plat::reg::Key;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Mail(const std::string& subject, const std::string& file, const std::string& content) {
  return "From: a@corp.test\r\nTo: b@corp.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"" +
         file + "\"\r\n\r\n" + content + "\r\n--b--\r\n";
}

class StoreScanProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "programs");
    fs::copy_file(NVSTRODS_BINARY, Binary());
    ASSERT_TRUE(agent.Install() && agent.Start());
    ASSERT_TRUE(vt::Set(oid::kMibVersion, "1"));
    Key debug;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, kDebugKey, debug), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetString("DebugLogFile", (root.path() / "nvstrods-%p.log").string() + ",w"), ERROR_SUCCESS);
    ASSERT_TRUE(vt::Import(root.path().string(),
                           std::string(oid::kFileListsTable) + " = table\n| 1, \"Unsafe Files\", 1, \"*\"\n"));
    // Public folders only: the mailboxes would need the directory.
    ASSERT_TRUE(vt::Set(oid::kManualScanMailboxes, "0"));
    ASSERT_TRUE(vt::Set(oid::kManualScanPublicFolders, "1"));
    server = std::make_unique<vt::ScanServerProcess>(vt::ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY},
                                                     root.path() / "scan");
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(vt::Set(oid::kTalmireAddress, server->address(), true));
    ASSERT_TRUE(vt::Set(oid::kSCIPLocalInteractionMode, "0"));
    // Without the protection service's folder, the quarantine spools its
    // commits below a working folder of the test's own.
    fs::create_directories(root.path() / "work");
    ASSERT_TRUE(vt::Set(oid::kSCIPWorkingDirectory, (root.path() / "work").string(), true));

    // The Information Store's key with this server's store.
    Key isKey;
    ASSERT_EQ(
        Key::Create(Hive::LocalMachine,
                    std::string(kExchangeStoreServiceKey) + "\\EXCH\\Private-00112233-4455-6677-8899-AABBCCDDEEFF",
                    isKey),
        ERROR_SUCCESS);
    ASSERT_EQ(store::MailStore::Create("Public", store::StoreKind::Public, pub), S_OK);
    ASSERT_TRUE(store::ParseStoreUrl(directory::kPublicFoldersRoot, top));
    ASSERT_EQ(pub->CreateFolder(top, "Sales"), S_OK);
    ASSERT_EQ(pub->CreateFolder(top.Child("Sales"), "it's 100%"), S_OK);
    sales = top.Child("Sales");
    quoted = sales.Child("it's 100%");
    Add(sales, "clean", Mail("clean", "a.txt", "hello"), -3);
    Add(sales, "infected", Mail("bad", "eicar.com", kEicar), -2);
    Add(quoted, "deep", Mail("deep", "e.com", kEicar), -2);
    Add(sales, "virus.com", kEicar, -1, true);
  }

  void Add(const store::StoreUrl& folder, const std::string& name, const std::string& content, int minutes,
           bool document = false) {
    ASSERT_EQ(pub->AddItem(folder, name, content), S_OK);
    const store::StoreUrl url = folder.Child(name);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_EQ(pub->SetProperty(url, store::kLastModifiedProperty, store::FormatStoreTime(now + minutes * 60000)), S_OK);
    if (document) {
      ASSERT_EQ(pub->SetProperty(url, store::kContentClassProperty, store::kDocumentClass), S_OK);
    }
  }
  std::string Content(const store::StoreUrl& url) {
    store::StoreObject item;
    std::string content;
    EXPECT_EQ(pub->Find(url, item), S_OK);
    EXPECT_EQ(pub->ReadItem(item, content, 1 << 20), S_OK);
    return content;
  }
  // Every process's trace.
  std::string Traces() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("nvstrods-", 0) == 0) all += vt::ReadFileBytes(e.path());
    return all;
  }
  std::string Binary() const { return (root.path() / "programs/nvstrods").string(); }
  // The program's own alerts, without the scan client's connection alerts
  // (200 to 230), which come whenever its threads see a server come or go.
  static std::vector<int> Alerts() {
    std::vector<int> ids = vt::AlertIdsFrom(oid::kOnDemandScannerModule);
    std::erase_if(ids, [](int id) { return id >= 200 && id <= 230; });
    return ids;
  }
  static uint32_t Scanned() { return static_cast<uint32_t>(std::stoul("0" + vt::Get(oid::ods_stats::kScanned))); }

  vt::TempRoot root;
  vt::AgentService agent;
  std::unique_ptr<vt::ScanServerProcess> server;
  std::unique_ptr<store::MailStore> pub;
  store::StoreUrl top, sales, quoted;
};

TEST_F(StoreScanProcess, AManualScanCleansThenAnIncrementalOneScansOnlyTheNewMail) {
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  EXPECT_EQ(Alerts(), std::vector<int>({10, 130, 140, 20}));
  EXPECT_EQ(Content(sales.Child("clean")), Mail("clean", "a.txt", "hello"));
  for (const store::StoreUrl& cleaned : {sales.Child("infected"), quoted.Child("deep"), sales.Child("virus.com")})
    EXPECT_EQ(Content(cleaned).find("EICAR-STANDARD"), std::string::npos) << cleaned.ToString();
  ASSERT_EQ(Scanned(), 4u) << Traces();

  ASSERT_TRUE(vt::Set(oid::kManualScanIncremental, "1"));
  Add(sales, "arrived", Mail("new", "b.txt", "hi"), 5);
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  // The cleaned ones were written back after the mark: they come again.
  EXPECT_EQ(Scanned(), 4u);
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  EXPECT_EQ(Scanned(), 0u);
  Add(sales, "later", Mail("later", "c.txt", "hi"), 10);
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  EXPECT_EQ(Scanned(), 1u);
}

TEST_F(StoreScanProcess, WithoutTheScanServerTheTaskFailsAndKeepsNoMark) {
  server.reset();
  ASSERT_TRUE(vt::Set(oid::kManualScanIncremental, "1"));
  ASSERT_TRUE(vt::Set(oid::kSCIPConnectionTimeout, "2"));
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  const std::vector<int> alerts = Alerts();
  EXPECT_NE(std::find(alerts.begin(), alerts.end(), 160), alerts.end());
  // The scan client's alerts (no server: 200 or 220) come, naming this
  // scanner.
  std::string kept;
  vt::Run(NVMACTL_BINARY, {"alerts"}, &kept);
  std::istringstream lines(kept);
  int clientAlerts = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() < 6 || f[2] != oid::kOnDemandScannerModule || (f[4] != "200" && f[4] != "220")) continue;
    ++clientAlerts;
    EXPECT_NE(line.find(kModuleName), std::string::npos) << line;
  }
  EXPECT_GT(clientAlerts, 0) << kept;
  EXPECT_NE(Content(sales.Child("infected")).find("EICAR-STANDARD"), std::string::npos);
  store::StoreObject folder;
  store::Properties properties;
  ASSERT_EQ(pub->Find(sales, folder), S_OK);
  ASSERT_EQ(pub->GetProperties(folder, properties), S_OK);
  for (const auto& [name, value] : properties) EXPECT_NE(name, "urn:schemas:mailheader:x-nvavods-id");
}

// Many documents and mails, half of them infected, in two more folders.
store::GeneratorResult Fill(uint32_t documents) {
  store::GeneratorOptions o;
  o.mailboxes = 0;
  o.publicStore = "Public";
  o.publicFolders = 2;
  o.documentsPerFolder = documents;
  o.minAttachmentBytes = 2000;
  o.maxAttachmentBytes = 20000;
  o.infectedPerMille = 500;
  o.hiddenPerMille = 0;
  store::GeneratorResult r;
  EXPECT_EQ(store::GenerateStore(o, r), S_OK);
  return r;
}

TEST_F(StoreScanProcess, AStopOrATerminationEndsTheScanAsAborted) {
  Fill(60);
  ASSERT_TRUE(vt::Set(oid::kManualScanIncremental, "1"));
  // The stop command, then SIGTERM.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    plat::proc::Process scan = vt::Spawn(Binary(), {"-a", "-id:"});
    ASSERT_TRUE(scan.IsValid());
    // Stopped as soon as its task has started: its own trace says so at
    // once, a cheap file to watch (alert 130 reaches the agent a moment
    // later), so the stop lands before a folder can be finished and marked.
    const fs::path log = root.path() / ("nvstrods-" + std::to_string(scan.Pid()) + ".log");
    ASSERT_TRUE(vt::Eventually(
        [&] { return vt::ReadFileBytes(log).find("Started by Administartor\n") != std::string::npos; }))
        << Traces();
    if (round == 1)
      ASSERT_TRUE(vt::Set(oid::kOdsStopSignal, "stop", true));
    else
      ASSERT_TRUE(scan.Kill(SIGTERM));
    // Well within the scanners' stop budget.
    ASSERT_EQ(scan.Wait(kScannerStopBudgetMs), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(scan.ExitCode(), 0u);
    const std::vector<int> alerts = Alerts();
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 130), round);
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 150), round);
  }
  // The stopped scan wrote no mark: the next scan takes every folder whole.
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  EXPECT_EQ(Scanned(), 124u);
}

TEST_F(StoreScanProcess, AKilledScanLeavesEveryItemWholeAndTheNextOneCompletes) {
  const store::GeneratorResult filled = Fill(40);
  // While the scan runs, a write-back gives an item a new file and removes
  // the old one, so a read may miss it between the two: such an item counts
  // as not yet cleaned. Once no scan runs, every read must succeed.
  const auto infectedLeft = [&](bool scanRunning) {
    size_t left = 0;
    for (const std::string& url : filled.infected) {
      store::StoreUrl u;
      EXPECT_TRUE(store::ParseStoreUrl(url, u));
      if (scanRunning) {
        store::StoreObject item;
        std::string content;
        left += pub->Find(u, item) != S_OK || pub->ReadItem(item, content, 1 << 20) != S_OK ||
                content.find("EICAR-STANDARD") != std::string::npos;
      } else {
        left += Content(u).find("EICAR-STANDARD") != std::string::npos ? 1 : 0;
      }
    }
    return left;
  };
  plat::proc::Process scan = vt::Spawn(Binary(), {"-a", "-id:"});
  ASSERT_TRUE(scan.IsValid());
  // Killed once write-backs have begun.
  ASSERT_TRUE(vt::Eventually([&] { return infectedLeft(true) < filled.infected.size(); }));
  scan.Kill(SIGKILL);
  scan.Wait(30000);
  // Every item reads whole, with its sidecar size.
  for (const store::StoreUrl& folder : {top.Child("Public 0"), top.Child("Public 1")}) {
    store::StoreObject f;
    std::vector<store::StoreObject> items;
    ASSERT_EQ(pub->Find(folder, f), S_OK);
    ASSERT_EQ(pub->Children(f, items), S_OK);
    for (const store::StoreObject& item : items) {
      store::StoreObject found;
      ASSERT_EQ(pub->Find(item.url, found), S_OK);
      EXPECT_EQ(Content(item.url).size(), found.size) << item.url.ToString();
    }
  }
  EXPECT_EQ(vt::Run(Binary(), {"-a", "-id:"}), 0);
  const std::vector<int> alerts = Alerts();
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 140), 1);
  EXPECT_EQ(infectedLeft(false), 0u);
}

}  // namespace
}  // namespace velmoran::nvstrods

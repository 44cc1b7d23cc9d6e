// Manual scans started the way an administrator starts them: the start
// command set through the agent, nvavmsed (run as a service, with slapd
// as its directory and the Information Store's service) starting nvstrods,
// which takes the mailboxes and public folders from the service's lists,
// scans them against a real nvavsd and cleans the infected items; then
// incremental scans take only what changed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/nvstrods/nvstrods.h"
#include "platform/host/host.h"
#include "platform/named/named.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "lib/directory/store_folders.h"
#include "service/control/control_thread.h"
#include "service/process/service_state.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_generator.h"
#include "standins/exchange/store/store_time.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/exchange_store_service.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/temp_root.h"

namespace velmoran::nvstrods {
namespace {

namespace fs = std::filesystem;
namespace vt = velmoran::test;
namespace store = exchange::store;
namespace svc = plat::svc;
using plat::reg::Hive;
using plat::reg::Key;

constexpr auto kServiceWait = std::chrono::seconds(120);
constexpr const char kStoreGuid[] = "00112233-4455-6677-8899-AABBCCDDEEFF";
constexpr const char kStoreDn[] =
    "CN=Mailbox Store (EXCH),CN=First Storage Group,CN=InformationStore,CN=EXCH,CN=Servers,CN=First Administrative "
    "Group,CN=Administrative Groups,CN=First Organization,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
constexpr const char kTestFiles[] = "/usr/share/clamav-testfiles";
constexpr const char kMailboxes[] = "file://./backofficestorage/corp.test/MBX/";

Key MachineKey(const std::string& path) {
  Key k;
  EXPECT_EQ(Key::Create(Hive::LocalMachine, path, k), ERROR_SUCCESS);
  return k;
}

class ServiceScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    // The service starts the scanner found beside it.
    fs::create_directories(root.path() / "programs");
    fs::copy_file(NVAVMSED_BINARY, root.path() / "programs/nvavmsed");
    fs::copy_file(NVSTRODS_BINARY, root.path() / "programs/nvstrods");
    ASSERT_TRUE(agent.Install() && agent.Start());
    ASSERT_TRUE(vt::Set(oid::kMibVersion, "1"));
    for (const auto& [key, log] : {std::pair{kDebugKey, "nvstrods-%p.log,w"}, {nvavmsed::kDebugKey, "nvavmsed.log"}}) {
      Key debug = MachineKey(key);
      ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
      ASSERT_EQ(debug.SetString("DebugLogFile", (root.path() / log).string()), ERROR_SUCCESS);
    }

    // This server EXCH with its mailbox store (the Information Store's
    // service made first: its keys go below the service's); the directory
    // lists two mail users on it.
    ASSERT_TRUE(exchangeStore.Install() && exchangeStore.Start());
    MachineKey(plat::host::kComputerNameKey).SetString(plat::host::kComputerNameValue, "EXCH");
    MachineKey(plat::host::kTcpipParametersKey).SetString(plat::host::kDnsDomainValue, "corp.test");
    MachineKey(std::string(kExchangeStoreServiceKey) + "\\Schema").SetDword(std::string("{") + kStoreGuid + "}", 1);
    MachineKey(std::string(kExchangeStoreServiceKey) + "\\EXCH\\Private-" + kStoreGuid);
    // Its scanning key as its installation leaves it.
    ASSERT_EQ(MachineKey(control::kVirusScanKey).SetDword("Enabled", 0), ERROR_SUCCESS);
    std::ostringstream users;
    vt::AppendMailUsersLdif(users, {"Ods", "user", 2, kStoreDn});
    std::string error;
    slapd = vt::StartOrganisationSlapd(users.str(), &error);
    ASSERT_TRUE(slapd) << error;
    vt::UseDirectoryServer(slapd->Uri());

    // Two mailboxes (an inbox and a subfolder each) and a public folder with
    // documents, eight of the twenty items infected.
    store::GeneratorOptions o;
    o.aliases = {"user0", "user1"};
    o.itemsPerMailbox = 8;
    o.minAttachmentBytes = 500;
    o.maxAttachmentBytes = 3000;
    o.infectedPerMille = 300;
    o.hiddenPerMille = 0;
    o.publicFolders = 1;
    o.documentsPerFolder = 4;
    o.seed = 3;
    if (fs::exists(fs::path(kTestFiles) / "clam.zip")) o.testFilesDir = kTestFiles;
    ASSERT_EQ(store::GenerateStore(o, generated), S_OK);
    ASSERT_EQ(generated.infected.size(), 8u);
    before = Contents();

    server = std::make_unique<vt::ScanServerProcess>(vt::ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY},
                                                     root.path() / "scan");
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(vt::Set(oid::kTalmireAddress, server->address(), true));
    ASSERT_TRUE(vt::Set(oid::kSCIPLocalInteractionMode, "0"));
    ASSERT_TRUE(vt::Import(root.path().string(),
                           std::string(oid::kFileListsTable) + " = table\n| 1, \"Unsafe Files\", 1, \"*\"\n"));
    ASSERT_TRUE(vt::Set(oid::kManualScanMailboxes, "1"));
    ASSERT_TRUE(vt::Set(oid::kManualScanPublicFolders, "1"));
    // The service lists the public folders through nvstrods, which it
    // starts only with the manual-scan account set.
    ASSERT_TRUE(vt::Set(oid::kManualScanAdminUserCredentials, "ods-admin", true));

    // The protection service; it takes commands once its control thread
    // runs, which registers the store scanner first.
    ASSERT_EQ(vt::Run((root.path() / "programs/nvavmsed").string(), {"-i"}), 0);
    ASSERT_EQ(svc::StartService(nvavmsed::kServiceName), ERROR_SUCCESS);
    ASSERT_TRUE(vt::Eventually(
        [] {
          Key key;
          DWORD enabled = 0;
          return Key::Open(Hive::LocalMachine, control::kVirusScanKey, key) == ERROR_SUCCESS &&
                 key.GetDword("Enabled", enabled) == ERROR_SUCCESS && enabled == 1;
        },
        kServiceWait))
        << vt::ReadFileBytes(root.path() / "nvavmsed.log");
  }
  void TearDown() override {
    svc::ServiceStatusProcess s;
    if (svc::QueryServiceStatusEx(nvavmsed::kServiceName, s) == ERROR_SUCCESS && s.processId != 0)
      kill(static_cast<pid_t>(s.processId), SIGKILL);
  }

  // Starts a manual scan with the command `stamp` and waits until the
  // scanner has acknowledged it and ended.
  void Scan(const std::string& stamp) {
    ASSERT_TRUE(vt::Set(oid::kOdsStartSignal, stamp, true));
    ASSERT_TRUE(vt::Eventually([&] { return vt::Get(oid::kOdsStartSignalAck) == stamp; }, kServiceWait)) << Traces();
    ASSERT_TRUE(vt::Eventually(
        [] {
          const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
          if (marker != nullptr) plat::CloseHandle(marker);
          return marker == nullptr;
        },
        kServiceWait));
  }
  // Every item's content by URL, below the two mailboxes and the public
  // folders' top.
  std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> all;
    for (const std::string& top : {std::string(kMailboxes) + "user0", std::string(kMailboxes) + "user1",
                                  std::string(directory::kPublicFoldersRoot)}) {
      store::StoreUrl url;
      std::unique_ptr<store::MailStore> s;
      EXPECT_TRUE(store::ParseStoreUrl(top, url));
      EXPECT_EQ(store::MailStore::OpenFor(url, s), S_OK);
      std::vector<store::StoreObject> pending(1);
      EXPECT_EQ(s->Find(url, pending.back()), S_OK);
      while (!pending.empty()) {
        const store::StoreObject object = pending.back();
        pending.pop_back();
        std::vector<store::StoreObject> children;
        if (object.isFolder) {
          EXPECT_EQ(s->Children(object, children), S_OK);
          pending.insert(pending.end(), children.begin(), children.end());
        } else
          EXPECT_EQ(s->ReadItem(object, all[object.url.ToString()], 1 << 20), S_OK);
      }
    }
    return all;
  }
  std::string Traces() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("nvstrods-", 0) == 0) all += vt::ReadFileBytes(e.path());
    return all;
  }
  static uint32_t Stat(const char* name) { return static_cast<uint32_t>(std::stoul("0" + vt::Get(name))); }

  vt::TempRoot root;
  vt::AgentService agent;
  std::unique_ptr<vt::Slapd> slapd;
  vt::ExchangeStoreService exchangeStore;
  std::unique_ptr<vt::ScanServerProcess> server;
  store::GeneratorResult generated;
  std::map<std::string, std::string> before;
};

TEST_F(ServiceScan, TheServiceScansMailboxesAndFoldersThenOnlyNewMail) {
  Scan("run-1");
  const std::string traces = Traces();
  EXPECT_NE(traces.find("INVMailboxStorage interface is used\n"), std::string::npos) << traces;
  EXPECT_NE(traces.find("INVPubFolderStorage interface is used\n"), std::string::npos);
  // The directory's fixture has mail users of its own on this server.
  EXPECT_GE(Stat(oid::ods_stats::kMailboxesTotal), 2u);
  EXPECT_EQ(Stat(oid::ods_stats::kPublicFoldersTotal), 1u);
  EXPECT_EQ(Stat(oid::ods_stats::kScanned), generated.items) << traces;
  EXPECT_EQ(Stat(oid::ods_stats::kInfected), generated.infected.size());
  const std::vector<int> alerts = vt::AlertIdsFrom(oid::kOnDemandScannerModule);
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 140), 1);

  // The infected items, and only they, were written back.
  const std::map<std::string, std::string> after = Contents();
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (const auto& [url, content] : before) {
    const bool infected =
        std::find(generated.infected.begin(), generated.infected.end(), url) != generated.infected.end();
    EXPECT_EQ(after.at(url) != content, infected) << url;
    changed += after.at(url) != content ? 1 : 0;
  }
  EXPECT_EQ(changed, generated.infected.size());

  // Incremental: the items written back are newer than their folder's
  // mark, so they come once more, those in the inboxes' subfolders too.
  // Then one new mail filed into a subfolder is the only item scanned.
  ASSERT_TRUE(vt::Set(oid::kManualScanIncremental, "1"));
  Scan("run-2");
  EXPECT_EQ(Stat(oid::ods_stats::kScanned), generated.infected.size());
  EXPECT_EQ(Stat(oid::ods_stats::kInfected), 0u);
  std::unique_ptr<store::MailStore> boxes;
  ASSERT_EQ(store::MailStore::Open("Mailbox Store", boxes), S_OK);
  store::StoreUrl inbox;
  ASSERT_TRUE(store::ParseStoreUrl(std::string(kMailboxes) + "user1/Inbox", inbox));
  store::StoreObject inboxFolder;
  std::vector<store::StoreObject> children;
  ASSERT_EQ(boxes->Find(inbox, inboxFolder), S_OK);
  ASSERT_EQ(boxes->Children(inboxFolder, children), S_OK);
  const auto sub =
      std::find_if(children.begin(), children.end(), [](const store::StoreObject& o) { return o.isFolder; });
  ASSERT_NE(sub, children.end());
  ASSERT_EQ(boxes->AddItem(sub->url, "arrived", "Subject: new\r\n\r\nA new mail.\r\n"), S_OK);
  ASSERT_EQ(boxes->SetProperty(sub->url.Child("arrived"), store::kLastModifiedProperty,
                               store::FormatStoreTime(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count() +
                                                      60000)),
            S_OK);
  Scan("run-3");
  EXPECT_EQ(Stat(oid::ods_stats::kScanned), 1u);
}

}  // namespace
}  // namespace velmoran::nvstrods

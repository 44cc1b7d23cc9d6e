// Release and reprocess of quarantined items through the quarantine plug-in,
// with the settings from a real agent, a quarantine manager served from the
// test process for the completion reports, and real pickup and work folders;
// the last test runs the plug-in's host, the pickup consumer and Postfix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "lib/service/common/service_state.h"
#include "platform/com/access.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-client/mark/release_mark.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/release/quarantine_plugin.h"
#include "quarantine-client/release/tests/release_test_support.h"
#include "quarantine-client/spool_request.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/peer_servers.h"
#include "tests/support/quarantine_manager_double.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;
namespace reg = plat::reg;

constexpr uint64_t kId = 4711;
constexpr char kSender[] = "quarantine@example.test";

std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

std::vector<uint8_t> AttachmentBag(uint32_t type = SPOOL_OBJ_ATTACH) {
  VLT_QUARANTINE_ATTACHMENT_INFO record;
  record.objectId = "invoice.pdf.exe";
  record.reason = 200;
  record.reasonDetails = "Worm.Test";
  record.attachmentSize = 4711;
  record.sender = "mallory@example.net";
  record.recipients = "<alice@example.test>, <bob@example.test>";
  record.subject = "Your invoice";
  record.mailBoxName = "alice";
  record.parentFolder = "Inbox";
  CPropertyBag bag;
  AttachmentInfoToBag(record, bag);
  bag.SetType(type);
  const uint8_t* bytes = bag.GetBag();
  return std::vector<uint8_t>(bytes, bytes + bag.GetSize());
}

// Ends a process on leaving the scope: SIGTERM, and a kill after 10 s.
struct StopOnExit {
  plat::proc::Process& p;
  ~StopOnExit() {
    if (p.IsAlive()) kill(p.Pid(), SIGTERM);
    if (p.Wait(10000) != WAIT_OBJECT_0) p.Kill();
  }
};

// A number of a process's /proc status ("Threads"); -1 when it cannot be read.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kMibVersion, "1"));  // what set-up writes
    ASSERT_TRUE(velmoran::test::Import(
        m_root.path().string(), std::string(velmoran::oid::kNotificationSenderAddress) + " = \"" + kSender + "\"\n" +
                                    std::string(velmoran::oid::kQuarantineStoragePath) + " = \"" +
                                    (m_root / "store").string() + "\"\n" + velmoran::oid::kMessageTemplatesTable +
                                    " = table\n"
                                    "| 1, \"Default Released Quarantine Message\", \"Released: $AFFECTED-FILENAME\", "
                                    "\"The attachment $AFFECTED-FILENAME ($AFFECTED-FILESIZE bytes, $THREAT) was "
                                    "$TAKEN-ACTION from quarantine item $QUARANTINE-ID.\\r\\nOriginal subject: "
                                    "$SUBJECT\\r\\n\"\n"));
    m_session = std::make_unique<velmoran::test::Session>();
    g_theSettings = new CSettings(m_session.get());
    g_theSettings->setReadErrorCallback([](const char*, int32_t) {});
    ASSERT_TRUE(g_theSettings->read(false));
    ASSERT_TRUE(initLangSupport() && setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));

    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvavmsed").string()), ERROR_SUCCESS);
    m_work = m_root / "svc/temp";
    m_pickup = m_root / "pickup";
    for (const auto& dir : {m_work, m_pickup}) {
      fs::create_directories(dir);
      chmod(dir.c_str(), 0700);
    }
    SetPickupPath(m_pickup.string());
    fs::create_directories(m_root / "store");
    m_stored = (m_root / "store/0000000000001267.bin").string();
    m_content = std::string("MZ\x90\0\r\n.\r\n", 9) + std::string(4702, '\x7f');
    WriteFileBytes(m_stored, m_content);

    velmoran::pickup::test::ResetCaches();
    velmoran::mark::test::ForgetKey();
    auto manager = m_manager;
    ASSERT_EQ(RegisterFQuarantineManagerClassObject([manager] { return manager; }, m_server), S_OK);
    QuarantineClientOptions options;
    options.replayThread = false;
    ASSERT_TRUE(CreateQuarantineManager(options));
    g_bServiceReady = true;
  }

  void TearDown() override {
    g_bServiceReady = false;
    DestroyQuarantineManager();
    m_server.reset();
    delete g_theSettings;
    g_theSettings = nullptr;
    m_session.reset();
    termLangSupport();
    velmoran::mark::test::ForgetKey();
    reg::ResetForTests();
  }

  static void SetPickupPath(const std::string& path) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kExchangePickupKey, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(kPickupPathValue, path), ERROR_SUCCESS);
  }

  // qplugind serving this machine root, with `plugin` a proxy of it.
  void StartHost(plat::proc::Process& host, std::shared_ptr<IFQuarantinePlugIn>& plugin) {
    plat::proc::SpawnOptions spawn;
    spawn.argv = {QPLUGIND_BINARY};
    spawn.stdoutPath = spawn.stderrPath = (m_root / "qplugind.out").string();
    ASSERT_EQ(plat::proc::Process::Spawn(spawn, host), ERROR_SUCCESS);
    ASSERT_TRUE(velmoran::test::Eventually([&] { return SUCCEEDED(CreateFQuarantinePlugIn(plugin)); }))
        << ReadFileBytes(m_root / "qplugind.out");
  }

  VLT_QUARANTINE_PROCESS_INFO Item(_qrnObjectType type, std::vector<uint8_t> meta) const {
    VLT_QUARANTINE_PROCESS_INFO info;
    info.quarantineId = static_cast<int64_t>(kId);
    info.objType = type;
    info.reason = 200;
    info.storagePath = m_stored;
    info.metaData = std::move(meta);
    return info;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentService m_agent;
  std::unique_ptr<velmoran::test::Session> m_session;
  fs::path m_work, m_pickup;
  std::string m_stored, m_content;
  std::shared_ptr<velmoran::test::QuarantineManagerDouble> m_manager =
      std::make_shared<velmoran::test::QuarantineManagerDouble>();
  std::unique_ptr<plat::com::ClassServer> m_server;
  FQuarantinePlugIn m_plugin;
};

// The acceptance case: an attachment of 4711 bytes comes back as a message
// that Python's email package and GMime read the same way, and the
// completion is reported.
TEST_F(ReleaseTest, AttachmentComesBackAsAMessageInThePickupFolder) {
  auto item = Item(qrnAttachment, AttachmentBag());
  ASSERT_EQ(m_plugin.VltReleaseQuarantinedItem(&item), S_OK);
  auto files = Files(m_pickup);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".eml");
  EXPECT_TRUE(Files(m_work).empty());
  EXPECT_EQ(m_manager->Reports(), std::vector<std::string>{"completed 4711 0 "});

  std::string text = ReadFileBytes(files[0]);
  EXPECT_NE(text.find("\r\nTo: alice@example.test, bob@example.test\r\n"), std::string::npos) << text.substr(0, 600);
  EXPECT_NE(text.find("\r\nx-nvavag4mse-vltid: 0,1,4711,none\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: application/octet-stream;\r\n\tcharset=\"utf-8\"; name=\"invoice.pdf.exe\""),
            std::string::npos);
  auto readers = release_test::Readers();
  ASSERT_FALSE(readers.empty()) << "neither python3 nor GMime is available";
  for (const auto& reader : readers) {
    auto got = release_test::Read(reader, files[0].string());
    EXPECT_EQ(got.find("subject")->second, "Released: invoice.pdf.exe") << reader;
    EXPECT_EQ(got.find("to")->second, "alice@example.test,bob@example.test") << reader;
    EXPECT_EQ(got.find("vltid")->second, "0,1,4711,none") << reader;
    uint64_t qid = 0;
    EXPECT_TRUE(velmoran::mark::VerifyReleasedMessageId(got.find("message-id")->second, kSender,
                                                         GetClusterInstanceId(), &qid))
        << reader << " " << got.find("message-id")->second;
    EXPECT_EQ(qid, kId);
    auto parts = got.equal_range("part");
    ASSERT_EQ(std::distance(parts.first, parts.second), 2) << reader;
    EXPECT_EQ(parts.first->second.substr(0, 11), "text/plain|") << reader;
    EXPECT_EQ(std::next(parts.first)->second,
              "application/octet-stream|invoice.pdf.exe|4711|" + release_test::Sha256Hex(m_content))
        << reader;
  }
  std::string body = text.substr(text.find("The attachment"), 160);
  EXPECT_EQ(body.substr(0, body.find("=\r\n")),
            "The attachment invoice.pdf.exe (4711 bytes, Worm.Test) was N/A from quara");
}

TEST_F(ReleaseTest, ReprocessAndForwardRecipients) {
  struct Case {
    bool reprocess;
    const char* forward;
    const char* vltid;
    const char* to;
  } cases[] = {
      {true, nullptr, "0,0,4711,none", "alice@example.test,bob@example.test"},
      {false, " <SMTP:carol@example.test>, <CN=Joe,OU=Users>, <dave@example.test>", "0,1,4711,none",
       "carol@example.test,dave@example.test"},
  };
  for (const auto& c : cases) {
    for (const auto& f : Files(m_pickup)) fs::remove(f);
    auto item = Item(qrnAttachment, AttachmentBag());
    if (c.forward) item.recipients = c.forward;
    HRESULT hr = c.reprocess ? m_plugin.VltReprocessQuarantinedItem(&item) : m_plugin.VltReleaseQuarantinedItem(&item);
    ASSERT_EQ(hr, S_OK);
    auto files = Files(m_pickup);
    ASSERT_EQ(files.size(), 1u);
    auto got = release_test::Read(release_test::Readers().front(), files[0].string());
    EXPECT_EQ(got.find("vltid")->second, c.vltid);
    EXPECT_EQ(got.find("to")->second, c.to);
  }
}

// The manager calls on several threads at once: each release gets a file of
// its own and its own report.
TEST_F(ReleaseTest, ConcurrentReleases) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto item = Item(qrnAttachment, AttachmentBag());
      item.quarantineId = 100 + i;
      if (m_plugin.VltReleaseQuarantinedItem(&item) == S_OK) ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_EQ(Files(m_pickup).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(m_manager->Reports().size(), static_cast<size_t>(kThreads));
}

// Whatever fails leaves no file in the pickup or work folder and reports
// nothing to the manager.
TEST_F(ReleaseTest, FailuresLeaveNoFiles) {
  struct Case {
    const char* what;
    std::function<void(VLT_QUARANTINE_PROCESS_INFO&)> change;
    HRESULT expected;
  } cases[] = {
      {"no stored path", [](auto& i) { i.storagePath.reset(); }, E_INVALIDARG},
      {"no metadata", [](auto& i) { i.metaData.reset(); }, E_INVALIDARG},
      {"empty metadata", [](auto& i) { i.metaData->clear(); }, E_INVALIDARG},
      {"bag of a mail", [](auto& i) { i.metaData = AttachmentBag(SPOOL_OBJ_MAIL); }, kBadMetadataBag},
      {"broken bag", [](auto& i) { (*i.metaData)[30] ^= 1; }, kBadMetadataBag},
      {"empty forward list", [](auto& i) { i.recipients = ""; }, VltProcessStatus::CannotBeDelivered},
      {"X.500 names only", [](auto& i) { i.recipients = "<CN=Joe,OU=Users>"; }, VltProcessStatus::CannotBeDelivered},
      {"forged addresses only", [](auto& i) { i.recipients = "<a@x.test\r\nBcc: eve@x.test><Eve <e@x.test>"; },
       VltProcessStatus::CannotBeDelivered},
      {"unresolvable legacy name", [](auto& i) { i.recipients = "</o=Org/cn=joe>"; },
       VltProcessStatus::CannotBeDelivered},
      {"stored file gone", [](auto& i) { *i.storagePath += ".gone"; }, VltProcessStatus::SourceFileNotFound},
      {"outside the store", [](auto& i) { i.storagePath = "/etc/hostname"; }, E_ACCESSDENIED},
      {"mail without empty line", [](auto& i) { i.objType = qrnMail; }, VltProcessStatus::CannotBeDelivered},
  };
  for (const auto& c : cases) {
    auto item = Item(qrnAttachment, AttachmentBag());
    c.change(item);
    EXPECT_EQ(m_plugin.VltReleaseQuarantinedItem(&item), c.expected) << c.what;
    EXPECT_TRUE(Files(m_pickup).empty()) << c.what;
    EXPECT_TRUE(Files(m_work).empty()) << c.what;
  }
  EXPECT_EQ(m_plugin.VltReleaseQuarantinedItem(nullptr), E_INVALIDARG);
  g_bServiceReady = false;
  auto item = Item(qrnAttachment, AttachmentBag());
  EXPECT_EQ(m_plugin.VltReleaseQuarantinedItem(&item), E_PENDING);
  EXPECT_TRUE(m_manager->Reports().empty());
}

TEST_F(ReleaseTest, WholeMailBecomesWorkFilesAndAnInternalRequest) {
  const std::string headers = "Received: from mx\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\nSubject: hi\r\n";
  const std::string rest = "\r\nbody line\r\n.\r\n";
  WriteFileBytes(m_stored, headers + rest);
  const std::vector<uint8_t> meta = {'o', 'p', 'a', 'q', 'u', 'e', 0, 1};
  auto item = Item(qrnMail, meta);
  item.recipients = "<SMTP:carol@example.test>, <ex:/o=Org/cn=joe>";
  // the legacy name cannot be resolved: the release fails with no files
  EXPECT_EQ(m_plugin.VltReprocessQuarantinedItem(&item), VltProcessStatus::CannotBeDelivered);
  EXPECT_TRUE(Files(m_work).empty());
  item.recipients = "<SMTP:carol@example.test>, <CN=Joe>, <dave@example.test>";
  ASSERT_EQ(m_plugin.VltReprocessQuarantinedItem(&item), S_OK);

  auto work = Files(m_work);
  ASSERT_EQ(work.size(), 2u);
  fs::path metadata = work[0].extension() == ".MSG" ? work[1] : work[0];
  fs::path msg = work[0].extension() == ".MSG" ? work[0] : work[1];
  EXPECT_EQ(msg.filename().string(), metadata.filename().string() + ".MSG");
  std::vector<uint8_t> expected =
      plat::Utf8ToUtf16LeBytes("ForwardRecipients:carol@example.test,dave@example.test\r\n", false);
  expected.insert(expected.end(), meta.begin(), meta.end());
  std::string metaText = ReadFileBytes(metadata);
  EXPECT_EQ(std::vector<uint8_t>(metaText.begin(), metaText.end()), expected);
  std::string stored = ReadFileBytes(msg);
  EXPECT_EQ(stored.rfind("Received: from mx\r\nDate: ", 0), 0u) << stored;
  EXPECT_EQ(stored.find("Mon, 1 Jan 2001"), std::string::npos);
  EXPECT_EQ(stored.substr(stored.size() - rest.size()), rest);
  EXPECT_NE(stored.find("\r\nSubject: hi\r\n"), std::string::npos);

  auto pickup = Files(m_pickup);
  ASSERT_EQ(pickup.size(), 1u);
  EXPECT_EQ(pickup[0].stem(), metadata.filename());
  auto got = release_test::Read(release_test::Readers().front(), pickup[0].string());
  EXPECT_EQ(got.find("subject")->second, "NVAVAG4MSE internal request");
  EXPECT_EQ(got.find("to")->second, kSender);
  EXPECT_EQ(got.find("vltid")->second, "1,0,4711," + metadata.filename().string());
  EXPECT_TRUE(m_manager->Reports().empty());  // the transport component reports
}

TEST_F(ReleaseTest, PickupFolderOfTheServiceOnlyForAttachmentsAndReportsSpooledWhenTheManagerIsAway) {
  reg::Key::DeleteTree(reg::Hive::LocalMachine, kExchangePickupKey);
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kServiceParametersKey, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(kPickupFolderPathValue, m_pickup.string()), ERROR_SUCCESS);
  WriteFileBytes(m_stored, "Subject: x\r\n\r\nbody\r\n");
  auto mail = Item(qrnMail, {1, 2, 3});
  EXPECT_EQ(m_plugin.VltReleaseQuarantinedItem(&mail), kNoPickupDirectory);

  WriteFileBytes(m_stored, m_content);
  m_server.reset();  // the manager is not running: the report is spooled
  auto item = Item(qrnAttachment, AttachmentBag());
  EXPECT_EQ(m_plugin.VltReleaseQuarantinedItem(&item), S_OK);
  EXPECT_EQ(Files(m_pickup).size(), 1u);
  auto spooled = Files(m_work / kSpoolInFolder);
  ASSERT_EQ(spooled.size(), 1u);
  VltRequestHeader header;
  CPropertyBag bag;
  ASSERT_EQ(loadVLTRequestFile(spooled[0].c_str(), header, bag), S_OK);
  EXPECT_EQ(header.quarantineId, kId);
  EXPECT_EQ(header.processCompleted, 1);
  EXPECT_EQ(header.reqType, VLT_REQ_NOTIFY);
}

// The whole road: the manager's call reaches qplugind over platform/com, the
// message lands in the pickup folder, pickupd hands it to Postfix, and the
// attachment arrives in alice's mailbox.
TEST_F(ReleaseTest, ReleasedAttachmentReachesAMailbox) {
  if (!velmoran::test::PostfixServer::Installed()) GTEST_SKIP() << "postfix is not installed";
  velmoran::test::PostfixServer postfix;
  std::string why;
  ASSERT_TRUE(postfix.Start(why, {"alice", "bob"})) << why;

  std::vector<std::string> argv = {PICKUPD_BINARY, "--folder", m_pickup.string(), "--interval", "100"};
  auto sendmail = postfix.SendmailCommand();
  argv.insert(argv.end(), {"--sendmail", sendmail[0]});
  for (size_t i = 1; i < sendmail.size(); ++i) argv.insert(argv.end(), {"--sendmail-arg", sendmail[i]});
  plat::proc::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.stdoutPath = spawn.stderrPath = (m_root / "pickupd.out").string();
  plat::proc::Process consumer;
  ASSERT_EQ(plat::proc::Process::Spawn(spawn, consumer), ERROR_SUCCESS);
  StopOnExit stopConsumer{consumer};
  plat::proc::Process host;
  StopOnExit stopHost{host};
  std::shared_ptr<IFQuarantinePlugIn> plugin;
  StartHost(host, plugin);
  auto item = Item(qrnAttachment, AttachmentBag());
  ASSERT_EQ(plugin->VltReleaseQuarantinedItem(&item), S_OK) << ReadFileBytes(m_root / "qplugind.out");
  EXPECT_EQ(plugin->VltReleaseQuarantinedItem(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_manager->Reports(), std::vector<std::string>{"completed 4711 0 "});

  auto mail = postfix.WaitForMail("alice", 1, 30000);
  ASSERT_EQ(mail.size(), 1u) << postfix.Log() << ReadFileBytes(m_root / "pickupd.out");
  for (const auto& reader : release_test::Readers()) {
    auto got = release_test::Read(reader, mail[0].string());
    auto parts = got.equal_range("part");
    ASSERT_EQ(std::distance(parts.first, parts.second), 2) << reader;
    EXPECT_EQ(std::next(parts.first)->second,
              "application/octet-stream|invoice.pdf.exe|4711|" + release_test::Sha256Hex(m_content));
  }
  EXPECT_EQ(postfix.WaitForMail("bob", 1, 30000).size(), 1u);
  EXPECT_TRUE(velmoran::test::Eventually([&] { return Files(m_pickup).empty(); }));
}

// An admitted caller of another account names files that are not the
// store's own: outside it, through a link inside it pointing out, or by a
// second name made inside it. Each is refused before anything is read; the
// store's own file is released for the same caller.
TEST_F(ReleaseTest, AnotherAccountReleasesOnlyFilesOfTheStore) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  const uid_t nobody = 65534;
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_NVAVMSED), k),
            ERROR_SUCCESS);
  ASSERT_EQ(k.SetMultiString(plat::com::kAllowedAccountsValue, {std::to_string(nobody)}), ERROR_SUCCESS);
  chmod(m_root.path().c_str(), 0755);
  const fs::path secret = m_root / "shadow";
  WriteFileBytes(secret, "root:$y$j9T$secret:19000:0:99999:7:::\n");
  chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, m_root / "store/link.bin");
  fs::create_hard_link(secret, m_root / "store/hard.bin");
  plat::proc::Process host;
  StopOnExit stopHost{host};
  std::shared_ptr<IFQuarantinePlugIn> plugin;
  StartHost(host, plugin);

  struct Case {
    std::string path;
    const char* result;
    size_t mails;
  } cases[] = {
      {secret.string(), "0x80070005", 0},
      {(m_root / "store/link.bin").string(), "0x80070005", 0},
      {(m_root / "store/hard.bin").string(), "0x80070005", 0},
      {m_stored, "0x00000000", 1},
  };
  for (const auto& c : cases) {
    plat::proc::SpawnOptions o;
    const std::string account = std::to_string(nobody);
    o.argv = {"setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups", QPLUGINCTL_BINARY};
    o.argv.insert(o.argv.end(), {"release", "4711", c.path, "report.txt", "<alice@example.test>"});
    o.captureOutput = true;
    plat::proc::Process caller;
    ASSERT_EQ(plat::proc::Process::Spawn(o, caller), ERROR_SUCCESS);
    std::string out;
    ASSERT_EQ(caller.ReadOutput(out, 20000), WAIT_OBJECT_0) << c.path;
    caller.Wait(5000);
    EXPECT_EQ(out, "release of item 4711: " + std::string(c.result) + "\n") << c.path;
    EXPECT_EQ(Files(m_pickup).size(), c.mails) << c.path;
  }
}

// A FIFO in the store named as the stored file: each release fails at once,
// no thread of the server stays behind, root is still served and the server
// stops on SIGTERM.
TEST_F(ReleaseTest, FifoAsTheStoredFileNeitherHangsNorHoldsTheServer) {
  const std::string fifo = (m_root / "store/fifo.bin").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  plat::proc::Process host;
  StopOnExit stopHost{host};
  std::shared_ptr<IFQuarantinePlugIn> plugin;
  StartHost(host, plugin);
  const long baseline = ProcStatus(host.Pid(), "Threads");
  for (int i = 0; i < 70; ++i) {
    auto item = Item(qrnAttachment, AttachmentBag());
    item.storagePath = fifo;
    auto call = std::async(std::launch::async, [&] { return plugin->VltReleaseQuarantinedItem(&item); });
    if (call.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "release " << i << " waits on the FIFO";
      close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));  // lets the waiting open return
    }
    ASSERT_EQ(call.get(), E_ACCESSDENIED) << i;
  }
  EXPECT_TRUE(velmoran::test::Eventually([&] { return ProcStatus(host.Pid(), "Threads") <= baseline; }))
      << ProcStatus(host.Pid(), "Threads") << " threads, " << baseline << " before";
  EXPECT_TRUE(Files(m_pickup).empty());
  auto item = Item(qrnAttachment, AttachmentBag());
  EXPECT_EQ(plugin->VltReleaseQuarantinedItem(&item), S_OK);
  plugin.reset();
  ASSERT_EQ(kill(host.Pid(), SIGTERM), 0);
  EXPECT_EQ(host.Wait(2000), static_cast<DWORD>(WAIT_OBJECT_0)) << ReadFileBytes(m_root / "qplugind.out");
}

}  // namespace

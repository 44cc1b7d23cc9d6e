// vlt running under a test root, on each back end: items committed through
// the quarantine client, requests written by vltctl, the plug-in served
// from the test (in place of the protection service), the sample server a
// local HTTP receiver; and commits that survive vlt being killed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/com/server.h"
#include "platform/services/services.h"
#include "quarantine-client/quarantine_client.h"
#include "tests/support/http_receiver.h"
#include "tests/support/quarantine_plugin_double.h"
#include "tests/support/quarantine_service.h"

namespace vlt::service_test {
namespace {

namespace fs = std::filesystem;
using namespace velmoran::test;
using plat::sqldb::Backend;
using plat::sqldb::Value;

constexpr QuarantineClientOptions kService{false, true};  // no replay thread, whole mails
// A worker's period and a margin: what a request may take to be carried out.
constexpr auto kPassLimit = std::chrono::seconds(100);

class VltTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string error;
    const std::string skip = m_service.Prepare(GetParam(), m_root.path(), error);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
    // The protection service's record puts the client's work folder at
    // <root>/svc/temp.
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    m_work = m_root / "svc/temp";
    fs::create_directories(m_work);
    ASSERT_TRUE(CreateQuarantineManager(kService));
  }
  void TearDown() override {
    DestroyQuarantineManager();
    m_plugInServer.reset();
  }

  // Commits an attachment through the client: its id (0 on failure).
  uint64_t Commit(const std::string& name, const std::string& content, bool noSpool = true) {
    // Named as a scanner names its work files (a spooled request keeps the name).
    const std::string work = (m_work / ("NVAVMSE" + std::to_string(kWorkNameBase + m_works++))).string();
    WriteFileBytes(work, content);
    const char* strings[6] = {name.c_str(), "sender@example.com", "rcpt@example.com", "Invoice", "Box", "Inbox"};
    uint64_t id = 0;
    CQarantManagerGuard guard;
    if (!guard) return 0;
    const uint8_t meta[] = {1, 2};
    return SUCCEEDED(guard->commitAttachment(work.c_str(), static_cast<uint32_t>(content.size()), strings, 2,
                                             "Eicar-Test-Signature", meta, sizeof meta, &id, noSpool))
               ? id
               : 0;
  }
  int Vltctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    return velmoran::test::Run(VLTCTL_BINARY, args, out);
  }
  int64_t Column(uint64_t id, const char* column) {
    auto r = m_service.Sql(std::string("SELECT ") + column + " FROM Messages WHERE QuarantineId=?",
                           {Value::Int(static_cast<int64_t>(id))});
    return r.rows.empty() ? -1 : r.rows[0][0].AsInt();
  }
  std::string Path(uint64_t id) {
    auto r = m_service.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(static_cast<int64_t>(id))});
    return r.rows.empty() ? std::string() : r.rows[0][0].AsText();
  }

  TempRoot m_root;
  QuarantineService m_service;
  fs::path m_work;
  std::unique_ptr<plat::com::ClassServer> m_plugInServer;
  static constexpr uint64_t kWorkNameBase = 20240102030405000ull;
  std::atomic<uint64_t> m_works{0};
};

TEST_P(VltTest, ItemsGoThroughTheirLifeCycle) {
  HttpReceiver sampleServer;
  ASSERT_TRUE(Set(QuarantineService::kHospitalOid, sampleServer.Url(), true));
  // The plug-in answers, then reports the completion as the protection
  // service does.
  auto plugIn = std::make_shared<QuarantinePlugInDouble>();
  plugIn->SetReporter([](int64_t id, int32_t status) {
    CQarantManagerGuard guard;
    if (guard) guard->notifyVLT(static_cast<uint64_t>(id), true, status, "");
  });
  ASSERT_EQ(RegisterFQuarantinePlugInClassObject([plugIn] { return plugIn; }, m_plugInServer), S_OK);
  ASSERT_TRUE(m_service.Start());
  EXPECT_EQ(m_service.Alerts("\t10\t1\tNorvane Velmoran").size(), 1u);

  const uint64_t released = Commit("released.exe", "released"), undeliverable = Commit("kept.exe", "kept");
  const uint64_t gone = Commit("gone.exe", "gone"), sample = Commit("sample.exe", "sample bytes");
  ASSERT_TRUE(released && undeliverable && gone && sample);
  std::string list;
  ASSERT_EQ(Vltctl({"list"}, &list), 0);
  EXPECT_NE(list.find(std::to_string(sample) + "\t0\t200\t0\t"), std::string::npos) << list;
  std::string shown;
  ASSERT_EQ(Vltctl({"show", std::to_string(released)}, &shown), 0);
  EXPECT_NE(shown.find("ObjectId\treleased.exe"), std::string::npos) << shown;
  EXPECT_NE(shown.find("AgentMetaData\t0102"), std::string::npos) << shown;

  const std::string releasedFile = Path(released), goneFile = Path(gone);
  ASSERT_TRUE(fs::exists(releasedFile));
  fs::remove(goneFile);
  plugIn->SetAnswerFor(static_cast<int64_t>(undeliverable), MakeHr(0x80040331u));
  EXPECT_EQ(Vltctl({"release", std::to_string(released), "--remove"}), 0);
  EXPECT_EQ(Vltctl({"release", std::to_string(undeliverable)}), 0);
  EXPECT_EQ(Vltctl({"delete", std::to_string(gone)}), 0);
  EXPECT_EQ(Vltctl({"submit", std::to_string(sample)}), 0);
  EXPECT_EQ(Vltctl({"delete", "999999"}), 1);
  EXPECT_EQ(Vltctl({"delete", "x"}), 2);

  // Released with removal: the plug-in was called, the completion came, the
  // row and the file are gone.
  EXPECT_TRUE(Eventually([&] { return Column(released, "QuarantineId") == -1; }, kPassLimit));
  EXPECT_FALSE(fs::exists(releasedFile));
  ASSERT_TRUE(plugIn->WaitForCalls(2));
  EXPECT_TRUE(plugIn->Calls()[0].release);
  // Not deliverable: failed, said so in the action log, the row kept.
  EXPECT_TRUE(Eventually([&] { return Column(undeliverable, "ProcessState") == kStateFailed; }, kPassLimit));
  // A deletion whose file is gone removes the row.
  EXPECT_TRUE(Eventually([&] { return Column(gone, "QuarantineId") == -1; }, kPassLimit));
  // The sample went to the server; its hash is in the action log.
  EXPECT_TRUE(Eventually([&] { return Column(sample, "ProcessState") == kStateCompleted; }, kPassLimit));
  // Its submission state is written just after its process state.
  EXPECT_TRUE(Eventually([&] { return Column(sample, "SsState") == 1; }, kPassLimit));
  ASSERT_EQ(sampleServer.Requests().size(), 1u);
  const std::string sha = HttpReceiver::FormParts(sampleServer.Requests()[0])["sha256"];
  const std::string log = m_service.ActionLog();
  EXPECT_NE(log.find("Item cannot be delivered."), std::string::npos) << log;
  EXPECT_NE(log.find("Id = " + std::to_string(sample) + " Hash=" + sha), std::string::npos) << log;
  std::string stats;
  ASSERT_EQ(Vltctl({"stats"}, &stats), 0);
  EXPECT_NE(stats.find("total\t2\t"), std::string::npos) << stats;

  // A new quarantine directory in policy reaches the store while vlt runs.
  const fs::path moved = m_root / "quarantine2";
  fs::create_directories(moved);
  ASSERT_TRUE(Set(QuarantineService::kQuarantineDirOid, moved.string(), true));
  EXPECT_TRUE(Eventually(
      [&] {
        const uint64_t id = Commit("late.exe", "late");
        return id != 0 && Path(id).rfind(moved.string(), 0) == 0;
      },
      std::chrono::seconds(30)));

  // An ordered stop records when it stopped.
  EXPECT_EQ(m_service.Stop(SIGTERM), 0u);
  plat::reg::Key parameters;
  DWORD stopTime = 0;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, parameters), ERROR_SUCCESS);
  EXPECT_EQ(parameters.GetDword("StopTime", stopTime), ERROR_SUCCESS);
}

// Eight clients commit while vlt is killed three times; the benchmark of
// the quarantine service drives the volume, this shows the kills lose and
// double nothing.
TEST_P(VltTest, CommitsSurviveTheServiceBeingKilled) {
  constexpr int kThreads = 8, kPerThread = 250, kKills = 3;
  ASSERT_TRUE(m_service.Start());
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A commit that fails while vlt is down is spooled.
        Commit("t" + std::to_string(t) + "-" + std::to_string(i), "item", false);
        ++done;
      }
    });
  }
  for (int k = 1; k <= kKills; ++k) {
    const int at = kThreads * kPerThread * k / (kKills + 1);
    ASSERT_TRUE(Eventually([&] { return done >= at; }, std::chrono::seconds(600)));
    m_service.Stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_service.Start());
  }
  for (auto& c : clients) c.join();
  // Drain the spool as the protection service's replay thread does.
  for (int pass = 0; pass < 5 && velmoran::quarantine::test::RunReplayPass(); ++pass) {
    if (m_service.Count() == kThreads * kPerThread) break;
  }
  EXPECT_EQ(m_service.Count(), kThreads * kPerThread);
  auto twice = m_service.Sql("SELECT ObjectId FROM Messages GROUP BY ObjectId HAVING count(*) > 1");
  EXPECT_TRUE(twice.rows.empty()) << twice.rows.size() << " items twice";
  EXPECT_EQ(m_service.Stop(SIGTERM), 0u);
}

// vlt on its embedded database under a root of the test's own, not started.
class VltService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const std::string skip = service.Prepare(Backend::SQLite, root.path(), error);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
  }
  TempRoot root;
  QuarantineService service;
};

// On a fresh policy store vlt runs on its defaults without a policy alert;
// a variable it cannot read still raises alert 80.
TEST_F(VltService, RaisesPolicyAlertsOnlyForReadsThatFail) {
  ASSERT_TRUE(service.Start());
  // The statistics were read back and flushed once.
  ASSERT_TRUE(Eventually([] { return Get(vlt::oid::kQuarantinedItems) == "0"; }));
  EXPECT_EQ(service.Alerts("\t80\t"), std::vector<std::string>{});
  EXPECT_EQ(service.Alerts("\t90\t"), std::vector<std::string>{});

  const std::string threshold = velmoran::oid::kQuarantineSizeThreshold;
  ASSERT_TRUE(Set(threshold, "many", true));  // a text where a number belongs
  EXPECT_TRUE(Eventually([&] { return !service.Alerts("\t80\t").empty(); }));
  const std::vector<std::string> alerts = service.Alerts("\t80\t");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("\t80\t3\t" + threshold + "\t"), std::string::npos) << alerts[0];
  EXPECT_EQ(service.Stop(SIGTERM), 0u);
}

// Installed as a service, vlt starts and stops through the service manager;
// removed, it is gone.
TEST_F(VltService, InstallsRunsStopsAndUninstalls) {
  const std::string vlt = (service.Product() / "vlt").string();
  ASSERT_EQ(velmoran::test::Run(vlt, {"/Service"}), 0);
  plat::reg::Key appId;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), appId),
            ERROR_SUCCESS);
  std::string localService;
  EXPECT_EQ(appId.GetString("LocalService", localService), ERROR_SUCCESS);
  EXPECT_EQ(localService, kVltServiceName);

  const size_t started = service.Started();
  ASSERT_EQ(plat::svc::StartService(kVltServiceName), ERROR_SUCCESS);
  plat::svc::SERVICE_STATUS status;
  EXPECT_TRUE(Eventually(
      [&] {
        return plat::svc::QueryServiceStatus(kVltServiceName, status) == ERROR_SUCCESS &&
               status.currentState == plat::svc::SERVICE_RUNNING;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(service.Started(), started + 1);
  EXPECT_EQ(plat::svc::ControlService(kVltServiceName, plat::svc::SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  EXPECT_TRUE(Eventually(
      [&] {
        return plat::svc::QueryServiceStatus(kVltServiceName, status) == ERROR_SUCCESS &&
               status.currentState == plat::svc::SERVICE_STOPPED;
      },
      std::chrono::seconds(60)));

  ASSERT_EQ(velmoran::test::Run(vlt, {"-UnregServer"}), 0);
  EXPECT_EQ(plat::svc::OpenService(kVltServiceName), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_NE(plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), appId),
            ERROR_SUCCESS);
}

// Registering, as a local server or as the service, keeps the database
// parameters the set-up wrote below the service's record.
TEST(VltRegistration, KeepsTheServicesParameters) {
  TempRoot root;
  plat::reg::Key parameters;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, parameters), ERROR_SUCCESS);
  ASSERT_EQ(parameters.SetString("ServerAddress", "postgresql://db.example:5432/"), ERROR_SUCCESS);
  ASSERT_EQ(parameters.SetString("DatabaseName", "NVQBV_Quarantine"), ERROR_SUCCESS);
  ASSERT_EQ(parameters.SetString("UserVltName", "quarantine"), ERROR_SUCCESS);
  ASSERT_EQ(parameters.SetBinary("UserVltPassword", {1, 2, 3, 4}), ERROR_SUCCESS);
  ASSERT_EQ(parameters.SetDword("StopTime", 4711), ERROR_SUCCESS);
  auto contents = [] {
    plat::reg::Key key;
    std::map<std::string, std::pair<DWORD, std::vector<uint8_t>>> values;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key) != ERROR_SUCCESS) return values;
    std::string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; key.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) values[name] = {type, data};
    return values;
  };
  const auto before = contents();
  ASSERT_EQ(before.size(), 5u);
  plat::reg::Key appId;
  std::string localService;
  // As a local server, as the service, and back (which removes the service).
  const std::pair<const char*, bool> runs[] = {{"/RegServer", false}, {"/Service", true}, {"-regserver", false}};
  for (const auto& [word, asService] : runs) {
    SCOPED_TRACE(word);
    ASSERT_EQ(velmoran::test::Run(VLT_BINARY, {word}), 0);
    EXPECT_EQ(contents(), before);
    ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), appId),
              ERROR_SUCCESS);
    EXPECT_EQ(appId.GetString("LocalService", localService) == ERROR_SUCCESS, asService);
    plat::svc::ServiceConfig config;
    EXPECT_EQ(plat::svc::QueryServiceConfig(kVltServiceName, config) == ERROR_SUCCESS && !config.binaryPathName.empty(),
              asService);
  }
}

INSTANTIATE_TEST_SUITE_P(, VltTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return BackendName(p.param); });

}  // namespace
}  // namespace vlt::service_test

// nvstrods as real processes on a test root with a real agent: the exit
// codes, the console run, and the hand-over of tasks to a resident scanner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "lib/service/common/global_events.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/nvstrods/nvstrods.h"
#include "platform/named/named.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "lib/directory/store_folders.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace velmoran::nvstrods {
namespace {

namespace fs = std::filesystem;
namespace vt = velmoran::test;
using plat::reg::Hive;
using plat::reg::Key;

constexpr int kRejected = 255;  // -1 as the exit status shows it
const std::string kLongId = std::string(200, 'L');

class NvstrodsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy in the machine root: the reports are written beside the program.
    fs::create_directories(root.path() / "programs");
    fs::copy_file(NVSTRODS_BINARY, Binary());
    ASSERT_TRUE(agent.Install() && agent.Start());
    ASSERT_TRUE(vt::Set(oid::kMibVersion, "1"));  // what set-up writes
    Key debug;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, kDebugKey, debug), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetString("DebugLogFile", (root.path() / "nvstrods-%p.log").string() + ",w"), ERROR_SUCCESS);
    ASSERT_TRUE(vt::Set(oid::kManualScanMailboxes, "0"));
    ASSERT_TRUE(vt::Set(oid::kManualScanPublicFolders, "0"));
    std::string schedule = std::string(oid::kScheduledTasksTable) + " = table\n";
    for (const std::string& id : {std::string("T1"), std::string("T2"), std::string("T3"), std::string("T4"), kLongId.substr(0, 127)})
      schedule += "| \"" + id + "\", 1, \"Name " + id.substr(0, 2) + "\", 0, 0, 0, \"\", \"\", 0\n";
    ASSERT_TRUE(vt::Import(root.path().string(), schedule));
  }
  void TearDown() override {
    for (plat::Handle h : {stop, shutdown})
      if (h != nullptr) plat::CloseHandle(h);
  }
  // The protection service's two global events, as the service makes them.
  void ServiceEvents() {
    stop = plat::CreateNamedEvent(kServiceStopEventName, true, false);
    shutdown = plat::CreateNamedEvent(kServiceShutdownEventName, true, false);
    ASSERT_TRUE(stop != nullptr && shutdown != nullptr);
  }
  // Waits until a resident scanner has started its parts and runs tasks.
  bool ResidentRuns() const {
    return vt::Eventually([this] { return Traces().find("run()\n") != std::string::npos; });
  }
  // Every process's trace, in the order the processes started.
  std::string Traces() const {
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("nvstrods-", 0) == 0) logs.push_back(e.path());
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::string all;
    for (const auto& l : logs) all += vt::ReadFileBytes(l);
    return all;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // The program's own alerts, without the scan client's connection alerts
  // (200 to 230), which come whenever its threads see a server come or go.
  static std::vector<int> Alerts() {
    std::vector<int> ids = vt::AlertIdsFrom(oid::kOnDemandScannerModule);
    std::erase_if(ids, [](int id) { return id >= 200 && id <= 230; });
    return ids;
  }
  std::string Binary() const { return (root.path() / "programs/nvstrods").string(); }
  int Run(const std::vector<std::string>& args) const { return vt::Run(Binary(), args); }
  static bool ResidentUp() {
    const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
    if (marker != nullptr) plat::CloseHandle(marker);
    return marker != nullptr;
  }
  // TaskID -> postponed of the private scheduled-tasks table.
  std::vector<std::pair<std::string, int32_t>> PrivateRows() {
    vt::Session session;
    std::vector<std::pair<std::string, int32_t>> rows;
    ZbPolicyVar t = nullptr;
    if (ZbpGetPolicy(session.session(), oid::kPrivateScheduledTasksTable, &t) != ZBP_OK) return rows;
    uint32_t n = 0, columns = 0;
    ZbpGetTableDimensions(t, &n, &columns);
    for (uint32_t r = 0; r < n; ++r) {
      char id[256] = {};
      int32_t postponed = -1;
      ZbpGetCellStringW(t, r, 0, id, sizeof id);
      ZbpGetCellInt(t, r, 1, &postponed);
      rows.emplace_back(id, postponed);
    }
    ZbpClose(t);
    return rows;
  }

  vt::TempRoot root;
  vt::AgentService agent;
  plat::Handle stop = nullptr;
  plat::Handle shutdown = nullptr;
};

TEST_F(NvstrodsProcess, CommandLinesAndStartsEndWithTheirExitCodes) {
  const std::pair<std::vector<std::string>, int> lines[] = {
      {{}, kRejected}, {{"-a"}, kRejected}, {{"-?"}, kRejected}, {{"-d"}, kRejected}, {{"-x", "-id:"}, kRejected}};
  for (const auto& [args, code] : lines) EXPECT_EQ(Run(args), code);
  EXPECT_EQ(Count(Traces(), "The scheduled task id hasn't been included into ods command line.\n"), 2u);

  // Without the protection service only a console run starts.
  EXPECT_EQ(Run({"-id:"}), kExitStartupFailed);
  EXPECT_NE(Traces().find("OpenEvent(g_hStopEvent) failed with error"), std::string::npos);
  EXPECT_EQ(Alerts(), std::vector<int>({15}));
  EXPECT_FALSE(ResidentUp());

  ASSERT_TRUE(vt::Set(oid::kOdsStartSignal, "stamp-1", true));
  EXPECT_EQ(Run({"-a", "-id:"}), 0);
  EXPECT_EQ(Alerts(), std::vector<int>({15, 10, 130, 140, 20}));
  EXPECT_EQ(vt::Get(oid::kOdsStartSignalAck), "stamp-1");
  EXPECT_TRUE(std::regex_match(vt::Get(oid::kOdsExStartSignalAck), std::regex("[0-9]{18}")))
      << "a missing stamp becomes the FILETIME of the end";
  EXPECT_EQ(vt::Get(oid::ods_stats::kRemainingTime), "0");
}

TEST_F(NvstrodsProcess, HandedOverTasksRunOnceEachInTheirOrder) {
  ServiceEvents();
  // No resident yet: the first becomes it.
  plat::proc::Process resident = vt::Spawn(Binary(), {"-id:T1"});
  ASSERT_TRUE(resident.IsValid());
  ASSERT_TRUE(ResidentRuns());
  // Each later start hands its task over; on a machine so busy that the
  // resident ran dry and ended before a start came, that start becomes the
  // resident itself and runs its task (exit 0), which keeps the order too.
  std::vector<std::string> ranThemselves;
  for (const std::string& id : {std::string("T2"), std::string("T3"), std::string("T4"), std::string("t3"), kLongId}) {
    const int rc = Run({"-id:" + id});
    EXPECT_TRUE(rc == kExitHandedOver || rc == 0) << id << " " << rc;
    if (rc != kExitHandedOver) ranThemselves.push_back(id);
  }
  ASSERT_EQ(resident.Wait(120000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(resident.ExitCode(), 0u);
  EXPECT_FALSE(ResidentUp());

  const std::string traces = Traces();
  EXPECT_NE(traces.find("OpenMutex() failed"), std::string::npos);
  std::vector<std::string> order;
  const std::regex ran("=== Run \\(S\\)ODS's task with TaskID: ([^\\n]*)\\n");
  for (std::sregex_iterator it(traces.begin(), traces.end(), ran), end; it != end; ++it) order.push_back((*it)[1]);
  // "t3" names T3 again: taken without a run while T3 waits or runs; one
  // that comes after T3 has run (the resident moved on, or ran dry and a
  // start became the resident itself) runs again, after T4.
  const bool t3Taken = Count(traces, "=== TaskID t3 is queued or running already\n") == 1;
  // A hand-over carries at most 127 characters of a task id; a start that
  // runs its task itself keeps the whole id.
  const bool longRanItself = std::find(ranThemselves.begin(), ranThemselves.end(), kLongId) != ranThemselves.end();
  std::vector<std::string> expected = {"T1", "T2", "T3", "T4", longRanItself ? kLongId : kLongId.substr(0, 127)};
  if (!t3Taken) expected.insert(expected.begin() + 4, "t3");
  EXPECT_EQ(order, expected);
  const std::vector<int> alerts = Alerts();
  EXPECT_EQ(static_cast<size_t>(std::count(alerts.begin(), alerts.end(), 142)), expected.size());
  if (ranThemselves.empty() && t3Taken) {
    // "t3" names the queued T3 again and is taken without a second run.
    EXPECT_EQ(Count(traces, "task postponed = 1"), 4u);
    EXPECT_EQ(Count(traces, "task postponed = 0"), 4u);
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 172), 4);
  }
  // Every task has a row for its report; those that waited are no longer
  // marked postponed.
  const auto rows = PrivateRows();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& [id, postponed] : rows) {
    const std::string& rowId = id;
    const bool ranItself = std::any_of(ranThemselves.begin(), ranThemselves.end(),
                                       [&rowId](const std::string& r) { return r == rowId || r.substr(0, 127) == rowId; });
    if (id != "T1" && !ranItself) {
      EXPECT_EQ(postponed, 0) << id;
    }
  }
}

// Run as a child: takes the resident's marker and dies holding it.
TEST(NvstrodsMarker, DISABLED_HoldAndDie) {
  const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
  if (marker != nullptr && plat::WaitForSingle(marker, 60000) == WAIT_OBJECT_0) ::_exit(0);
  ::_exit(1);
}

TEST_F(NvstrodsProcess, AnAbandonedMarkerStillHandsOver) {
  ServiceEvents();
  // Waiting for the initial scan keeps the resident up whatever the load.
  ASSERT_TRUE(vt::Set(oid::kOdsInitialScanning, "1"));
  plat::proc::Process resident = vt::Spawn(Binary(), {"-id:"});
  ASSERT_TRUE(ResidentRuns());
  EXPECT_EQ(vt::Run(vt::SelfExecutable(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=NvstrodsMarker.DISABLED_HoldAndDie"}),
            0);
  EXPECT_EQ(Run({"-id:T2"}), kExitHandedOver);
  plat::SetEvent(stop);
  ASSERT_EQ(resident.Wait(60000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The resident took it: queued behind the initial scan, still postponed.
  EXPECT_EQ(Count(Traces(), "task postponed = 1"), 1u);
  EXPECT_EQ(PrivateRows(), (std::vector<std::pair<std::string, int32_t>>{{"T2", 1}}));
}

TEST_F(NvstrodsProcess, TheServiceStopEndsTheResident) {
  ServiceEvents();
  ASSERT_TRUE(vt::Set(oid::kOdsInitialScanning, "1"));
  plat::proc::Process resident = vt::Spawn(Binary(), {"-id:"});
  // Waiting for the initial scan it still takes hand-overs; a stop ends the
  // process without a scan, the queued task keeping its postponed mark.
  ASSERT_TRUE(ResidentRuns());
  EXPECT_EQ(Run({"-id:T2"}), kExitHandedOver);
  plat::SetEvent(stop);
  ASSERT_EQ(resident.Wait(60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(resident.ExitCode(), 0u);
  EXPECT_EQ(Count(Traces(), "=== Global Stop Signal has been gotten.\n"), 1u);
  const std::vector<int> alerts = Alerts();
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), 131), 0);
  EXPECT_EQ(vt::Get(oid::kOdsInitialScanning), "1");
  EXPECT_EQ(PrivateRows(), (std::vector<std::pair<std::string, int32_t>>{{"T2", 1}}));
}

TEST_F(NvstrodsProcess, SighupIsALogoffSigtermEndsTheResident) {
  ServiceEvents();
  ASSERT_TRUE(vt::Set(oid::kOdsInitialScanning, "1"));
  plat::proc::Process resident = vt::Spawn(Binary(), {"-id:"});
  ASSERT_TRUE(ResidentRuns());
  ASSERT_TRUE(resident.Kill(SIGHUP));
  ASSERT_TRUE(
      vt::Eventually([this] { return Traces().find("*** CTRL_LOGOFF_EVENT received\n") != std::string::npos; }));
  EXPECT_EQ(resident.Wait(500), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(resident.Kill(SIGTERM));
  ASSERT_EQ(resident.Wait(30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(resident.ExitCode(), 0u);
  const std::string traces = Traces();
  EXPECT_NE(traces.find("=== Termination signal received.\n"), std::string::npos);
  EXPECT_NE(traces.find("Cleanup was successfully finished.\n"), std::string::npos);
  EXPECT_FALSE(ResidentUp());
}

TEST_F(NvstrodsProcess, TheListingRequestWritesThePublicFolderList) {
  namespace store = exchange::store;
  std::unique_ptr<store::MailStore> pub;
  ASSERT_EQ(store::MailStore::Create("Public", store::StoreKind::Public, pub), S_OK);
  store::StoreUrl top;
  ASSERT_TRUE(store::ParseStoreUrl(directory::kPublicFoldersRoot, top));
  ASSERT_EQ(pub->CreateFolder(top, "Sales"), S_OK);
  ASSERT_EQ(pub->CreateFolder(top.Child("Sales"), "2026"), S_OK);
  // The Information Store's key with this server's store.
  Key isKey;
  ASSERT_EQ(Key::Create(Hive::LocalMachine,
                        std::string(kExchangeStoreServiceKey) + "\\EXCH\\Private-00112233-4455-6677-8899-AABBCCDDEEFF",
                        isKey),
            ERROR_SUCCESS);
  // The list is written beside the program, where the service reads it.
  const fs::path dir = root.path() / "service";
  fs::create_directories(dir);
  fs::copy_file(NVSTRODS_BINARY, dir / "nvstrods");
  plat::proc::SpawnOptions options;
  options.argv = {(dir / "nvstrods").string(), "-ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_"};
  options.stdinText = "admin\tsecret\n";
  options.stdoutPath = "/dev/null";
  plat::proc::Process p;
  ASSERT_EQ(plat::proc::Process::Spawn(options, p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(p.ExitCode(), 0u);
  const std::string bytes = vt::ReadFileBytes(dir / "PublicFolderList.txt");
  EXPECT_EQ(plat::Utf16LeBytesToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            "/Sales\n/Sales/2026\n");
  EXPECT_FALSE(fs::exists(dir / "PublicFolderList.txt.tmp"));
  EXPECT_FALSE(ResidentUp());
  EXPECT_EQ(Traces().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::nvstrods

#pragma once
// The fixtures of the store scanner's integration tests: exchis with
// libnvavsapi.so as exchreg registered it on a fresh machine root, a real
// nvavsd (the build's engine module or the scripted test engine) on an agent
// of its own, exchstore as the reader, and (StoreQuarantine) a real vlt on
// its embedded database with the protection service's folder as the
// quarantine client's working directory. Each test owns its processes; the
// fixtures stop them. Single-threaded (gtest's thread).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/com/access.h"
#include "platform/registry/registry.h"
#include "quarantine-client/spool_request.h"
#include "standins/exchange/infostore/host.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/quarantine_service.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::storescan::itest {

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;
using test::Eventually;

inline constexpr char kInbox[] = "file://./backofficestorage/example.com/MBX/ann/Inbox";
inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

inline std::string Mail(const std::string& body, const std::string& attachmentName, const std::string& attachment) {
  std::string m =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: report\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\n" +
      body + "\r\n";
  if (!attachmentName.empty())
    m += "--b1\r\nContent-Type: application/octet-stream; name=\"" + attachmentName +
         "\"\r\nContent-Disposition: attachment; filename=\"" + attachmentName + "\"\r\n\r\n" + attachment + "\r\n";
  return m + "--b1--\r\n";
}

class StoreHost : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    ASSERT_EQ(test::Run(EXCHIS_BINARY, {"--install"}), 0);
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"create", "MBX1", "mailbox"}), 0);
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"mailbox", "MBX1", "example.com", "ann"}), 0);
    ASSERT_EQ(test::Run(EXCHREG_BINARY, {NVAVSAPI_MODULE}), 0);
    SetDword("ScanTimeout", 60);
    // The library's trace, for a failing test's reader.
    Key debug;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVSAPI", debug),
              ERROR_SUCCESS);
    debug.SetDword("DebugOutput", 1);
    debug.SetString("DebugLogFile", (m_root / "nvavsapi.log").string());
  }
  void TearDown() override {
    if (m_host.IsValid()) {
      m_host.Kill(15);
      m_host.Wait(10000);
    }
    plat::reg::ResetForTests();
  }
  static void SetDword(const char* name, DWORD value) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, vsapi::kVirusScanKey, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(name, value), ERROR_SUCCESS);
  }
  static DWORD Dword(const char* name) {
    Key k;
    DWORD v = 0xDEAD;
    if (Key::Open(Hive::LocalMachine, vsapi::kVirusScanKey, k) == ERROR_SUCCESS) k.GetDword(name, v);
    return v;
  }
  // The machine's agent (as the service "NVMA") and a scan server on a root
  // of its own, which the library finds through policy; with `script` the
  // server runs the scripted test engine; without `fileLists` no file list
  // is defined (a fresh installation); it loads the engines `m_engines`
  // names (ScanServerProcess::UseEngines).
  void StartScanServer(const std::string& script = {}, bool fileLists = true) {
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    ASSERT_TRUE(test::Set(oid::kMibVersion, "1"));
    // The attachments real-time scanning selects by default.
    if (fileLists) {
      ASSERT_TRUE(test::Import(
          m_root.path().string(),
          std::string(oid::kFileListsTable) + " = table\n| 1, \"Unsafe Files\", 1, \"*.com\\n*.exe\\n*.zip\"\n"));
    }
    m_server = std::make_unique<test::ScanServerProcess>(
        test::ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, m_root / "scan");
    m_server->UseEngines(m_engines);
    if (!script.empty()) {
      ASSERT_TRUE(m_server->UseScriptedEngine(SCANFW_TESTEMX, script));
    }
    ASSERT_TRUE(m_server->Start());
    ASSERT_TRUE(test::Set(oid::kTalmireAddress, m_server->address(), true));
    ASSERT_TRUE(test::Set(oid::kSCIPLocalInteractionMode, "0"));
  }
  void StartHost() {
    m_host = test::Spawn(EXCHIS_BINARY, {});
    ASSERT_TRUE(m_host.IsValid());
    ASSERT_TRUE(Eventually([&] { return fs::exists(m_root / "run" / "exchis.sock"); }, std::chrono::seconds(20)));
  }
  void Deliver(const std::string& name, const std::string& mail) {
    const fs::path file = m_root / (name + ".eml");
    test::WriteFileBytes(file, mail);
    ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"item", kInbox, name, file.string()}), 0);
  }
  // exchstore read's exit code; the content served in `out`.
  int Read(const std::string& name, std::string& out, std::string* errors = nullptr) {
    const fs::path file = m_root / (name + ".read");
    fs::remove(file);
    std::string printed;
    int rc = test::Run(EXCHSTORE_BINARY, {"read", std::string(kInbox) + "/" + name, file.string()}, &printed);
    out = test::ReadFileBytes(file);
    if (errors) *errors = printed;
    return rc;
  }

  // The Version an item was last scanned under ("" when never).
  static std::string Stamp(const std::string& name) {
    exchange::store::StoreUrl url;
    std::unique_ptr<exchange::store::MailStore> store;
    exchange::store::StoreObject item;
    exchange::store::Properties properties;
    if (!exchange::store::ParseStoreUrl(std::string(kInbox) + "/" + name, url) ||
        FAILED(exchange::store::MailStore::OpenFor(url, store)) || FAILED(store->Find(url, item)))
      return "";
    store->GetProperties(item, properties);
    for (const auto& [key, value] : properties)
      if (key == exchange::infostore::kStampProperty) return value.value_or("");
    return "";
  }

  test::TempRoot m_root;
  // The scan server's engine letters (scan_server_process.h).
  std::string m_engines = "h";
  test::AgentService m_agent;
  std::unique_ptr<test::ScanServerProcess> m_server;
  plat::proc::Process m_host;
};

// With the quarantine manager: the scan server on an agent of its own, vlt
// served by the machine's agent, a replacement template whose file name and
// text the reader sees.
class StoreQuarantine : public StoreHost {
 protected:
  void SetUp() override {
    StoreHost::SetUp();
    Prepare({}, kPdfLists);
  }
  // The file lists of most tests: attachments named *.pdf are scanned.
  static constexpr const char* kPdfLists = " = table\n| 1, \"Unsafe Files\", 1, \"*.pdf\"\n";
  // The scan server (`script` as in StartScanServer), the file lists
  // (`fileLists`, what follows the table's OID), the default replacement
  // template and `policy` imported, then vlt and the host started.
  void Prepare(const std::string& script, const std::string& fileLists, const std::string& policy = {}) {
    // Only the reader's scan: a background scan of the new item running at
    // the same time would quarantine it a second time.
    SetDword("ProactiveScanning", 0);
    StartScanServer(script);
    ASSERT_TRUE(test::Import(m_root.path().string(),
                             std::string(oid::kFileListsTable) + fileLists + oid::kMessageTemplatesTable +
                                 " = table\n| 1, \"Default Replacement Text\", \"VirusWarning.txt\", "
                                 "\"$NAMES-OF-VIRUSES removed from $NAMES-OF-INFECTED-FILES\"\n" +
                                 policy));
    plat::reg::Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    fs::create_directories(m_root / "svc");
    std::string error;
    m_skip = m_vlt.Prepare(plat::sqldb::Backend::SQLite, m_root.path(), error, false);
    if (!m_skip.empty()) GTEST_SKIP() << m_skip;
    ASSERT_TRUE(error.empty()) << error;
    StartVlt();
    StartHost();
  }
  // vlt started and serving its class.
  void StartVlt() {
    ASSERT_TRUE(m_vlt.Start());
    ASSERT_TRUE(Eventually([] { return fs::exists(plat::com::ClassSocketPath(CLSID_FQuarantineManager)); },
                           std::chrono::seconds(30)));
  }
  // The work folder's files (its spool folder left out).
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_root / "svc/temp", ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
  std::vector<std::string> Spooled() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_root / "svc/temp" / kSpoolInFolder, ec)) names.push_back(e.path());
    return names;
  }
  test::QuarantineService m_vlt;
  std::string m_skip;
};

}  // namespace velmoran::storescan::itest

#pragma once
// What the quarantine client's integration tests share: a machine root whose
// protection service record puts the working directory at <root>/svc/temp,
// a quarantine manager served from the test process
// (tests/support/quarantine_manager_double.h), and a real agent that takes
// the process's alerts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/registry/registry.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"
#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/quarantine_manager_double.h"
#include "tests/support/temp_root.h"

namespace client_test {

using TestManager = velmoran::test::QuarantineManagerDouble;

// A real agent with the test registered as a module of the product area,
// whose alerts go to the agent under the source name given to Open.
class AlertChannel {
 public:
  ~AlertChannel() { Close(); }
  bool Open(const char* source) {
    if (!m_agent.Start()) return false;
    NVMAInitialize(NVMA_API_VERSION, 0);
    ZbPolicyVar oid = nullptr;
    ZbpCreatePolicyOID(velmoran::oid::kProductArea, &oid);
    const bool registered = NVMARegisterModule(&m_session, oid) == NVMA_OK;
    ZbpClose(oid);
    return registered && report_init(m_session, source, velmoran::oid::kProductArea);
  }
  void Close() {
    if (m_session == nullptr) return;
    report_close();
    NVMAUnregisterModule(m_session);
    m_session = nullptr;
  }
  // The alerts the agent kept, as nvmactl lists them.
  static std::string Listed() {
    std::string out;
    velmoran::test::Run(NVMACTL_BINARY, {"alerts"}, &out);
    return out;
  }

 private:
  velmoran::test::AgentProcess m_agent;
  HNVMAMODULE m_session = nullptr;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    m_work = (m_root / "svc/temp").string();
    std::filesystem::create_directories(m_work);
    chmod(m_work.c_str(), 0700);
    m_spool = JoinPath(m_work, kSpoolInFolder);
  }
  void TearDown() override {
    DestroyQuarantineManager();
    m_server.reset();
    plat::reg::ResetForTests();
  }

  void StartManager() {
    auto manager = m_manager;
    ASSERT_EQ(RegisterFQuarantineManagerClassObject([manager] { return manager; }, m_server), S_OK);
  }
  void StopManager() { m_server.reset(); }

  std::string WorkFile(const std::string& name, const std::string& content = "infected content") {
    const std::string path = JoinPath(m_work, name);
    std::ofstream(path) << content;
    return path;
  }
  // Commits a work file as the attachment `name`.
  HRESULT Commit(const std::string& work, const std::string& name, uint64_t& id, bool noSpool = false,
                 int reasonIndex = 2) {
    const char* strings[6] = {name.c_str(), "sender@example.com", "rcpt@example.com", "Subject", "Mailbox", "Inbox"};
    CQarantManagerGuard guard;
    if (!guard) return E_FAIL;
    const uint8_t meta[] = {0xDE, 0xAD};
    return guard->commitAttachment(work.c_str(), 16, strings, reasonIndex, "Velmoran-Test-File", meta, sizeof meta,
                                   &id, noSpool);
  }
  std::vector<std::string> Spooled() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(m_spool))
      for (const auto& e : std::filesystem::directory_iterator(m_spool)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmoran::test::TempRoot m_root;
  std::string m_work, m_spool;
  std::shared_ptr<TestManager> m_manager = std::make_shared<TestManager>();
  std::unique_ptr<plat::com::ClassServer> m_server;
};

}  // namespace client_test

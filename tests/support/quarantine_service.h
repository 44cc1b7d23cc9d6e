#pragma once
// The quarantine manager's program vlt run for a test or a benchmark on the
// current test root: its product folder (vlt, the submission library and
// its certificate file copied to <root>/product, so the library's log is
// the root's own), a real agent with the quarantine and log folders set in
// policy below the root, and on PostgreSQL a fresh database named in the
// Parameters key (SQLite needs nothing: vlt makes its own). Started in
// console mode; "started" is the agent having received alert 10 once more.
// Statements run on a connection of the test's own, made from the
// parameters in the registry (the embedded database's default file when vlt
// wrote them). Its library gives VLT_BINARY, and the agent's paths.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/passwords/stored_password.h"
#include "foundation/policy/product_oids.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/db/db_query.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sqldb/sqldb.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/quarantine_database.h"
#include "tests/support/temp_root.h"

namespace velmoran::test {

class QuarantineService {
 public:
  static constexpr const char* kQuarantineDirOid = velmoran::oid::kQuarantineStoragePath;
  static constexpr const char* kLogDirOid = velmoran::oid::kQuarantineLogDirectory;
  static constexpr const char* kHospitalOid = vlt::oid::kHospitalServerAddress;

  // Sets everything up; the reason when the back end cannot run here, or an
  // error in `error`. Without `startAgent` the test's own agent, already
  // running on the root, serves vlt.
  std::string Prepare(plat::sqldb::Backend backend, const std::filesystem::path& root, std::string& error,
                      bool startAgent = true) {
    namespace fs = std::filesystem;
    const std::string unavailable = TestDatabase::Unavailable(backend);
    if (!unavailable.empty()) return unavailable;
    m_root = root;
    m_product = root / "product";
    fs::create_directories(m_product);
    const fs::path built = fs::path(VLT_BINARY).parent_path();
    for (const char* name : {"vlt", "libnvsubmit.so", "nvsubmit.pub"})
      fs::copy_file(built / name, m_product / name, fs::copy_options::overwrite_existing);
    if (startAgent && !m_agent.Start()) {
      error = "agent";
      return {};
    }
    if (!Set(kQuarantineDirOid, (root / "quarantine").string(), true) ||
        !Set(kLogDirOid, (root / "log").string(), true)) {
      error = "policy";
      return {};
    }
    if (backend == plat::sqldb::Backend::PostgreSQL) {
      // A fresh database with the quarantine's table, as the set-up leaves it.
      m_database = std::make_unique<TestDatabase>(backend, root);
      plat::sqldb::Result r;
      auto sql = m_database->ok() ? m_database->Connect() : nullptr;
      if (!sql || !sql->Execute(vlt::MessagesTableStatement(), {}, r, 30000) ||
          !sql->Execute(vlt::kCommitTokenIndexStatement, {}, r, 30000) ||
          !WriteQuarantineDatabaseParameters(*m_database, root))
        error = "database";
    }
    return {};
  }

  // The running vlt's process id (0 when none runs).
  pid_t Pid() const { return m_vlt.IsValid() ? m_vlt.Pid() : 0; }

  // Starts vlt -a and waits (bounded) until it reports that it started.
  bool Start() {
    const size_t before = Started();
    m_vlt = Spawn((m_product / "vlt").string(), {"-a"});
    return m_vlt.IsValid() && Eventually([&] { return Started() > before; }, std::chrono::seconds(60));
  }
  // Ends it with the signal; its exit code (SIGTERM: an ordered stop).
  DWORD Stop(int sig = SIGTERM) {
    if (!m_vlt.IsValid()) return 0;
    m_vlt.Kill(sig);
    m_vlt.Wait(60000);
    const DWORD code = m_vlt.ExitCode();
    m_vlt = plat::proc::Process();
    return code;
  }
  ~QuarantineService() { Stop(SIGKILL); }

  // How many times the agent received alert 10 from vlt.
  size_t Started() { return Alerts("\t10\t1\t").size(); }
  // The alerts vlt raised whose line contains `part`.
  std::vector<std::string> Alerts(const std::string& part) {
    std::string out;
    Ctl({"alerts"}, &out);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("\tNorvane Quarantine Manager\t") != std::string::npos && line.find(part) != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }

  // A statement on the quarantine database (its pools registered from the
  // Parameters key on first use).
  plat::sqldb::Result Sql(const std::string& statement, const std::vector<plat::sqldb::Value>& params = {}) {
    plat::sqldb::Result r;
    if (!m_pools) m_pools = std::make_unique<vlt::CVltDatabase>();
    vlt::CDBQuery q;
    auto connection = q.GetConnection();
    connection->Execute(statement, params, r, 30000);
    return r;
  }
  int64_t Count(const std::string& where = "1=1") {
    auto r = Sql("SELECT count(*) FROM Messages WHERE " + where);
    return r.rows.empty() ? -1 : r.rows[0][0].AsInt();
  }

  // Everything the action log holds so far.
  std::string ActionLog() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_root / "log", ec))
      all += ReadFileBytes(e.path().string());
    return all;
  }

  const std::filesystem::path& Product() const { return m_product; }

 private:
  std::filesystem::path m_root, m_product;
  AgentProcess m_agent;
  std::unique_ptr<TestDatabase> m_database;
  std::unique_ptr<vlt::CVltDatabase> m_pools;
  plat::proc::Process m_vlt;
};

}  // namespace velmoran::test

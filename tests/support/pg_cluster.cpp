#include "tests/support/pg_cluster.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/process.h"

namespace velmoran::test {

namespace {

constexpr DWORD kCommandLimitMs = 120000;

// The bin folder of the newest installed server, empty when none.
std::string ServerBin() {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = e.path() / "bin";
    if (std::filesystem::exists(bin / "initdb", ec) && std::filesystem::exists(bin / "pg_ctl", ec))
      found.push_back(bin.string());
  }
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(std::filesystem::path(a).parent_path().filename().string()) <
           std::stoi(std::filesystem::path(b).parent_path().filename().string());
  });
  return found.empty() ? std::string() : found.back();
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string PgCluster::MissingReason() {
  if (!ServerBin().empty()) return std::string();
  return "the PostgreSQL server is not installed (package postgresql: no /usr/lib/postgresql/*/bin/initdb)";
}

PgCluster::PgCluster(const Options& options) : m_bin(ServerBin()) {
  if (m_bin.empty()) {
    m_error = MissingReason();
    return;
  }
  m_folder = TempFolder("velmoran-pg");
  if (m_folder.empty()) {
    m_error = "mkdtemp failed";
    return;
  }
  m_dir = m_folder.string();
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr || chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      m_error = "no postgres account to run the server as";
      return;
    }
    m_asPostgres = true;
  }
  const std::string data = m_dir + "/pg";
  if (!Run({m_bin + "/initdb", "-D", data, "-A", "trust", "-U", User(), "-E", "UTF8", "--locale=C.UTF-8",
            "--no-sync"},
           m_dir + "/initdb.log")) {
    m_error = "initdb failed: " + Tail(m_dir + "/initdb.log");
    return;
  }
  std::string serverOptions = "-k " + m_dir + " -h '' -c max_connections=200";
  if (!options.durable) serverOptions += " -c fsync=off -c full_page_writes=off -c synchronous_commit=off";
  if (!Run({m_bin + "/pg_ctl", "-D", data, "-o", serverOptions, "-l", m_dir + "/server.log", "-w", "-t", "60",
            "start"},
           m_dir + "/pg_ctl.log")) {
    m_error = "pg_ctl start failed: " + Tail(m_dir + "/server.log");
    return;
  }
  m_started = true;
}

PgCluster::~PgCluster() {
  if (m_started) Run({m_bin + "/pg_ctl", "-D", m_dir + "/pg", "-m", "immediate", "-w", "stop"}, m_dir + "/pg_ctl.log");
}

bool PgCluster::Run(const std::vector<std::string>& argv, const std::string& log) {
  plat::proc::SpawnOptions o;
  if (m_asPostgres) o.argv = {"runuser", "-u", "postgres", "--"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.stdoutPath = log;
  o.stderrPath = log;
  o.workingDir = m_dir;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) return false;
  if (p.Wait(kCommandLimitMs) != WAIT_OBJECT_0) {
    p.Kill();
    return false;
  }
  return p.ExitCode() == 0;
}

std::string PgCluster::DataSource() const { return "postgresql:///?host=" + m_dir; }

std::string PgCluster::ConnectionString(const std::string& catalog) const {
  std::string s = "Provider=sqloledb;Data Source=" + DataSource() + ";User Id=" + User() + ";Password='';";
  if (!catalog.empty()) s += "Initial Catalog=" + catalog;
  return s;
}

bool PgCluster::CreateDatabase(const std::string& name) {
  return m_started && Run({m_bin + "/createdb", "-h", m_dir, "-U", User(), name}, m_dir + "/createdb.log");
}

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

}  // namespace velmoran::test

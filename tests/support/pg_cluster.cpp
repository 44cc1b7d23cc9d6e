#include "tests/support/pg_cluster.h"

#include <pwd.h>
#include <sys/stat.h>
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

// Where initialised data folders are kept for reuse: one folder of this
// account, writable by nobody else (others may pass through it: the server
// account makes and copies the templates when this is root).
std::string TemplateRoot() {
  const std::string root = "/tmp/velmoran-pg-templates-" + std::to_string(geteuid());
  mkdir(root.c_str(), 0711);
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 066) != 0)
    return std::string();
  return root;
}

// The template's name: the server binaries and the initdb options it was
// made with.
std::string TemplateName(const std::string& bin) {
  struct stat st {};
  const std::string initdb = bin + "/initdb";
  if (stat(initdb.c_str(), &st) != 0) return std::string();
  const std::string key =
      bin + "|" + std::to_string(st.st_mtime) + "|" + std::to_string(st.st_size) + "|trust|UTF8|C.UTF-8";
  return "pg-" + std::to_string(std::hash<std::string>{}(key));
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
  if (!InitData(data)) return;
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

// initdb costs a few seconds of CPU, and most test programs start a cluster
// of their own: the first one keeps its fresh data folder as a template
// (renamed into place, so concurrent first runs cannot clash) and every
// cluster starts from a copy of it.
bool PgCluster::InitData(const std::string& data) {
  const std::string root = TemplateRoot();
  const std::string name = TemplateName(m_bin);
  std::error_code ec;
  if (!root.empty() && !name.empty()) {
    const std::string kept = root + "/" + name;
    if (!std::filesystem::exists(kept + "/pg/PG_VERSION", ec)) {
      TempFolder fresh(root + "/new");  // an absolute prefix: made inside the root
      const passwd* pw = m_asPostgres ? getpwnam("postgres") : nullptr;
      if (!fresh.empty() &&
          (!m_asPostgres || (pw != nullptr && chown(fresh.string().c_str(), pw->pw_uid, pw->pw_gid) == 0)) &&
          Initdb(fresh.string() + "/pg", fresh.string() + "/initdb.log")) {
        std::filesystem::rename(fresh.path(), kept, ec);  // a concurrent first run may have won
        if (!ec) fresh.Keep();
      }
    }
    if (std::filesystem::exists(kept + "/pg/PG_VERSION", ec) &&
        Run({"cp", "-a", kept + "/pg", data}, m_dir + "/cp.log"))
      return true;
    std::filesystem::remove_all(data, ec);
  }
  if (Initdb(data, m_dir + "/initdb.log")) return true;
  m_error = "initdb failed: " + Tail(m_dir + "/initdb.log");
  return false;
}

bool PgCluster::Initdb(const std::string& data, const std::string& log) {
  return Run(
      {m_bin + "/initdb", "-D", data, "-A", "trust", "-U", User(), "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"}, log);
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

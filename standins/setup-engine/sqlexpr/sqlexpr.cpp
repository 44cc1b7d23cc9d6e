#include "standins/setup-engine/sqlexpr/sqlexpr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/sqldb/sqldb.h"
#include "platform/text.h"

namespace velmoran::sqlexpr {

namespace {

constexpr size_t kMaxInstanceChars = 16;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr const char kSqlServerKey[] = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
constexpr const char kInstalledInstancesValue[] = "InstalledInstances";
constexpr const char kNamedServicePrefix[] = "MSSQL$";

struct Failure {
  std::string why;
};

bool IsName(const std::string& s, size_t maxChars) {
  if (s.empty() || s.size() > maxChars) return false;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string Trimmed(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

std::string PercentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string ServiceName(const std::string& instance) {
  return instance == plat::sqldb::kDefaultInstanceName ? instance : kNamedServicePrefix + instance;
}

// Runs a tool of the server, as the server's account when this is root.
void Run(const std::vector<std::string>& argv, const std::string& log) {
  plat::proc::SpawnOptions o;
  if (::geteuid() == 0) o.argv = {"runuser", "-u", kServerAccount, "--"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.argv[o.argv.size() - argv.size()] = std::string(kPostgresBin) + "/" + argv[0];
  o.stdoutPath = log;
  o.stderrPath = log;
  o.workingDir = "/";
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) throw Failure{"cannot start " + argv[0]};
  if (p.Wait(kStepLimitMs) != WAIT_OBJECT_0) {
    p.Kill();
    p.Wait(kStepLimitMs);
    throw Failure{argv[0] + " did not end in time"};
  }
  if (p.ExitCode() != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    throw Failure{argv[0] + " failed: " + text};
  }
}

// The administrator password from standard input ("-": a pipe the set-up
// wrote it into), or from a file of this account that no one else can read.
std::string ReadPasswordFile(const std::string& path) {
  if (path == "-") {
    std::string password;
    char buffer[256];
    ssize_t n = 0;
    while (password.size() <= kMaxPasswordBytes && (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
      password.append(buffer, static_cast<size_t>(n));
    if (n < 0 || password.empty() || password.size() > kMaxPasswordBytes)
      throw Failure{"the password on standard input is missing, unreadable or too long"};
    return password;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxPasswordBytes) {
    if (fd >= 0) ::close(fd);
    throw Failure{"the password file is missing, empty, too long, or readable by other accounts"};
  }
  std::string password(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd, password.data(), password.size());
  ::close(fd);
  if (n != st.st_size) throw Failure{"the password file cannot be read"};
  return password;
}

uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  if (port == 0) throw Failure{"no free loopback port"};
  return port;
}

std::string ConfText(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void Install(std::map<std::string, std::string>& kv, std::ostream& out) {
  std::string instance = kv["INSTANCENAME"];
  if (instance.empty()) instance = plat::sqldb::kDefaultInstanceName;
  if (!IsName(instance, kMaxInstanceChars) && instance != plat::sqldb::kDefaultInstanceName)
    throw Failure{"the instance name is not valid"};
  if (!plat::IEquals(kv["SECURITYMODE"], "SQL")) throw Failure{"only SQL authentication is supported"};
  const std::string user = kv["SAUSER"];
  if (!IsName(user, 63)) throw Failure{"the superuser name is not valid"};
  const std::string password = ReadPasswordFile(kv["SAPWDFILE"]);
  const std::string dataRoot = Trimmed(kv["INSTALLSQLDATADIR"]);
  if (dataRoot.empty()) throw Failure{"no data folder"};
  const std::string service = ServiceName(instance);
  if (plat::svc::OpenService(service) == ERROR_SUCCESS) throw Failure{"the instance " + instance + " is already installed"};
  const bool network = kv.count("DISABLENETWORKPROTOCOLS") != 0 && kv["DISABLENETWORKPROTOCOLS"] == "0";

  const passwd* account = ::getpwnam(kServerAccount);
  if (::geteuid() == 0 && account == nullptr) throw Failure{"there is no postgres account"};
  const std::filesystem::path root = plat::MapPath(dataRoot);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::string folder = (root / instance).string();
  if (::mkdir(folder.c_str(), 0700) != 0) throw Failure{"the instance folder " + folder + " cannot be made"};
  if (account != nullptr && ::geteuid() == 0 && ::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0)
    throw Failure{"the instance folder cannot be given to the server's account"};
  const std::string data = folder + "/data", log = folder + "/setup.log";

  // initdb reads the password from a file of its own account.
  const std::string pwfile = folder + "/.pwfile";
  const int fd = ::open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{"the password cannot be handed to initdb"};
  const bool written = ::write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size()) &&
                       (account == nullptr || ::geteuid() != 0 || ::fchown(fd, account->pw_uid, account->pw_gid) == 0);
  ::close(fd);
  try {
    if (!written) throw Failure{"the password cannot be handed to initdb"};
    Run({"initdb", "-D", data, "-U", user, "--pwfile=" + pwfile, "-A", "scram-sha-256", "-E", "UTF8",
         "--locale=C.UTF-8", "--no-sync"},
        log);
  } catch (...) {
    ::unlink(pwfile.c_str());
    throw;
  }
  ::unlink(pwfile.c_str());

  const uint16_t port = FreeLoopbackPort();
  {
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "\n# instance " << instance << "\nunix_socket_directories = " << ConfText(folder)
         << "\nlisten_addresses = " << (network ? "'127.0.0.1'" : "''") << "\nport = " << port << "\n";
    if (!conf) throw Failure{"the server's settings cannot be written"};
  }
  Run({"pg_ctl", "-D", data, "-l", folder + "/server.log", "-w", "-t", "60", "start"}, log);

  plat::svc::ServiceConfig config;
  config.binaryPathName = "\"" + std::string(kPostgresBin) + "/postgres\" -D \"" + data + "\"";
  config.displayName = "SQL Server (" + instance + ")";
  if (plat::svc::CreateService(service, config) != ERROR_SUCCESS) throw Failure{"the service cannot be registered"};
  plat::reg::Key key, setupKey, servers;
  std::vector<std::string> instances;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kSqlServerKey, key) != ERROR_SUCCESS)
    throw Failure{"the instance cannot be listed"};
  key.GetMultiString(kInstalledInstancesValue, instances);
  if (std::find(instances.begin(), instances.end(), instance) == instances.end()) instances.push_back(instance);
  const std::string uri = "postgresql:///?host=" + PercentEncoded(folder) + "&port=" + std::to_string(port);
  if (key.SetMultiString(kInstalledInstancesValue, instances) != ERROR_SUCCESS ||
      key.CreateSubKey(instance + "\\Setup", setupKey) != ERROR_SUCCESS ||
      setupKey.SetString(kSqlDataRootValue, data) != ERROR_SUCCESS ||
      plat::reg::Key::Create(plat::reg::Hive::LocalMachine, plat::sqldb::kInstanceServersKey, servers) != ERROR_SUCCESS ||
      servers.SetString(instance, uri) != ERROR_SUCCESS)
    throw Failure{"the instance cannot be listed"};
  out << "instance " << instance << " (service " << service << ") at " << uri
      << (network ? " and 127.0.0.1:" + std::to_string(port) : std::string()) << "\n";
}

void Stop(std::map<std::string, std::string>& kv) {
  std::string instance = kv["INSTANCENAME"];
  if (instance.empty()) instance = plat::sqldb::kDefaultInstanceName;
  if (!IsName(instance, kMaxInstanceChars) && instance != plat::sqldb::kDefaultInstanceName)
    throw Failure{"the instance name is not valid"};
  plat::reg::Key key;
  std::string data;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, std::string(kSqlServerKey) + "\\" + instance + "\\Setup", key) !=
          ERROR_SUCCESS ||
      key.GetString(kSqlDataRootValue, data) != ERROR_SUCCESS)
    throw Failure{"the instance " + instance + " is not installed"};
  Run({"pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "60", "stop"},
      std::filesystem::path(data).parent_path().string() + "/setup.log");
}

}  // namespace

int SqlExprMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::map<std::string, std::string> kv;
  bool stop = false;
  for (const std::string& a : args) {
    if (a == "/qn" || a == "/qb") continue;
    if (a == "/stop") {
      stop = true;
      continue;
    }
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      err << "usage: setup KEY=VALUE... /qn|/qb, or setup /stop INSTANCENAME=<name>\n";
      return 2;
    }
    kv[plat::AsciiUpper(a.substr(0, eq))] = a.substr(eq + 1);
  }
  try {
    if (stop)
      Stop(kv);
    else
      Install(kv, out);
  } catch (const Failure& f) {
    err << "setup: " << f.why << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velmoran::sqlexpr

#include "tests/support/peer_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback_port.h"

namespace velmoran::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends `request` and reads until the peer closes or 5 s pass.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return {};
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return {};
  }
  std::string answer;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (Clock::now() < deadline && answer.size() < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

TempFolder MakeDir(const char* prefix) {
  TempFolder dir(prefix);
  // Daemons that drop to another account must read their configuration.
  constexpr fs::perms kReadable =
      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  if (!dir.empty()) fs::permissions(dir.path(), fs::perms::owner_all | kReadable);
  return dir;
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Ends a process group started with `detached` (its leader's pid): TERM, then
// KILL after `graceMs`.
void StopGroup(plat::proc::Process& p, DWORD graceMs) {
  if (!p.IsValid()) return;
  kill(-p.Pid(), SIGTERM);
  if (p.Wait(graceMs) != WAIT_OBJECT_0) {
    kill(-p.Pid(), SIGKILL);
    p.Wait(5000);
  }
  kill(-p.Pid(), SIGKILL);  // workers that outlived their leader
  p = plat::proc::Process();
}

bool Spawn(const std::vector<std::string>& argv, const fs::path& log, plat::proc::Process& out, std::string& why) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.detached = true;
  o.stdoutPath = log.string();
  o.stderrPath = log.string();
  if (plat::proc::Process::Spawn(o, out) != ERROR_SUCCESS) {
    why = "cannot start " + argv[0];
    return false;
  }
  return true;
}

std::string ReadAll(const fs::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Tail(const fs::path& log) {
  const std::string text = ReadAll(log);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

int HttpGet(uint16_t port, const std::string& path, std::string* body) {
  std::string a = Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (a.compare(0, 9, "HTTP/1.1 ") != 0 && a.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
  if (body) {
    size_t end = a.find("\r\n\r\n");
    *body = end == std::string::npos ? std::string() : a.substr(end + 4);
  }
  return std::atoi(a.c_str() + 9);
}

// ---- spamd ----

bool SpamdServer::Installed() { return access(kProgram, X_OK) == 0; }

SpamdServer::~SpamdServer() { Stop(); }

bool SpamdServer::Start(std::string& why, int children, const std::string& extraRules) {
  m_dir = MakeDir("velmoran-spamd");
  m_port = FreeLoopbackPort();
  if (m_dir.empty() || m_port == 0) {
    why = "no temporary folder or port";
    return false;
  }
  fs::create_directories(m_dir / "site");
  fs::create_directories(m_dir / "home");
  // The plug-in list of the installation, and local settings that keep the
  // checks on this machine.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/spamassassin", ec)) {
    if (e.path().extension() == ".pre") fs::copy_file(e.path(), m_dir / "site" / e.path().filename(), ec);
  }
  WriteFile(m_dir / "site" / "local.cf",
            "use_bayes 0\nbayes_auto_learn 0\nskip_rbl_checks 1\ndns_available no\n" + extraRules + "\n");
  for (const auto& e : fs::recursive_directory_iterator(m_dir.path(), ec)) {
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read | fs::perms::owner_read |
                                  (e.is_directory() ? fs::perms::others_exec | fs::perms::group_exec |
                                                          fs::perms::owner_all
                                                    : fs::perms::owner_write),
                    fs::perm_options::add, ec);
  }
  const std::string n = std::to_string(children);
  std::vector<std::string> argv{kProgram,
                                "--listen=127.0.0.1:" + std::to_string(m_port),
                                "--local",
                                "--nouser-config",
                                "--siteconfigpath=" + (m_dir / "site").string(),
                                "--pidfile=" + (m_dir / "spamd.pid").string(),
                                "--helper-home-dir=" + (m_dir / "home").string(),
                                "--min-children=" + n,
                                "--max-children=" + n,
                                "--syslog=stderr"};
  if (geteuid() == 0) argv.push_back("--username=nobody");
  if (!Spawn(argv, m_dir / "spamd.log", m_process, why)) return false;
  // Ready once it answers and its log shows every child idle ("prefork:
  // child states: II"): a child still being spawned holds up the next
  // connection on a loaded machine.
  const std::string allIdle = "child states: " + std::string(static_cast<size_t>(children), 'I') + "\n";
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (Exchange(m_port, "PING SPAMC/1.5\r\n\r\n").find("PONG") != std::string::npos &&
        ReadAll(m_dir / "spamd.log").find(allIdle) != std::string::npos) {
      return true;
    }
    if (!m_process.IsAlive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "spamd did not answer: " + Tail(m_dir / "spamd.log");
  Stop();
  return false;
}

void SpamdServer::Stop() {
  StopGroup(m_process, 10000);
  m_dir.Remove();
}

// ---- rspamd ----

bool RspamdServer::Installed() { return access(kProgram, X_OK) == 0; }

RspamdServer::~RspamdServer() { Stop(); }

bool RspamdServer::Start(std::string& why, const std::string& actions) {
  m_dir = MakeDir("velmoran-rspamd");
  m_port = FreeLoopbackPort();
  if (m_dir.empty() || m_port == 0) {
    why = "no temporary folder or port";
    return false;
  }
  for (const char* sub : {"local", "db", "run", "log"}) fs::create_directories(m_dir / sub);
  // The installation's modules and scores with one normal worker of our own;
  // no controller or proxy worker.
  std::string conf = ".include \"$CONFDIR/common.conf\"\n"
                     "options {\n  pidfile = \"$RUNDIR/rspamd.pid\";\n  .include \"$CONFDIR/options.inc\"\n}\n"
                     "logging {\n  type = \"file\";\n  filename = \"$LOGDIR/rspamd.log\";\n  level = \"error\";\n}\n"
                     "worker \"normal\" {\n  bind_socket = \"127.0.0.1:" +
                     std::to_string(m_port) + "\";\n  .include \"$CONFDIR/worker-normal.inc\"\n}\n";
  WriteFile(m_dir / "rspamd.conf", conf);
  if (!actions.empty()) {
    fs::create_directories(m_dir / "local" / "override.d");
    WriteFile(m_dir / "local" / "override.d" / "actions.conf", actions + "\n");
  }
  std::vector<std::string> argv{kProgram,
                                "-f",
                                "-i",
                                "-c",
                                (m_dir / "rspamd.conf").string(),
                                "--var=LOCAL_CONFDIR=" + (m_dir / "local").string(),
                                "--var=DBDIR=" + (m_dir / "db").string(),
                                "--var=RUNDIR=" + (m_dir / "run").string(),
                                "--var=LOGDIR=" + (m_dir / "log").string()};
  if (!Spawn(argv, m_dir / "rspamd.out", m_process, why)) return false;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    if (HttpGet(m_port, "/ping") == 200) return true;
    if (!m_process.IsAlive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why = "rspamd did not answer: " + Tail(m_dir / "rspamd.out") + Tail(m_dir / "log" / "rspamd.log");
  Stop();
  return false;
}

void RspamdServer::Stop() {
  StopGroup(m_process, 15000);
  m_dir.Remove();
}

// ---- asapd ----

AsapdProcess::~AsapdProcess() { Stop(); }

bool AsapdProcess::Start(const std::string& binary, std::string& why, const std::string& rulesFile) {
  m_port = FreeLoopbackPort();
  plat::proc::SpawnOptions o;
  o.argv = {binary, "--listen", "127.0.0.1:" + std::to_string(m_port)};
  if (!rulesFile.empty()) {
    o.argv.push_back("--rules");
    o.argv.push_back(rulesFile);
  }
  o.stdoutPath = "/dev/null";
  if (plat::proc::Process::Spawn(o, m_process) != ERROR_SUCCESS) {
    why = "cannot start " + binary;
    return false;
  }
  if (WaitForStatus(200)) return true;
  why = "asapd did not answer on port " + std::to_string(m_port);
  Stop();
  return false;
}

void AsapdProcess::Stop() {
  if (!m_process.IsValid()) return;
  m_process.Kill(SIGTERM);
  if (m_process.Wait(10000) != WAIT_OBJECT_0) m_process.Kill(SIGKILL);
  m_process.Wait(5000);
  m_process = plat::proc::Process();
}

bool AsapdProcess::Down() { return m_process.Kill(SIGUSR1) && WaitForStatus(503); }

bool AsapdProcess::Up() { return m_process.Kill(SIGUSR2) && WaitForStatus(200); }

bool AsapdProcess::WaitForStatus(int httpStatus) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (HttpGet(m_port, "/ping") == httpStatus) return true;
    if (!m_process.IsAlive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---- postfix ----

bool PostfixServer::Installed() {
  return access(kProgram, X_OK) == 0 && access(kSendmail, X_OK) == 0 && access("/etc/postfix/master.cf", R_OK) == 0;
}

PostfixServer::~PostfixServer() { Stop(); }

bool PostfixServer::Start(std::string& why, const std::vector<std::string>& localParts, const std::string& domain,
                          const Additions& additions) {
  m_dir = MakeDir("velmoran-postfix");
  if (m_dir.empty()) {
    why = "no temporary folder";
    return false;
  }
  const fs::path conf = m_dir / "conf";
  for (const char* sub : {"conf", "queue", "data", "vmail"}) fs::create_directories(m_dir / sub);
  // getpwnam's record is overwritten by the next call: keep the ids.
  struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
  } postfix, nobody;
  for (auto [name, ids] : {std::pair{"postfix", &postfix}, std::pair{"nobody", &nobody}}) {
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr) {
      why = std::string("no account ") + name;
      return false;
    }
    *ids = {pw->pw_uid, pw->pw_gid};
  }
  if (chown((m_dir / "data").c_str(), postfix.uid, postfix.gid) != 0 ||
      chown((m_dir / "vmail").c_str(), nobody.uid, nobody.gid) != 0) {
    why = "cannot hand the data and mail folders over";
    return false;
  }
  const std::string d = m_dir.string();
  WriteFile(conf / "main.cf",
            "compatibility_level = 3.6\n"
            "queue_directory = " +
                d +
                "/queue\n"
                "data_directory = " +
                d +
                "/data\n"
                "maillog_file = " +
                d +
                "/maillog\n"
                "maillog_file_prefixes = " +
                fs::temp_directory_path().string() +
                "\n"
                "myhostname = mail." +
                domain +
                "\n"
                "mydestination =\n"
                "inet_interfaces = loopback-only\n"
                "inet_protocols = ipv4\n"
                "alias_maps =\n"
                "alias_database =\n"
                "default_transport = error:outside delivery is off in tests\n"
                "relay_transport = error:outside delivery is off in tests\n"
                "virtual_mailbox_domains = " +
                domain +
                "\n"
                "virtual_mailbox_base = " +
                d +
                "/vmail\n"
                "virtual_mailbox_maps = texthash:" +
                conf.string() +
                "/mailboxes\n"
                "virtual_minimum_uid = 1\n"
                "virtual_uid_maps = static:" +
                std::to_string(nobody.uid) +
                "\n"
                "virtual_gid_maps = static:" +
                std::to_string(nobody.gid) + "\n" + additions.mainCf);
  std::string mailboxes;
  for (const auto& local : localParts) mailboxes += local + "@" + domain + " " + local + "/\n";
  WriteFile(conf / "mailboxes", mailboxes);
  // The installation's services without any network listener.
  std::ifstream system("/etc/postfix/master.cf");
  std::string master, line;
  while (std::getline(system, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') continue;
    std::istringstream words(line);
    std::string service, type;
    words >> service >> type;
    if (type != "inet") master += line + "\n";
  }
  WriteFile(conf / "master.cf", master + additions.masterCf);

  plat::proc::SpawnOptions o;
  o.argv = {kProgram, "-c", conf.string(), "start"};
  o.captureOutput = true;
  plat::proc::Process p;
  std::string out;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) {
    why = "cannot start postfix";
    return false;
  }
  p.ReadOutput(out, 60000, 1 << 16);
  p.Wait(60000);
  if (p.ExitCode() != 0) {
    why = "postfix start failed: " + out + Tail(m_dir / "maillog");
    Stop();
    return false;
  }
  m_started = true;
  return true;
}

std::vector<std::string> PostfixServer::SendmailCommand() const {
  return {kSendmail, "-C", (m_dir / "conf").string()};
}

std::vector<fs::path> PostfixServer::WaitForMail(const std::string& localPart, size_t count, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<fs::path> files;
  while (true) {
    files.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_dir / "vmail" / localPart / "new", ec)) files.push_back(e.path());
    if (files.size() >= count || Clock::now() >= deadline) return files;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string PostfixServer::Log() const { return Tail(m_dir / "maillog"); }

void PostfixServer::Stop() {
  if (m_started) {
    plat::proc::SpawnOptions o;
    o.argv = {kProgram, "-c", (m_dir / "conf").string(), "stop"};
    o.captureOutput = true;
    plat::proc::Process p;
    std::string out;
    if (plat::proc::Process::Spawn(o, p) == ERROR_SUCCESS) {
      p.ReadOutput(out, 30000, 1 << 16);
      p.Wait(30000);
    }
    // Postfix's master lingers a moment after "stop"; its pid file names it.
    std::ifstream pidFile(m_dir / "queue" / "pid" / "master.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) {
      for (int i = 0; i < 100 && plat::proc::IsPidAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (plat::proc::IsPidAlive(pid)) kill(pid, SIGKILL);
    }
    m_started = false;
  }
  m_dir.Remove();
}

}  // namespace velmoran::test

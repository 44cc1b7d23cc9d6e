#include "bench/smtp_path/content_filters.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "standins/exchange/smtp/host_settings.h"
#include "tests/support/loopback_port.h"

namespace velmoran::bench {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReleaseProgram = "/usr/sbin/amavisd-release";

// The configuration: literal paths, since amavisd runs in taint mode and
// reads nothing from the environment here.
std::string Configuration(const fs::path& dir, uint16_t port, uint16_t backPort, int children,
                          const std::string& spamSiteConfig, uint16_t clamdPort) {
  const std::string d = dir.string();
  std::ostringstream c;
  c << "use strict;\n"
       "$ENV{PATH} = $path = '/usr/sbin:/usr/bin:/sbin:/bin';\n"
       "$daemon_user = 'amavis'; $daemon_group = 'amavis';\n"
       "$MYHOME = '"
    << d << "/home';\n$TEMPBASE = '" << d
    << "/tmp';\n$QUARANTINEDIR = " << (clamdPort ? "'" + d + "/quarantine'" : std::string("undef"))
    << "; $quarantine_subdir_levels = 0;\n"
    << "$helpers_home = $MYHOME; $db_home = \"$MYHOME/db\";\n"
       "$pid_file = \"$MYHOME/amavisd.pid\"; $lock_file = \"$MYHOME/amavisd.lock\";\n"
       "$do_syslog = 0; $LOGFILE = \"$MYHOME/amavis.log\"; $log_level = 0;\n"
       "$mydomain = 'bench.test'; $myhostname = 'amavis.bench.test';\n"
       "$max_servers = "
    << children << "; $max_requests = 1000; $child_timeout = 300;\n"
    << "$inet_socket_bind = '127.0.0.1'; $inet_socket_port = " << port << ";\n"
    << "@inet_acl = qw(127.0.0.1); @mynetworks = qw(127.0.0.0/8);\n"
       "$forward_method = 'smtp:[127.0.0.1]:"
    << backPort << "'; $notify_method = $forward_method;\n"
    << "@local_domains_maps = (['.']);\n";
  if (clamdPort == 0) {
    c << "@av_scanners = (); @bypass_virus_checks_maps = (1);\n";
  } else {
    // The whole mail in one clamd stream; discarded when infected, a copy
    // kept, nobody told.
    c << "@av_scanners = (['ClamAV-clamd-stream', \\&ask_daemon, [\"{}/*\", 'clamd:[127.0.0.1]:" << clamdPort
      << "'], qr/\\bOK$/m, qr/\\bFOUND$/m, qr/^.*?: (?!Infected Archive)(.*) FOUND$/m]);\n"
         "$final_virus_destiny = D_DISCARD; $virus_quarantine_method = 'local:virus-%m';\n"
         "$virus_admin = undef; @virus_admin_maps = (); $warnvirusrecip = 0; $warnvirussender = 0;\n";
  }
  c << "@av_scanners_backup = ();\n"
       "@bypass_banned_checks_maps = (1); @bypass_header_checks_maps = (1);\n"
       "$bypass_decode_parts = 1;\n"
       "$enable_dkim_verification = 0; $enable_dkim_signing = 0;\n"
       "$enable_db = 0; $enable_zmq = 0; $enable_ip_repu = 0; $enable_ldap = 0;\n"
       "@lookup_sql_dsn = (); @storage_sql_dsn = (); @storage_redis_dsn = ();\n";
  if (clamdPort == 0) {
    c << "$unix_socketname = undef;\n";
  } else {
    // Releases over AM.PDP on a UNIX socket in its home, without a secret.
    c << "$unix_socketname = \"$MYHOME/amavisd.sock\";\n"
         "$interface_policy{'SOCK'} = 'AMPDP';\n"
         "$policy_bank{'AMPDP'} = { protocol => 'AM.PDP', auth_required_release => 0 };\n";
  }
  if (spamSiteConfig.empty()) {
    c << "@spam_scanners = (); @bypass_spam_checks_maps = (1);\n";
  } else {
    c << "@spam_scanners = (['SpamAssassin', 'Amavis::SpamControl::SpamAssassin']);\n"
         "@bypass_spam_checks_maps = ();\n"
         "$sa_siteconfigpath = '"
      << spamSiteConfig
      << "'; $sa_local_tests_only = 1;\n"
         "$sa_mail_body_size_limit = 200 * 1024;\n"
         "$sa_tag_level_deflt = -9999; $sa_tag2_level_deflt = 5; $sa_kill_level_deflt = 9999;\n"
         "$sa_spam_subject_tag = '*** SPAM *** '; $final_spam_destiny = D_PASS;\n";
  }
  c << "1;\n";
  return c.str();
}

std::string Tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// amavisd-release with its socket path (fixed in the program) set to
// `socket`.
bool WriteReleaseProgram(const fs::path& to, const fs::path& socket) {
  std::ifstream in(kReleaseProgram, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string fixed = "$socketname = '/var/lib/amavis/amavisd.sock';";
  const size_t at = text.find(fixed);
  if (at == std::string::npos) return false;
  text.replace(at, fixed.size(), "$socketname = '" + socket.string() + "';");
  std::ofstream(to, std::ios::binary) << text;
  std::error_code ec;
  fs::permissions(to, fs::perms::owner_all, ec);
  return !ec;
}

int RunTool(const std::vector<std::string>& argv) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0 || p.Wait(60000) != 0) return -1;
  return static_cast<int>(p.ExitCode());
}

}  // namespace

bool StartListening(const std::vector<std::string>& argv, const fs::path& output, uint16_t port,
                    plat::proc::Process& process) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.stdoutPath = output.string();
  o.stderrPath = o.stdoutPath;
  if (plat::proc::Process::Spawn(o, process) != 0) return false;
  for (int i = 0; i < 1200 && process.IsAlive(); ++i) {
    if (test::ListensOn(process.Pid(), port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StopListening(plat::proc::Process& process, uint16_t port) {
  if (process.IsValid() && process.IsAlive()) {
    process.Kill(SIGTERM);
    if (process.Wait(30000) != 0) {
      process.Kill(SIGKILL);
      process.Wait(30000);
    }
  }
  process = plat::proc::Process();
  for (int i = 0; i < 600; ++i) {
    const int s = test::ConnectLoopback(port);
    if (s < 0) return;
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool MakeDaemonFolder(const fs::path& base, const std::string& prefix, const char* account,
                      std::initializer_list<const char*> owned, fs::path& dir, std::string& why) {
  const struct passwd* pw = getpwnam(account);
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  if (pw == nullptr || mkdtemp(tmpl.data()) == nullptr) {
    why = std::string("no account ") + account + " or no folder in " + base.string();
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  dir = tmpl;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const char* sub : owned) {
    fs::create_directories(dir / sub);
    if (::chown((dir / sub).c_str(), uid, gid) != 0) {
      why = std::string("cannot hand ") + account + " its folders";
      return false;
    }
  }
  return true;
}

ContentFilter::Use ContentFilter::Used() const {
  Use use = ProcessTreeUse(process().Pid());
  for (pid_t helper : m_helpers) {
    const Use more = ProcessTreeUse(helper);
    use.cpuSeconds += more.cpuSeconds;
    use.peakRssMiB += more.peakRssMiB;
  }
  return use;
}

ContentFilter::Use ContentFilter::ProcessTreeUse(pid_t root) {
  // /proc/<pid>/stat after the command's closing parenthesis: state (3),
  // ppid (4), ..., utime (14), stime (15), cutime (16), cstime (17);
  // /proc/<pid>/status: "VmHWM:  <kB> kB".
  struct Entry {
    pid_t parent = 0;
    uint64_t ticks = 0;
  };
  std::map<pid_t, Entry> processes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0;
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> state >> ppid;
    for (int i = 5; i < 14; ++i) fields >> skip;
    fields >> utime >> stime >> cutime >> cstime;
    processes[pid] = {static_cast<pid_t>(ppid), utime + stime + cutime + cstime};
  }
  uint64_t ticks = 0, peakKiB = 0;
  for (const auto& [pid, entry] : processes) {
    // Counted when `root` is the process itself or one of its ancestors.
    for (pid_t up = pid; up > 1;) {
      if (up == root) {
        ticks += entry.ticks;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("VmHWM:", 0) == 0) peakKiB += std::strtoull(line.c_str() + 6, nullptr, 10);
        break;
      }
      const auto parent = processes.find(up);
      up = parent == processes.end() ? 0 : parent->second.parent;
    }
  }
  return {static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
          static_cast<double>(peakKiB) / 1024.0};
}

bool InetinfoFilter::Install(std::string& why) {
  if (RunTool({m_inetinfo, "--install"}) != 0) {
    why = "inetinfo --install failed";
    return false;
  }
  if (RunTool({m_regsvr32, "/s", m_sink}) != 0) {
    why = "regsvr32 " + m_sink + " failed";
    return false;
  }
  return true;
}

bool InetinfoFilter::Start(std::string& why) {
  const fs::path output = plat::RootDir("log") / "inetinfo.out";
  if (StartListening({m_inetinfo}, output, m_port, m_process)) return true;
  why = "inetinfo did not come up: " + Tail(output);
  Stop();
  return false;
}

void InetinfoFilter::Stop() { StopListening(m_process, m_port); }

std::string InetinfoFilter::Settings() const {
  const exchange::smtp::HostSettings defaults;
  return "Workers " + std::to_string(defaults.workers) + " (the default), routing sink: " + m_sinkDescription;
}

AmavisdPeer::AmavisdPeer(uint16_t port, uint16_t backPort, int children, std::string spamSiteConfig, uint16_t clamdPort)
    : m_port(port),
      m_backPort(backPort),
      m_children(children),
      m_clamdPort(clamdPort),
      m_spamSiteConfig(std::move(spamSiteConfig)) {
  std::error_code ec;
  m_base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
}

bool AmavisdPeer::Installed() { return ::access(kProgram, X_OK) == 0 && getpwnam(kAccount) != nullptr; }

std::string AmavisdPeer::Version() {
  plat::proc::SpawnOptions o;
  o.argv = {kProgram, "-V"};
  o.captureOutput = true;
  plat::proc::Process p;
  std::string out;
  if (plat::proc::Process::Spawn(o, p) != 0) return "?";
  p.ReadOutput(out, 30000, 1 << 16);
  p.Wait(30000);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool AmavisdPeer::Start(std::string& why) {
  Stop();
  if (!MakeDaemonFolder(m_base, "velmoran-amavisd-", kAccount, {"home", "tmp", "quarantine"}, m_dir, why)) {
    Stop();
    return false;
  }
  std::ofstream(m_dir / "amavisd.conf") << Configuration(m_dir, m_port, m_backPort, m_children, m_spamSiteConfig,
                                                         m_clamdPort);
  fs::permissions(m_dir / "amavisd.conf",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  if (m_clamdPort != 0 && !WriteReleaseProgram(m_dir / "amavisd-release", m_dir / "home" / "amavisd.sock")) {
    why = std::string("cannot adapt ") + kReleaseProgram;
    return false;
  }
  // The master holds the listening socket; its children serve it.
  if (StartListening({kProgram, "-c", (m_dir / "amavisd.conf").string(), "foreground"}, m_dir / "stdout", m_port,
                     m_process))
    return true;
  why = "amavisd did not come up: " + Tail(m_dir / "stdout") + Tail(m_dir / "home" / "amavis.log");
  Stop();
  return false;
}

void AmavisdPeer::Stop() {
  StopListening(m_process, m_port);
  if (!m_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    m_dir.clear();
  }
}

std::string AmavisdPeer::Settings() const {
  const std::string checks = m_clamdPort != 0 ? "the virus check alone, each mail passed whole (MIME decoding "
                                                "bypassed) to clamd over TCP, infected mail discarded and kept in "
                                                "its quarantine folder, nobody notified; every other check off"
                             : m_spamSiteConfig.empty()
                                 ? "every check and MIME decoding bypassed, no scanners"
                                 : "SpamAssassin with spamd's site configuration (local tests only, tag2 level 5, "
                                   "subject tag \"*** SPAM *** \", spam passed), virus/banned/header checks and "
                                   "MIME decoding bypassed";
  return Version() + ", $max_servers " + std::to_string(m_children) + ", $max_requests 1000, " + checks +
         ", no DKIM/SQL/LDAP/Redis/DNS, $TEMPBASE in " + m_base.string() + ", $log_level 0, no syslog";
}

}  // namespace velmoran::bench

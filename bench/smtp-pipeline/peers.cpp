#include "bench/smtp-pipeline/peers.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/run_program.h"

namespace velmoran::pipeline {

namespace fs = std::filesystem;

namespace {

std::string Configuration(const fs::path& dir, uint16_t port, uint16_t clamdPort, int proxies) {
  const std::string d = dir.string();
  std::ostringstream c;
  c << "options {\n"
       "  pidfile = \""
    << d << "/run/rspamd.pid\";\n  filters = \"\";\n  explicit_modules = [];\n"
    << "  cache_file = \"" << d << "/db/symbols.cache\";\n"
    << "  dynamic_conf = \"" << d << "/db/rspamd_dynamic\";\n"
    << "  history_file = \"" << d << "/db/rspamd.history\";\n"
    << "  hs_cache_dir = \"" << d << "/db/\";\n"
    << "  control_socket = \"" << d << "/run/rspamd.sock mode=0600\";\n"
    << "  tempdir = \"" << d << "/tmp\";\n"
    << "  url_tld = \"" << d << "/tld.dat\";\n"
    << "  local_addrs = [127.0.0.0/8];\n"
       "  dns { nameserver = [\"127.0.0.1:53\"]; timeout = 1s; retransmits = 1; }\n"
       "  task_timeout = 20s;\n}\n"
    << "logging { type = \"file\"; filename = \"" << d << "/rspamd.log\"; level = \"notice\"; }\n"
    << "actions { reject = 15; add_header = 6; }\n"
       "modules { path = \"/usr/share/rspamd/plugins\"; }\n"
    << "worker \"rspamd_proxy\" {\n  bind_socket = \"127.0.0.1:" << port << "\";\n  milter = yes;\n"
    << "  timeout = 120s;\n  count = " << proxies << ";\n"
    << "  upstream \"local\" { default = yes; self_scan = yes; }\n"
       "  discard_on_reject = false;\n  quarantine_on_reject = false;\n}\n"
    << "antivirus {\n  clamav {\n    type = \"clamav\";\n    servers = \"127.0.0.1:" << clamdPort << "\";\n"
    << "    symbol = \"CLAM_VIRUS\";\n    action = \"reject\";\n    scan_mime_parts = false;\n"
       "    timeout = 10;\n    retransmits = 1;\n  }\n}\n";
  return c.str();
}

}  // namespace

bool RspamdMilterPeer::Installed() { return ::access(kProgram, X_OK) == 0 && getpwnam(kAccount) != nullptr; }

RspamdMilterPeer::RspamdMilterPeer(uint16_t port, uint16_t clamdPort, int proxies, fs::path base)
    : m_port(port), m_clamdPort(clamdPort), m_proxies(proxies), m_base(std::move(base)) {}

bool RspamdMilterPeer::Start(std::string& why) {
  Stop();
  if (!bench::MakeDaemonFolder(m_base, "velmoran-rspamd-", kAccount, {"db", "run", "tmp"}, m_dir,
                               why)) {
    Stop();
    return false;
  }
  std::ofstream(m_dir / "tld.dat") << "// ===BEGIN ICANN DOMAINS===\ncom\nnet\norg\ntest\n";
  std::ofstream(m_dir / "rspamd.conf") << Configuration(m_dir, m_port, m_clamdPort, m_proxies);
  if (bench::StartListening({kProgram, "-f", "-u", kAccount, "-g", kAccount, "-c", (m_dir / "rspamd.conf").string()},
                            m_dir / "stdout", m_port, m_process))
    return true;
  std::ifstream out(m_dir / "stdout");
  why = "rspamd did not come up: " + std::string(std::istreambuf_iterator<char>(out), {});
  Stop();
  return false;
}

void RspamdMilterPeer::Stop() {
  bench::StopListening(m_process, m_port);
  if (!m_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    m_dir.clear();
  }
}

std::string RspamdMilterPeer::Settings() const {
  std::string version;
  test::RunProgram({kProgram, "--version"}, fs::temp_directory_path(), &version);
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  return version + ", milter proxy (self_scan) with " + std::to_string(m_proxies) +
         " workers; the antivirus module alone: clamav, the whole mail to clamd over TCP, infected mail rejected "
         "at the end of DATA; no C filters, Lua rules or DNS/network modules; log at notice level; its folder "
         "(tmpdir) in " +
         m_base.string();
}

bool Hook(const test::PostfixLoop& loop, const std::string& domain, uint16_t receiverPort, int filterConnections,
          uint16_t milterPort, std::string& why) {
  const std::string conf = (loop.dir() / "conf").string();
  std::vector<std::string> mainCf{"postconf", "-c", conf, "-e", "virtual_mailbox_domains=", "relay_domains=" + domain,
                                  "default_transport=smtp", "relay_transport=smtp",
                                  "relayhost=[127.0.0.1]:" + std::to_string(receiverPort),
                                  // Connections to the filter and to the receiver are always kept
                                  // and reused. Cached only on demand, a burst after a pause opens
                                  // new connections while the idle cached ones still hold every
                                  // one of the filter's servers: the new ones wait for the cache to
                                  // drop those (2 s) before the filter greets them.
                                  "smtp_connection_cache_destinations=127.0.0.1",
                                  // No pause for a client whose mail comes faster than the queue
                                  // empties: the timed mails measure the filter, not the pause.
                                  "in_flow_delay=0s",
                                  // Every test mail comes from one client address: no cap on its
                                  // connections (the steady offer opens more than the default 50).
                                  "smtpd_client_connection_count_limit=0"};
  if (milterPort != 0) {
    for (std::string line : {"content_filter=", "milter_default_action=tempfail", "milter_protocol=6"})
      mainCf.push_back(line);
    mainCf.push_back("smtpd_milters=inet:127.0.0.1:" + std::to_string(milterPort));
  }
  const std::vector<std::vector<std::string>> steps{
      mainCf,
      {"postconf", "-c", conf, "-F", "scanfilter/unix/process_limit=" + std::to_string(filterConnections)},
      {"postfix", "-c", conf, "reload"}};
  for (const auto& argv : steps) {
    std::string out;
    if (test::RunProgram(argv, loop.dir(), &out) != 0) {
      why = argv[0] + " " + argv.back() + ": " + out;
      return false;
    }
  }
  // The master re-reads its configuration after answering.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return true;
}

std::vector<std::string> SettingsDiffer(const test::PostfixLoop& a, const test::PostfixLoop& b,
                                        const std::vector<std::string>& ignore) {
  auto settings = [](const test::PostfixLoop& loop) {
    std::string out;
    test::RunProgram({"postconf", "-c", (loop.dir() / "conf").string(), "-n"}, loop.dir(), &out);
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      // The loop's own folder is not a difference.
      std::string value = line.substr(eq + 3);
      const std::string folder = loop.dir().string();
      for (size_t at; (at = value.find(folder)) != std::string::npos;) value.replace(at, folder.size(), "<loop>");
      values[line.substr(0, eq)] = value;
    }
    return values;
  };
  std::map<std::string, std::string> x = settings(a), y = settings(b);
  std::set<std::string> names;
  for (const auto& [name, value] : x) names.insert(name);
  for (const auto& [name, value] : y) names.insert(name);
  std::vector<std::string> differ;
  for (const std::string& name : names) {
    if (std::find(ignore.begin(), ignore.end(), name) != ignore.end() || x[name] == y[name]) continue;
    differ.push_back(name + ": " + (x[name].empty() ? "(unset)" : x[name]) + " | " +
                     (y[name].empty() ? "(unset)" : y[name]));
  }
  return differ;
}

pid_t PostfixMaster(const test::PostfixLoop& loop) {
  std::ifstream in(loop.dir() / "queue" / "pid" / "master.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace velmoran::pipeline

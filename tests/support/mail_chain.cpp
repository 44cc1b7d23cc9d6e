#include "tests/support/mail_chain.h"

#include <signal.h>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/db/connection_pool.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "smtp-sink/sink/sink_module.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/wait.h"

namespace velmoran::test {
namespace fs = std::filesystem;

namespace {

// A tool run to its end with its standard streams inherited: its exit code.
int RunTool(const std::vector<std::string>& argv) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS || p.Wait(60000) != WAIT_OBJECT_0) return -1;
  return static_cast<int>(p.ExitCode());
}

}  // namespace

MailChain::MailChain()
    : m_scanServer(std::make_unique<ScanServerProcess>(ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY},
                                                       m_root.path(), ScanServerProcess::SharedAgent{})) {}

MailChain::~MailChain() {
  StopHost(SIGTERM);
  m_loop.Stop();
  m_scanServer.reset();
  m_quarantine.Stop(SIGTERM);
  if (m_serviceStop != nullptr) plat::CloseHandle(m_serviceStop);
  // The quarantine database's pools are process-wide and their connection
  // string does not name the root: the next chain must open its own.
  vlt::PoolRegistry::DestroyAll();
}

bool MailChain::SpamCheckingInstalled() {
  return SpamdServer::Installed() && fs::exists(fs::path(kSpamSamples) / "sample-spam.txt");
}

bool MailChain::Start(std::string& why, const std::vector<std::string>& localParts, SpamChecking spam,
                      const std::string& postfixMainCf) {
  auto fail = [&why](const std::string& step) {
    if (why.empty()) why = step;
    return false;
  };
  // The agent, shared by the sink and vlt, runs as the service "NVMA",
  // whose state both wait for at start-up; vlt's helper finds it answering.
  if (!m_agent.Install() || !m_agent.Start()) return fail("agent");
  std::string error;
  const std::string skip = m_quarantine.Prepare(plat::sqldb::Backend::SQLite, root(), error, false);
  if (!skip.empty() || !error.empty()) return fail("quarantine manager: " + skip + error);
  if (!Set(velmoran::oid::kMibVersion, "1") || !Set(velmoran::oid::kInternalDomains, kDomain, true) ||
      !Set(velmoran::oid::kIntranetHosts, "10.20.0.0/16", true))
    return fail("policy");
  // The protection service's record: the quarantine client works in its
  // folder's temp.
  plat::reg::Key service;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", service) !=
          ERROR_SUCCESS ||
      service.SetString("ImagePath", (root() / "svc/nvavmsed").string(), true) != ERROR_SUCCESS)
    return fail("protection service record");
  fs::create_directories(root() / "svc/temp");
  if (!m_quarantine.Start()) return fail("vlt");
  if (spam == SpamChecking::On && !StartSpamChecking(why)) return fail("spam checking");
  // The scan server of this machine, on its agent, which the sink's scan
  // client finds through policy and reaches in local mode (the defaults of
  // both).
  if (!m_scanServer->Start()) return fail("nvavsd");
  if (!Set(velmoran::oid::kTalmireAddress, m_scanServer->address(), true)) return fail("scan server address");
  // Postfix around the host, the sink registered from a folder of its own
  // with the type database beside it, its trace on.
  if (!m_loop.Start(why, localParts, kDomain, 4, postfixMainCf)) return fail("postfix");
  if (!m_loop.ConfigureHost()) return fail("host settings");
  plat::reg::Key debug;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, smtpsink::kDebugKey, debug) != ERROR_SUCCESS ||
      debug.SetDword("DebugOutput", 1) != ERROR_SUCCESS)
    return fail("sink trace");
  fs::create_directories(SinkDir());
  fs::permissions(SinkDir(), fs::perms::owner_all);
  const fs::path library = SinkDir() / "libnvsmtphk.so";
  std::error_code ec;
  fs::copy_file(NVSMTPHK_MODULE, library, ec);
  fs::copy_file(TYPEREC_DATABASE, SinkDir() / "typemagic.def", ec);
  if (ec) return fail("sink files");
  if (RunTool({INETINFO_BINARY, "--install"}) != 0 || RunTool({REGSVR32_BINARY, "/s", library.string()}) != 0)
    return fail("sink registration");
  // The protection service runs: its stop event exists, unsignalled.
  m_serviceStop = plat::CreateNamedEvent(smtpsink::kServiceStopEventName, true, false);
  if (m_serviceStop == nullptr) return fail("service stop event");
  return StartHost() || fail("inetinfo");
}

// spamd and asapd on loopback ports; the scan server's agent points the
// classification at asapd, and the heuristic spam engine is installed on the
// scan server's root as its own product installs it, asking this spamd.
bool MailChain::StartSpamChecking(std::string& why) {
  if (!m_spamd.Start(why) || !m_asapd.Start(ASAPD_BINARY, why)) return false;
  const std::string spamd = "127.0.0.1:" + std::to_string(m_spamd.port());
  if (!m_scanServer->StartAgent() ||
      m_scanServer->Ctl({"policy", "set", nvavsd::oid::kCSDKServerAddress, "127.0.0.1", "--string"}) != 0 ||
      m_scanServer->Ctl({"policy", "set", nvavsd::oid::kCSDKServerPort, std::to_string(m_asapd.port())}) != 0 ||
      m_scanServer->Run({NVAS_INSTALL_BINARY, NVAS_MODULE, (m_scanServer->root() / "spamscanner").string(), spamd}) !=
          0) {
    why = "scan server's spam settings";
    return false;
  }
  return true;
}

bool MailChain::StartHost() {
  plat::proc::SpawnOptions o;
  o.argv = {INETINFO_BINARY};
  if (plat::proc::Process::Spawn(o, m_host) != ERROR_SUCCESS) return false;
  return Eventually([this] {
    plat::svc::SERVICE_STATUS s;
    return HostAlive() && plat::svc::QueryServiceStatus("SMTPSVC", s) == ERROR_SUCCESS &&
           s.currentState == plat::svc::SERVICE_RUNNING;
  });
}

void MailChain::StopHost(int sig) {
  if (!HostAlive()) return;
  m_host.Kill(sig);
  if (m_host.Wait(30000) != WAIT_OBJECT_0) {
    m_host.Kill(SIGKILL);
    m_host.Wait(30000);
  }
}

std::string MailChain::Trace() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(SinkDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".log" || name.rfind("nvsmtphk_", 0) != 0 || name.find("_scip") != name.npos)
      continue;
    std::string text = ReadFileBytes(entry.path());
    if (text.find("current process is : inetinfo") != std::string::npos) return text;
  }
  return {};
}

std::string MailChain::WaitForDelivered(const std::string& localPart, const std::string& marker, int timeoutMs) const {
  std::string found;
  Eventually(
      [&] {
        for (const fs::path& file : m_loop.WaitForMail(localPart, 0, 0)) {
          std::string text = PostfixLoop::Delivered(file);
          if (text.find(marker) != std::string::npos) {
            found = std::move(text);
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(timeoutMs));
  return found;
}

std::vector<MailChain::QuarantineRow> MailChain::QuarantineRows(const std::string& subject) {
  std::vector<QuarantineRow> rows;
  const auto r = m_quarantine.Sql(
      "SELECT QuarantineId, TypeId, Reason, StoragePath FROM Messages WHERE Subject=? ORDER BY QuarantineId",
      {plat::sqldb::Value::Text(subject)});
  for (const auto& row : r.rows)
    rows.push_back({row[0].AsInt(), row[1].AsInt(), row[2].AsInt(),
                    row[3].kind() == plat::sqldb::Value::Kind::Text ? row[3].AsText() : std::string()});
  return rows;
}

}  // namespace velmoran::test

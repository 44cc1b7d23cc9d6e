#include "tests/support/slapd/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry/registry.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"

namespace velmoran::test {

namespace {

constexpr const char kSlapd[] = "/usr/sbin/slapd";
constexpr const char kSlapadd[] = "/usr/sbin/slapadd";
constexpr const char kSystemSchemaDir[] = "/etc/ldap/schema/";
constexpr int kStartAttempts = 5;
constexpr auto kReadyWait = std::chrono::seconds(60);
constexpr DWORD kStopWaitMs = 10000;

bool CanConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool SlapdAvailable() { return access(kSlapd, X_OK) == 0 && access(kSlapadd, X_OK) == 0; }

Slapd::~Slapd() { Stop(); }

bool Slapd::Start(const SlapdConfig& config, std::string* error) {
  m_dir = TempFolder("velmoran-slapd");
  if (m_dir.empty()) {
    if (error) *error = "mkdtemp failed";
    return false;
  }
  std::filesystem::create_directory(m_dir / "db");
  std::filesystem::path conf = m_dir / "slapd.conf";
  {
    std::ofstream out(conf);
    for (const char* s : {"core", "cosine", "inetorgperson"})
      out << "include " << kSystemSchemaDir << s << ".schema\n";
    for (const std::string& s : config.schemaFiles) out << "include " << s << "\n";
    out << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "pidfile " << (m_dir / "slapd.pid").string() << "\n"
        << "argsfile " << (m_dir / "slapd.args").string() << "\n"
        << "sizelimit unlimited\n"
        << "database mdb\nmaxsize 8589934592\n"
        << "suffix \"" << config.suffix << "\"\n"
        << "directory " << (m_dir / "db").string() << "\n"
        << "index objectClass eq\n";
    for (const std::string& a : config.equalityIndexes) out << "index " << a << " eq\n";
  }
  std::filesystem::path load = m_dir / "load.ldif";
  {
    std::ofstream out(load);
    for (const std::string& f : config.ldifFiles) out << ReadFile(f) << "\n\n";
    out << config.ldifText;
  }
  plat::proc::SpawnOptions add;
  add.argv = {kSlapadd, "-q", "-f", conf.string(), "-l", load.string()};
  add.stdoutPath = add.stderrPath = (m_dir / "slapadd.log").string();
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(add, p) != ERROR_SUCCESS || p.Wait(INFINITE) != WAIT_OBJECT_0 ||
      p.ExitCode() != 0) {
    if (error) *error = "slapadd failed: " + ReadFile(m_dir / "slapadd.log");
    return false;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    if (Launch(conf, error)) return true;
  return false;
}

bool Slapd::Launch(const std::filesystem::path& conf, std::string* error) {
  m_port = FreeLoopbackPort();
  m_uri = "ldap://127.0.0.1:" + std::to_string(m_port) + "/";
  plat::proc::SpawnOptions run;
  run.argv = {kSlapd, "-f", conf.string(), "-h", m_uri, "-d", "0"};
  run.stdoutPath = run.stderrPath = (m_dir / "slapd.log").string();
  if (plat::proc::Process::Spawn(run, m_process) != ERROR_SUCCESS) {
    if (error) *error = "slapd could not be started";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!m_process.IsAlive()) break;
    if (ListensOn(m_process.Pid(), m_port) && CanConnect(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_process.Kill(SIGKILL);
  m_process.Wait(kStopWaitMs);
  if (error) *error = "slapd did not come up: " + ReadFile(m_dir / "slapd.log");
  return false;
}

void Slapd::Stop() {
  if (m_process.IsValid() && m_process.IsAlive()) {
    m_process.Kill(SIGTERM);
    if (m_process.Wait(kStopWaitMs) != WAIT_OBJECT_0) {
      m_process.Kill(SIGKILL);
      m_process.Wait(kStopWaitMs);
    }
  }
  m_process = plat::proc::Process();
  m_dir.Remove();
}

SlapdConfig OrganisationDirectory(std::string extraLdif) {
  SlapdConfig config;
  config.suffix = "DC=corp";
  config.schemaFiles = {VELMORAN_DIRECTORY_SCHEMA};
  config.ldifFiles = {VELMORAN_DIRECTORY_FIXTURE};
  config.ldifText = std::move(extraLdif);
  config.equalityIndexes = {"homeMDB", "cn", "mail"};
  return config;
}

std::unique_ptr<Slapd> StartOrganisationSlapd(std::string extraLdif, std::string* error) {
  auto slapd = std::make_unique<Slapd>();
  if (!slapd->Start(OrganisationDirectory(std::move(extraLdif)), error)) return nullptr;
  return slapd;
}

void UseDirectoryServer(const std::string& uri, DWORD timeoutSeconds) {
  if (timeoutSeconds == 0) timeoutSeconds = exchange::adsi::kDefaultDirectoryTimeoutSeconds;
  namespace reg = plat::reg;
  reg::Key key;
  reg::Key::Create(reg::Hive::LocalMachine, exchange::adsi::kDirectorySettingsKey, key);
  key.SetString(exchange::adsi::kDirectoryUriValue, uri);
  key.SetDword(exchange::adsi::kDirectoryTimeoutValue, timeoutSeconds);
}

std::string AppendMailboxStoreLdif(std::ostream& out, const std::string& name, const std::string& server,
                                   const std::array<uint8_t, 16>& guid) {
  using exchange::adsi::EscapeDnValue;
  std::string serverDn = "CN=" + EscapeDnValue(server) + "," + kServersDn;
  std::string dn = "CN=" + EscapeDnValue(name) + "," + kStorageGroupDn;
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < guid.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(guid[i]) << 16;
    if (i + 1 < guid.size()) n |= static_cast<uint32_t>(guid[i + 1]) << 8;
    if (i + 2 < guid.size()) n |= guid[i + 2];
    b64 += kB64[(n >> 18) & 63];
    b64 += kB64[(n >> 12) & 63];
    b64 += i + 1 < guid.size() ? kB64[(n >> 6) & 63] : '=';
    b64 += i + 2 < guid.size() ? kB64[n & 63] : '=';
  }
  out << "dn: " << dn << "\nobjectClass: top\nobjectClass: msExchMDB\nobjectClass: msExchPrivateMDB\n"
      << "cn: " << name << "\nobjectCategory: msExchPrivateMDB\nobjectGUID:: " << b64 << "\n"
      << "msExchOwningServer: " << serverDn << "\n\n";
  return dn;
}

void AppendMailUsersLdif(std::ostream& out, const MailUsers& users) {
  using exchange::adsi::EscapeDnValue;
  std::string container = "CN=" + EscapeDnValue(users.container) + ",DC=a,DC=corp";
  out << "dn: " << container << "\nobjectClass: top\nobjectClass: container\ncn: " << users.container << "\n\n";
  for (size_t i = 0; i < users.count; ++i) {
    std::string cn = users.prefix + std::to_string(i);
    out << "dn: CN=" << EscapeDnValue(cn) << "," << container << "\n"
        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: user\n"
        << "cn: " << cn << "\nsn: " << cn << "\nobjectCategory: person\ndisplayName: " << cn << "\n"
        << "mail: " << cn << "@corp.test\n"
        << "legacyExchangeDN: /o=First Organization/ou=First Administrative Group/cn=Recipients/cn=" << cn << "\n"
        << "proxyAddresses: SMTP:" << cn << "@corp.test\nproxyAddresses: smtp:" << cn << "@partner.test\n"
        << "homeMDB: " << users.storeDn << "\n"
        << "msExchHomeServerName: " << kLegacyServersPrefix << users.homeServer << "\n\n";
  }
}

}  // namespace velmoran::test

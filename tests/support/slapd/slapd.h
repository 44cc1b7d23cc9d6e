#pragma once
// A slapd (OpenLDAP 2.5) of a test's own: a new temporary folder holds its
// slapd.conf (core, cosine and inetorgperson schemas, then the given ones),
// an mdb database loaded from LDIF files with slapadd, its pid file and log;
// it listens on a free loopback port and is stopped (by its pid) and the
// folder removed when the object goes. The database has no size limit.
//
// The project's own directory (the stand-in's schema and organisation
// fixture, see standins/exchange/directory) comes from OrganisationDirectory;
// bulk mail users and stores are written as LDIF by the Append* helpers.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_folder.h"

namespace velmoran::test {

// True when slapd and slapadd are installed.
bool SlapdAvailable();

struct SlapdConfig {
  std::string suffix;
  std::vector<std::string> schemaFiles;
  std::vector<std::string> ldifFiles;
  // Loaded after the files.
  std::string ldifText;
  // Attributes with an equality index (objectClass always has one).
  std::vector<std::string> equalityIndexes;
};

class Slapd {
 public:
  Slapd() = default;
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Loads the LDIF and starts slapd; false with the reason in `error`.
  bool Start(const SlapdConfig& config, std::string* error);
  // Stops slapd (SIGTERM, then SIGKILL after 10 s) and removes the folder.
  void Stop();

  const std::string& Uri() const { return m_uri; }
  uint16_t Port() const { return m_port; }
  const std::filesystem::path& Dir() const { return m_dir.path(); }
  pid_t Pid() const { return m_process.Pid(); }

 private:
  bool Launch(const std::filesystem::path& conf, std::string* error);

  TempFolder m_dir;
  plat::proc::Process m_process;
  std::string m_uri;
  uint16_t m_port = 0;
};

// The stand-in's directory: its schema, the organisation fixture (suffix
// "DC=corp") and the LDIF text `extraLdif` after it.
SlapdConfig OrganisationDirectory(std::string extraLdif = {});
// A started slapd of the organisation; null (and the reason) when it does
// not start.
std::unique_ptr<Slapd> StartOrganisationSlapd(std::string extraLdif, std::string* error);
// Points the directory settings of the machine root in VELMORAN_ROOT at
// `uri`, with the directory's default time-out unless given (a loaded test
// machine can take seconds for one ranged read of a walk).
void UseDirectoryServer(const std::string& uri, DWORD timeoutSeconds = 0);

// Fixed names of the organisation fixture.
constexpr const char kConfigurationNc[] = "CN=Configuration,DC=corp";
constexpr const char kServersDn[] =
    "CN=Servers,CN=First Administrative Group,CN=Administrative Groups,CN=First Organization,"
    "CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
constexpr const char kStorageGroupDn[] =
    "CN=First Storage Group,CN=InformationStore,CN=EXCH,CN=Servers,CN=First Administrative Group,"
    "CN=Administrative Groups,CN=First Organization,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
constexpr const char kLegacyServersPrefix[] =
    "/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=";

// A mailbox store entry: `name` below the fixture's storage group of EXCH,
// owned by server `server` (a CN below kServersDn). Returns its DN.
std::string AppendMailboxStoreLdif(std::ostream& out, const std::string& name, const std::string& server,
                                   const std::array<uint8_t, 16>& guid);

// `count` mail users in a new container `container` (a CN) below
// "DC=a,DC=corp": cn "<prefix><i>", mail "<prefix><i>@corp.test", homeMDB
// `storeDn`, home server `homeServer`, two proxy addresses each.
struct MailUsers {
  std::string container;
  std::string prefix = "user";
  size_t count = 0;
  std::string storeDn;
  std::string homeServer = "EXCH";
};
void AppendMailUsersLdif(std::ostream& out, const MailUsers& users);

}  // namespace velmoran::test

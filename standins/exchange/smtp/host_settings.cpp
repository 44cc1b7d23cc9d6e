#include "standins/exchange/smtp/host_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace velmoran::exchange::smtp {
namespace {

struct NumberRow {
  const char* name;
  uint32_t HostSettings::*member;
  uint32_t min;
  uint32_t max;
};

constexpr NumberRow kNumbers[] = {
    {"ListenPort", &HostSettings::listenPort, 1, 65535},
    {"BackPort", &HostSettings::backPort, 1, 65535},
    {"Workers", &HostSettings::workers, 1, 1024},
    {"MaxClientConnections", &HostSettings::maxClientConnections, 1, 1024},
    {"SpoolThresholdBytes", &HostSettings::spoolThresholdBytes, 0, 1024u * 1024u * 1024u},
    {"RoutingMemoryBytes", &HostSettings::routingMemoryBytes, 1024u * 1024u, 0xFFFFFFFFu},
    {"MaxMessageBytes", &HostSettings::maxMessageBytes, 1024, 1024u * 1024u * 1024u},
    {"MaxRecipients", &HostSettings::maxRecipients, 1, 100000},
    {"MaxLineBytes", &HostSettings::maxLineBytes, 512, 65536},
    {"MaxErrors", &HostSettings::maxErrors, 1, 1000},
    {"CommandTimeoutMs", &HostSettings::commandTimeoutMs, 100, 3600000},
    {"DataTimeoutMs", &HostSettings::dataTimeoutMs, 100, 3600000},
    {"ReinjectTimeoutMs", &HostSettings::reinjectTimeoutMs, 100, 3600000},
    {"MaxGenerations", &HostSettings::maxGenerations, 0, 64},
    {"MaxMessagesPerMail", &HostSettings::maxMessagesPerMail, 1, 10000},
    {"Instance", &HostSettings::instance, 1, 999},
};

bool IsIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsAccountName(const std::string& text) {
  return !text.empty() && text.size() <= 32 && text[0] != '-' &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string::npos;
}

bool IsSocketPath(const std::string& text) {
  return text.size() > 1 && text.size() < 4096 && text[0] == '/' && text.find('\0') == std::string::npos;
}

struct TextRow {
  const char* name;
  std::string HostSettings::*member;
  bool (*valid)(const std::string&);
};

constexpr TextRow kTexts[] = {
    {"ListenAddress", &HostSettings::listenAddress, IsIpv4},
    {"BackAddress", &HostSettings::backAddress, IsIpv4},
    {"BackSocket", &HostSettings::backSocket, IsSocketPath},
    {"PostfixAccount", &HostSettings::postfixAccount, IsAccountName},
};

}  // namespace

HostSettings ReadHostSettings() {
  HostSettings s;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kHostSettingsKey, key) != ERROR_SUCCESS) return s;
  for (const NumberRow& row : kNumbers) {
    DWORD v = 0;
    if (key.GetDword(row.name, v) == ERROR_SUCCESS && v >= row.min && v <= row.max) s.*row.member = v;
  }
  for (const TextRow& row : kTexts) {
    std::string v;
    if (key.GetString(row.name, v) == ERROR_SUCCESS && row.valid(v)) s.*row.member = v;
  }
  return s;
}

TrustedAccounts::TrustedAccounts(const HostSettings& settings) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(settings.postfixAccount.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    m_known = true;
    m_postfix = found->pw_uid;
  }
}

bool SpoolFolder(std::string& path, std::string& why) {
  path = plat::RootDir(kSpoolFolder).string();
  // Checked and narrowed on the folder itself, never through a link.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool own = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && fchmod(fd, 0700) == 0;
  if (fd >= 0) close(fd);
  if (!own) why = "cannot use the spool folder " + path;
  return own;
}

}  // namespace velmoran::exchange::smtp

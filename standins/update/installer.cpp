#include "standins/update/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace pxsinstall {
namespace {

namespace fs = std::filesystem;

void Record(const char* record, const std::vector<std::string>& args) {
  const fs::path path = plat::MachineRoot() / record;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  std::ofstream(path, std::ios::app) << line << "\n";
}

// A member name as a relative path of plain components, or empty.
fs::path SafeMemberPath(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || name.size() > 1024) return {};
  fs::path out;
  std::string part;
  std::istringstream in(name);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
        part.find(':') != std::string::npos)
      return {};
    out /= part;
  }
  return out;
}

bool WriteMember(archive* a, const fs::path& target, size_t size) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.string() + ".setuprun";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
    if (written > size || write(fd, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) fs::remove(temp, ec);
  return ok;
}

// Unpacks; `result` receives the package's own result when it carries one.
bool Unpack(const std::string& package, const fs::path& folder, DWORD& result) {
  archive* a = archive_read_new();
  if (a == nullptr) return false;
  archive_read_support_format_zip(a);
  bool ok = archive_read_open_filename(a, package.c_str(), 65536) == ARCHIVE_OK;
  archive_entry* e = nullptr;
  size_t members = 0;
  while (ok) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK || ++members > kMaxMembers) {
      ok = false;
      break;
    }
    const char* rawName = archive_entry_pathname(e);
    const std::string name = rawName != nullptr ? rawName : "";
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    const la_int64_t size = archive_entry_size(e);
    const fs::path rel = SafeMemberPath(name);
    if (archive_entry_filetype(e) != AE_IFREG || rel.empty() || size < 0 ||
        static_cast<uint64_t>(size) > kMaxMemberBytes) {
      ok = false;
      break;
    }
    if (name == kResultMember) {
      char buf[32] = {};
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf - 1);
      result = n > 0 ? static_cast<DWORD>(strtoul(buf, nullptr, 10)) : 1;
      continue;
    }
    ok = WriteMember(a, folder / rel, static_cast<size_t>(size));
  }
  archive_read_free(a);
  return ok;
}

std::string InstallFolder() {
  plat::reg::Key key;
  std::string dir;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kScanServerKey, key) != ERROR_SUCCESS ||
      key.GetString("InstallationDirectory", dir) != ERROR_SUCCESS || dir.empty())
    return {};
  return plat::MapPath(dir).string();
}

void WriteResults(const std::string& resultsKey, DWORD result, const std::string& packageId) {
  const size_t cut = resultsKey.rfind('\\');
  if (cut == std::string::npos) return;
  plat::reg::Key handler, package;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, resultsKey.substr(0, cut), handler) != ERROR_SUCCESS)
    return;
  handler.SetDword("iupxsresult", result);
  if (handler.CreateSubKey("InstallationPackage", package) == ERROR_SUCCESS) package.SetString("PackageID", packageId);
}

}  // namespace

int SetupRunMain(const std::vector<std::string>& args) {
  Record(kSetupRunRecord, args);
  if (args.size() != 3 || args[0].rfind("/J:", 0) != 0 || args[1].rfind("/R:", 0) != 0 || args[2] != "/C") return 2;
  const std::string package = args[0].substr(3), resultsKey = args[1].substr(3);
  const std::string folder = InstallFolder();
  DWORD result = 0;
  const bool unpacked = !folder.empty() && Unpack(package, folder, result);
  if (!unpacked) result = 1;
  WriteResults(resultsKey, result, fs::path(std::string(plat::BaseName(package))).stem().string());
  return unpacked ? 0 : 1;
}

int ResetMain(const std::vector<std::string>& args) {
  Record(kResetRecord, args);
  return args.size() == 1 && args[0] == "-s" ? 0 : 1;
}

std::vector<std::string> RecordedRuns(const char* record) {
  std::vector<std::string> lines;
  std::ifstream in(plat::MachineRoot() / record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace pxsinstall

#include "console-plugin/web_console.h"

#include <strings.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/text/errortext.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/types.h"
#include "standins/dialogs/dialogs.h"

namespace velmoran::console {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The folder of the program an ImagePath starts (quoted or not), with a
// trailing '/'; empty when it names none.
std::string ImageFolder(const std::string& imagePath) {
  std::vector<std::string> argv = plat::proc::SplitCommandLine(imagePath);
  if (argv.empty()) return {};
  std::string program = plat::MapPath(argv[0]).string();
  size_t slash = program.find_last_of('/');
  if (slash == std::string::npos) return {};
  return program.substr(0, slash + 1);
}

}  // namespace

std::optional<std::string> ReadShortcutUrl(std::string_view ini) {
  bool inSection = false;
  std::optional<std::string> url;
  while (!ini.empty()) {
    size_t end = ini.find('\n');
    std::string_view line = Trim(ini.substr(0, end));
    ini = end == std::string_view::npos ? std::string_view() : ini.substr(end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inSection = close != std::string_view::npos && EqualNoCase(Trim(line.substr(1, close - 1)), "InternetShortcut");
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos || !EqualNoCase(Trim(line.substr(0, eq)), "URL")) continue;
    // The first URL of the section counts, as a profile reader takes it.
    std::string_view value = Trim(line.substr(eq + 1));
    if (!value.empty()) return std::string(value);
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> ReadShortcutFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kMaxShortcutFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  size_t got = static_cast<size_t>(in.gcount());
  if (got > kMaxShortcutFile) return std::nullopt;
  text.resize(got);
  return ReadShortcutUrl(text);
}

bool IsOpenableUrl(std::string_view target) {
  static constexpr std::string_view kScheme = "https://";
  if (target.size() <= kScheme.size() || target.size() > MAX_PATH - 1) return false;
  if (!EqualNoCase(target.substr(0, kScheme.size()), kScheme)) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool FindWebConsole(const std::string& ownDir, WebConsole& out) {
  std::string imagePath;
  if (plat::svc::OpenService(kWebUiService) == ERROR_SUCCESS) {
    plat::reg::Key key;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine,
                             std::string("SYSTEM\\CurrentControlSet\\Services\\") + kWebUiService,
                             key) == ERROR_SUCCESS &&
        key.GetString("ImagePath", imagePath) != ERROR_SUCCESS)
      imagePath.clear();
  }
  std::string folder = imagePath.empty() || imagePath.size() >= MAX_PATH ? std::string() : ImageFolder(imagePath);
  if (!folder.empty()) {
    out.workingDir = folder;
    out.target = ReadShortcutFile(std::filesystem::path(folder) / kShortcutFile).value_or(kDefaultWebConsole);
    out.target += kWebConsolePage;
    return true;
  }
  if (ownDir.empty()) return false;
  out.workingDir = ownDir;
  out.target = ownDir + kLauncherName;
  return true;
}

int OpenWebConsole(const WebConsole& console, const std::string& ownDir, const std::string& caption) {
  LONG error = ERROR_SUCCESS;
  if (IsOpenableUrl(console.target)) {
    if (dlg::ShellOpen(console.target)) return 0;
    error = ERROR_FILE_NOT_FOUND;
  } else if (!ownDir.empty() && console.target == ownDir + kLauncherName) {
    plat::proc::SpawnOptions o;
    o.argv = {console.target};
    o.workingDir = console.workingDir;
    o.detached = true;
    plat::proc::Process launcher;
    error = plat::proc::Process::Spawn(o, launcher);
    if (error == ERROR_SUCCESS) {
      launcher.Detach();
      return 0;
    }
  } else {
    // Neither a secure web address nor our launcher: not started.
    error = ERROR_ACCESS_DENIED;
  }
  char text[512] = {};
  if (NvFormatErrorText(NV_FACILITY_SYSTEM, error, text, sizeof(text)) == nullptr || text[0] == '\0') return -2;
  std::string message = std::string("Cannot start the VIZ console.\n") + text;
  if (message.size() > 511) message.resize(511);
  dlg::MessageBox(caption, message);
  return -2;
}

}  // namespace velmoran::console

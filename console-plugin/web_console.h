#pragma once
// The scan server's web console as the console plug-in finds and opens it:
// the web console daemon's service record "Norvane WebUI Daemon" names, by its
// ImagePath, the folder that holds "openit.url", an internet shortcut in INI
// form (section "InternetShortcut", key "URL"); without the file or key the
// console is https://127.0.0.1:25023. "/common/main.php" is appended. Without
// the service, the console is the launcher "fpxslui" beside the plug-in.
//
// Only an https address (at most MAX_PATH - 1 bytes with the page, no control
// characters) is opened, and only that launcher is ever started as a
// program: the shortcut file is not trusted to name a program.
//
// Plain functions; the caller owns the WebConsole record.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::console {

inline constexpr char kWebUiService[] = "Norvane WebUI Daemon";
inline constexpr char kShortcutFile[] = "openit.url";
inline constexpr char kDefaultWebConsole[] = "https://127.0.0.1:25023";
inline constexpr char kWebConsolePage[] = "/common/main.php";
inline constexpr char kLauncherName[] = "fpxslui";
// The shortcut file is read up to this size; a longer one counts as missing.
inline constexpr size_t kMaxShortcutFile = 64 * 1024;

struct WebConsole {
  std::string target;      // a web address or the launcher's path
  std::string workingDir;  // with a trailing '/'
};

// The value of key "URL" in section "InternetShortcut" of an INI text
// (names without regard to case, blanks around the value dropped); none when
// the section or key is missing or the value is empty.
std::optional<std::string> ReadShortcutUrl(std::string_view ini);
// The same from a file (none when it is missing, unreadable or too large).
std::optional<std::string> ReadShortcutFile(const std::filesystem::path& file);
// An https address (scheme in any case) of at most MAX_PATH - 1 bytes without
// control characters or blanks.
bool IsOpenableUrl(std::string_view target);

// Finds the web console for a plug-in in `ownDir` (with a trailing '/'):
// false when neither the service nor the plug-in's folder is known.
bool FindWebConsole(const std::string& ownDir, WebConsole& out);

// Opens the web console: 0, or -2 after a message box "Cannot start the VIZ
// console.\n<reason>" captioned `caption`.
int OpenWebConsole(const WebConsole& console, const std::string& ownDir, const std::string& caption);

}  // namespace velmoran::console

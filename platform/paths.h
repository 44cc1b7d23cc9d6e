#pragma once
// The machine root: every process finds its registry store, service state,
// sockets, named objects, installation tree, work and log folders below
// VELMORAN_ROOT (default /var/lib/velmoran).
//
// When the system makes the root itself it gives it kMachineRootMode: other
// accounts may pass through it to what they are given below (the call
// layer's sockets under run/com, spool folders) but may not list it.
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace plat {

// The root when VELMORAN_ROOT is not set.
constexpr const char kDefaultMachineRoot[] = "/var/lib/velmoran";
// The root as set in the environment now (read on every call so tests can
// switch roots).
std::filesystem::path MachineRoot();

// Mode of a machine root the system makes (umask applies on top).
constexpr mode_t kMachineRootMode = 0711;

// Makes the root with kMachineRootMode when it is missing (an existing one
// is left as it is); true when it is a directory.
bool CreateMachineRoot();

// A path below the root, created as a directory when `create` is set (the
// root as CreateMachineRoot makes it, the rest with the default mode).
std::filesystem::path RootDir(std::string_view rel, bool create = true);

// Maps a Windows-style path from settings or outside names onto the machine:
// "C:\Program Files\X" -> <root>/c/Program Files/X; "\\host\share\x" ->
// <root>/unc/host/share/x; an absolute POSIX path stays as it is; a relative
// path keeps both separators folded to '/'. ".." components are dropped.
std::filesystem::path MapPath(std::string_view path);

// "The Windows directory" (where set-up logs go) and "Common Files" (the
// shared folder of program files) as programs name them, and the folders
// below the root that stand for them (MapPath of the names; made when
// `create` is set).
constexpr const char kWindowsDirectoryName[] = "C:\\Windows";
constexpr const char kCommonFilesName[] = "C:\\Program Files\\Common Files";
std::filesystem::path WindowsDirectory(bool create = true);
std::filesystem::path CommonFilesDirectory(bool create = true);
// The Start menu's Programs folders, of all users and of the current user,
// as the shell names them; neither is made here.
constexpr const char kCommonProgramsName[] = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
constexpr const char kUserProgramsName[] = "C:\\Users\\Default\\Start Menu\\Programs";

// ExpandEnvironmentStrings: every %NAME% replaced by the variable of the
// process's environment; a name that is not set stays as written, '%'
// signs included.
std::string ExpandEnvironmentStrings(std::string_view text);

// The last component of an outside name, split on both '/' and '\'.
std::string_view BaseName(std::string_view path);

// The directory of the running executable, with a trailing '/'.
std::string ExecutableDir();

// A Unix socket address for `path`; a path too long for sun_path is reached
// through a descriptor of its directory (`dirFd`, closed by the caller once
// the address has been used).
bool MakeUnixAddress(const std::filesystem::path& path, sockaddr_un& addr, int& dirFd);

// Copies what is left to read from `in` to `out` (both open descriptors,
// left open): 0, or the errno of the read or write that failed
// (*writeFailed says which).
int CopyDescriptor(int in, int out, bool* writeFailed = nullptr);

}  // namespace plat

#pragma once
// The set-up helper library of the set-up plug-ins: INI sections, the
// target and common directories, the rollback file, the product's uninstall
// entry, directory trees, registry entries through the installer support
// library, and the search for a running process.
//
// - Strings are 8-bit; paths hold at most kMaxPath - 1 characters. Windows
//   paths ("C:\Prog\...") are kept as the plug-ins read them and mapped
//   below the machine root (plat::MapPath) where the file system is used.
// - The target and common directories are process-wide (GetTargetDir sets
//   them, TargetDir/CommonDir read them), as is GetDirectoryOfPath's buffer.
// - Every helper traces its failures (module "SETUP"); none shows a message.
// Not thread-safe: the engine calls one export at a time.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::setup {

constexpr size_t kMaxPath = MAX_PATH;
constexpr size_t kMaxRollbackName = 256;
constexpr size_t kMaxProcessIds = 1024;
constexpr const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\UnInstall";

enum class SectionForm { Module, Product };
// Module form: the module's file name without its directory. Product form:
// the key ProductSectionName of the set-up INI section named by it. 0 on
// success, 1 on failure.
int GetSectionName(void* module, const char* setupIni, char* out, size_t size, SectionForm form = SectionForm::Module);
// DestinationPath\TargetDirectory\ and DestinationPath\Common\; 0 or 1.
int GetTargetDir(const char* setupIni, const char* productSection);
const char* TargetDir();
const char* CommonDir();
// INI form: target directory + the product's RollbackFileName; 0 or 1.
int GetRollbackFileName(const char* productIni, const char* productSection, char* out, size_t size);
// Uninstall-entry form: 0, or 1 key not opened, 2 value not read, 3 value
// not a string, 4 no -f and double quote, 5 no closing double quote, 6 no
// backslash in the path.
int GetRollbackFileName(const char* productName, char* out, size_t size);
// 1 when the entry's DisplayName is a string, else 0.
int GetDisplayName(const char* productName, char* out, size_t size);
// 0 on success or when the entry is gone, 1 otherwise.
int RemoveUninstallEntry(const char* productName);
// The path cut after its last backslash (a process-wide buffer).
const char* GetDirectoryOfPath(const char* path);
void AppendBackslash(char* path, size_t size);
// A directory setting made absolute against `base`: a leading ".\" stands
// for `base`, a leading "..\" for its parent (a drive root stays itself),
// anything else is taken as it is. False (and `out` untouched) with an
// empty source, a size of 0 or a base shorter than 3 characters; the result
// is cut to `size` - 1 characters.
bool make_full_path(char* out, const char* source, const char* base, size_t size);
// A double quote, the target directory, the file name and a double quote.
int GetPluginImagePath(const char* fileName, char* out);
bool CopySetupFile(const char* source, const char* destination);
int CopyFileToDir(const char* destinationDir, const char* fileName);
bool CreateDirectoryTree(const char* path);
// 0 enough space, -1 directory not created, -2 not enough space, -3 free
// space not readable; the directory it made is removed again.
int CreateDirectoryTreeChecked(const char* path, DWORD requiredLow, DWORD requiredHigh);
int CreateRegistryEntry(const char* root, const char* keyPath, const char* valueName, const char* valueData,
                        int32_t valueKind);
// root: "HKEY_LOCAL_MACHINE" and the other root names. 1 on success, 0 on
// failure; *size is the buffer size in, the bytes read out.
int RegGetValueNT(const char* root, const char* keyPath, const char* valueName, char* out, DWORD* size);

// What SearchProcess lists processes with: the identifiers of at most
// kMaxProcessIds processes, and a process's first module's base name (false
// when it cannot be opened, e.g. it ended after the listing).
struct ProcessSource {
  std::function<bool(std::vector<pid_t>&)> list;
  std::function<bool(pid_t, std::string&)> baseName;
};
// The system's processes (/proc) that run under this machine root (their
// VELMORAN_ROOT, or the default root without one, is ours): a set-up looks
// for the programs of its own machine, never another root's. The base name
// is the executable's file name.
ProcessSource SystemProcesses();
// 1 found, 2 not running, 0 search failed. The name compares without case
// and at equal length. `libraryDir` is where the process-status library
// lies (traced only: the system's process list needs none).
int SearchProcess(const char* name, const char* libraryDir, const ProcessSource& source = SystemProcesses());

}  // namespace velmoran::setup

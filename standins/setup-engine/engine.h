#pragma once
// The set-up engine stand-in: setup-engine loads one set-up plug-in by
// absolute path and drives its exports as the engine and the uninstaller do,
// printing each export and its answer.
//
//   setup-engine install <plug-in> [--ini FILE] [--silent] [--direction N]
//                [--error-size N] [--set SECTION/KEY=VALUE]...
//                [--product-set SECTION/KEY=VALUE]... [--stop-after EXPORT]
//                [--kill-after EXPORT]
//     Without --ini it writes the set-up INI and product.ini below
//     <root>/setup (the plug-in's section named by PlugInIniFileSection),
//     with the --set and --product-set values on top. The machine it runs
//     on has the data-access components: their version (kDataAccessVersion,
//     HKLM\SOFTWARE\Microsoft\DataAccess value FullInstallVer) is written
//     when the machine lacks it. Order: section name,
//     PlugInVerifyConflicts, PlugInShowWizard, PlugInRemoveConflicts,
//     PlugInInitialize, PlugInPreInstall, PlugInInstall, PlugInPostInstall,
//     PlugInPostInstallRestart; after a failure PlugInGetLastError (a buffer
//     of --error-size bytes, 260 by default) and the run stops. A missing
//     export is passed over. --stop-after ends the run (exit code 0) once
//     that export succeeded; --kill-after ends the engine with SIGKILL right
//     after that export answered (an installation cut short).
//   setup-engine uninstall <plug-in> [--rollback FILE]
//     The uninstaller's _UninstInitialize@12 then _UninstUnInitialize@12
//     (also found without "@12"), else PlugInPreUnInstall, PlugInUnInstall
//     and PlugInPostUnInstall with the rollback file, in one load.
//   setup-engine detect|remove <remover> <product key>
//     DetectProduct or RemoveProduct of a product remover.
//
// Texts the plug-in leaves in buffers are read within the buffer's size,
// terminated or not. Exit code 0 when every step succeeded, 1 usage, 2 the
// plug-in cannot be loaded (or lacks the remover's export), 3 a step failed,
// was cancelled or went back.
//
// Single-threaded; the plug-in is called from this thread only.
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::setup_engine {

// The buffer sizes the engine hands out.
constexpr int kSectionBufferSize = 260;
constexpr int kDefaultErrorBufferSize = 260;
// The machine's data-access components.
constexpr const char kDataAccessKey[] = "SOFTWARE\\Microsoft\\DataAccess";
constexpr const char kDataAccessVersionValue[] = "FullInstallVer";
constexpr const char kDataAccessVersion[] = "2.81.1117.0";

int SetupEngineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmoran::setup_engine

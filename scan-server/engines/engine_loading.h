#pragma once
// Which engine modules the server loads at start-up, from where and in which
// order (g_theScanners), the spam scanner beside them, passing settings to
// them and unloading them at shutdown.
#include <cstdint>
#include <functional>
#include <string>

namespace nvavsd {

class FScanModule;

// One row of the built-in engine table.
struct BuiltInEngineRow {
  char letter;             // engine selection letter of "-e"
  const char* moduleFile;  // relative to the program directory
  int32_t id;
  const char* name;
  int32_t priority;
  const char* customSettings;
};
const BuiltInEngineRow* BuiltInEngineTable(size_t* count);

// The built-in display name of an engine id (also the spam scanner's), or
// empty.
std::string BuiltInEngineName(int32_t id);

// The settings' priority of an engine, else the built-in default, else 0.
int32_t EnginePriorityById(int32_t id);

// Module file of the spam scanner and its list file, in its directory.
constexpr const char* kSpamScannerModule = "libnvas.so";
constexpr const char* kSpamScannerListFile = "bwl.txt";
constexpr const char* kSpamScannerKey = "SOFTWARE\\Quillet\\Norvane\\Spam Scanner\\";
constexpr const char* kOrvolantSubdir = "Orvolant/";

struct EngineLoadConfig {
  std::string programDirectory;  // where the modules are; empty: the executable's directory
  std::string engineSelection;   // letters of "-e"; empty loads every row
  // Statistics start time; 0 (never started) keeps alert 150 of a missing
  // Tervel module quiet.
  uint32_t statisticsStartTime = 1;
  std::function<void(bool on)> setNoEngines;
  // Database update handling: directories in use.
  std::function<void(const std::string& avDir, const std::string& orvolantDir)> setInUseDirs;
  std::function<void(const std::string& spamDir)> setSpamInUseDir;
};

// 0 on success, -1 when the file framework cannot start, the stop event is
// set, or the spam scanner's object cannot be made.
int load_emx_scanners(const EngineLoadConfig& config);
// Gives every module its settings; the number of working modules.
int passSettingsToModules();
int unload_emx_scanners();
int load_spam_scanner(const EngineLoadConfig& config);
void unload_spam_scanner();
// The spam scanner's settings string (`listFile`: path of its list file).
void get_spamscanner_customsettings(std::string& out, const std::string& listFile);
// Gives the loaded spam scanner its settings string again (the proxy values
// of the engine settings changed); nothing when it is not loaded.
void update_spam_scanner_settings();
// The loaded spam scanner or null.
FScanModule* TheSpamScanner();

}  // namespace nvavsd

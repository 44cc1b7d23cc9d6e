#pragma once
// The agent set-up's smaller install steps: the management agent's client
// library copied next to the set-up, the uninstaller's customisation
// (icon, texts and pictures), and the Start-menu shortcuts of the readme
// and the web console.
//
// - Shortcuts are shortcut records (the installer support library's) named
//   "<Programs folder>\<group>\<name>.lnk"; the web console's
//   "Norvane Web Console.url" is a real INI file.
// - None of these steps fails the installation: failures are traced.
// Engine's thread only.
#include <string>
#include <string_view>

namespace velmoran::setup {

constexpr const char kManagementAgentKey[] = "SOFTWARE\\Quillet\\Norvane\\Management Agent";
constexpr const char kNvmaLibrary[] = "nvma32.dll";
constexpr const char kCustomizationKey[] = "SOFTWARE\\Quillet\\Norvane\\Customization\\NVUNINST";
constexpr const char kDefaultReadme[] = "..\\nvavmse-readme.html";
constexpr const char kDefaultWebConsole[] = "..\\Web User Interface\\bin\\nvwebcon.exe";
constexpr const char kWebConsoleUrlFile[] = "Norvane Web Console.url";
constexpr const char kWebConsoleShortcut[] = "Norvane Velmoran Web Console";
constexpr const char kWebConsoleDescription[] = "Manages the Norvane Velmoran with the console";
constexpr const char kShortcutExtension[] = ".lnk";

// The folder below the machine root where the set-up keeps what it needs
// while it runs (the engine's INI files are there too).
constexpr const char kSetupFolder[] = "setup";

// Copies the agent's nvma32.dll into `folder` (below the machine root)
// unless the switch `name` of the settings section is set. Neither the
// agent's file nor the copy is reached through a link, and only a regular
// file is copied; the copy is remembered for RemoveNvmaLibrary.
void PrepareNvmaLibrary(const char* setupIni, const char* settingsSection, const char* name,
                        std::string_view folder = kSetupFolder);
// Removes the copy PrepareNvmaLibrary made, if any (the last install export
// and the plug-in's unloading call it).
void RemoveNvmaLibrary();
// The uninstall entry's icon, the customisation's key and its files (from
// "<setupDir>\setup\...").
void WriteUninstallCustomization(const char* commonDir, const char* productSection,
                                 const std::string& setupDir = ".");
void create_shortcuts(const char* setupIni, const char* productSection, const char* productIni,
                      const char* settingsSection);
// Sets the description of the shortcut `name` of `group`.
void CreateOrModifyShortcut(const char* group, const char* name, const char* description);

}  // namespace velmoran::setup

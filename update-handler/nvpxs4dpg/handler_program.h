#pragma once
// The update handler's program: its trace log "nvpxs4dpg.<pid>.log" (the
// frame's), its parts (the alert records, the settings), which load before
// its command runs and unload after it, and its command line,
// as the update agent runs it:
//   (no argument)                         prints the banner, exit code 0
//   init                                  prints "subscribe pxs_720_bin", 0
//   install <channel> <version> <folder>  installs the package of the folder
//                                         and prints "status N", 0
//   anything else                         exit code 1, no output
// The version is a decimal integer (32 bits, optional sign).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/program/program_parts.h"
#include "update-handler/nvpxs4dpg/handler_settings.h"

namespace nvpxs4dpg {

inline constexpr char kBanner[] = "This is PXS handler for Norvane Automatic Update Agent\n";

// The size marker of the alert records of this (32-bit) deliverable.
class AlertRecordPart : public velmoran::program::Part {
 public:
  AlertRecordPart() : Part("alert records") {}
  bool load() override;
};

class SettingsPart : public velmoran::program::Part {
 public:
  SettingsPart() : Part("settings") {}
  bool load() override;
  const HandlerSettings& get() const { return m_settings; }

 private:
  HandlerSettings m_settings;
};

// A decimal version, or nothing.
std::optional<int32_t> ParseVersion(const std::string& text);

// Runs the command line's arguments (without the program's name) with the
// parts up; the exit code.
int RunCommand(const std::vector<std::string>& args, const HandlerSettings& settings);

}  // namespace nvpxs4dpg

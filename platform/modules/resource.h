#pragma once
// Custom resources: named blocks of bytes a module carries as build-time
// data (CustomResource.cmake puts them into the ELF section
// ".velmoran_rsrc"), found by type, name and language and read from the
// module's file, so any process can read them without running the module.
//
// The section is a run of records, little-endian, without gaps:
//   "VRSC", u32 record length (all of it), u16 language, u16 type length,
//   u16 name length, the type and name bytes, the data (the rest).
// A record that does not fit ends the run. Types and names compare without
// regard to ASCII case. No state; thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/modules/module.h"

namespace plat::mod {

inline constexpr const char* kResourceSection = ".velmoran_rsrc";
inline constexpr size_t kMaxResourceSection = 16u << 20;

// The data of the resource in a section's bytes.
std::optional<std::vector<uint8_t>> FindResourceIn(std::string_view section, std::string_view type,
                                                   std::string_view name, uint16_t language);
// The data of the resource in a loaded module's file (the executable for
// the null handle).
std::optional<std::vector<uint8_t>> FindModuleResource(HMODULE module, std::string_view type, std::string_view name,
                                                       uint16_t language);

}  // namespace plat::mod

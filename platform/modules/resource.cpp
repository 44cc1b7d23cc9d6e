#include "platform/modules/resource.h"

#include "platform/bytes.h"
#include "platform/modules/elf_section.h"
#include "platform/text.h"

namespace plat::mod {

std::optional<std::vector<uint8_t>> FindResourceIn(std::string_view section, std::string_view type,
                                                   std::string_view name, uint16_t language) {
  constexpr size_t kHead = 14;
  const auto* p = reinterpret_cast<const uint8_t*>(section.data());
  size_t at = 0;
  while (section.size() - at >= kHead && section.substr(at, 4) == "VRSC") {
    const uint32_t length = LoadU32le(p + at + 4);
    const uint16_t lang = LoadU16le(p + at + 8);
    const size_t typeLength = LoadU16le(p + at + 10);
    const size_t nameLength = LoadU16le(p + at + 12);
    if (length < kHead + typeLength + nameLength || length > section.size() - at) break;
    const std::string_view t = section.substr(at + kHead, typeLength);
    const std::string_view n = section.substr(at + kHead + typeLength, nameLength);
    if (lang == language && IEquals(t, type) && IEquals(n, name)) {
      const uint8_t* data = p + at + kHead + typeLength + nameLength;
      return std::vector<uint8_t>(data, p + at + length);
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> FindModuleResource(HMODULE module, std::string_view type, std::string_view name,
                                                       uint16_t language) {
  const std::string path = ModuleFileName(module);
  if (path.empty()) return std::nullopt;
  FileSource src(path);
  if (!src.IsOpen()) return std::nullopt;
  auto bytes = ReadElfSection(src, kResourceSection, kMaxResourceSection);
  if (!bytes) return std::nullopt;
  return FindResourceIn(*bytes, type, name, language);
}

}  // namespace plat::mod

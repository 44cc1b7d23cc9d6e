#include "foundation/modules/version_info.h"

#include <cstdio>

#include "platform/paths.h"
#include "platform/text.h"

namespace {
// Paths must be shorter than this, in UTF-16 units.
constexpr size_t kMaxVersionPath = 292;
}  // namespace

NvVersionInfo::NvVersionInfo(plat::mod::HMODULE module) {
  std::string file = plat::mod::ModuleFileName(module);
  if (!file.empty()) Load(std::move(file));
}

NvVersionInfo::NvVersionInfo(const std::string& path) { Load(path); }

void NvVersionInfo::Load(std::string path) {
  if (plat::Utf8ToUtf16(path).size() >= kMaxVersionPath) return;
  size_t start = path.find_first_not_of('"');
  if (start == std::string::npos) return;
  path.erase(0, start);
  while (!path.empty() && path.back() == '"') path.pop_back();
  auto block = plat::mod::ReadVersionRecord(plat::MapPath(path).string());
  if (!block) return;
  uint16_t language = 0;
  uint16_t codePage = 0;
  if (!block->FirstTranslation(language, codePage)) return;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04hX%04hX\\", language, codePage);
  m_prefix = prefix;
  m_block = std::move(block);
}

const char* NvVersionInfo::GetString(const char* name) const {
  if (!m_block || name == nullptr) return nullptr;
  const std::string* v = m_block->Query(m_prefix + name);
  return v != nullptr ? v->c_str() : nullptr;
}

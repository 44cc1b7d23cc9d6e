#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace velmoran::test {

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  std::string tmpl = ((ec ? std::filesystem::path("/tmp") : temp) / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
}

TempFolder::TempFolder(TempFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})), m_keep(other.m_keep) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    m_path = std::exchange(other.m_path, {});
    m_keep = other.m_keep;
  }
  return *this;
}

void TempFolder::Remove() {
  if (!m_path.empty() && !m_keep && std::getenv("VELMORAN_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  m_path.clear();
}

}  // namespace velmoran::test

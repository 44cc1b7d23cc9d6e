#include "tests/support/temp_root.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace velmoran::test {

TempRoot::TempRoot() : m_folder("velmoran-test") {
  if (m_folder.empty()) throw std::runtime_error("mkdtemp failed");
  if (const char* prev = std::getenv("VELMORAN_ROOT")) {
    m_previous = prev;
    m_hadPrevious = true;
  }
  setenv("VELMORAN_ROOT", m_folder.path().c_str(), 1);
}

TempRoot::~TempRoot() {
  if (m_hadPrevious) {
    setenv("VELMORAN_ROOT", m_previous.c_str(), 1);
  } else {
    unsetenv("VELMORAN_ROOT");
  }
}

std::string SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace velmoran::test

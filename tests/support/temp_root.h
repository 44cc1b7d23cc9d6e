#pragma once
// A fresh machine root per test: VELMORAN_ROOT points at a new temporary
// folder for the life of the object and the folder is removed afterwards
// (kept with VELMORAN_KEEP_TEST_ROOT, see temp_folder.h).
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace velmoran::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return m_folder.path(); }
  // A path below the root.
  std::filesystem::path operator/(const std::string& rel) const { return m_folder / rel; }

 private:
  TempFolder m_folder;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// A whole file's bytes (empty when it cannot be read), and a file written
// with exactly the given bytes.
std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// Absolute path of the running test executable (for re-running it as a
// child process in cross-process tests).
std::string SelfExecutable();

}  // namespace velmoran::test

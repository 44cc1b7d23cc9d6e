#pragma once
// A fresh machine root per test: VELMORAN_ROOT points at a new temporary
// folder for the life of the object and the folder is removed afterwards.
#include <filesystem>
#include <string>

namespace velmoran::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // A path below the root.
  std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }

 private:
  std::filesystem::path m_path;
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

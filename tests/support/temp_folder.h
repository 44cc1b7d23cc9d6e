#pragma once
// A temporary folder of a test, a fuzz target or a benchmark: a new folder
// "<temp>/<prefix>-XXXXXX" (mkdtemp, mode 0700) made by the constructor and
// removed with everything in it by the destructor, unless it is kept (Keep(),
// or VELMORAN_KEEP_TEST_ROOT set in the environment, to look at it after a
// run). Move-only: the folder belongs to one object at a time.
#include <filesystem>
#include <string>

namespace velmoran::test {

class TempFolder {
 public:
  // No folder.
  TempFolder() = default;
  // A new folder; empty() when it could not be made.
  explicit TempFolder(const std::string& prefix);
  ~TempFolder() { Remove(); }
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool empty() const { return m_path.empty(); }
  const std::filesystem::path& path() const { return m_path; }
  std::string string() const { return m_path.string(); }
  // A path below the folder.
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }

  // The folder stays when the object goes.
  void Keep() { m_keep = true; }
  // Removes the folder now (unless it is kept); the object then holds none.
  void Remove();

 private:
  std::filesystem::path m_path;
  bool m_keep = false;
};

}  // namespace velmoran::test

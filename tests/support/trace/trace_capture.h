#pragma once
// Sends the process's trace lines into a file below the test's root for the
// life of the object, so a test can see what was traced. One at a time per
// process (the trace facility is process-wide).
#include <filesystem>
#include <string>

namespace velmoran::test {

class TraceCapture {
 public:
  explicit TraceCapture(const std::filesystem::path& dir);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything traced so far.
  std::string Text();
  // How often `needle` occurs in it.
  size_t Count(const std::string& needle);

 private:
  std::filesystem::path m_path;
};

}  // namespace velmoran::test

#pragma once
// Sends the process's trace lines into a file below the test's root for the
// life of the object, so a test can see what was traced.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/trace/trace.h"

namespace velmoran::test {

class TraceCapture {
 public:
  explicit TraceCapture(const std::filesystem::path& dir) : m_path(dir / "trace.log") {
    DebugSetLogFile(m_path.c_str(), "w");
    DebugSetOptions(0xFFFFFFFFu, 255, false, false);
    DebugSetEnabled(true);
    g_debugOutput.store(true);
  }
  ~TraceCapture() {
    g_debugOutput.store(false);
    DebugClose();
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything traced so far.
  std::string Text() {
    DebugClose();
    std::ifstream in(m_path);
    std::stringstream s;
    s << in.rdbuf();
    DebugSetLogFile(m_path.c_str(), "a");
    return s.str();
  }
  size_t Count(const std::string& needle) {
    std::string text = Text();
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace velmoran::test

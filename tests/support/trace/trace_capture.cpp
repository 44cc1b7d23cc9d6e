#include "tests/support/trace/trace_capture.h"

#include <fstream>
#include <sstream>

#include "foundation/trace/trace.h"

namespace velmoran::test {

TraceCapture::TraceCapture(const std::filesystem::path& dir) : m_path(dir / "trace.log") {
  DebugSetLogFile(m_path.c_str(), "w");
  DebugSetOptions(0xFFFFFFFFu, 255, false, false);
  DebugSetEnabled(true);
  g_debugOutput.store(true);
}

TraceCapture::~TraceCapture() {
  g_debugOutput.store(false);
  DebugClose();
}

// Read while the log stays open: every line is one write(2), so the file
// holds whole lines. Closing it here would let another thread's next line
// reopen it in the capture's "w" mode and empty it.
std::string TraceCapture::Text() {
  std::ifstream in(m_path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t TraceCapture::Count(const std::string& needle) {
  std::string text = Text();
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace velmoran::test

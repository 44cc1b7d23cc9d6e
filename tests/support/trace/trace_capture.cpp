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

std::string TraceCapture::Text() {
  DebugClose();
  std::ifstream in(m_path);
  std::stringstream s;
  s << in.rdbuf();
  DebugSetLogFile(m_path.c_str(), "a");
  return s.str();
}

size_t TraceCapture::Count(const std::string& needle) {
  std::string text = Text();
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace velmoran::test

#pragma once
// The scan client part a program lists: the process's scan client started
// at start and stopped at stop.
//
// What the start reads differs by program (the settings store with the
// agent's error-action row, the on-demand scanner's settings copy), so the
// program gives its start and its stop. When the process traces, the scan
// client's own trace goes first to the program's file beside its module
// ("nvcipSetTrace('<file>')" traced under the program's trace module). A
// start that fails traces the program's failure text (error, level 1) and
// fails.
//
// Threads: start and stop on the program's start-up and shutdown thread.
#include <functional>
#include <string>

#include "foundation/program/program_parts.h"

namespace velmoran::scanclient {

struct ScanClientPartOptions {
  const char* traceModule = "";
  // The scan client's trace file (none: the client traces nothing of its
  // own).
  std::function<std::string()> traceFile{};
  // Starts the client from what the program reads; false when it did not.
  std::function<bool()> start{};
  const char* failureTrace = "nvcip_startup() failed\n";
  std::function<void()> stop{};
};

class ScanClientPart : public program::Part {
 public:
  explicit ScanClientPart(ScanClientPartOptions options) : Part("scan client"), m_options(std::move(options)) {}
  bool start() override;
  void stop() override;

 private:
  ScanClientPartOptions m_options;
};

}  // namespace velmoran::scanclient

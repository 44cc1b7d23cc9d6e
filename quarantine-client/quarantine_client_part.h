#pragma once
// The quarantine client part a program lists: the process's quarantine
// client (quarantine_client.h) made at start with the program's options and
// destroyed at stop.
//
// The settings store the client reads is taken at start (the program's
// store exists only once its settings part started). A client that does
// not start fails the start or lets the program go on without it, as the
// program asks; its failure is traced ("CreateQuarantineManager() failed",
// an error when it fails the start, else a warning, under the program's
// trace module) or left to the client's own trace.
//
// Threads: start and stop on the program's start-up and shutdown thread.
#include <functional>

#include "foundation/program/program_parts.h"
#include "quarantine-client/quarantine_client.h"

namespace velmoran::quarantine {

struct QuarantineClientPartOptions {
  const char* traceModule = "";
  // Its settings member is replaced by `settings` when that is given.
  QuarantineClientOptions client{};
  std::function<::CSettings*()> settings{};
  // Whether a client that does not start fails the start.
  bool required = false;
  // Whether that failure is traced here.
  bool failureTraced = false;
};

class QuarantineClientPart : public program::Part {
 public:
  explicit QuarantineClientPart(QuarantineClientPartOptions options = {})
      : Part("quarantine client"), m_options(std::move(options)) {}
  bool start() override;
  void stop() override;

 private:
  QuarantineClientPartOptions m_options;
};

}  // namespace velmoran::quarantine

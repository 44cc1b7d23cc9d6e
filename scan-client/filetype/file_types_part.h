#pragma once
// File-type recognition as a program part, listed as it is by every program
// that recognises attachment types.
//
// start() initialises the recogniser (it fails when the recogniser does
// not: "ftr_initialize() failed") and loads the type database at the path
// the program gives, asked for at start since a library knows its own
// folder only once loaded (a database that does not load is only traced:
// "ftr_updateMagicDatabase(<path>) Failed", and the recogniser goes on
// without it). stop() terminates the recogniser; an exception from it is
// traced ("EXCEPTION!!! in ftr_terminate()") and goes no further. Traces go
// to the program's module.
//
// Threads: start and stop on the program's start-up and shutdown thread.
#include <functional>
#include <string>

#include "foundation/program/program_parts.h"

namespace velmoran::scanclient {

class FileTypesPart final : public program::Part {
 public:
  FileTypesPart(const char* traceModule, std::function<std::string()> databasePath)
      : Part("file types"), m_traceModule(traceModule), m_databasePath(std::move(databasePath)) {}
  bool start() override;
  void stop() override;

 private:
  const char* m_traceModule;
  std::function<std::string()> m_databasePath;
};

}  // namespace velmoran::scanclient

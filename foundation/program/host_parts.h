#pragma once
// Parts that a library loaded by a host program lists (lazy_start.h): the
// crash handler set up for the library's module, and the library's stop
// event.
//
// CrashHandlerPart: start sets up the crash handler with the module (read at
// start, so the library can name its part before its load stores the
// handle) and the registry key of its settings; stop cleans it up.
//
// StopEventPart: start creates the event (unnamed, manual reset, not
// signalled; a failure is traced under the library's module with the
// system's error); stop closes it. Whoever waits on it or sets it reads it
// through event(), null while the part is stopped. signal() sets it: the
// library's way of telling its waits and threads that it stops.
#include <atomic>

#include "foundation/program/program_parts.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"

namespace velmoran::program {

class CrashHandlerPart : public Part {
 public:
  CrashHandlerPart(const plat::mod::HMODULE& module, const char* settingsKey)
      : Part("crash handler"), m_module(module), m_settingsKey(settingsKey) {}
  bool start() override;
  void stop() override;

 private:
  const plat::mod::HMODULE& m_module;
  const char* m_settingsKey;
};

class StopEventPart : public Part {
 public:
  explicit StopEventPart(const char* traceModule) : Part("stop event"), m_traceModule(traceModule) {}
  bool start() override;
  void stop() override;
  plat::Handle event() const { return m_event.load(); }
  void signal();

 private:
  const char* m_traceModule;
  std::atomic<plat::Handle> m_event{nullptr};
};

}  // namespace velmoran::program

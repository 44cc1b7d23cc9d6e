#include "foundation/program/program_frame.h"

#include <atomic>

#include "foundation/trace/trace.h"

namespace velmoran::program {

namespace {

std::atomic<PartList*> g_running{nullptr};

// Marks the frame's parts as the running ones for the scope.
class Running {
 public:
  explicit Running(PartList& parts) { g_running = &parts; }
  ~Running() { g_running = nullptr; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

bool StartUp(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  const auto start = [&] { return (!h.loads || frame.parts.load()) && frame.parts.start(); };
  return h.startFrame ? h.startFrame(start) : start();
}

void ShutDown(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  const auto stop = [&] {
    frame.parts.stop();
    if (h.loads) frame.parts.unload();
  };
  if (h.stopFrame)
    h.stopFrame(stop);
  else
    stop();
}

}  // namespace

int RunLife(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  Running running(frame.parts);
  if (h.life) return h.life();
  int code = 0;
  try {
    if (h.starting) h.starting();
    const bool up = StartUp(frame);
    if (!up) {
      code = h.startFailed ? h.startFailed() : 1;
    } else {
      code = h.serve ? h.serve() : 0;
    }
    if (up || !h.keepAfterFailedStart) {
      if (h.stopping) h.stopping();
      ShutDown(frame);
    }
    if (h.ended) h.ended();
  } catch (...) {
    if (h.lifeFailedTrace == nullptr) throw;
    NVTRACE("", TRACE_ERROR, 1, "%s", h.lifeFailedTrace);
  }
  return code;
}

int RunProgram(const ProgramFrame& frame, int argc, char** argv) {
  const FrameHooks& h = frame.hooks;
  Command command;
  int code = 0;
  try {
    command = h.command ? h.command(argc, argv) : Command{};
    switch (command.verb) {
      case Command::Verb::Exit:
        code = command.exitCode;
        break;
      case Command::Verb::Install:
        RunServiceVerb(kInstallOption, h.serviceTexts, command.account, command.password);
        code = command.exitCode;
        break;
      case Command::Verb::Remove:
        RunServiceVerb(kRemoveOption, h.serviceTexts);
        code = command.exitCode;
        break;
      case Command::Verb::Service:
        if (h.service) {
          code = h.service([&frame] { return RunLife(frame); });
          break;
        }
        [[fallthrough]];
      case Command::Verb::Run:
        code = RunLife(frame);
        break;
    }
  } catch (...) {
    if (h.failedTrace == nullptr) throw;
    NVTRACE("", TRACE_ERROR, 1, "%s", h.failedTrace);
  }
  return h.finish ? h.finish(command, code) : code;
}

std::vector<std::string> DeliverToRunningProgram(HNVMAMSG message, const policy::ChangeTrace& trace) {
  PartList* parts = g_running.load();
  if (parts == nullptr) return {};
  return DeliverPolicyChange(message, *parts, trace);
}

PartList* RunningParts() { return g_running.load(); }

}  // namespace velmoran::program

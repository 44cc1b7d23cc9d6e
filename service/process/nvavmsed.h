#pragma once
// The protection service's process: its hooks for the program frame
// (foundation/program/program_frame.h): the command line, trace log and
// banner, the service or console run, and its life between start and stop.
//
// Life (the frame's, main_generic): the parts start in their order; SERVICE_RUNNING; the
// wait for the global storage's first enumeration (5000 ms slices on the
// stop event); then the service's threads: the quarantine manager's service
// started, the control thread (which registers the store scanner and marks
// the service ready) and the work-folder cleaner, the statistics' status 2
// and alert 10, and the wait for the stop event in 60 s slices; the threads
// are stopped after it. At the end shut_down (the
// classes revoked and unregistered; unless the system shuts down an
// automatically started service, the quarantine manager's service stopped)
// and cleanup (alert 20, the parts stopped in reverse).
//
// A failed start-up ends the service with SERVICE_STOPPED,
// ERROR_SERVICE_SPECIFIC_ERROR and the failed step as the service-specific
// code (service_state.h); in console mode the process exits with that code.
//
// The frame takes the service's controls and, in console mode, the signals:
// they only report status and set the stop events (a system shutdown of an
// automatically started service the shutdown event too). SIGINT from a
// terminal asks "Quit program? [Y/N]" first; SIGTERM, SIGHUP and SIGINT
// without a terminal stop at once.
#include <functional>

#include "foundation/program/program_frame.h"
#include "foundation/program/program_parts.h"
#include "service/process/service_parts.h"
#include "service/process/storage_hooks.h"

namespace velmoran::nvavmsed {

// What the program's main hands the service: its parts in start-up order,
// the two whose stop the shutdown brings forward, and the global storage.
struct NvavmsedProgram {
  program::PartList& parts;
  ComSecurityPart& application;
  ComClassesPart& classes;
  const StorageHooks& storage;
  // The store scanner's registration with the Information Store, made
  // directly when the control thread cannot start, and removed at a stop
  // that is not a system shutdown. Either may be null.
  std::function<void()> registerHooks{};
  std::function<void()> unregisterHooks{};
  // The control thread and the work-folder cleaner; null: none (the service
  // goes the way of a control thread that cannot start).
  ServiceThreads* threads = nullptr;
  // The service's body once the storage is filled, in place of the
  // quarantine manager's start, the threads above and the wait for the stop
  // event (the hook layer service's worker); returns when the service is to
  // stop. Null: the protection service's.
  std::function<void()> body{};
};

// The program's hooks for the frame, with `program.parts` the frame's parts;
// `program` outlives them. Exit codes: 0, or in console mode the failed
// start-up step.
program::FrameHooks NvavmsedHooks(const NvavmsedProgram& program);

// The steps, for tests.
// The service's life; the failed start-up step, 0 when it started.
DWORD main_generic(const NvavmsedProgram& program);
// True once the storage finished its first enumeration of mailboxes and of
// public folders; false on a stop or when there is no storage.
bool WaitForGlobalStorage(const StorageHooks& storage);

}  // namespace velmoran::nvavmsed

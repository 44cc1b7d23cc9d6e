#pragma once
// The agent provider part a program lists: the process's connection to the
// management agent (foundation/agent/nvma_provider.h), made at start and
// ended at stop.
//
// start() makes the provider (the protection service's form, or the
// version-control form of the quarantine manager and the tools; each hands
// its session to its own alert channel unless the program attaches
// another), lets the program attach what receives the session and the
// messages (settings, statistics, alert channel, a callback that must be
// there from the first message), checks in under the program's names and
// then calls the program's `connected` step (a callback that starts with
// the connection, the version it answers). A provider that cannot be made ("Couldn't create
// NVMAProvider") or checked in (the program's failure text) is traced as an
// error under the program's trace module and undone, and the start fails.
//
// stop() ends the session (unless the program only destroys the provider,
// whose destructor closes its alert channel first), calls the program's
// `cleanedUp` step (what used the session goes before the provider) and
// destroys the provider; a program whose threads may still use it after
// their stop keeps it instead, for the rest of the process.
//
// Threads: start and stop on the program's start-up and shutdown thread;
// provider() on any thread (null while stopped).
#include <atomic>
#include <functional>

#include "foundation/program/program_parts.h"

class NVMAProvider;

namespace velmoran::program {

struct AgentProviderOptions {
  const char* partName = "agent provider";
  const char* traceModule = "";
  const char* sourceName = nullptr;
  const char* sourceOid = nullptr;
  // The module OID made by template from the source OID.
  bool templateOid = false;
  // The quarantine manager's form (vch::NVMAProvider).
  bool versionControl = false;
  const char* initFailure = "g_theNVMAProvider->init() failed\n";
  // Before the check-in: what receives the session and the messages.
  std::function<void(NVMAProvider&)> attach{};
  // After the check-in.
  std::function<void(NVMAProvider&)> connected{};
  // Whether stop ends the session before the provider is destroyed.
  bool cleanupAtStop = true;
  // At stop, after the session ended and before the provider goes.
  std::function<void(NVMAProvider&)> cleanedUp{};
  // At stop: true when a thread that ran on past its stop may still use
  // the provider, which is then kept.
  std::function<bool()> keepAtStop{};
};

class AgentProviderPart : public Part {
 public:
  explicit AgentProviderPart(AgentProviderOptions options) : Part(options.partName), m_options(std::move(options)) {}
  ~AgentProviderPart() override;
  bool start() override;
  void stop() override;
  NVMAProvider* provider() const { return m_provider.load(); }

 private:
  AgentProviderOptions m_options;
  std::atomic<NVMAProvider*> m_provider{nullptr};
};

}  // namespace velmoran::program

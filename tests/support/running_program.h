#pragma once
// A program's parts as a test sets them up for policy changes: PolicyPart
// declares the OIDs it is given and hands each change to a function;
// RunningProgram makes a part list the process's running program
// (program::RunningParts) for its scope, so that a notification handed to
// DeliverToRunningProgram reaches it. Its life runs on a thread of its own
// and starts no part.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/program/program_frame.h"
#include "foundation/program/program_parts.h"

namespace velmoran::test {

class PolicyPart final : public program::Part {
 public:
  using Reaction = std::function<void(const std::vector<std::string>& oids)>;
  PolicyPart(std::vector<program::PolicyOid> oids, Reaction reaction)
      : Part("policy"), m_oids(std::move(oids)), m_reaction(std::move(reaction)) {}
  std::vector<program::PolicyOid> policyOids() const override { return m_oids; }
  void policyChanged(const std::vector<std::string>& oids) override { m_reaction(oids); }

 private:
  std::vector<program::PolicyOid> m_oids;
  Reaction m_reaction;
};

class RunningProgram {
 public:
  explicit RunningProgram(program::PartList& parts) : m_parts(parts) {
    m_life = std::thread(
        [this] { program::RunLife({.name = "test", .parts = m_parts, .hooks = {.life = [this] { return live(); }}}); });
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_running; });
  }
  ~RunningProgram() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_end = true;
    }
    m_changed.notify_all();
    m_life.join();
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

 private:
  // The life: running until the scope ends.
  int live() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_running = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_end; });
    return 0;
  }

  program::PartList& m_parts;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_running = false;
  bool m_end = false;
  std::thread m_life;
};

}  // namespace velmoran::test

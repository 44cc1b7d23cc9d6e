#include "foundation/program/lazy_start.h"

#include <utility>

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace velmoran::program {

// A part as the list sees it: the library's part, whose start the test seam
// can make fail before the part runs it.
class LazyStart::Gate : public Part {
 public:
  Gate(Part& part, const std::string& failing) : Part(part.name()), m_part(part), m_failing(failing) {}
  void settingsRead() override { m_part.settingsRead(); }
  bool load() override { return m_part.load(); }
  bool start() override { return m_failing != name() && m_part.start(); }
  void stop() override { m_part.stop(); }
  void unload() override { m_part.unload(); }
  std::vector<PolicyOid> policyOids() const override { return m_part.policyOids(); }
  void policyChanged(const std::vector<std::string>& oids) override { m_part.policyChanged(oids); }

 private:
  Part& m_part;
  const std::string& m_failing;
};

LazyStart::LazyStart(std::vector<Part*> parts, LazyStartOptions options) : m_options(std::move(options)) {
  std::vector<Part*> gates;
  for (Part* part : parts) {
    m_gates.push_back(std::make_unique<Gate>(*part, m_failingPart));
    gates.push_back(m_gates.back().get());
  }
  m_parts = std::make_unique<PartList>(std::move(gates));
}

LazyStart::~LazyStart() = default;

uint32_t LazyStart::backoffMs(int failures) const {
  uint64_t ms = m_options.firstBackoffMs;
  for (int i = 1; i < failures && ms < m_options.maxBackoffMs; ++i) ms *= 2;
  return static_cast<uint32_t>(ms < m_options.maxBackoffMs ? ms : m_options.maxBackoffMs);
}

int LazyStart::failures() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_failures;
}

bool LazyStart::ensureStarted() {
  if (m_started.load()) return true;
  std::lock_guard<std::mutex> lock(m_lock);
  const char* module = m_options.traceModule;
  NVTRACE(module, TRACE_WARNING, 1, "Library isn't initialized!\n");
  const bool givenUp = m_options.maxFailures > 0 && m_failures >= m_options.maxFailures;
  if (m_started.load() || givenUp) {
    NVTRACE(module, TRACE_INFO, 1, "Other Thread did library initializing : %d\n", m_started.load() ? 1 : 0);
    return m_started.load();
  }
  if (m_failures > 0 && plat::TickCount64() < m_nextAttemptTick) return false;
  const auto start = [this] { return m_parts->start(); };
  if (m_options.startFrame ? m_options.startFrame(start) : start()) {
    NVTRACE(module, TRACE_INFO, 1, "Library was initialized successfully!\n");
    m_started = true;
    return true;
  }
  NVTRACE(module, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
  ++m_failures;
  m_nextAttemptTick = plat::TickCount64() + backoffMs(m_failures);
  if (m_options.failed) m_options.failed(m_failures);
  stopLocked();
  if (m_options.undone) m_options.undone(m_failures);
  return false;
}

void LazyStart::stopLocked() {
  m_started = false;
  const auto stop = [this] { m_parts->stop(); };
  if (m_options.stopFrame)
    m_options.stopFrame(stop);
  else
    stop();
}

void LazyStart::hold() { ++m_uses; }

void LazyStart::release() {
  if (m_uses.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lock(m_lock);
  // A use taken since keeps the parts running.
  if (m_uses.load() == 0 && m_started.load()) stopLocked();
}

void LazyStart::stop() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_started.load()) stopLocked();
}

namespace test {
void FailPart(LazyStart& start, std::string name) {
  std::lock_guard<std::mutex> lock(start.m_lock);
  start.m_failingPart = std::move(name);
}
void ForgetFailures(LazyStart& start) {
  std::lock_guard<std::mutex> lock(start.m_lock);
  start.m_failures = 0;
  start.m_nextAttemptTick = 0;
}
}  // namespace test

}  // namespace velmoran::program

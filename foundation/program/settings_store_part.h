#pragma once
// The settings store part and the statistics handler part a program lists.
//
// SettingsStorePart<Settings, Statistics>: the process's settings store,
// which the management agent's policy fills, and its statistics, which go to
// the agent. A program that lists the two as parts of their own gives void
// for the other type.
//
// start() traces the program's start line (when it gives one), makes the
// objects without an agent connection (`new T(nullptr)` unless the program
// makes them), gives the store the reporter of rejected policy reads and the
// statistics the reporter of rejected writes (NvReportPolicyReadError and
// NvReportPolicyWriteError unless the program gives its own), publishes
// them (settings() and statistics(), and the program's own `publish`, where
// its code reaches them by name) and calls the program's `made` step (what
// belongs with the store: a companion, a handler that runs from the start).
// An object that cannot be made, or a `made` that answers false, traces the
// program's failure text (error, level 1, under its trace module); what was
// made is undone as stop undoes it, and the start fails.
//
// attach() hands both to the agent provider (from the provider part's
// attach step), which gives them its connection and has the store read: by
// the program's `read`, else the store's read(false); and traced by its
// dump(), when it has one.
//
// stop() calls the program's `dropping` step (what uses the objects goes
// first), then withdraws and destroys the store, then the statistics. An
// object that a thread which ran on past its stop may still use (its
// `keepAtStop`) is kept instead, for the rest of the process, and the
// program's `keptTrace` (warning, level 1) says so once: the part's own
// accessor answers null, but the program's `publish` is left pointing at it,
// since that is where such a thread reads it. The destructor frees what a
// part that never stopped still holds.
//
// StatisticsHandlerPart<Statistics>: the statistics' handler thread (the
// kit's PeriodicFlusher, periodic_flusher.h, held by the statistics with
// their flush and interval), which writes them to the agent, once the
// provider is there. start() reads the
// previous values, calls the program's `beforeRun` and runs the handler; a
// handler that does not run fails the start when the program requires it,
// else the start goes on to the program's `running` step. stop() calls the
// program's `stopping` step and stops the handler (nothing while there are
// no statistics). A statistics type whose stopHandler answers whether the
// handler ended in time makes runsOn() true after a stop in which it did
// not: the handler runs on, and its owner keeps what its flush uses; the
// next start clears it.
//
// Threads: start and stop on the program's start-up and shutdown thread;
// settings(), statistics() and runsOn() on any thread (null, or false, while
// stopped).
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/agent/nvma_provider.h"
#include "foundation/program/program_parts.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

// Receives (OID, policy error) of a rejected policy read or write.
using PolicyErrorReporter = std::function<void(const char* oid, int32_t error)>;

// One object of a settings store part.
template <class T>
struct StoreObjectOptions {
  // Makes the object (null: it could not be made); none: new T(nullptr).
  std::function<T*()> make{};
  // Where the program's code reaches it by name: called with the object at
  // start and with null when stop destroys it.
  std::function<void(T*)> publish{};
  // At stop: true when a thread that ran on past its stop may still use it.
  std::function<bool()> keepAtStop{};
};

template <class Settings, class Statistics>
struct SettingsStoreOptions {
  const char* partName = "settings";
  const char* traceModule = "";
  // Traced (information, level 1) as the start begins; none: nothing.
  const char* startTrace = nullptr;
  StoreObjectOptions<Settings> settings{};
  StoreObjectOptions<Statistics> statistics{};
  PolicyErrorReporter readError = &NvReportPolicyReadError;
  PolicyErrorReporter writeError = &NvReportPolicyWriteError;
  // How the provider has the store read (given the store); none: its
  // read(false).
  std::function<bool(Settings*)> read{};
  // After the objects are published; false fails the start.
  std::function<bool()> made{};
  // At stop (and at a failed start's undo), before the objects go.
  std::function<void()> dropping{};
  const char* failureTrace = "Couldn't create setgs or stats objects\n";
  // Traced once (warning, level 1) when stop keeps an object.
  const char* keptTrace = nullptr;
};

namespace detail {

// One object a settings store part holds; nothing for void.
template <class T>
class StoreObject {
 public:
  explicit StoreObject(const StoreObjectOptions<T>& options) : m_options(options) {}
  ~StoreObject() { delete m_object.exchange(nullptr); }
  T* get() const { return m_object.load(); }
  // False when it could not be made.
  template <class Reporter>
  bool make(const Reporter& giveReporter) {
    T* made = m_options.make ? m_options.make() : new (std::nothrow) T(nullptr);
    if (made == nullptr) return false;
    giveReporter(*made);
    m_object = made;
    if (m_options.publish) m_options.publish(made);
    return true;
  }
  bool keep() const { return get() != nullptr && m_options.keepAtStop && m_options.keepAtStop(); }
  void drop(bool keep) {
    T* made = m_object.exchange(nullptr);
    if (made == nullptr) return;
    if (keep) {
      KeepForRestOfProcess(made);
      return;
    }
    if (m_options.publish) m_options.publish(nullptr);
    delete made;
  }

 private:
  const StoreObjectOptions<T>& m_options;
  std::atomic<T*> m_object{nullptr};
};

template <>
class StoreObject<void> {
 public:
  explicit StoreObject(const StoreObjectOptions<void>&) {}
  void* get() const { return nullptr; }
  template <class Reporter>
  bool make(const Reporter&) {
    return true;
  }
  bool keep() const { return false; }
  void drop(bool) {}
};

}  // namespace detail

template <class Settings, class Statistics = void>
class SettingsStorePart : public Part {
 public:
  using Options = SettingsStoreOptions<Settings, Statistics>;

  explicit SettingsStorePart(Options options)
      : Part(options.partName),
        m_options(std::move(options)),
        m_settings(m_options.settings),
        m_statistics(m_options.statistics) {}

  Settings* settings() const { return static_cast<Settings*>(m_settings.get()); }
  Statistics* statistics() const { return static_cast<Statistics*>(m_statistics.get()); }

  bool start() override {
    if (m_options.startTrace != nullptr) NVTRACE(m_options.traceModule, TRACE_INFO, 1, "%s", m_options.startTrace);
    const bool made = m_settings.make([this](auto& s) { s.setReadErrorCallback(m_options.readError); }) &&
                      m_statistics.make([this](auto& s) { s.setErrorCallback(m_options.writeError); }) &&
                      (!m_options.made || m_options.made());
    if (made) return true;
    stop();
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "%s", m_options.failureTrace);
    return false;
  }

  void stop() override {
    if (m_options.dropping) m_options.dropping();
    const bool keepSettings = m_settings.keep();
    const bool keepStatistics = m_statistics.keep();
    if ((keepSettings || keepStatistics) && m_options.keptTrace != nullptr)
      NVTRACE(m_options.traceModule, TRACE_WARNING, 1, "%s", m_options.keptTrace);
    m_settings.drop(keepSettings);
    m_statistics.drop(keepStatistics);
  }

  void attach(NVMAProvider& provider) const {
    if constexpr (!std::is_void_v<Settings>) {
      Settings* s = settings();
      std::function<bool()> read;
      if (m_options.read) {
        read = [s, read = m_options.read] { return read(s); };
      } else if constexpr (requires { s->read(false); }) {
        read = [s] { return s->read(false); };
      }
      std::function<void()> dump = [] {};
      if constexpr (requires { s->dump(); }) dump = [s] { s->dump(); };
      provider.attachSettings([s](NvmaConnection* c) { s->setSession(c); }, std::move(read), std::move(dump));
    }
    if constexpr (!std::is_void_v<Statistics>) provider.attachStatistics(statistics());
  }

 private:
  Options m_options;
  detail::StoreObject<Settings> m_settings;
  detail::StoreObject<Statistics> m_statistics;
};

template <class Statistics>
struct StatisticsHandlerOptions {
  const char* partName = "statistics handler";
  // The statistics, null while there are none.
  std::function<Statistics*()> statistics{};
  // After the previous values are read, before the handler runs.
  std::function<void(Statistics&)> beforeRun{};
  // Whether a handler that does not run fails the start.
  bool required = false;
  // Once the handler runs.
  std::function<void()> running{};
  // At stop, before the handler stops.
  std::function<void(Statistics&)> stopping{};
};

template <class Statistics>
class StatisticsHandlerPart : public Part {
 public:
  using Options = StatisticsHandlerOptions<Statistics>;

  explicit StatisticsHandlerPart(Options options) : Part(options.partName), m_options(std::move(options)) {}

  bool runsOn() const { return m_runsOn.load(); }

  bool start() override {
    Statistics& statistics = *m_options.statistics();
    m_runsOn = false;
    (void)statistics.readPrevious();
    if (m_options.beforeRun) m_options.beforeRun(statistics);
    if (!statistics.runHandler() && m_options.required) return false;
    if (m_options.running) m_options.running();
    return true;
  }

  void stop() override {
    Statistics* statistics = m_options.statistics();
    if (statistics == nullptr) return;
    if (m_options.stopping) m_options.stopping(*statistics);
    if constexpr (std::is_same_v<decltype(statistics->stopHandler()), bool>)
      m_runsOn = !statistics->stopHandler();
    else
      statistics->stopHandler();
  }

 private:
  Options m_options;
  std::atomic<bool> m_runsOn{false};
};

}  // namespace velmoran::program

#include "lib/quarantine/db/connection_pool.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/db/db_exception.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/registry/registry.h"

namespace vlt {

// What the probing thread shares with its pool: the data source, the
// failure count and the time-out. The thread holds it by reference count,
// so it stays valid even for a thread left running after a stop time-out.
struct ProviderSpecificPool::Probe {
  std::mutex lock;  // guards the fields below
  bool parsed = false;
  std::string parseError = "The connection string is not set.";
  plat::sqldb::DataSource source;
  uint32_t timeoutMs = kDefaultCommandTimeoutSeconds * 1000;
  std::atomic<int32_t> failures{0};
};

namespace {

using Probe = ProviderSpecificPool::Probe;

// Opens a connection for a pool or its probe; throws CDBExceptionList.
std::shared_ptr<plat::sqldb::Connection> OpenConnection(Probe& probe, bool hasString) {
  NVTRACE("", TRACE_INFO, 0, "ProviderSpecificPool::Open\n");
  // The connection string carries the password: never traced.
  NVTRACE("", TRACE_ERROR, 0, "TEST_Open_1: '%s'\n", hasString ? "(set)" : "(not set)");
  NVTRACE("", TRACE_ERROR, 0, "TEST_Open_2:\n");
  std::vector<plat::sqldb::Error> errors;
  std::unique_ptr<plat::sqldb::Connection> c;
  {
    std::unique_lock<std::mutex> g(probe.lock);
    if (!probe.parsed) {
      errors.push_back(plat::sqldb::Error{probe.parseError, plat::sqldb::kErrorFailed, "VLT", "08001", 0});
    } else {
      const plat::sqldb::DataSource source = probe.source;
      const uint32_t timeout = probe.timeoutMs;
      g.unlock();
      c = plat::sqldb::Open(source, timeout, errors);
    }
  }
  if (!c) {
    ++probe.failures;
    throw CollectConnectionErrors(&errors);
  }
  probe.failures = 0;
  return std::shared_ptr<plat::sqldb::Connection>(std::move(c));
}

DWORD FailureRepeateTimerRoutine(SafeThreadStartInfo* info) {
  if (info == nullptr || info->lpParam == nullptr) {
    NVTRACE("", TRACE_INFO, 1, "FailureRepeateRoutine lpParam is NULL.\n");
    return 1;
  }
  std::unique_ptr<std::shared_ptr<Probe>> holder(static_cast<std::shared_ptr<Probe>*>(info->lpParam));
  Probe& probe = **holder;
  for (;;) {
    HANDLE events[2];
    DWORD n = 0;
    if (g_hGobalExitEvent != nullptr) events[n++] = g_hGobalExitEvent;
    events[n++] = info->hStopEvent;
    const DWORD r = plat::WaitForMultiple(n, events, false, kReconnectPeriodMs);
    if (r == WAIT_FAILED) {
      NVTRACE("", TRACE_INFO, 1,
              "FailureRepeateTimerRoutine: Error %d occured in time of waiting global exit event.\n",
              static_cast<int>(plat::GetLastError()));
      return 0;
    }
    if (r < WAIT_OBJECT_0 + n) {
      NVTRACE("", TRACE_INFO, 1, "FailureRepeateTimerRoutine: exit event is fired.\n");
      return 0;
    }
    if (r == WAIT_TIMEOUT) {
      NVTRACE("", TRACE_INFO, 1, "FailureRepeateTimerRoutine: Timer routine called.\n");
      if (probe.failures.load() > 0) {
        try {
          OpenConnection(probe, true);  // closed again at once
        } catch (const CDBException&) {
        }
      }
    }
  }
}

struct RegistryState {
  NvCriticalSection lock;
  std::map<std::string, std::shared_ptr<ProviderSpecificPool>> pools;
  std::string defaultName;
};

// Lives for the whole process: queries may still give slots back at exit.
RegistryState& State() {
  static RegistryState* state = new RegistryState();
  return *state;
}

}  // namespace

uint32_t ReadCommandTimeoutMs() {
  plat::reg::Key key;
  DWORD seconds = 0;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key) != ERROR_SUCCESS ||
      key.GetDword(kCommandTimeoutValue, seconds) != ERROR_SUCCESS || seconds == 0)
    seconds = kDefaultCommandTimeoutSeconds;
  return std::min<DWORD>(seconds, kMaxCommandTimeoutSeconds) * 1000;
}

ProviderSpecificPool::ProviderSpecificPool(int32_t count)
    : m_count(std::max(count, 0)),
      m_slots(new ConnectionSlot[static_cast<size_t>(std::max(count, 0))]),
      m_commandTimeoutMs(ReadCommandTimeoutMs()),
      m_probe(std::make_shared<Probe>()) {
  m_probe->timeoutMs = m_commandTimeoutMs;
  auto* param = new std::shared_ptr<Probe>(m_probe);
  if (!m_reconnect.Start("ProviderSpecificPool::FailureRepeateRoutine", FailureRepeateTimerRoutine, param)) {
    delete param;
    NVTRACE("", TRACE_INFO, 0, "Info: Couldn't create FailureRepeate timer. Error '%d'.\n",
            static_cast<int>(plat::GetLastError()));
  }
}

ProviderSpecificPool::~ProviderSpecificPool() {
  m_reconnect.SignalStop();
  m_reconnect.Stop(kReconnectStopMs);
}

void ProviderSpecificPool::Configure(const std::string& name, const std::string& connectionString,
                                     const std::string& text, bool flag) {
  m_name = name;
  m_connectionString = connectionString;
  m_text = text;
  m_flag = flag;
  std::lock_guard<std::mutex> g(m_probe->lock);
  std::string why;
  m_probe->parsed = plat::sqldb::ParseConnectionString(connectionString, m_probe->source, &why);
  m_probe->parseError = "Invalid connection string: " + why;
}

int32_t ProviderSpecificPool::Failures() const { return m_probe->failures.load(); }

std::shared_ptr<plat::sqldb::Connection> ProviderSpecificPool::Open() {
  return OpenConnection(*m_probe, !m_connectionString.empty());
}

ConnectionSlot* ProviderSpecificPool::LendConnection(std::shared_ptr<plat::sqldb::Connection>* connection) {
  int32_t least = 65535, best = 0;
  for (int32_t i = 0; i < m_count; ++i) {
    ConnectionSlot& s = m_slots[static_cast<size_t>(i)];
    // A slot is opened only with a connection that works: an idle one
    // whose server ended the session is opened anew as well.
    const bool deadIdle = s.opened && s.users == 0 && !(s.connection && s.connection->IsAlive());
    if (!s.opened || deadIdle) {
      s.opened = false;
      s.connection = Open();
      s.opened = true;
      ++s.users;  // a query still sharing the old connection counts on
      *connection = s.connection;
      return &s;
    }
    if (s.users == 0) {
      s.users = 1;
      *connection = s.connection;
      return &s;
    }
    if (s.users < least) {
      best = i;
      least = s.users;
    }
  }
  if (m_count == 0) throw CDBExceptionList(CDBException::Record("The pool has no connections."));
  ConnectionSlot& shared = m_slots[static_cast<size_t>(best)];
  ++shared.users;
  *connection = shared.connection;
  return &shared;
}

void ProviderSpecificPool::ReturnConnection(ConnectionSlot* slot, const plat::sqldb::Connection* used) {
  if (slot == nullptr) return;
  if (slot->users > 0) --slot->users;
  if (used != nullptr && slot->connection.get() == used && (!used->Errors().empty() || !slot->connection->IsAlive()))
    slot->opened = false;
}

NvCriticalSection& PoolRegistry::Lock() { return State().lock; }

void PoolRegistry::RegisterProvider(const std::string& name, const std::string& connectionString, int32_t count,
                                    const std::string& text, bool flag) {
  std::shared_ptr<ProviderSpecificPool> replaced;  // let go after the lock
  RegistryState& st = State();
  FLockGuard guard(&st.lock);
  auto it = st.pools.find(name);
  if (it != st.pools.end()) {
    if (it->second->ConnectionString() == connectionString) return;
    replaced = std::move(it->second);
    st.pools.erase(it);
  }
  auto pool = std::make_shared<ProviderSpecificPool>(count);
  pool->Configure(name, connectionString, text, flag);
  if (st.pools.empty()) st.defaultName = name;
  st.pools.emplace(name, std::move(pool));
}

void PoolRegistry::SetDefaultProvider(const std::string& name) {
  FLockGuard guard(&State().lock);
  State().defaultName = name;
}

std::string PoolRegistry::DefaultProvider() {
  FLockGuard guard(&State().lock);
  return State().defaultName;
}

void PoolRegistry::DestroyAll() {
  std::map<std::string, std::shared_ptr<ProviderSpecificPool>> pools;
  FLockGuard guard(&State().lock);
  pools.swap(State().pools);
  State().defaultName.clear();
}

std::shared_ptr<ProviderSpecificPool> PoolRegistry::Find(const std::string& name) {
  auto it = State().pools.find(name);
  return it == State().pools.end() ? nullptr : it->second;
}

namespace test {

std::vector<SlotState> PoolSlots(const std::string& name) {
  FLockGuard guard(&PoolRegistry::Lock());
  std::vector<SlotState> out;
  if (auto pool = PoolRegistry::Find(name)) {
    for (int32_t i = 0; i < pool->Count(); ++i) {
      ConnectionSlot& s = pool->Slot(i);
      out.push_back(SlotState{s.users, s.opened, s.connection.get()});
    }
  }
  return out;
}

int32_t PoolFailures(const std::string& name) {
  FLockGuard guard(&PoolRegistry::Lock());
  auto pool = PoolRegistry::Find(name);
  return pool ? pool->Failures() : -1;
}

}  // namespace test

}  // namespace vlt

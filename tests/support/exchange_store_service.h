#pragma once
// A placeholder of the Information Store for tests: the service
// "MSExchangeIS" whose process only runs (the services test program), so
// that the store is "not installed", "installed but stopped" or "running"
// for real. The installed Exchange version goes into the registry keys the
// foundation reads (foundation/text/system.h); Install sets its generation.
//
// One per test, on the current test root; its destructor kills a process
// still running.
#include <string>

namespace velmoran::test {

class ExchangeStoreService {
 public:
  static constexpr const char* kName = "MSExchangeIS";

  ExchangeStoreService() = default;
  ~ExchangeStoreService();
  ExchangeStoreService(const ExchangeStoreService&) = delete;
  ExchangeStoreService& operator=(const ExchangeStoreService&) = delete;

  // Registers the service (demand start) and the version of generation
  // `generation` (3: 8.x, 4: 14.x); true on success.
  bool Install(int generation = 4);
  // Starts it and waits (bounded) until it runs.
  bool Start();
  // Stops it and waits (bounded) until it has stopped.
  bool Stop();
};

}  // namespace velmoran::test

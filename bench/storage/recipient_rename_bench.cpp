// Recipient renames in the protection service's recipient list while
// look-ups go on, as a directory-wide change makes them.
//
//   recipient_rename_bench [--entries N] [--renames R] [--readers T]
//
// The list holds N recipients (150,000 by default), each with a
// legacyExchangeDN of its own and one in ten sharing theirs with another
// address. One thread renames R of them (50,000): the polling cycle's way,
// under the list's lock the changed entry is removed and a new one with the
// new display name inserted, its DN kept. Meanwhile T threads (4) look up
// random recipients by address and by DN. Prints the renames per second and
// the look-ups' p50, p99, p99.9 and longest latency during the renames (a
// look-up waits for a rename that holds the lock), then the same look-ups'
// figures on the quiet list, and the machine load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/sync/sync.h"
#include "lib/service/storage/storage_entries.h"

namespace {

using namespace velmoran;
using velmoran::storage::FSmtpAddrEntry;
using velmoran::storage::FSmtpAddrMap;
using velmoran::storage::InfoRef;
using Clock = std::chrono::steady_clock;

std::string Address(size_t i) { return "user" + std::to_string(i) + "@corp.test"; }
std::string Dn(size_t i) {
  return "/o=Corp/ou=First Administrative Group/cn=Recipients/cn=user" + std::to_string(i - i % 10 / 9);
}

void Put(FSmtpAddrMap& map, size_t i, const std::string& display) {
  auto entry = InfoRef<FSmtpAddrEntry>::Adopt(new FSmtpAddrEntry);
  entry->Set(1, display.c_str(), "", Address(i).c_str(), Dn(i).c_str());
  map.Insert(entry.get());
}

struct Lookups {
  std::vector<double> ms;
  size_t missed = 0;
};

// Look-ups by address and DN until `stop`; each one's time in ms.
Lookups Look(FSmtpAddrMap& map, size_t entries, const std::atomic<bool>& stop, uint64_t seed) {
  Lookups out;
  std::mt19937_64 random(seed);
  while (!stop.load(std::memory_order_relaxed)) {
    const size_t i = random() % entries;
    const auto begin = Clock::now();
    const bool found = (random() & 1) ? static_cast<bool>(map.FindByKey(Address(i).c_str()))
                                      : static_cast<bool>(map.FindByLegacyDN(Dn(i).c_str()));
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!found) ++out.missed;
  }
  return out;
}

// Runs `readers` look-up threads while `work` runs.
Lookups LookDuring(FSmtpAddrMap& map, size_t entries, int readers, const std::function<void()>& work) {
  std::atomic<bool> stop{false};
  std::vector<Lookups> results(static_cast<size_t>(readers));
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&, t] { results[static_cast<size_t>(t)] = Look(map, entries, stop, 7 + t); });
  work();
  stop = true;
  Lookups all;
  for (size_t t = 0; t < threads.size(); ++t) {
    threads[t].join();
    all.ms.insert(all.ms.end(), results[t].ms.begin(), results[t].ms.end());
    all.missed += results[t].missed;
  }
  return all;
}

void Print(const char* what, const Lookups& l) {
  std::printf("%-28s %9zu look-ups  p50 %7.4f ms  p99 %7.4f ms  p99.9 %8.4f ms  max %8.3f ms  missed %zu\n", what,
              l.ms.size(), bench::Percentile(l.ms, 0.50), bench::Percentile(l.ms, 0.99), bench::Percentile(l.ms, 0.999),
              l.ms.empty() ? 0.0 : *std::max_element(l.ms.begin(), l.ms.end()), l.missed);
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 150000, renames = 50000, readers = 4;
  if (!bench::ParseOptions(argc, argv,
                           {{"--entries", &entries, 1}, {"--renames", &renames, 1}, {"--readers", &readers, 1}}))
    return 2;
  FSmtpAddrMap map;
  for (size_t i = 0; i < static_cast<size_t>(entries); ++i) Put(map, i, "User " + std::to_string(i));

  double renameSeconds = 0;
  const Lookups during = LookDuring(map, static_cast<size_t>(entries), readers, [&] {
    std::mt19937_64 random(1);
    const auto begin = Clock::now();
    for (int r = 0; r < renames; ++r) {
      const size_t i = random() % static_cast<size_t>(entries);
      FLockGuard guard(map.GetLock());
      map.RemoveByKey(Address(i).c_str());
      Put(map, i, "Renamed " + std::to_string(r));
    }
    renameSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  });
  const Lookups quiet = LookDuring(map, static_cast<size_t>(entries), readers,
                                   [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });

  std::printf("recipients %d, renames %d, reader threads %d\n", entries, renames, readers);
  std::printf("renames: %.2f s, %.0f per second\n", renameSeconds, renames / renameSeconds);
  Print("look-ups during the renames", during);
  Print("look-ups on the quiet list", quiet);
  std::printf("load average: %s\n", bench::LoadAverage().c_str());
  return during.missed == 0 && quiet.missed == 0 ? 0 : 1;
}

// Recipient look-ups through the protection service's storage against the
// directory answering the same look-ups.
//
//   storage_bench [--users N] [--threads T] [--seconds S]
//
// A slapd holds N mail users (50,000 by default) of one store of this
// server, three SMTP addresses each, with an equality index on
// proxyAddresses. The global storage fills from it (the first cycle: its
// time and the process's peak resident memory, VmHWM), and its classes are
// served over platform/com from this process. Then, while further cycles run
// one after another, T client threads (16) call FindRecipient on FRecipStorage
// for random addresses for S seconds (5); then T threads search slapd for
// the same addresses (equality on proxyAddresses, libldap, one connection
// per thread) for S seconds. Prints calls per second and p99 latency of
// both, their ratio, the cycles that ran meanwhile, and the machine load.
#include <ldap.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/sync/sync.h"
#include "foundation/text/system.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "lib/service/storage/storage_classes.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"
#include "tests/support/slapd/slapd.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;

constexpr const char kBenchGuid[] = "{00000051-0000-0000-0000-000000000000}";

long PeakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string Address(size_t user, int kind) {
  const std::string n = std::to_string(user);
  switch (kind) {
    case 1: return "bench" + n + "@partner.test";
    case 2: return "bench.alias" + n + "@corp.test";
    default: return "bench" + n + "@corp.test";
  }
}

std::string UsersLdif(const std::string& storeDn, size_t users) {
  std::ostringstream out;
  out << "dn: CN=Bench,DC=a,DC=corp\nobjectClass: top\nobjectClass: container\ncn: Bench\n\n";
  for (size_t i = 0; i < users; ++i) {
    out << "dn: CN=bench" << i << ",CN=Bench,DC=a,DC=corp\n"
        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: user\n"
        << "cn: bench" << i << "\nsn: bench" << i << "\nobjectCategory: person\ndisplayName: Bench " << i << "\n"
        << "mail: " << Address(i, 0) << "\n"
        << "legacyExchangeDN: /o=First Organization/ou=First Administrative Group/cn=Recipients/cn=bench" << i << "\n"
        << "proxyAddresses: SMTP:" << Address(i, 0) << "\nproxyAddresses: smtp:" << Address(i, 1)
        << "\nproxyAddresses: smtp:" << Address(i, 2) << "\nhomeMDB: " << storeDn << "\n"
        << "msExchHomeServerName: " << test::kLegacyServersPrefix << "EXCH\n\n";
  }
  return out.str();
}

struct Result {
  double callsPerSecond = 0;
  double p99Ms = 0;
  size_t failures = 0;
};

// T threads calling `call(thread, address)` for `seconds`; each returns
// whether the look-up found the address.
template <class MakeCaller>
Result Run(int threads, int seconds, size_t users, MakeCaller makeCaller) {
  std::vector<std::vector<double>> latencies(threads);
  std::vector<size_t> failures(threads, 0);
  std::atomic<bool> go{false};
  const auto end = Clock::now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(200);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto call = makeCaller();
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      while (!go.load()) std::this_thread::yield();
      while (Clock::now() < end) {
        std::string address = Address(random() % users, static_cast<int>(random() % 3));
        auto start = Clock::now();
        bool found = call(address);
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!found) ++failures[t];
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Result r;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    r.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  r.callsPerSecond = static_cast<double>(all.size()) / elapsed;
  r.p99Ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int userOption = 50000, threads = 16, seconds = 5;
  if (!bench::ParseOptions(argc, argv, {{"--users", &userOption}, {"--threads", &threads}, {"--seconds", &seconds}}))
    return 2;
  const auto users = static_cast<size_t>(userOption);
  if (!test::SlapdAvailable()) {
    std::fprintf(stderr, "slapd is not installed (package slapd)\n");
    return 1;
  }
  std::printf("machine load before: %s\n", bench::LoadAverage().c_str());
  char tmpl[] = "/tmp/velmoran-storagebench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("VELMORAN_ROOT", root.c_str(), 1);
  std::string error;
  test::Slapd slapd;
  {
    std::ostringstream store;
    std::string storeDn = test::AppendMailboxStoreLdif(store, "Bench Store", "EXCH", {0x51});
    test::SlapdConfig config = test::OrganisationDirectory(store.str() + UsersLdif(storeDn, users));
    config.equalityIndexes.push_back("proxyAddresses");
    if (!slapd.Start(config, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  test::UseDirectoryServer(slapd.Uri(), exchange::adsi::kDefaultDirectoryTimeoutSeconds);
  plat::reg::Key key;
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine, plat::host::kComputerNameKey, key);
  key.SetString(plat::host::kComputerNameValue, "EXCH");
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine, std::string(kExchangeStoreServiceKey) + "\\Schema", key);
  key.SetDword(kBenchGuid, 1);

  g_hServStopEvent = NvCreateEvent(true, false);
  g_bServiceReady = true;
  storage::StorageSources sources = storage::DefaultStorageSources();
  sources.storeInstalled = [] { return true; };
  sources.storeState = [] { return 4; };
  sources.waitForStore = [] {};
  sources.pollingInterval = [] { return 0; };
  sources.enumPubFolders = [](storage::PollContext*) { return S_OK; };
  sources.firstWaitMs = 0;
  sources.firstSliceMs = 0;
  const long peakBefore = PeakKb();
  auto cycleStart = Clock::now();
  if (!storage::test::GlobalStorageInitWith(std::move(sources))) return 1;
  storage::IGlobalStorage* global = storage::GetGlobalStorage();
  while (global->GetMailboxPollingIterations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double cycleSeconds = std::chrono::duration<double>(Clock::now() - cycleStart).count();
  std::printf("first cycle: %zu users, %zu mailboxes in %.2f s; peak memory %ld kB (%ld kB before)\n", users,
              [&] {
                std::vector<uint32_t> ids;
                global->GetMailboxIds(&ids);
                return ids.size();
              }(),
              cycleSeconds, PeakKb(), peakBefore);

  std::vector<std::unique_ptr<plat::com::ClassServer>> servers;
  if (FAILED(storage::RegisterStorageClassObjects(servers))) return 1;
  // Cycles one after another while the clients call.
  std::atomic<bool> cycling{true};
  std::thread cycler([&] {
    while (cycling.load()) global->RefreshMailboxes(0xFFFFFFFF);
  });
  const uint32_t cyclesBefore = global->GetMailboxPollingIterations();
  Result com = Run(threads, seconds, users, [] {
    std::shared_ptr<storage::INVRecipStorage> r;
    {
      std::unique_ptr<storage::INVRecipStorage> made;
      if (storage::CoCreateRecipStorage(made) == S_OK) r = std::move(made);
    }
    return [r](const std::string& address) {
      std::string url;
      return r && r->FindRecipient(address, &url, nullptr) == S_OK && !url.empty();
    };
  });
  cycling = false;
  const uint32_t cyclesDuring = global->GetMailboxPollingIterations() - cyclesBefore;
  cycler.join();

  const std::string uri = slapd.Uri();
  Result ldap = Run(threads, seconds, users, [uri] {
    LDAP* raw = nullptr;
    std::shared_ptr<LDAP> ld;
    if (ldap_initialize(&raw, uri.c_str()) == LDAP_SUCCESS) {
      int version = LDAP_VERSION3;
      ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
      ld.reset(raw, [](LDAP* l) { ldap_unbind_ext_s(l, nullptr, nullptr); });
    }
    return [ld](const std::string& address) {
      if (!ld) return false;
      std::string filter = "(proxyAddresses=smtp:" + exchange::adsi::EscapeFilterValue(address) + ")";
      char* attrs[] = {const_cast<char*>("displayName"), const_cast<char*>("legacyExchangeDN"), nullptr};
      LDAPMessage* res = nullptr;
      int rc = ldap_search_ext_s(ld.get(), "DC=corp", LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                                 nullptr, 0, &res);
      bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld.get(), res) == 1;
      if (res != nullptr) ldap_msgfree(res);
      return found;
    };
  });

  std::printf("FindRecipient over platform/com: %.0f calls/s, p99 %.3f ms, %zu misses (%d threads; a cycle always "
              "running, %u completed)\n",
              com.callsPerSecond, com.p99Ms, com.failures, threads, cyclesDuring);
  std::printf("slapd equality search:           %.0f calls/s, p99 %.3f ms, %zu misses\n", ldap.callsPerSecond,
              ldap.p99Ms, ldap.failures);
  std::printf("ratio (storage / slapd): %.2f (target >= 5)\n",
              ldap.callsPerSecond > 0 ? com.callsPerSecond / ldap.callsPerSecond : 0.0);
  std::printf("machine load after: %s\n", bench::LoadAverage().c_str());

  servers.clear();
  NvSetEvent(g_hServStopEvent.load());
  global->Release();
  storage::GlobalStorageCleanup();
  slapd.Stop();
  std::filesystem::remove_all(root);
  return 0;
}

#include "store-scanner/vsapi/policy_change.h"

#include <mutex>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kPolicyChangeModule = "evsi";

std::mutex g_cacheLock;
RecipStorage g_cached;
RecipStorageFactory g_factory;

HRESULT MakeStorage(RecipStorage& out) {
  RecipStorageFactory factory;
  {
    std::lock_guard<std::mutex> g(g_cacheLock);
    factory = g_factory;
  }
  if (factory) return factory(out);
  std::unique_ptr<storage::INVRecipStorage> made;
  HRESULT hr = storage::CoCreateRecipStorage(made);
  if (SUCCEEDED(hr)) out = std::move(made);
  return hr;
}

}  // namespace

void ReactToPolicyChange(const std::vector<std::string>& oids, PolicyChangeSteps& steps) {
  const uint32_t flags = program::FlagsOf(kPolicyTable, oids);
  if ((flags & kReadSettings) && steps.HaveSettings()) {
    NVTRACE(kPolicyChangeModule, TRACE_INFO, 1, "Setting were changed. Reading...\n");
    if (steps.ReadSettings())
      steps.DumpSettings();
    else
      report_event(service_alerts::kSettingsNotRead);
  }
  scanclient::RunScanClientFollowUp(flags, steps);
  if (flags & kResetStatistics) steps.ResetStatistics();
}

void SetRecipStorageFactory(RecipStorageFactory factory) {
  std::lock_guard<std::mutex> g(g_cacheLock);
  g_factory = std::move(factory);
}

bool IsRpcFailure(HRESULT hr) {
  const auto u = static_cast<uint32_t>(hr);
  return (u >= 0x800706A4u && u <= 0x800706F7u) || (u >= 0x80010001u && u <= 0x8001FFFFu);
}

bool GetRecipStorage(RecipStorage& storage) {
  std::unique_lock<std::mutex> g(g_cacheLock);
  if (storage) {
    if (storage == g_cached) g_cached.reset();
    storage.reset();
  }
  if (!g_cached) {
    g.unlock();
    RecipStorage made;
    HRESULT hr = MakeStorage(made);
    g.lock();
    if (FAILED(hr) || !made) {
      NVTRACE(kPolicyChangeModule, TRACE_ERROR, 1, "INVRecipStorage Err:0x%08X\n", static_cast<unsigned>(hr));
    } else if (!g_cached) {
      g_cached = std::move(made);
    }
  }
  storage = g_cached;
  return storage != nullptr;
}

void GetSenderMailbox(const std::string& addressType, const std::string& address, std::string& mailbox) {
  if (addressType.empty() || address.empty()) return;
  if (!plat::IEquals(addressType, "EX")) {
    NVTRACE(kPolicyChangeModule, TRACE_INFO, 5, "Skip SENDER_ADDRTYPE:'%s'\n", addressType.c_str());
    return;
  }
  RecipStorage storage;
  try {
    for (int attempt = 0; attempt < kSenderLookupAttempts; ++attempt) {
      if (!GetRecipStorage(storage)) break;
      std::string found;
      HRESULT hr = storage->GetMailboxByLegacyExchangeDN(address, &found);
      if (SUCCEEDED(hr)) {
        if (!found.empty()) mailbox = found;
        break;
      }
      const bool rpc = IsRpcFailure(hr);
      NVTRACE(kPolicyChangeModule, TRACE_WARNING, 2, "GetMailboxByLegacyExchangeDN() Err:0x%08X,bRpc:%u\n",
              static_cast<unsigned>(hr), rpc);
      if (!rpc) break;
    }
  } catch (...) {
    NVTRACE(kPolicyChangeModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    storage.reset();
    CachedModeCleanup();
  }
}

void CachedModeCleanup() {
  RecipStorage dropped;
  {
    std::lock_guard<std::mutex> g(g_cacheLock);
    dropped.swap(g_cached);
  }
  try {
    dropped.reset();
  } catch (...) {
  }
}

}  // namespace velmoran::storescan

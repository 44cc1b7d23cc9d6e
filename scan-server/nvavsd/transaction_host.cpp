#include "scan-server/nvavsd/transaction_host.h"

#include <filesystem>
#include <system_error>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/nvavsd/cleaners_part.h"

namespace nvavsd {

namespace {

TransactionSettings ReadSettings(CSettings* s) {
  TransactionSettings t;
  // Local-mode clients put their files here (made when missing), resolved
  // once here rather than for every file.
  t.spool.path = plat::RootDir(scip::kServerSpoolFolder).string();
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(t.spool.path, ec);
  if (!ec) t.spool = SpoolFolder{canonical.string(), true};
  if (!s) return t;
  SettingsValues v = s->snapshot();
  t.workingDirectory = v.workingDirectory;
  t.recvTimeoutSec = static_cast<int>(v.recvTimeout);
  t.sendTimeoutSec = static_cast<int>(v.sendTimeout);
  t.transferDeadlineSec = static_cast<int>(v.transferDeadline);
  t.transferRate.bytesPerSecond = v.minTransferRate;
  t.virusAlerting = v.sendVirusAlerts != 0;
  t.workDirFreeSpaceLimit = static_cast<uint64_t>(v.workDirFreeSpaceLimit) << 20;
  // The scan-option fields as they are, but an empty archive list, which
  // keeps the built-in one.
  const std::string builtInArchives = t.scanOptions.archiveExtensions;
  t.scanOptions = v;
  if (t.scanOptions.archiveExtensions.empty()) t.scanOptions.archiveExtensions = builtInArchives;
  return t;
}

}  // namespace

std::shared_ptr<const TransactionSettings> FDaemonTransactionHost::settings() {
  CSettings* s = g_theSettings;
  // Read before the snapshot: a store in between leaves the new values
  // under the old number, so the next call builds them again.
  const uint64_t generation = s ? s->generation() : 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_settings && m_source == s && m_generation == generation) return m_settings;
  }
  auto fresh = std::make_shared<const TransactionSettings>(ReadSettings(s));
  std::lock_guard<std::mutex> g(m_lock);
  m_settings = fresh;
  m_source = s;
  m_generation = generation;
  return fresh;
}

FClientsMap* FDaemonTransactionHost::clients() { return g_theNetServer ? &g_theNetServer->clients() : nullptr; }

nv_thread_pool* FDaemonTransactionHost::pool() { return transaction_pool(); }

void FDaemonTransactionHost::alert(const AlertDef& alert, const std::vector<std::string>& args) {
  noqueue::report_event_list(alert, args);
}

bool FDaemonTransactionHost::quarantine(const QuarantineItem& item) { return m_quarantine.quarantine(item); }

}  // namespace nvavsd

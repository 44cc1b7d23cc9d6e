#include "scan-server/statistics/virus_statistics.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/alerts.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/policy.h"

namespace nvavsd {

namespace {

constexpr const char* kVirusStatisticsModule = "virstats";
constexpr size_t kNameMax = 1023;


void RemoveFailed(const std::string& path, int error) {
  noqueue::report_event(alerts::kFileRemoveFailed, path.c_str(), std::strerror(error));
}

}  // namespace

CVirusStatistics::CVirusStatistics(std::string logPath, FPolicy* policy)
    : m_logPath(std::move(logPath)), m_policy(policy) {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "CVirusStatistics::CVirusStatistics()\n");
}

CVirusStatistics::~CVirusStatistics() {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "CVirusStatistics::~CVirusStatistics()\n");
  join();
  if (m_log != nullptr) std::fclose(m_log);
}

void CVirusStatistics::add(const std::string& name) {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "CVirusStatistics::add()\n");
  std::lock_guard<std::mutex> g(m_pendingLock);
  ++m_pending[name];
}

bool CVirusStatistics::openLog() {
  if (m_log != nullptr) return true;
  m_log = std::fopen(m_logPath.c_str(), "a+");
  if (m_log == nullptr) {
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to open '%s' due to error: %d\n", m_logPath.c_str(), errno);
    return false;
  }
  return true;
}

void CVirusStatistics::flush() {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "CVirusStatistics::flush()\n");
  if (m_running.load()) {
    NVTRACE(kVirusStatisticsModule, TRACE_WARNING, 1, "Topx billboard is being updated\n");
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_pendingLock);
    if (m_pending.empty()) return;
  }
  std::unique_lock<std::shared_mutex> file(m_fileLock);
  if (!openLog()) return;
  std::fseek(m_log, 0, SEEK_END);
  const long now = static_cast<long>(plat::WallSeconds());
  std::lock_guard<std::mutex> g(m_pendingLock);
  for (const auto& [name, count] : m_pending) std::fprintf(m_log, "%ld %ld %s\n", now, static_cast<long>(count), name.c_str());
  m_pending.clear();
  std::fflush(m_log);
}

bool CVirusStatistics::run(HANDLE stopEvent, uint32_t periodSec, uint32_t topX) {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "CVirusStatistics::run()\n");
  if (m_running.load()) {
    NVTRACE(kVirusStatisticsModule, TRACE_WARNING, 1, "Topx billboard is being updated\n");
    return false;
  }
  join();  // the previous worker has ended; release its handle
  m_stopEvent = stopEvent;
  m_period = periodSec;
  m_count = topX;
  m_running = true;
  m_worker = nv_thread_create(&CVirusStatistics::handler, this, false);
  if (m_worker == nullptr) {
    m_running = false;
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Couldn't run virstats handler. Error: %d\n", errno);
    return false;
  }
  nv_thread_yield();
  return true;
}

void CVirusStatistics::join() {
  if (m_worker != nullptr) {
    nv_thread_join(m_worker);
    m_worker = nullptr;
  }
}

bool CVirusStatistics::stopRequested() const {
  return m_stopEvent != nullptr && plat::WaitForSingle(m_stopEvent, 0) == WAIT_OBJECT_0;
}

void CVirusStatistics::handler(void* arg) {
  auto* self = static_cast<CVirusStatistics*>(arg);
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "*** Entering CVirusStatistics::handler ***\n");
  try {
    // A log that could not be trimmed is still counted; only a stop skips
    // the count.
    self->cleanup_logfile(kVirusLogMaxAgeSec);
    if (!self->stopRequested() && self->update_topx(self->m_period, self->m_count)) self->publish();
  } catch (const std::exception& e) {
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Unhandled exception in virstats handler\n");
    char text[4096];
    std::snprintf(text, sizeof(text), "virus statistics handler. %s", e.what());
    noqueue::report_event(alerts::kException, text);
  } catch (...) {
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Unhandled exception in virstats handler\n");
    noqueue::report_event(alerts::kException, "virus statistics handler.");
  }
  self->m_running = false;
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "*** Leaving CVirusStatistics::handler ***\n");
}

bool CVirusStatistics::publish() {
  if (m_policy == nullptr) return false;
  FPolicyTable table;
  int rc = m_policy->getPolicy(oid::kTopXTable, table);
  if (rc != 0) {
    // A first run: the table is made here.
    ZbPolicyVar t = nullptr;
    if (ZbpCreatePolicyTable(&t) != 0) {
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to read the table of virus statistics. Error: %d\n", rc);
      return false;
    }
    table.attach(t);
    table.setOID(oid::kTopXTable);
  }
  uint32_t rows = 0, cols = 0;
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "vstable has %d rows and %d cols\n", static_cast<int>(rows),
          static_cast<int>(cols));
  for (uint32_t r = rows; r-- > 0;)
    if ((rc = table.removeRow(r)) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Couldn't remove %d row. Error: %d\n", static_cast<int>(r), rc);
  std::vector<std::pair<int32_t, std::string>> list;
  int32_t total = 0;
  {
    std::lock_guard<std::mutex> g(m_topXLock);
    list = m_topX;
    total = m_total;
  }
  for (size_t i = 0; i < list.size(); ++i)
    if ((rc = table.insertRow(-1)) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Couldn't insert %d row. Error: %d\n", static_cast<int>(i), rc);
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "vstable now has %d rows and %d cols\n", static_cast<int>(rows),
          static_cast<int>(cols));
  for (uint32_t i = 0; i < rows && i < list.size(); ++i) {
    const auto& [count, name] = list[i];
    const int32_t share = total > 0 ? static_cast<int32_t>(static_cast<int64_t>(count) * 100 / total) : 0;
    if ((rc = table.setCellInt(i, 0, static_cast<int32_t>(i + 1))) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "1: Failed setting policy with error: %d\n", rc);
    if ((rc = table.setCellString(i, 1, name.c_str())) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "2: Failed setting policy with error: %d\n", rc);
    if ((rc = table.setCellInt(i, 2, count)) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "3: Failed setting policy with error: %d\n", rc);
    if ((rc = table.setCellInt(i, 3, share)) != 0)
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "4: Failed setting policy with error: %d\n", rc);
  }
  if ((rc = m_policy->setPolicy(table)) != 0) {
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed writting table with error: %d\n", rc);
    return false;
  }
  m_policy->setInt(oid::kTopXTime, static_cast<int32_t>(plat::WallSeconds()));
  return true;
}

bool CVirusStatistics::update_topx(uint32_t periodSec, uint32_t count) {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "CVirusStatistics::update_topx(%u,%u)\n", periodSec, count);
  std::map<std::string, int64_t> totals;
  {
    std::shared_lock<std::shared_mutex> file(m_fileLock);
    FILE* f = std::fopen(m_logPath.c_str(), "r");
    if (f == nullptr) {
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to open '%s' for reading due to error: %d\n",
              m_logPath.c_str(), errno);
      return false;
    }
    const int64_t now = plat::WallSeconds();
    char line[kNameMax + 64];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (stopRequested()) {
        NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Got signal to die. Immediate quit\n");
        std::fclose(f);
        return false;
      }
      long when = 0, n = 0;
      char name[kNameMax + 1];
      if (std::sscanf(line, "%ld %ld %1023s", &when, &n, name) != 3) continue;
      if (now - when > static_cast<int64_t>(periodSec)) continue;
      totals[name] += n;
    }
    std::fclose(f);
  }
  // Highest count first; equal counts keep the names' byte order.
  std::multimap<int64_t, std::string, std::greater<>> ranking;
  int64_t sum = 0;
  for (const auto& [name, n] : totals) {
    if (stopRequested()) {
      NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Got signal to die. Immediate quit\n");
      return false;
    }
    ranking.emplace(n, name);
    sum += n;
  }
  std::lock_guard<std::mutex> g(m_topXLock);
  m_total = static_cast<int32_t>(sum);
  m_topX.clear();
  for (const auto& [n, name] : ranking) {
    if (m_topX.size() >= count) break;
    NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "virus-name='%s' counter=%ld\n", name.c_str(), static_cast<long>(n));
    m_topX.emplace_back(static_cast<int32_t>(n), name);
  }
  return true;
}

bool CVirusStatistics::cleanup_logfile(uint32_t maxAgeSec) {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "CVirusStatistics::cleanup_logfile()\n");
  std::unique_lock<std::shared_mutex> file(m_fileLock);
  if (!openLog()) return false;
  std::fseek(m_log, 0, SEEK_SET);
  const int64_t now = plat::WallSeconds();
  char line[4096];
  bool old = false, young = false;
  for (;;) {
    if (stopRequested()) {
      NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Got signal to die. Immediate quit\n");
      return false;
    }
    if (std::fgets(line, sizeof(line), m_log) == nullptr) {
      NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "Failed to read a string from the logfile due to error: %d\n",
              errno);
      break;
    }
    long when = 0;
    std::sscanf(line, "%ld", &when);
    if (now - when >= static_cast<int64_t>(maxAgeSec)) {
      old = true;
      continue;
    }
    NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "First entry in the logfile: %s", line);
    young = true;
    break;
  }
  if (!old) {
    NVTRACE(kVirusStatisticsModule, TRACE_INFO, 3, "There is nothing to cleanup\n");
    return true;
  }
  const std::string tmp = m_logPath + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) {
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to open '%s' for reading due to error: %d\n", tmp.c_str(),
            errno);
    return false;
  }
  bool copied = !young || std::fputs(line, out) >= 0;
  char block[4096];
  while (copied && young) {
    if (stopRequested()) {
      NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Got signal to die. Immediate quit\n");
      std::fclose(out);
      std::remove(tmp.c_str());
      return false;
    }
    size_t n = std::fread(block, 1, sizeof(block), m_log);
    if (n == 0) {
      if (std::ferror(m_log)) {
        NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to read from '%s' due to error: %d\n",
                m_logPath.c_str(), errno);
        copied = false;
      }
      break;
    }
    if (std::fwrite(block, 1, n, out) != n) {
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to write to '%s' due to error: %d\n", tmp.c_str(), errno);
      copied = false;
    }
  }
  std::fclose(out);
  std::fclose(m_log);
  m_log = nullptr;
  if (!copied) {
    // The log stays as it was; the partial copy goes.
    std::remove(tmp.c_str());
    return false;
  }
  // Renaming over the log replaces it in one step: no moment without a log.
  if (std::rename(tmp.c_str(), m_logPath.c_str()) != 0) {
    int e = errno;
    NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to rename '%s' to '%s' due to error: %d\n", tmp.c_str(),
            m_logPath.c_str(), e);
    if (std::remove(tmp.c_str()) != 0) RemoveFailed(tmp, errno);
    return false;
  }
  return true;
}

bool CVirusStatistics::reset() {
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "CVirusStatistics::reset()\n");
  std::unique_lock<std::shared_mutex> file(m_fileLock);
  if (m_log != nullptr) {
    std::fflush(m_log);
    NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Shrinking %s...\n", m_logPath.c_str());
    if (ftruncate(fileno(m_log), 0) != 0) {
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to shrink %s due to error: %d\n", m_logPath.c_str(),
              errno);
      return false;
    }
  } else {
    NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Removing %s...\n", m_logPath.c_str());
    if (std::remove(m_logPath.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      NVTRACE(kVirusStatisticsModule, TRACE_ERROR, 1, "Failed to remove %s due to error: %d\n", m_logPath.c_str(), e);
      RemoveFailed(m_logPath, e);
      return false;
    }
  }
  std::lock_guard<std::mutex> g(m_pendingLock);
  NVTRACE(kVirusStatisticsModule, TRACE_INFO, 1, "Cleaning current billboard...\n");
  m_pending.clear();
  m_lastTopXUpdate = 0;
  return true;
}

std::vector<std::pair<int32_t, std::string>> CVirusStatistics::topX() const {
  std::lock_guard<std::mutex> g(m_topXLock);
  return m_topX;
}

int32_t CVirusStatistics::total() const {
  std::lock_guard<std::mutex> g(m_topXLock);
  return m_total;
}

}  // namespace nvavsd

#pragma once
// The server statistics as a part of the nvavsd program. The object is made
// at the first settings read (so that engine loading already counts into
// it), published from the end of start-up (server version, start time,
// status 2, the handler), stopped at shutdown (status 1, handler joined) and
// freed once the engines are unloaded. It takes statistics reset requests
// (alert 80 or 90) and top-X setting changes, and prints itself for "-t".
//
// The engines, the anti-spam step (SpamLevelCounter) and the database
// updates report to it through get(), from any thread: null before it is
// made and after it is freed.
#include <atomic>
#include <memory>
#include <ostream>

#include "scan-server/antispam/spam_step.h"
#include "scan-server/daemon/server.h"
#include "scan-server/statistics/statistics.h"

namespace nvavsd {

class StatisticsPart : public ServerPart, public SpamLevelCounter {
 public:
  StatisticsPart() : ServerPart("statistics") {}

  CStatistics* get() const { return m_statistics.load(); }
  // The statistics dump of "-t"; false when there are none.
  bool print(std::ostream& out);
  // Each spam level the anti-spam step writes.
  void countSpamLevel(uint32_t scl) override;

  void settingsRead() override;
  bool start() override;
  void stop() override;
  void unload() override;
  std::vector<velmoran::program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;

 private:
  void create();

  std::unique_ptr<CStatistics> m_owner;
  std::atomic<CStatistics*> m_statistics{nullptr};
};

}  // namespace nvavsd

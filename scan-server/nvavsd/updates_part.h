#pragma once
// Engine database updates as a part of the nvavsd program: the session with
// the update handler runs from the end of start-up (engines loaded) until
// shutdown, where its job thread is joined; the agent pump hands it the
// update handler's requests (IDbuHandler) meanwhile. The session object
// stays until the part is unloaded, before the engines it updates. What the
// updates learn goes into the statistics: validated database dates, last
// updates, the spam database update time, and the database set version (at
// start and after each anti-virus update, which also checks the databases'
// age at once).
#include <atomic>
#include <memory>

#include "scan-server/daemon/message_pump.h"
#include "scan-server/daemon/server.h"
#include "scan-server/updates/database_updates.h"

namespace nvavsd {

class StatisticsPart;

class DatabaseUpdatesPart : public ServerPart, private IDbuHandler {
 public:
  // `statistics` outlives the part.
  explicit DatabaseUpdatesPart(StatisticsPart& statistics) : ServerPart("database updates"), m_statistics(statistics) {}

  bool start() override;
  void stop() override;
  void unload() override;

 private:
  NVMASTATUS request(HNVMAMSG msg, bool validate) override;
  uint32_t registerAll() override;

  StatisticsPart& m_statistics;
  std::unique_ptr<DatabaseUpdates> m_owner;
  // Read on the pump's thread.
  std::atomic<DatabaseUpdates*> m_updates{nullptr};
};

}  // namespace nvavsd

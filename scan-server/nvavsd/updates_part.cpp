#include "scan-server/nvavsd/updates_part.h"

#include <vector>

#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/nvavsd/statistics_part.h"

namespace nvavsd {

NVMASTATUS DatabaseUpdatesPart::request(HNVMAMSG msg, bool validate) {
  DatabaseUpdates* u = m_updates.load();
  return u != nullptr ? u->queue(msg, validate) : kStatusNotReady;
}

uint32_t DatabaseUpdatesPart::registerAll() {
  DatabaseUpdates* u = m_updates.load();
  return u != nullptr ? u->registerAll() : 0;
}

bool DatabaseUpdatesPart::start() {
  UpdateHooks hooks;
  hooks.module = g_hModule;
  hooks.engines = [] {
    std::vector<FScanModule*> out;
    for (auto& m : g_theScanners.modules()) out.push_back(m.get());
    return out;
  };
  hooks.spamScanner = [] { return TheSpamScanner(); };
  hooks.notifyClients = [] {
    if (g_theNetServer != nullptr) g_theNetServer->notifyContextChange();
  };
  hooks.engineUpdated = [&statistics = m_statistics](FScanModule& m) {
    if (CStatistics* s = statistics.get()) {
      s->setEngineLastUpdate(m.engineId());
      s->updateEnginesStats();
    }
  };
  m_owner = std::make_unique<DatabaseUpdates>(std::move(hooks));
  m_updates = m_owner.get();
  m_owner->start();
  set_dbu_handler(this);
  return true;
}

void DatabaseUpdatesPart::stop() {
  set_dbu_handler(nullptr);
  // The pump may be inside request(): the object stays until the unload.
  if (DatabaseUpdates* u = m_updates.load()) u->stop();
}

void DatabaseUpdatesPart::unload() {
  // The job thread is joined: nothing uses the modules through it.
  m_updates = nullptr;
  m_owner.reset();
}

}  // namespace nvavsd

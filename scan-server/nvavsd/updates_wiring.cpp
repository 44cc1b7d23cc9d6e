#include "scan-server/nvavsd/updates_wiring.h"

#include <atomic>
#include <memory>

#include "scan-server/daemon/message_pump.h"
#include "scan-server/daemon/server.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/nvavsd/statistics_wiring.h"
#include "scan-server/updates/database_updates.h"

namespace nvavsd {

namespace {

std::unique_ptr<DatabaseUpdates> g_owner;
std::atomic<DatabaseUpdates*> g_updates{nullptr};

NVMASTATUS OnRequest(HNVMAMSG msg, bool validate) {
  DatabaseUpdates* u = g_updates.load();
  return u != nullptr ? u->queue(msg, validate) : kStatusNotReady;
}

uint32_t Register() {
  DatabaseUpdates* u = g_updates.load();
  return u != nullptr ? u->registerAll() : 0;
}

void Start() {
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
  hooks.engineUpdated = [](FScanModule& m) {
    if (CStatistics* s = server_statistics()) {
      s->setEngineLastUpdate(m.engineId());
      s->updateEnginesStats();
    }
  };
  g_owner = std::make_unique<DatabaseUpdates>(std::move(hooks));
  g_updates = g_owner.get();
  g_owner->start();
  set_dbu_handler(&OnRequest);
  set_dbu_registration(&Register);
}

void Stop() {
  set_dbu_handler(nullptr);
  set_dbu_registration(nullptr);
  // The pump may be inside queue(): the object stays until the end of the run.
  if (DatabaseUpdates* u = g_updates.load()) u->stop();
}

}  // namespace

void AddDatabaseUpdates(DaemonExtensions& ext) {
  ext.startServices = [start = ext.startServices] {
    if (start) start();
    Start();
  };
  ext.stopServices = [stop = ext.stopServices] {
    Stop();
    if (stop) stop();
  };
  ext.unloadEngines = [unload = ext.unloadEngines] {
    // The job thread is joined: nothing uses the modules through it.
    g_updates = nullptr;
    g_owner.reset();
    if (unload) unload();
  };
}

}  // namespace nvavsd

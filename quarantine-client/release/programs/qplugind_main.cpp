// qplugind: serves the quarantine plug-in (FQuarantinePlugIn) on
// platform/com for the machine root named by VELMORAN_ROOT, with what the
// protection service would give it: the localised texts, the settings read
// from the management agent (read again on every policy change), the
// quarantine client for the completion reports, and the ready flag. Runs in
// the foreground until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "lib/service/common/service_state.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/release/quarantine_plugin.h"

namespace {

constexpr const char* kSourceName = "Norvane Velmoran Daemon";

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!initLangSupport() || !setUserLanguage(velmoran::oid::kProductArea, kDefaultLanguage) ||
      !NvLoadLocalisedTexts(kServiceTextRanges)) {
    std::fprintf(stderr, "qplugind: the localised texts cannot be loaded\n");
    return 1;
  }
  g_theSettings = new CSettings(nullptr);
  g_theSettings->setReadErrorCallback(NvReportPolicyReadError);
  auto provider = std::make_unique<NVMAProvider>();
  provider->attachSettings(g_theSettings);
  provider->setCallback([](HNVMAMSG msg) {
    if (NVMAGetMessageID(msg) == CHN_POLICY_CHANGED && g_theSettings != nullptr) g_theSettings->read(false);
    return NVMA_OK;
  });
  provider->init(kSourceName, velmoran::oid::kProductArea, false);
  QuarantineClientOptions options;
  options.replayThread = false;
  options.promptReplay = true;
  CreateQuarantineManager(options);

  std::unique_ptr<plat::com::ClassServer> server;
  HRESULT hr = RegisterFQuarantinePlugInClassObject([] { return std::make_shared<FQuarantinePlugIn>(); }, server);
  if (FAILED(hr)) {
    std::fprintf(stderr, "qplugind: cannot serve the plug-in class (0x%08X)\n", static_cast<unsigned>(hr));
  } else {
    g_bServiceReady = true;
    std::fprintf(stderr, "qplugind: serving the quarantine plug-in\n");
    int sig = 0;
    sigwait(&set, &sig);
    g_bServiceReady = false;
    server->Revoke();
  }
  server.reset();
  DestroyQuarantineManager();
  provider->cleanup();
  provider.reset();
  delete g_theSettings;
  g_theSettings = nullptr;
  termLangSupport();
  return FAILED(hr) ? 1 : 0;
}

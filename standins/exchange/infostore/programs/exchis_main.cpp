// exchis: the Information Store host of the machine root named by
// VELMORAN_ROOT. Runs in the foreground as the service "MSExchangeIS" until
// SIGTERM or SIGINT: follows the VirusScan key, scans items through the
// registered library before they are served, and serves readers on its
// socket.
//   exchis [--workers N]   runs (N scan workers, default 4)
//   exchis --install [--generation G]
//                          registers the service "MSExchangeIS" and the
//                          mail server's version, then ends: Exchange 2007
//                          (generation 3), or 6.0, 6.5, 8.0 or 14.0 for
//                          generation 1 to 4
#include <pthread.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/program/program_parts.h"
#include "platform/modules/module.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "standins/exchange/infostore/host.h"
#include "standins/exchange/infostore/vsapi.h"

namespace {

using namespace velmoran::exchange::infostore;
namespace svc = plat::svc;
namespace vsapi = velmoran::vsapi;

constexpr int kDefaultWorkers = 4;
constexpr int kMaxWorkers = 64;
// Where the mail server's version is read; major and minor version of each
// generation from 1 on.
constexpr const char kSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr DWORD kGenerationVersions[][2] = {{6, 0}, {6, 5}, {8, 0}, {14, 0}};
constexpr int kDefaultGeneration = 3;

int Install(int generation) {
  const DWORD* version = kGenerationVersions[generation - 1];
  svc::ServiceConfig config;
  config.binaryPathName = "\"" + plat::mod::ModuleFileName(nullptr) + "\"";
  config.displayName = "Microsoft Exchange Information Store";
  LONG rc = svc::CreateService(vsapi::kServiceName, config);
  if (rc == ERROR_SERVICE_EXISTS) rc = svc::ChangeServiceConfig(vsapi::kServiceName, config);
  plat::reg::Key setup;
  if (rc == ERROR_SUCCESS) rc = plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kSetupKey, setup);
  if (rc == ERROR_SUCCESS) rc = setup.SetDword("MsiProductMajor", version[0]);
  if (rc == ERROR_SUCCESS) rc = setup.SetDword("MsiProductMinor", version[1]);
  if (rc != ERROR_SUCCESS) std::fprintf(stderr, "exchis: cannot register the service (error %d)\n", static_cast<int>(rc));
  return rc == ERROR_SUCCESS ? 0 : 1;
}

class HostPart final : public velmoran::program::Part {
 public:
  explicit HostPart(int workers) : Part("host"), m_host(workers) {}
  bool start() override {
    std::string why;
    if (m_host.Start(why)) return true;
    std::fprintf(stderr, "exchis: %s\n", why.c_str());
    return false;
  }
  void stop() override { m_host.Stop(); }

 private:
  InfoStoreHost m_host;
};

// The service's status, published while the host serves.
class ServicePart final : public velmoran::program::Part {
 public:
  ServicePart() : Part("service") {}
  bool start() override {
    LONG rc = svc::PublishHostedServiceStatus(vsapi::kServiceName, svc::SERVICE_RUNNING);
    if (rc != ERROR_SUCCESS) syslog(LOG_MAIL | LOG_WARNING, "cannot publish MSExchangeIS (error %d)", static_cast<int>(rc));
    return true;
  }
  void stop() override { svc::PublishHostedServiceStatus(vsapi::kServiceName, svc::SERVICE_STOPPED); }
};

}  // namespace

int main(int argc, char** argv) {
  plat::proc::TuneServerAllocator();
  std::signal(SIGPIPE, SIG_IGN);
  openlog("exchis", LOG_PID, LOG_MAIL);
  if (argc == 2 && std::strcmp(argv[1], "--install") == 0) return Install(kDefaultGeneration);
  if (argc == 4 && std::strcmp(argv[1], "--install") == 0 && std::strcmp(argv[2], "--generation") == 0 &&
      std::strlen(argv[3]) == 1 && argv[3][0] >= '1' && argv[3][0] <= '4')
    return Install(argv[3][0] - '0');
  int workers = kDefaultWorkers;
  if (argc == 3 && std::strcmp(argv[1], "--workers") == 0) {
    workers = std::atoi(argv[2]);
    if (workers < 1 || workers > kMaxWorkers) workers = kDefaultWorkers;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: exchis [--install [--generation 1-4] | --workers N]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  HostPart host(workers);
  ServicePart service;
  velmoran::program::PartList parts({&host, &service});
  if (!parts.start()) {
    parts.stop();
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  parts.stop();
  return 0;
}

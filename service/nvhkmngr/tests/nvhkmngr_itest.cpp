// nvhkmngr as a real process in console mode on a test root, with the
// store's and the SMTP host's services running as plain service records:
// it registers the store scanner and the SMTP sink (the test module loaded
// under both libraries' names) and unregisters both when it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/policy/product_oids.h"
#include "platform/services/services.h"
#include "service/hooks/smtp_watchdog.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::nvhkmngr {
namespace {

namespace fs = std::filesystem;
namespace svc = plat::svc;
using namespace velmoran::test;

constexpr auto kWait = std::chrono::seconds(90);
constexpr char kStoreService[] = "MSExchangeIS";

// How often `line` stands in the marks file.
int Marks(const fs::path& marks, const std::string& line) {
  const std::string text = ReadFileBytes(marks);
  int n = 0;
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

TEST(NvhkmngrConsole, RegistersTheStoreScannerAndTheSinkAndUnregistersThemAtStop) {
  TempRoot root;
  // The program and the two libraries it loads from its own folder.
  const fs::path dir = root.path() / "hook";
  fs::create_directories(dir);
  fs::copy_file(NVHKMNGR_BINARY, dir / "nvhkmngr");
  fs::copy_file(HOOK_REGISTRATION_MODULE, dir / "libnvavsapi.so");
  fs::copy_file(HOOK_REGISTRATION_MODULE, dir / "libnvsmtphk.so");
  const fs::path marks = root.path() / "registrations.log";
  ASSERT_EQ(setenv("VELMORAN_HOOK_MODULE_LOG", marks.c_str(), 1), 0);

  // The agent reads as the running service "NVMA"; a policy read confirms
  // the service's check-in. The hosts' services run.
  AgentProcess nvma;
  ASSERT_TRUE(nvma.Start());
  svc::ServiceConfig agent;
  agent.binaryPathName = std::string("\"") + NVMA_BINARY + "\"";
  ASSERT_EQ(svc::CreateService("NVMA", agent), ERROR_SUCCESS);
  ASSERT_EQ(svc::PublishHostedServiceStatus("NVMA", svc::SERVICE_RUNNING), ERROR_SUCCESS);
  ASSERT_TRUE(Set(velmoran::oid::kMibVersion, "1"));
  for (const char* name : {kStoreService, hooks::kIisAdminService, hooks::kSmtpService}) {
    svc::ServiceConfig host;
    host.binaryPathName = "\"/bin/true\"";
    ASSERT_EQ(svc::CreateService(name, host), ERROR_SUCCESS) << name;
    ASSERT_EQ(svc::PublishHostedServiceStatus(name, svc::SERVICE_RUNNING), ERROR_SUCCESS) << name;
  }
  ASSERT_EQ(velmoran::test::Run((dir / "nvhkmngr").string(), {"-i"}), 0);

  plat::proc::Process console = Spawn((dir / "nvhkmngr").string(), {"-a"});
  ASSERT_TRUE(console.IsValid());
  // The store scanner at the worker's start, the sink at the watchdog's
  // first check: in either order.
  const bool both = Eventually(
      [&] { return Marks(marks, "libnvavsapi.so register") == 1 && Marks(marks, "libnvsmtphk.so register") == 1; },
      kWait);
  console.Kill(SIGTERM);
  ASSERT_EQ(console.Wait(90000), static_cast<DWORD>(WAIT_OBJECT_0));
  unsetenv("VELMORAN_HOOK_MODULE_LOG");
  ASSERT_TRUE(both) << ReadFileBytes(marks);
  EXPECT_EQ(console.ExitCode(), 0u);
  // A stop that is no system shutdown unregisters both, once each.
  EXPECT_EQ(Marks(marks, "libnvavsapi.so unregister"), 1) << ReadFileBytes(marks);
  EXPECT_EQ(Marks(marks, "libnvsmtphk.so unregister"), 1) << ReadFileBytes(marks);
  EXPECT_EQ(Marks(marks, "libnvavsapi.so register") + Marks(marks, "libnvsmtphk.so register"), 2);
}

}  // namespace
}  // namespace velmoran::nvhkmngr

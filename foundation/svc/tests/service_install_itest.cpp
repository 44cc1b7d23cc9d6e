#include "foundation/svc/service_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace plat::svc;

namespace {

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ServiceInstall, InstallsTheRunningExecutableOnDemand) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  ASSERT_TRUE(install_nt_service("Test Daemon", "Test Daemon Display", "Dep One\0Dep Two\0", nullptr, nullptr));
  ServiceConfig c;
  ASSERT_EQ(QueryServiceConfig("Test Daemon", c), ERROR_SUCCESS);
  EXPECT_EQ(c.binaryPathName, "\"" + SelfPath() + "\"");
  EXPECT_EQ(c.startType, SERVICE_DEMAND_START);
  EXPECT_EQ(c.serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.errorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(c.displayName, "Test Daemon Display");
  EXPECT_EQ(c.dependencies, (std::vector<std::string>{"Dep One", "Dep Two"}));
  // A second install of the same name fails.
  EXPECT_FALSE(install_nt_service("Test Daemon", "Test Daemon", nullptr, nullptr, nullptr));

  EXPECT_TRUE(remove_nt_service("Test Daemon"));
  EXPECT_NE(OpenService("Test Daemon"), ERROR_SUCCESS);
  EXPECT_FALSE(remove_nt_service("Test Daemon"));
  plat::reg::ResetForTests();
}

TEST(ServiceInstall, StatusOutsideAServiceIsRefused) {
  velmoran::test::TempRoot root;
  EXPECT_FALSE(set_service_status(0, SERVICE_START_PENDING, 0, 0, 3000));
  // The state is remembered for report_service_status all the same.
  EXPECT_EQ(last_reported_service_state(), SERVICE_START_PENDING);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/services/services.h"
#include "tests/support/temp_root.h"

using namespace plat::svc;

namespace {

class ServiceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(ServiceDatabaseTest, ListsWin32ServicesOnly) {
  ServiceConfig c;
  c.binaryPathName = "/bin/true";
  ASSERT_EQ(CreateService("Alpha", c), ERROR_SUCCESS);
  c.serviceType = SERVICE_WIN32_SHARE_PROCESS;
  ASSERT_EQ(CreateService("Beta", c), ERROR_SUCCESS);
  plat::reg::Key k;  // a driver record and a key without a type are no Win32 services
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, std::string(kServicesKey) + "\\Driver", k), 0);
  ASSERT_EQ(k.SetDword("Type", 1), 0);
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, std::string(kServicesKey) + "\\Tcpip", k), 0);
  std::vector<EnumServiceStatus> all;
  ASSERT_EQ(EnumServicesStatus(SERVICE_STATE_ALL, all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].serviceName, "Alpha");
  EXPECT_EQ(all[1].serviceName, "Beta");
  ASSERT_EQ(EnumServicesStatus(SERVICE_ACTIVE, all), ERROR_SUCCESS);
  EXPECT_TRUE(all.empty());
}

TEST_F(ServiceDatabaseTest, LogonChangeKeepsTheRestAndThePasswordOnlyAsVerifier) {
  ServiceConfig c;
  c.binaryPathName = "/bin/true";
  c.startType = SERVICE_AUTO_START;
  c.dependencies = {"RPCSS"};
  c.displayName = "Alpha Service";
  ASSERT_EQ(CreateService("Alpha", c), ERROR_SUCCESS);
  ASSERT_EQ(ChangeServiceLogon("Alpha", ".\\NVUSR_HOST", "s3cret-Pass"), ERROR_SUCCESS);
  ServiceConfig got;
  ASSERT_EQ(QueryServiceConfig("Alpha", got), ERROR_SUCCESS);
  EXPECT_EQ(got.serviceStartName, ".\\NVUSR_HOST");
  EXPECT_EQ(got.startType, SERVICE_AUTO_START);
  EXPECT_EQ(got.dependencies, c.dependencies);
  EXPECT_EQ(got.displayName, "Alpha Service");
  EXPECT_EQ(plat::sec::CheckServicePassword("alpha", "s3cret-Pass"), ERROR_SUCCESS);
  EXPECT_EQ(plat::sec::CheckServicePassword("alpha", "other"), ERROR_ACCESS_DENIED);
  const std::string all = plat::sec::DescribeAll();
  EXPECT_NE(all.find("service-password Alpha (set)"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos);

  ASSERT_EQ(ChangeServiceLogon("Alpha", "", ""), ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceConfig("Alpha", got), ERROR_SUCCESS);
  EXPECT_EQ(got.serviceStartName, "LocalSystem");
  EXPECT_EQ(plat::sec::CheckServicePassword("Alpha", "s3cret-Pass"), ERROR_ACCESS_DENIED);

  ASSERT_EQ(ChangeServiceLogon("Alpha", ".\\NVUSR_HOST", "again"), ERROR_SUCCESS);
  ASSERT_EQ(DeleteService("Alpha"), ERROR_SUCCESS);
  EXPECT_EQ(plat::sec::DescribeAll().find("service-password"), std::string::npos) << "removed with its record";
  EXPECT_EQ(ChangeServiceLogon("Gone", "x", "y"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceDatabaseTest, TheDatabaseLockHasOneHolder) {
  ServiceLockStatus st;
  ASSERT_EQ(QueryServiceLockStatus(st), ERROR_SUCCESS);
  EXPECT_FALSE(st.locked);
  ServiceDatabaseLock first, second;
  ASSERT_EQ(first.Lock("setup-a"), ERROR_SUCCESS);
  EXPECT_EQ(second.Lock("setup-b"), ERROR_SERVICE_DATABASE_LOCKED);
  ASSERT_EQ(QueryServiceLockStatus(st), ERROR_SUCCESS);
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.owner, "setup-a");
  first.Unlock();
  ASSERT_EQ(QueryServiceLockStatus(st), ERROR_SUCCESS);
  EXPECT_FALSE(st.locked);
  EXPECT_EQ(second.Lock("setup-b"), ERROR_SUCCESS);
}

}  // namespace

#include "platform/host/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace plat::host {
namespace {

class HostTest : public ::testing::Test {
 protected:
  HostTest() { reg::ResetForTests(); }
  ~HostTest() override { reg::ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(HostTest, SystemHostNameSplitsIntoNameAndDomain) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::string node = u.nodename;
  size_t dot = node.find('.');
  std::string name, domain;
  ASSERT_EQ(GetComputerName(name, 256), ERROR_SUCCESS);
  EXPECT_EQ(name, node.substr(0, dot));
  ASSERT_EQ(GetComputerNameDnsDomain(domain, 256), ERROR_SUCCESS);
  EXPECT_EQ(domain, dot == std::string::npos ? "" : node.substr(dot + 1));
}

TEST_F(HostTest, RegistryNamesTheMachineWithinCapacity) {
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kComputerNameKey, k), ERROR_SUCCESS);
  k.SetString(kComputerNameValue, "ÉXCH");
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kTcpipParametersKey, k), ERROR_SUCCESS);
  k.SetString(kDnsDomainValue, "corp.test");
  std::string name = "kept", domain;
  EXPECT_EQ(GetComputerName(name, 4), ERROR_BUFFER_OVERFLOW);  // four characters and the NUL
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(GetComputerName(name, 5), ERROR_SUCCESS);
  EXPECT_EQ(name, "ÉXCH");
  EXPECT_EQ(GetComputerNameDnsDomain(domain, 10), ERROR_SUCCESS);
  EXPECT_EQ(domain, "corp.test");

  std::string account, accountDomain;
  ASSERT_EQ(LookupAccountSid(GetProcessAccount(), account, 256, accountDomain, 16), ERROR_SUCCESS);
  EXPECT_EQ(accountDomain, "ÉXCH");
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(LookupAccountSid(GetProcessAccount(), account, 256, accountDomain, 4), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(LookupAccountSid(AccountSid{static_cast<uid_t>(-7)}, account, 256, accountDomain, 16), ERROR_NONE_MAPPED);
}

TEST_F(HostTest, LoggedOnUserFromTheMachineElseTheProcessAccount) {
  std::string user, domain, account, computer;
  ASSERT_EQ(GetLoggedOnUser(user, domain), ERROR_SUCCESS);
  ASSERT_EQ(LookupAccountSid(GetProcessAccount(), account, 256, computer, 256), ERROR_SUCCESS);
  EXPECT_EQ(user, account);
  EXPECT_EQ(domain, computer);
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kWinlogonKey, k), ERROR_SUCCESS);
  k.SetString(kLoggedOnUserValue, "alice");
  k.SetString(kLoggedOnDomainValue, "A");
  ASSERT_EQ(GetLoggedOnUser(user, domain), ERROR_SUCCESS);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(domain, "A");
}

}  // namespace
}  // namespace plat::host

#include "lib/pickup/pickup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using velmoran::directory::INVRecipStorage;

void SetString(const char* key, const char* value, const std::string& data) {
  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, key, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(value, data), ERROR_SUCCESS);
}

class Pickup : public ::testing::Test {
 protected:
  void SetUp() override { velmoran::pickup::test::ResetCaches(); }
  void TearDown() override { velmoran::pickup::test::ResetCaches(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(Pickup, RegistryPathsInOrder) {
  std::string path = "stale";
  EXPECT_FALSE(GetPickupDirectory(path, false));
  EXPECT_EQ(path, "");
  SetString(kServiceParametersKey, kPickupFolderPathValue, "D:\\Relay\\Pickup");
  EXPECT_FALSE(GetPickupDirectory(path, false));  // the service's folder only for attachments
  EXPECT_TRUE(GetPickupDirectory(path, true));
  EXPECT_EQ(path, "D:\\Relay\\Pickup");
  SetString(kExchange14PickupKey, kPickupPathValue, "C:\\v14\\Pickup");
  EXPECT_TRUE(GetPickupDirectory(path, false));
  EXPECT_EQ(path, "C:\\v14\\Pickup");
  SetString(kExchangePickupKey, kPickupPathValue, "C:\\Mailroot\\Pickup");
  EXPECT_TRUE(GetPickupDirectory(path, false));
  EXPECT_EQ(path, "C:\\Mailroot\\Pickup");
  // a path too long for the mail server's buffer is not taken
  SetString(kExchangePickupKey, kPickupPathValue, "C:\\" + std::string(kMaxPickupPathChars, 'p'));
  EXPECT_TRUE(GetPickupDirectory(path, false));
  EXPECT_EQ(path, "C:\\v14\\Pickup");
}

// A recipient storage that knows two legacy names and counts its creations.
int g_created = 0;
class FakeStorage : public INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string&, std::string&, velmoran::directory::_eRecipType&) override {
    return E_NOTIMPL;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& dn, std::string& email) override {
    if (dn == "/o=Org/ou=Site/cn=Recipients/cn=joe") email = "joe@example.test";
    else if (dn == "/o=Org/ou=Site/cn=Recipients/cn=ann") email = "ann@example.test";
    else return E_FAIL;
    return S_OK;
  }
};
HRESULT MakeFake(std::unique_ptr<INVRecipStorage>& out) {
  ++g_created;
  out = std::make_unique<FakeStorage>();
  return S_OK;
}

TEST_F(Pickup, RecipientListForms) {
  velmoran::directory::SetRecipStorageFactory(MakeFake);
  const std::string long768 = std::string(758, 'a') + "@example.t";
  struct Case {
    std::string text;
    bool resolve;
    bool ok;
    std::vector<std::string> list;
  } cases[] = {
      {"<SMTP:a@x.test>, <b@y.test>", false, true, {"a@x.test", "b@y.test"}},
      {"  <smtp:nobody><plain><c@z.test>", false, true, {"c@z.test"}},
      {"<>< >", false, false, {}},
      {"", false, false, {}},
      {"a <b@x.test>", false, false, {}},
      {"<cn=Joe,OU=Users>", false, true, {"x500:cn=Joe,OU=Users"}},
      {"</O=Org/ou=Site/cn=Recipients/cn=joe>", false, true, {"ex:/O=Org/ou=Site/cn=Recipients/cn=joe"}},
      {"<EX:/o=Org/ou=Site/cn=Recipients/cn=joe>", false, true, {"EX:/o=Org/ou=Site/cn=Recipients/cn=joe"}},
      {"</o=Org/ou=Site/cn=Recipients/cn=joe> <ex: /o=Org/ou=Site/cn=Recipients/cn=ann >", true, true,
       {"joe@example.test", "ann@example.test"}},
      {"<a@x.test></o=Org/cn=unknown>", true, false, {"a@x.test"}},
      {"<a@x.test> <b@y.test", false, true, {"a@x.test"}},
      {"<" + long768 + "><a" + long768 + ">", false, true, {long768}},
  };
  for (const auto& c : cases) {
    g_created = 0;
    std::vector<std::string> list = {"stale"};
    EXPECT_EQ(CreateRecipientsList(c.text.c_str(), list, c.resolve), c.ok) << c.text;
    EXPECT_EQ(list, c.list) << c.text;
    EXPECT_LE(g_created, 1) << c.text;  // one storage per list at most
  }
  velmoran::directory::SetRecipStorageFactory(nullptr);
  std::vector<std::string> list;
  EXPECT_FALSE(CreateRecipientsList("</o=Org/ou=Site/cn=Recipients/cn=joe>", list, true));
  EXPECT_FALSE(CreateRecipientsList(nullptr, list, false));
}

TEST_F(Pickup, ResolveByType) {
  velmoran::directory::SetRecipStorageFactory(MakeFake);
  std::unique_ptr<INVRecipStorage> storage;
  bool tried = false;
  std::string type = " SMTP ", address = " a@x.test ";
  EXPECT_TRUE(ResolveLegacyExchangeDN(type, address, storage, tried));
  EXPECT_EQ(address, "a@x.test");
  EXPECT_FALSE(tried);
  type = "X400";
  EXPECT_FALSE(ResolveLegacyExchangeDN(type, address, storage, tried));
  EXPECT_EQ(type + address, "");
  type = "EX";
  address = "  ";
  EXPECT_FALSE(ResolveLegacyExchangeDN(type, address, storage, tried));
  EXPECT_EQ(type, "");
  type = "ex";
  address = "/o=Org/ou=Site/cn=Recipients/cn=ann";
  EXPECT_TRUE(ResolveLegacyExchangeDN(type, address, storage, tried));
  EXPECT_EQ(type + " " + address, "smtp ann@example.test");
  // once creating the storage failed, it is not tried again for the list
  velmoran::directory::SetRecipStorageFactory(nullptr);
  std::unique_ptr<INVRecipStorage> none;
  tried = false;
  type = "EX";
  EXPECT_FALSE(ResolveLegacyExchangeDN(type, address, none, tried));
  EXPECT_TRUE(tried);
  velmoran::directory::SetRecipStorageFactory(MakeFake);
  g_created = 0;
  EXPECT_FALSE(ResolveLegacyExchangeDN(type, address, none, tried));
  EXPECT_EQ(g_created, 0);
  velmoran::directory::SetRecipStorageFactory(nullptr);
}

TEST_F(Pickup, ClusterInstanceIdSources) {
  EXPECT_EQ(GetClusterInstanceId(), "X");
  SetString("cluster", "ClusterInstanceID", "");  // empty: not taken
  velmoran::pickup::test::ResetCaches();
  EXPECT_EQ(GetClusterInstanceId(), "X");  // and "X" stays like any other id
  SetString("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "MAILHOST");
  EXPECT_EQ(GetClusterInstanceId(), "X");
  velmoran::pickup::test::ResetCaches();
  EXPECT_EQ(GetClusterInstanceId(), "MAILHOST");
  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", k),
            ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("InstallDate", 3000000000u), ERROR_SUCCESS);
  velmoran::pickup::test::ResetCaches();
  EXPECT_EQ(GetClusterInstanceId(), "3000000000");
  SetString("cluster", "ClusterInstanceID", "{8a7e-cluster}");
  velmoran::pickup::test::ResetCaches();
  EXPECT_EQ(GetClusterInstanceId(), "{8a7e-cluster}");
}

}  // namespace

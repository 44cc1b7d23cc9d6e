#include "store-scanner/vsapi/registration.h"

#include <gtest/gtest.h>

#include "standins/exchange/infostore/vsapi.h"
#include "tests/support/temp_root.h"

namespace velmoran::storescan {
namespace {

using plat::reg::Hive;
using plat::reg::Key;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    Key service;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, vsapi::kServiceKey, service), ERROR_SUCCESS);
    service.SetString("ImagePath", "/usr/sbin/exchis");
  }
  void TearDown() override { plat::reg::ResetForTests(); }
  static DWORD Dword(const char* key, const char* name) {
    Key k;
    DWORD v = 0xDEAD;
    if (Key::Open(Hive::LocalMachine, key, k) == ERROR_SUCCESS) k.GetDword(name, v);
    return v;
  }
  static Key Scan() {
    Key k;
    Key::Create(Hive::LocalMachine, vsapi::kVirusScanKey, k);
    return k;
  }
  velmoran::test::TempRoot m_root;
};

TEST_F(Registration, WritesDefaultsAndKeepsAdministratorsValues) {
  Key scan = Scan();
  scan.SetDword("ScanTimeout", 300);
  scan.SetString("ScanRTF", "yes");
  Key transport;
  Key::Create(Hive::LocalMachine, kTransportAvKey, transport);
  transport.SetDword("Enabled", 1);
  ASSERT_EQ(RegisterServer("/opt/velmoran/libnvavsapi.so"), 0u);
  std::string library;
  scan.GetString("Library", library);
  EXPECT_EQ(library, "/opt/velmoran/libnvavsapi.so");
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ScanTimeout"), 300u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ScanRTF"), 1u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "OnAccessScanningRollingLowerAgeLimit"), 3600u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Enabled"), 1u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ReloadNow"), 1u);
  EXPECT_EQ(Dword(kProductKey, "AutoVersionChange"), 1u);
  EXPECT_EQ(Dword(kTransportAvKey, "Enabled"), 1u);
}

TEST_F(Registration, ReloadNowOnlyWhenEnabledTurnsOn) {
  Key scan = Scan();
  scan.SetDword("Enabled", 1);
  scan.SetDword("ReloadNow", 0);
  ASSERT_EQ(RegisterServer("/lib/a.so"), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ReloadNow"), 0u);
  ASSERT_EQ(UnregisterServer(), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Enabled"), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ReloadNow"), 1u);
  scan.SetDword("ReloadNow", 0);
  ASSERT_EQ(RegisterServer("/lib/a.so"), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Enabled"), 1u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ReloadNow"), 1u);
}

TEST_F(Registration, SkippedWithoutTheStoreService) {
  ASSERT_EQ(Key::DeleteTree(Hive::LocalMachine, vsapi::kServiceKey), ERROR_SUCCESS);
  EXPECT_EQ(RegisterServer("/lib/a.so"), 0u);
  Key k;
  EXPECT_EQ(Key::Open(Hive::LocalMachine, vsapi::kVirusScanKey, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Key::Open(Hive::LocalMachine, kProductKey, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(UnregisterServer(), 0u);
}

TEST_F(Registration, VersionGenerationsAndContextChanges) {
  struct Case {
    bool have;
    uint32_t stored;
    uint32_t init;
    uint32_t afterChange;
  } cases[] = {
      {false, 0, kBaseVersion, kBaseVersion + 1},
      {true, kBaseVersion + 5, kBaseVersion + 5, kBaseVersion + 6},
      {true, 0x480FFFFFu, 0x480FFFFFu, 0x48100000u},  // the counter carries into the build
      {true, 0x48200007u, kBaseVersion, kBaseVersion + 1},  // another generation is ignored
  };
  for (const Case& c : cases) {
    Key scan = Scan();
    scan.DeleteValue("Version");
    scan.SetDword("ReloadNow", 0);
    if (c.have) scan.SetDword("Version", c.stored);
    uint32_t version = 0;
    std::string vendor;
    ReadVersionAndVendor(version, vendor);
    EXPECT_EQ(version, c.init) << std::hex << c.stored;
    EXPECT_EQ(vendor, kDefaultVendor);
    ASSERT_EQ(ContextChanged(), 0u);
    EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Version"), c.afterChange) << std::hex << c.stored;
    EXPECT_EQ(Dword(vsapi::kVirusScanKey, "ReloadNow"), 1u);
  }
  // Already signalled, or switched off: nothing is written.
  Key scan = Scan();
  scan.SetDword("Version", kBaseVersion + 3);
  ASSERT_EQ(ContextChanged(), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Version"), kBaseVersion + 3);
  scan.SetDword("ReloadNow", 0);
  Key product;
  Key::Create(Hive::LocalMachine, kProductKey, product);
  product.SetDword("AutoVersionChange", 0);
  ASSERT_EQ(ContextChanged(), 0u);
  EXPECT_EQ(Dword(vsapi::kVirusScanKey, "Version"), kBaseVersion + 3);

  scan.SetString("Vendor", "ABCDEFGHIJKLMNOPQRST");
  uint32_t version = 0;
  std::string vendor;
  ReadVersionAndVendor(version, vendor);
  EXPECT_EQ(vendor, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(VersionText(kBaseVersion + 2), "9.0.121 cnt=2");
}

}  // namespace
}  // namespace velmoran::storescan

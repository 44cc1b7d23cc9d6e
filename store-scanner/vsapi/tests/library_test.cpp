#include "store-scanner/vsapi/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "store-scanner/vsapi/registration.h"
#include "store-scanner/vsapi/tests/fake_item.h"
#include "tests/support/temp_root.h"

namespace velmoran::storescan {
namespace {

using plat::reg::Hive;
using plat::reg::Key;

TEST(LibraryStart, ThreeFailedStartsThenUnregisteredAndNeverScanned) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  Key service;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, vsapi::kServiceKey, service), ERROR_SUCCESS);
  service.SetString("ImagePath", "/usr/sbin/exchis");
  ASSERT_EQ(RegisterServer("/lib/libnvavsapi.so"), 0u);
  Key scan;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, vsapi::kVirusScanKey, scan), ERROR_SUCCESS);
  scan.SetDword("ReloadNow", 0);

  std::vector<std::string> entries;
  test::SetEventLogWriter([&](const std::string& source, const std::string& text) {
    EXPECT_EQ(source, "NVAVMSED");
    entries.push_back(text);
  });
  test::FailStartupPart("stop event");
  test::ResetLibrary();
  test::FakeHost host;
  for (int i = 0; i < 4; ++i) {
    uint32_t version = 0;
    void* context = nullptr;
    char vendor[16];
    EXPECT_EQ(VirusScanInit2("", vsapi::kInterfaceVersion2, &host, sizeof vendor, vendor, &version, &context),
              vsapi::VSAPI_E_NOT_STARTED);
    EXPECT_EQ(context, nullptr);
  }
  // Nothing was handed out: nothing keeps the library.
  EXPECT_EQ(Library().contexts(), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0],
            "Norvane Velmoran, Module: (NVAVSAPI.DLL),  Couln't start due to internal error inside startup()");
  DWORD value = 9;
  EXPECT_EQ(scan.GetDword("Enabled", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(scan.GetDword("ReloadNow", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  // A scan on a library that could not start leaves the result unwritten and
  // says so.
  test::FakeItem item;
  item.content = "data";
  uint32_t result = 77;
  char name[32];
  EXPECT_EQ(VirusScanAndClean2(nullptr, &item, &result, sizeof name, name), vsapi::VSAPI_E_NOT_STARTED);
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(entries.size(), 3u);

  test::FailStartupPart("");
  test::ResetLibrary();
  test::SetEventLogWriter(nullptr);
  plat::reg::ResetForTests();
}

TEST(LibraryStart, OldInterfaceVersionRefused) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  test::FakeHost host;
  uint32_t version = 0;
  void* context = nullptr;
  EXPECT_EQ(VirusScanInit2("", 0x1FFFF, &host, 0, nullptr, &version, &context), vsapi::VSAPI_E_NOT_STARTED);
  EXPECT_EQ(Library().contexts(), 0);
  plat::reg::ResetForTests();
}

TEST(InfectedPart, CleanedOnlyWhenReplacedOrEmptied) {
  struct Case {
    bool body;
    bool replaced;
    bool failNewStream;
    uint32_t answer;
    const char* content;
  } cases[] = {
      {false, true, true, vsapi::VIRSCAN_VIRUS_CLEANED, "infected"},
      {false, false, false, vsapi::VIRSCAN_VIRUS_CLEANED, ""},
      {true, false, false, vsapi::VIRSCAN_VIRUS_CLEANED, "\r\n \r\n"},
      {false, false, true, vsapi::VIRSCAN_VIRUS_PRESENT, "infected"},
      {true, false, true, vsapi::VIRSCAN_VIRUS_PRESENT, "infected"},
  };
  for (const Case& c : cases) {
    test::FakeItem item;
    item.content = "infected";
    item.failNewStream = c.failNewStream;
    EXPECT_EQ(AnswerForInfected(&item, c.body, c.replaced), c.answer) << c.body << c.replaced << c.failNewStream;
    EXPECT_EQ(item.content, c.content);
  }
}

}  // namespace
}  // namespace velmoran::storescan

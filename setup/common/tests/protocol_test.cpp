#include "setup/common/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/text/lang.h"
#include "platform/profile.h"
#include "setup/common/helpers.h"
#include "standins/dialogs/dialogs.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

TEST(SetupProtocol, LastErrorTextIsBoundedAndCutToTheCallersSize) {
  std::string longText(400, 'e');
  SetLastErrorText(strdup(longText.c_str()), Allocation::Malloc);
  EXPECT_EQ(strlen(LastErrorText()), kLastErrorChars - 1);
  char buffer[300];
  struct Case {
    int32_t size;
    size_t chars;
  } cases[] = {{1, 0}, {5, 4}, {260, 259}, {300, 259}};
  for (const auto& c : cases) {
    memset(buffer, 'x', sizeof buffer);
    CopyLastError(buffer, c.size);
    EXPECT_EQ(strlen(buffer), c.chars) << c.size;
  }
  memset(buffer, 'x', sizeof buffer);
  CopyLastError(buffer, 0);
  EXPECT_EQ(buffer[0], 'x');
  SetLastErrorText(nullptr, Allocation::Malloc);
  EXPECT_STREQ(LastErrorText(), kUnknownError);
  char* owned = new char[6];
  strcpy(owned, "owned");
  SetLastErrorText(owned, Allocation::NewArray);
  EXPECT_STREQ(LastErrorText(), "owned");

  static const PluginString strings[] = {{2, "No product information file"}, {9, "Cannot copy %1 to %2."}};
  SetPluginStrings(strings, 2);
  LoadErrorString(2);
  EXPECT_STREQ(LastErrorText(), "No product information file");
  LoadErrorString(77);
  EXPECT_STREQ(LastErrorText(), "");
}

TEST(SetupProtocol, InsertsAndMessageBoxes) {
  const char* args[] = {"a.dll", "C:\\Dir"};
  EXPECT_EQ(FormatInserts("Cannot copy %1 to %2.%n100%% %3 %1!s!", 2, args), "Cannot copy a.dll to C:\\Dir.\n100%  a.dll");
  EXPECT_EQ(FormatInserts("%12 %", 2, args), " %");

  static const PluginString strings[] = {{30, "Stop the service %1?"}};
  SetPluginStrings(strings, 1);
  setenv("VELMORAN_BOX_ANSWERS", "no", 1);
  dlg::ResetForTests();
  const char* name[] = {"Norvane"};
  EXPECT_EQ(report_msg_box(30, 0, "Suite Setup", nullptr, dlg::MB_YESNO, 1, name), dlg::IDNO);
  EXPECT_STREQ(LastErrorText(), "Stop the service Norvane?");
  EXPECT_EQ(report_msg_box(30, 0, "Suite Setup", nullptr, dlg::MB_YESNO, 1, name), dlg::IDYES) << "the default";
  unsetenv("VELMORAN_BOX_ANSWERS");
  char* text = reinterpret_cast<char*>(1);
  EXPECT_FALSE(report_event(999999, &text, 0, nullptr)) << "no language module";
  EXPECT_EQ(text, nullptr);
}

TEST(SetupProtocol, SetupIniContract) {
  test::TempRoot root;
  std::string ini = (root / "setup.ini").string(), product = (root / "product.ini").string();
  plat::ini::Profile p;
  p.Set("Norvane common", "ProductInformationIni", product);
  p.Set("Norvane common", "SetupMediaPath", "C:\\Media");
  p.Set("Norvane common", "SetupLanguage", "");
  p.Set("Norvane common", "DestinationPath", "C:\\Prog");
  p.Set("PLUGIN.DLL", "ProductSectionName", "Q");
  p.Set("Settings", "UseLS", "1");
  ASSERT_TRUE(plat::ini::WriteProfile(ini, p));
  plat::ini::Profile q;
  for (const char* key : {"UnInstDll", "ProductRegKey", "ProductVersion", "RollbackFileName", "TargetDirectory"})
    q.Set("Q", key, std::string("v-") + key);
  q.Set("Q", "PlugInDLL", "Settings");
  ASSERT_TRUE(plat::ini::WriteProfile(product, q));

  SetupContract c = ReadSetupContract(ini, "PLUGIN.DLL");
  EXPECT_EQ(c.missing, "");
  EXPECT_EQ(c.setupLanguage, "eng") << "empty means eng";
  EXPECT_EQ(c.installMode, 1);
  EXPECT_EQ(c.rebootNeeded, 1);
  EXPECT_EQ(c.setupMode, 1);
  EXPECT_EQ(c.suiteName, "Settings") << "SuiteName defaults to PlugInDLL";
  EXPECT_EQ(c.useLS, 1);
  EXPECT_EQ(c.targetDirectory, "v-TargetDirectory");

  ASSERT_TRUE(plat::ini::WriteString(ini, "PLUGIN.DLL", "InstallMode", "0"));
  ASSERT_TRUE(plat::ini::WriteString(ini, "Norvane common", "ProductInformationIni", ""));
  c = ReadSetupContract(ini, "PLUGIN.DLL");
  EXPECT_EQ(c.installMode, 0);
  EXPECT_EQ(c.missing, "") << "install mode 0 stops after reading it";
  ASSERT_TRUE(plat::ini::WriteString(ini, "PLUGIN.DLL", "InstallMode", "1"));
  EXPECT_EQ(ReadSetupContract(ini, "PLUGIN.DLL").missing, "ProductInformationIni");
}

TEST(SetupProtocol, EventTextsFromTheLanguageModule) {
  test::TempRoot root;
  std::filesystem::create_directories(root / "install/lang");
  test::WriteFileBytes(root / "install/lang/testsetup.eng.txt", "9\tCannot copy %1 to %2.\n");
  ASSERT_TRUE(initLangSupport());
  ASSERT_TRUE(setUserLanguageByName("TESTSETUP", "eng"));
  char* text = nullptr;
  const char* args[] = {"a.dll", "C:\\Dir"};
  ASSERT_TRUE(report_event(9, &text, 2, args));
  EXPECT_STREQ(text, "Cannot copy a.dll to C:\\Dir.");
  SetLastErrorText(text, Allocation::Malloc);
  EXPECT_FALSE(CopySetupFile("C:\\missing.dll", "C:\\Dir\\missing.dll"));
  EXPECT_STREQ(LastErrorText(), "Cannot copy C:\\missing.dll to C:\\Dir\\missing.dll.");
  termLangSupport();
}

}  // namespace
}  // namespace velmoran::setup

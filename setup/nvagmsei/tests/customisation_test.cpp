// The agent set-up's customisation steps: the agent's client library, the
// uninstaller's customisation and the shortcuts of the readme and the web
// console.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "setup/common/helpers.h"
#include "setup/nvagmsei/customisation.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace fs = std::filesystem;

constexpr char kSection[] = "NVAVAGEI.DLL";
constexpr char kProductIni[] = "C:\\Setup\\product.ini";

class CustomisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    m_ini = (m_root.path() / "setup.ini").string();
    fs::create_directories(plat::MapPath("C:\\Setup"));
    Product("NVAGMSE", "TargetDirectory", "Norvane\\Velmoran");
    Product("General", "SuiteName", "Norvane Suite");
    Ini("Norvane common", "DestinationPath", "C:\\Prog");
    Ini("Norvane common", "ProductInformationIni", kProductIni);
    ASSERT_EQ(GetTargetDir(m_ini.c_str(), "NVAGMSE"), 0);
  }
  void TearDown() override { reg::ResetForTests(); }
  void Ini(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(plat::ini::WriteString(m_ini, section, key, value));
  }
  void Product(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(plat::ini::WriteString(plat::MapPath(kProductIni).string(), section, key, value));
  }
  static std::string Link(const std::string& group, const std::string& name) {
    return test::ReadFileBytes(plat::MapPath(std::string(plat::kCommonProgramsName) + "\\" + group + "\\" + name + ".lnk"));
  }
  test::TempRoot m_root;
  std::string m_ini;
};

TEST_F(CustomisationTest, AgentLibraryCopiedBelowTheRootWithoutLinksAndRemoved) {
  // The engine's working folder lies outside the root: nothing goes there.
  const fs::path outside = m_root.path().parent_path() / (m_root.path().filename().string() + "-cwd");
  fs::create_directories(outside);
  const fs::path before = fs::current_path();
  fs::current_path(outside);
  const fs::path copy = plat::RootDir(kSetupFolder) / kNvmaLibrary;
  PrepareNvmaLibrary(m_ini.c_str(), kSection, "DisableCheckNVMAVersion");
  EXPECT_FALSE(fs::exists(copy)) << "no agent key";

  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kManagementAgentKey, k), ERROR_SUCCESS);
  k.SetString("InstallationDirectory", "C:\\Agent");
  fs::create_directories(plat::MapPath("C:\\Agent"));
  test::WriteFileBytes(plat::MapPath("C:\\Agent\\nvma32.dll"), "agent library");
  Ini(kSection, "DisableCheckNVMAVersion", "1");
  PrepareNvmaLibrary(m_ini.c_str(), kSection, "DisableCheckNVMAVersion");
  EXPECT_FALSE(fs::exists(copy)) << "switched off";
  Ini(kSection, "DisableCheckNVMAVersion", "0");
  test::WriteFileBytes(copy, "old");
  PrepareNvmaLibrary(m_ini.c_str(), kSection, "DisableCheckNVMAVersion");
  EXPECT_EQ(test::ReadFileBytes(copy), "agent library");
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing in the working folder";
  RemoveNvmaLibrary();
  EXPECT_FALSE(fs::exists(copy)) << "removed once the set-up is done with it";

  // A link in the copy's place is neither followed nor removed; a linked
  // agent library is not copied.
  const fs::path target = outside / "elsewhere";
  test::WriteFileBytes(target, "someone else's");
  fs::create_symlink(target, copy);
  PrepareNvmaLibrary(m_ini.c_str(), kSection, "DisableCheckNVMAVersion");
  RemoveNvmaLibrary();
  EXPECT_EQ(test::ReadFileBytes(target), "someone else's");
  EXPECT_TRUE(fs::is_symlink(copy));
  fs::remove(copy);
  fs::remove(plat::MapPath("C:\\Agent\\nvma32.dll"));
  fs::create_symlink(target, plat::MapPath("C:\\Agent\\nvma32.dll"));
  PrepareNvmaLibrary(m_ini.c_str(), kSection, "DisableCheckNVMAVersion");
  EXPECT_FALSE(fs::exists(copy));
  fs::current_path(before);
  fs::remove_all(outside);
}

TEST_F(CustomisationTest, UninstallCustomisationCopiesWhatItFinds) {
  const fs::path media = m_root.path() / "media";
  fs::create_directories(media / "setup");
  test::WriteFileBytes(media / "setup/nvuninst.custom", "texts");
  test::WriteFileBytes(media / "setup/uninst256large.bmp", "picture");
  fs::create_directories(plat::MapPath("C:\\Prog\\Common"));
  WriteUninstallCustomization("C:\\Prog\\Common\\", "NVAGMSE", media.string());
  std::string value;
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, std::string(kUninstallKey) + "\\NVAGMSE", k), ERROR_SUCCESS);
  ASSERT_EQ(k.GetString("DisplayIcon", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "C:\\Prog\\Common\\nvm32.exe");
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, kCustomizationKey, k), ERROR_SUCCESS);
  ASSERT_EQ(k.GetString("eng", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "C:\\Prog\\Common\\custom\\setup\\nvuninst.custom");
  const fs::path target = plat::MapPath("C:\\Prog\\Common\\custom\\setup");
  EXPECT_EQ(test::ReadFileBytes(target / "nvuninst.custom"), "texts");
  EXPECT_FALSE(fs::exists(target / "uninst256.bmp"));
  EXPECT_EQ(test::ReadFileBytes(target / "uninst256large.bmp"), "picture") << "a missing file does not stop the rest";
}

TEST_F(CustomisationTest, ShortcutsOfTheReadmeAndTheWebConsole) {
  fs::create_directories(plat::MapPath(plat::kCommonProgramsName));
  fs::create_directories(plat::MapPath("C:\\Media"));
  fs::create_directories(plat::MapPath("C:\\Prog\\Norvane\\Web User Interface\\bin"));
  test::WriteFileBytes(plat::MapPath("C:\\Media\\nvavmse-readme.html"), "read me");
  Ini("Norvane common", "SetupMediaPath", "C:\\Media");
  create_shortcuts(m_ini.c_str(), "NVAGMSE", kProductIni, kSection);

  EXPECT_EQ(test::ReadFileBytes(plat::MapPath("C:\\Prog\\Norvane\\nvavmse-readme.html")), "read me");
  std::string readme = Link("Norvane Suite", "Readme");
  EXPECT_NE(readme.find("Target=C:\\Prog\\Norvane\\nvavmse-readme.html\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("WorkingDirectory=C:\\Prog\\Norvane\\\n"), std::string::npos) << readme;

  const std::string bin = "C:\\Prog\\Norvane\\Web User Interface\\bin\\";
  const std::string url = test::ReadFileBytes(plat::MapPath(bin + kWebConsoleUrlFile));
  EXPECT_NE(url.find("[InternetShortcut]"), std::string::npos) << url;
  EXPECT_NE(url.find("IconFile=\"" + bin + "nvwebuid.exe\""), std::string::npos) << url;
  std::string console = Link("Norvane Suite", kWebConsoleShortcut);
  EXPECT_NE(console.find("Target=\"" + bin + "nvwebcon.exe\"\nArguments=\"Norvane Web Console.url\"\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(std::string("Description=") + kWebConsoleDescription + "\n"), std::string::npos) << console;

  // The product's own group; a media path too long for the name: no copy,
  // still a shortcut.
  Product("NVAGMSE", "ProductProgramGroup", "Velmoran");
  Ini("Norvane common", "SetupMediaPath", "C:\\" + std::string(252, 'm'));
  Ini(kSection, "Readme", "D:\\docs\\readme.txt");
  create_shortcuts(m_ini.c_str(), "NVAGMSE", kProductIni, kSection);
  EXPECT_FALSE(fs::exists(plat::MapPath("D:\\docs\\readme.txt")));
  EXPECT_NE(Link("Velmoran", "Readme").find("Target=D:\\docs\\readme.txt\n"), std::string::npos);

  Ini(kSection, "CreateShortcuts", "0");
  Product("NVAGMSE", "ProductProgramGroup", "Nothing");
  create_shortcuts(m_ini.c_str(), "NVAGMSE", kProductIni, kSection);
  EXPECT_FALSE(fs::exists(plat::MapPath(std::string(plat::kCommonProgramsName) + "\\Nothing")));
}

TEST_F(CustomisationTest, DescriptionFallsBackToTheUserProgramsFolder) {
  const std::string user = std::string(plat::kUserProgramsName) + "\\G";
  fs::create_directories(plat::MapPath(user));
  test::WriteFileBytes(plat::MapPath(user + "\\S.lnk"), "Target=x\nDescription=\n");
  CreateOrModifyShortcut("G", "S", "described");
  EXPECT_EQ(test::ReadFileBytes(plat::MapPath(user + "\\S.lnk")), "Target=x\nDescription=described\n");
  CreateOrModifyShortcut("G", "", "described");  // a missing argument: nothing
  CreateOrModifyShortcut("G", "Missing", "described");
  EXPECT_FALSE(fs::exists(plat::MapPath(user + "\\Missing.lnk")));
}

}  // namespace
}  // namespace velmoran::setup

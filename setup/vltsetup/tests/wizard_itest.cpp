// The quarantine set-up's wizard by script, in this process (on the
// embedded database and an installer script of the test's own) and through
// the set-up engine with libvltsetup.so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/text/lang.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/sqldb/sqldb.h"
#include "setup/vltsetup/database.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "setup/vltsetup/tests/engine_run.h"
#include "setup/vltsetup/wizard.h"
#include "standins/dialogs/dialogs.h"
#include "tests/support/temp_root.h"

namespace velmoran::vltsetup {
namespace {

namespace fs = std::filesystem;

class WizardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    dlg::ResetForTests();
    State() = SetupState{};
    State().progressPauseMs = 0;
    State().caption = "Norvane Setup";
    UseOwnStrings();
    fs::create_directories(m_root / "install/lang");
    fs::copy_file(VLTSETUP_CATALOGUE, m_root / "install/lang/vltsetup.eng.txt");
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguageByName(kLanguageModuleName, "eng"));
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDataAccessKey, k), ERROR_SUCCESS);
    k.SetString(kDataAccessVersionValue, "2.81");
    const fs::path media = m_root / "media";
    fs::create_directories(media / "SQLEXPR");
    std::ofstream(media / "SQLEXPR" / "setup") << "#!/bin/sh\necho \"$@\" > " << (m_root / "installer-args").string()
                                               << "\nexit 0\n";
    fs::permissions(media / "SQLEXPR" / "setup", fs::perms::owner_all);
    State().contract.setupMediaPath = media.string();
  }
  void TearDown() override {
    termLangSupport();
    dlg::ResetForTests();
    plat::reg::ResetForTests();
  }
  // Runs the wizard on the answers; pages beyond them are cancelled.
  std::vector<int> Run(const std::vector<std::string>& answers, int32_t directionFlag = 0) {
    for (const std::string& text : answers) {
      dlg::Answer a;
      EXPECT_TRUE(dlg::ParseAnswer(text, a)) << text;
      dlg::QueueAnswer(a);
    }
    dlg::Answer cancel;
    cancel.command = dlg::IDCANCEL;
    for (int i = 0; i < 8; ++i) dlg::QueueAnswer(cancel);
    CreateWizard(directionFlag);
    std::vector<int> ids;
    for (const dlg::Dialog& d : dlg::ShownDialogs()) ids.push_back(d.id);
    return ids;
  }
  bool DatabaseExists(const std::string& name) {
    return fs::exists(fs::path(plat::sqldb::DefaultFolder()) / (name + ".db"));
  }
  std::string ControlText(int page, int control) {
    for (const dlg::Dialog& d : dlg::ShownDialogs())
      if (d.id == page)
        for (const dlg::Control& c : d.controls)
          if (c.id == control) return c.text;
    return "<none>";
  }
  // The control's text as the page was shown last.
  std::string LastControlText(int page, int control) {
    std::string text = "<none>";
    for (const dlg::Dialog& d : dlg::ShownDialogs())
      if (d.id == page)
        for (const dlg::Control& c : d.controls)
          if (c.id == control) text = c.text;
    return text;
  }
  test::TempRoot m_root;
};

// The browse buttons open the pickers; what is picked fills the field (the
// page is shown again) and its setting; a cancelled picker changes nothing.
TEST_F(WizardRun, TheBrowseButtonsFillTheirFieldsFromThePickers) {
  setenv("VELMORAN_FOLDER_ANSWERS", "C:\\SQLProg,C:\\SQLData", 1);
  dlg::ResetForTests();
  EXPECT_EQ(Run({"next", "next+1055", "1060", "1061", "next+1065=Str0ng!pw&+1064=Str0ng!pw", "next"}),
            (std::vector<int>{112, 109, 111, 111, 111, 150}));
  EXPECT_EQ(LastControlText(kPageMsdeParams, kEditProgramFiles), "C:\\SQLProg");
  EXPECT_EQ(LastControlText(kPageMsdeParams, kEditDataFiles), "C:\\SQLData");
  const std::string args = test::ReadFileBytes(m_root / "installer-args");
  EXPECT_NE(args.find("INSTALLSQLDIR=C:\\SQLProg\\ INSTALLSQLDATADIR=C:\\SQLData\\"), std::string::npos) << args;

  setenv("VELMORAN_FOLDER_ANSWERS", ",SQLHOST", 1);
  dlg::ResetForTests();
  State() = SetupState{};
  State().caption = "Norvane Setup";
  EXPECT_EQ(Run({"next", "next+1056", "1066", "1066"}), (std::vector<int>{112, 109, 107, 107, 107}));
  EXPECT_EQ(State().sql.SqlServerName, "SQLHOST");
  EXPECT_EQ(LastControlText(kPageSqlServerDetails, kEditServerAddress), "SQLHOST");

  // The cluster's quarantine folder through the set-up engine's
  // shared-folder dialog.
  fs::create_directories(plat::MapPath("\\\\srv\\share"));
  setenv("VELMORAN_FOLDER_ANSWERS", "\\\\srv\\share", 1);
  dlg::ResetForTests();
  State() = SetupState{};
  State().cluster = true;
  EXPECT_EQ(Run({"1029", "next"}), (std::vector<int>{1031, 1031, 107}));
  unsetenv("VELMORAN_FOLDER_ANSWERS");
  EXPECT_EQ(State().quarantineDir, "\\\\srv\\share");
  EXPECT_EQ(LastControlText(kPageQuarantineDir, kEditQuarantineDir), "\\\\srv\\share");
}

TEST_F(WizardRun, ExistingServerCreatesTheDatabase) {
  EXPECT_EQ(Run({"next", "next+1056", "next", "next"}), (std::vector<int>{112, 109, 107, 150}));
  EXPECT_EQ(State().direction, 1);
  EXPECT_EQ(ControlText(107, kEditServerAddress), "(local)\\SQLEXPRESS");
  EXPECT_EQ(ControlText(107, kEditServerPassword), "******");
  EXPECT_TRUE(DatabaseExists("nvmse_quarantine"));
  EXPECT_EQ(State().provider, kProviderNative);
  EXPECT_EQ(State().lastDisplayedPage, 5);
}

TEST_F(WizardRun, AFoundDatabaseLeadsToTheConflictPage) {
  std::string error;
  ASSERT_EQ(ProcessVltDatabase(nullptr, "", false, "NVMSE_Quarantine", 1, 0, "(local)", "", "sa", "", "", error), 0);
  EXPECT_EQ(Run({"next", "next+1056", "next", "next", "next+1056+1053=Second_Q"}),
            (std::vector<int>{112, 109, 107, 150, 108}));
  EXPECT_EQ(State().direction, 1);
  EXPECT_NE(ControlText(108, kRadioLeaveDb), "<none>");
  EXPECT_EQ(State().sql.DatabaseCreationBehavior, 3);
  EXPECT_TRUE(DatabaseExists("second_q"));
}

TEST_F(WizardRun, AnOldFormatDatabaseCannotBeKept) {
  plat::sqldb::DataSource ds;
  ds.folder = plat::sqldb::DefaultFolder();
  std::vector<plat::sqldb::Error> errors;
  auto server = plat::sqldb::Open(ds, 10000, errors);
  plat::sqldb::Result r;
  ASSERT_TRUE(server->Execute("CREATE DATABASE nvmse_quarantine", {}, r, 10000));
  ds.catalog = "nvmse_quarantine";
  auto old = plat::sqldb::Open(ds, 10000, errors);
  ASSERT_TRUE(old->Execute("CREATE TABLE Messages (TypeId int NOT NULL)", {}, r, 10000));
  old.reset();
  EXPECT_EQ(Run({"next", "next+1056", "next", "next", "next"}), (std::vector<int>{112, 109, 107, 150, 108}));
  EXPECT_EQ(ControlText(108, kRadioLeaveDb), "<none>");
  EXPECT_EQ(State().sql.DatabaseCreationBehavior, 2);
  EXPECT_EQ(State().direction, 1);
}

TEST_F(WizardRun, BackOnTheFirstPageAndCancelAnywhere) {
  EXPECT_EQ(Run({"back"}), std::vector<int>{112});
  EXPECT_EQ(State().direction, 0);
  dlg::ResetForTests();
  EXPECT_EQ(Run({"next", "next+1056", "next"}), (std::vector<int>{112, 109, 107, 150}));
  EXPECT_EQ(State().direction, 2);
}

TEST_F(WizardRun, EnteringBackwardOntoAPassedOverPageMovesBackward) {
  State().lastDisplayedPage = 3;  // the new instance's parameters: passed over with an existing server
  EXPECT_EQ(Run({}, 1), std::vector<int>{109});
}

TEST_F(WizardRun, ADefaultInstanceOffersTheInstancePage) {
  plat::svc::ServiceConfig config;
  config.binaryPathName = "/bin/true";
  ASSERT_EQ(plat::svc::CreateService("MSSQLSERVER", config), ERROR_SUCCESS);
  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kSqlServerKey, k), ERROR_SUCCESS);
  k.SetMultiString(kInstalledInstancesValue, {"MSSQLSERVER"});
  EXPECT_EQ(Run({"next", "next+1055", "next+1057"}), (std::vector<int>{112, 109, 110, 107}));
  EXPECT_EQ(ControlText(107, kEditServerAddress), "(local)");
  EXPECT_EQ(State().sql.SqlInstallMode, 1);
}

TEST_F(WizardRun, ANewInstanceIsInstalledEvenAfterAnEarlierLook) {
  // A database found on the earlier server does not stop the new instance.
  State().databaseFound = true;
  State().sql.DatabaseCreationBehavior = 1;
  EXPECT_EQ(Run({"next", "next+1055", "next+1062=C:\\SQL&+1063=C:\\SQLData&+1065=Str0ng!pw&+1064=Str0ng!pw", "next"}),
            (std::vector<int>{112, 109, 111, 150}));
  EXPECT_EQ(State().direction, 1);
  EXPECT_TRUE(State().sqlExpressInstalled);
  EXPECT_EQ(State().sql.SqlInstallMode, 1);
  EXPECT_TRUE(DatabaseExists("nvmse_quarantine"));
  std::ifstream in(m_root / "installer-args");
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("INSTANCENAME=MSSQLSERVER"), std::string::npos) << args;
  EXPECT_EQ(args.find("Str0ng"), std::string::npos) << args;
}

TEST_F(WizardRun, ParametersPageChecks) {
  EXPECT_EQ(Run({"next", "next+1055", "next+1062=C:\\SQL&+1063=C:\\SQLData&+1065=weak&+1064=weak",
                 "next+1065=Str0ng!pw&+1064=Str0ng!px"}),
            (std::vector<int>{112, 109, 111, 111, 111}));
  const auto shown = dlg::ShownMessages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("too weak"), std::string::npos) << shown[0];
}

TEST_F(WizardRun, TheClusterSetAsksForASharedQuarantineFolder) {
  State().cluster = true;
  fs::create_directories(plat::MapPath("\\\\srv\\share"));
  EXPECT_EQ(Run({"next+1004=C:\\q", "next+1004=\\\\srv\\missing", "next+1004=\\\\srv\\share"}),
            (std::vector<int>{1031, 1031, 1031, 107}));
  EXPECT_EQ(State().quarantineDir, "\\\\srv\\share");
  EXPECT_EQ(dlg::ShownMessages().size(), 2u);
}

// ---- through the set-up engine ----

using test::EngineRun;

class EngineWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    fs::create_directories(m_root / "install/lang");
    fs::copy_file(VLTSETUP_CATALOGUE, m_root / "install/lang/vltsetup.eng.txt");
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDataAccessKey, k), ERROR_SUCCESS);
    k.SetString(kDataAccessVersionValue, "2.81");
  }
  void TearDown() override { plat::reg::ResetForTests(); }
  EngineRun Engine(std::vector<std::string> args, const std::string& answers) {
    args.insert(args.begin(), {"--set", "libvltsetup.so/ProgressPauseMs=0", "--stop-after", "PlugInShowWizard"});
    return test::RunEngine("install", args, {{"VELMORAN_DIALOG_ANSWERS", answers}});
  }
  test::TempRoot m_root;
};

TEST_F(EngineWizard, ExistingServerByScript) {
  const EngineRun r = Engine({}, "next,next+1056,next,next");
  EXPECT_NE(r.out.find("PlugInVerifyConflicts -> 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PlugInShowWizard -> 0\nstopped after PlugInShowWizard\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(fs::exists(fs::path(plat::sqldb::DefaultFolder()) / "nvmse_quarantine.db")) << r.out;
}

TEST_F(EngineWizard, BackCancelSilentAndAMissingKey) {
  EXPECT_NE(Engine({}, "back").out.find("PlugInShowWizard -> 4\n"), std::string::npos);
  EXPECT_NE(Engine({}, "next,cancel").out.find("PlugInShowWizard -> 2\n"), std::string::npos);
  const EngineRun silent = Engine({"--silent"}, "");
  EXPECT_NE(silent.out.find("PlugInShowWizard -> 0\n"), std::string::npos) << silent.out;
  EXPECT_FALSE(fs::exists(fs::path(plat::sqldb::DefaultFolder()) / "nvmse_quarantine.db"));
  const EngineRun missing = Engine({"--set", "Norvane common/ProductInformationIni="}, "");
  EXPECT_NE(missing.out.find("PlugInVerifyConflicts -> 1\n"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("product information file"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace velmoran::vltsetup

#include "setup/vltsetup/wizard.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/database.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::vltsetup {

namespace {

#define WIZ_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr int32_t kBack = 0, kNext = 1, kCancel = 2;
constexpr int32_t kServiceRunning = 4;
constexpr const char kServerService[] = "lanmanserver";
constexpr size_t kWizardComputerNameChars = 16;
constexpr size_t kAddressChars = 128;
constexpr size_t kEditChars = 128;

dlg::Control Radio(int id, const char* label, bool on) { return {id, std::string(label) + (on ? " (selected)" : ""), true}; }
dlg::Control Edit(int id, const std::string& value) { return {id, value, false}; }
dlg::Control Secret(int id, const std::string& value) { return {id, value.empty() ? "" : setup::kTracedSecret, false}; }
dlg::Control Button(int id) { return {id, "Browse...", false}; }

// The shell's folder dialog; false when nothing was picked.
bool PickDirectory(const char* title, std::string& out) {
  out = dlg::PickFolder(title);
  return !out.empty();
}

// A password field keeps the stored value unless the answer typed one.
std::string Typed(const dlg::Answer& a, int id, const std::string& stored, size_t chars) {
  return Field(a.Value(id, stored), chars);
}

class Wizard {
 public:
  explicit Wizard(int32_t directionFlag) : m_st(State()) {
    m_st.direction = directionFlag == 0 ? kNext : kBack;
    if (m_st.cluster)
      m_pages = {kPageQuarantineDir, kPageSqlServerDetails, kPageVltLogin, kPageDatabaseConflict};
    else
      m_pages = {kPageManagementMode, kPageSqlServerSelect, kPageSqlServerConflict, kPageMsdeParams,
                 kPageSqlServerDetails, kPageVltLogin, kPageDatabaseConflict};
  }

  void Run() {
    int pos = m_st.lastDisplayedPage;
    if (pos < 0 || pos >= static_cast<int>(m_pages.size())) pos = 0;
    while (pos >= 0 && pos < static_cast<int>(m_pages.size())) {
      const int page = m_pages[static_cast<size_t>(pos)];
      if (m_st.cluster && page == kPageSqlServerDetails) m_st.sql.SqlInstallMode = 1;
      if (!Shown(page)) {
        if (m_st.direction == kBack) {
          --pos;
        } else if (page == kPageDatabaseConflict) {
          return;  // the last page presses Finish
        } else {
          ++pos;
        }
        continue;
      }
      m_st.lastDisplayedPage = pos;
      if (page == kPageSqlServerDetails && m_initialized.insert(page).second) {
        CorrectSqlServerNameForWizardPhase();
        InitializeDetails();
      }
      dlg::Dialog dialog{page, m_st.caption, Controls(page)};
      dlg::DialogOwner owner;
      const dlg::Answer a = dlg::DialogBox(dialog, owner);
      if (IsBrowseButton(page, a.command)) {
        Store(page, a);
        Browse(a.command);
        continue;
      }
      if (a.command == dlg::IDWIZBACK) {
        Store(page, a);
        m_st.direction = kBack;
        if (pos == 0) return;  // back to the previous plug-in
        --pos;
      } else if (a.command == dlg::IDWIZNEXT || a.command == dlg::IDWIZFINISH) {
        Store(page, a);
        if (!Check(page, a)) {
          if (m_st.direction == kCancel) return;
          continue;
        }
        m_st.direction = kNext;
        if (page == kPageDatabaseConflict) return;
        ++pos;
      } else {
        m_st.direction = kCancel;
        return;
      }
    }
  }

 private:
  bool Shown(int page) const {
    const SqlServerParameters& p = m_st.sql;
    switch (page) {
      case kPageSqlServerConflict:
        return (p.SqlInstallMode == 0 && IsDefaultSqlInstanceInstalled()) || (p.SqlInstallMode != 0 && p.SqlInstallMode != 1);
      case kPageMsdeParams: return p.SqlInstallMode != 1;
      case kPageSqlServerDetails: return p.SqlInstallMode != 0;
      case kPageDatabaseConflict: return p.SqlInstallMode != 0 && m_st.databaseFound;
      default: return true;
    }
  }

  static bool IsBrowseButton(int page, int command) {
    switch (page) {
      case kPageMsdeParams: return command == kButtonBrowseProgramFiles || command == kButtonBrowseDataFiles;
      case kPageSqlServerDetails: return command == kButtonBrowseServer;
      case kPageQuarantineDir: return command == kButtonBrowseSharedFolder;
      default: return false;
    }
  }

  // Opens the button's picker; what is picked goes into the field and its
  // setting at once.
  void Browse(int button) {
    SqlServerParameters& p = m_st.sql;
    std::string picked;
    switch (button) {
      case kButtonBrowseProgramFiles:
        if (PickDirectory(kPickDirectoryTitle, picked)) p.SqlExpressProgramFilesLocation = Field(picked, kLocationChars);
        break;
      case kButtonBrowseDataFiles:
        if (PickDirectory(kPickDirectoryTitle, picked)) p.SqlExpressDataFilesLocation = Field(picked, kLocationChars);
        break;
      case kButtonBrowseServer:
        if (PickDirectory(kPickServerTitle, picked)) {
          p.SqlServerName = Field(picked, kServerNameChars);
          m_address = p.SqlServerName;
        }
        break;
      case kButtonBrowseSharedFolder: {
        char path[setup::kMaxPath] = {};
        if (NVISU_DlgSelectSharedFolder(m_st.window, path, sizeof path) == 0) picked = path;
        if (!picked.empty()) m_st.quarantineDir = Field(picked, kDirChars);
        break;
      }
      default: break;
    }
    WIZ_TRACE("Browse %d: '%s'\n", button, picked.c_str());
  }

  // A database found on the earlier server does not stand for a new
  // instance: the login page then creates the database.
  void ForgetFoundDatabase() {
    m_st.databaseFound = false;
    m_st.oldFormatDatabase = false;
    m_st.sql.DatabaseCreationBehavior = 0;
  }

  void InitializeDetails() {
    std::string computer;
    if (m_st.sqlExpressChosen && m_st.sql.SqlServerName.empty() && !m_st.cluster &&
        plat::host::GetComputerName(computer, kWizardComputerNameChars) == ERROR_SUCCESS)
      m_address = computer;
    else
      m_address = ComposeSqlServerName();
  }

  std::vector<dlg::Control> Controls(int page) const {
    const SqlServerParameters& p = m_st.sql;
    switch (page) {
      case kPageManagementMode:
        return {Radio(kRadioSingleHost, "Managed on this host only", m_st.managementMode != 0),
                Radio(kRadioCentral, "Managed centrally", m_st.managementMode == 0)};
      case kPageSqlServerSelect:
        return {Radio(kRadioInstallExpress, "Install a new database server instance", m_st.sqlExpressChosen),
                Radio(kRadioExistingServer, "Use an existing database server", !m_st.sqlExpressChosen)};
      case kPageSqlServerConflict:
        return {Radio(kRadioUseExistingInstance, "Use the instance already installed", m_st.useExistingInstanceChosen),
                Radio(kRadioUseNewInstance, "Install a new named instance", !m_st.useExistingInstanceChosen),
                Edit(kEditInstanceName, m_st.useExistingInstanceChosen ? "" : p.SqlServerInstanceName)};
      case kPageMsdeParams:
        return {Edit(kEditProgramFiles, p.SqlExpressProgramFilesLocation), Button(kButtonBrowseProgramFiles),
                Edit(kEditDataFiles, p.SqlExpressDataFilesLocation), Button(kButtonBrowseDataFiles),
                Secret(kEditSaPassword, p.SqlUserPassword), Secret(kEditSaConfirm, p.SqlUserPassword)};
      case kPageSqlServerDetails:
        return {Edit(kEditServerAddress, m_address), Button(kButtonBrowseServer),
                Secret(kEditServerPassword, p.SqlUserPassword)};
      case kPageVltLogin:
        return {Edit(kEditDatabaseName, p.SqlDatabaseName), Edit(kEditLoginName, p.SqlVltLoginUserName),
                Secret(kEditLoginPassword, p.SqlVltLoginUserPassword), Secret(kEditLoginConfirm, p.SqlVltLoginUserPassword)};
      case kPageDatabaseConflict: {
        std::vector<dlg::Control> c;
        if (!m_st.oldFormatDatabase) c.push_back(Radio(kRadioLeaveDb, "Leave the existing database", true));
        c.push_back(Radio(kRadioRemoveAndCreateDb, "Remove it and create a new one", m_st.oldFormatDatabase));
        c.push_back(Radio(kRadioLeaveAndCreateDb, "Leave it and create a new database", false));
        c.push_back(Edit(kEditNewDatabaseName, ""));
        return c;
      }
      case kPageQuarantineDir: return {Edit(kEditQuarantineDir, m_st.quarantineDir), Button(kButtonBrowseSharedFolder)};
      default: return {};
    }
  }

  void Store(int page, const dlg::Answer& a) {
    SqlServerParameters& p = m_st.sql;
    switch (page) {
      case kPageManagementMode:
        if (a.Checked(kRadioSingleHost)) m_st.managementMode = 1;
        if (a.Checked(kRadioCentral)) m_st.managementMode = 0;
        break;
      case kPageSqlServerSelect: {
        const bool express = a.Checked(kRadioInstallExpress) || (m_st.sqlExpressChosen && !a.Checked(kRadioExistingServer));
        m_st.sqlExpressChosen = express;
        if (express) {
          p.SqlInstallMode = 0;
          p.SqlServerName = kDefaultServerName;
          p.SqlServerInstanceName = kDefaultInstanceService;
          ForgetFoundDatabase();
        } else {
          p.SqlInstallMode = 1;
        }
        break;
      }
      case kPageSqlServerConflict: {
        if (!Shown(page)) break;
        const bool existing =
            a.Checked(kRadioUseExistingInstance) || (m_st.useExistingInstanceChosen && !a.Checked(kRadioUseNewInstance));
        m_st.useExistingInstanceChosen = existing;
        p.SqlServerName = kDefaultServerName;
        if (existing) {
          p.SqlInstallMode = 1;
          p.SqlServerInstanceName = kDefaultInstanceService;
        } else {
          p.SqlInstallMode = 0;
          p.SqlServerInstanceName = Field(a.Value(kEditInstanceName, p.SqlServerInstanceName), kInstanceNameChars);
          ForgetFoundDatabase();
        }
        break;
      }
      case kPageMsdeParams:
        p.SqlExpressProgramFilesLocation = Field(a.Value(kEditProgramFiles, p.SqlExpressProgramFilesLocation), kLocationChars);
        p.SqlExpressDataFilesLocation = Field(a.Value(kEditDataFiles, p.SqlExpressDataFilesLocation), kLocationChars);
        p.SqlUserPassword = Typed(a, kEditSaPassword, p.SqlUserPassword, kEditChars);
        break;
      case kPageSqlServerDetails: {
        m_address = Field(a.Value(kEditServerAddress, m_address), kAddressChars);
        const size_t slash = m_address.find('\\');
        p.SqlServerName = Field(m_address.substr(0, slash), kServerNameChars);
        p.SqlServerInstanceName = slash == std::string::npos ? "" : Field(m_address.substr(slash + 1), kInstanceNameChars);
        p.SqlUserPassword = Typed(a, kEditServerPassword, p.SqlUserPassword, kEditChars);
        WIZ_TRACE("Server name: '%s', instance name: '%s'\n", p.SqlServerName.c_str(), p.SqlServerInstanceName.c_str());
        break;
      }
      case kPageVltLogin:
        p.SqlDatabaseName = Field(a.Value(kEditDatabaseName, p.SqlDatabaseName), kDatabaseNameChars);
        p.SqlVltLoginUserName = Field(a.Value(kEditLoginName, p.SqlVltLoginUserName), kVltLoginChars);
        p.SqlVltLoginUserPassword = Typed(a, kEditLoginPassword, p.SqlVltLoginUserPassword, kVltLoginChars);
        break;
      case kPageDatabaseConflict:
        if (a.Checked(kRadioLeaveAndCreateDb)) {
          p.DatabaseCreationBehavior = 3;
          p.SqlDatabaseName = Field(a.Value(kEditNewDatabaseName, ""), kDatabaseNameChars);
        } else if (a.Checked(kRadioRemoveAndCreateDb) || m_st.oldFormatDatabase) {
          p.DatabaseCreationBehavior = 2;
        } else {
          p.DatabaseCreationBehavior = 1;
        }
        break;
      case kPageQuarantineDir:
        m_st.quarantineDir = Field(a.Value(kEditQuarantineDir, m_st.quarantineDir), kDirChars);
        WIZ_TRACE("g_QuarantineDir: %s.\n", m_st.quarantineDir.c_str());
        break;
      default: break;
    }
  }

  bool Check(int page, const dlg::Answer& a) {
    SqlServerParameters& p = m_st.sql;
    switch (page) {
      case kPageManagementMode:
        while (m_st.managementMode == 0) {
          int32_t state = 0;
          if (NVISU_GetServiceStatus(0, kServerService, 0, &state) == 0 && state == kServiceRunning) break;
          if (UserMessage(kMsgServerServiceStopped, "", kIconWarning | dlg::MB_OKCANCEL) != dlg::IDOK) {
            m_st.direction = kCancel;
            return false;
          }
        }
        return true;
      case kPageSqlServerConflict: return !Shown(page) || ValidateMsdeInstanceName();
      case kPageMsdeParams: return ValidateMsdeParamsPage(Typed(a, kEditSaConfirm, p.SqlUserPassword, kEditChars));
      case kPageSqlServerDetails: return VerifySqlCredentials();
      case kPageVltLogin: {
        const std::string confirm = Typed(a, kEditLoginConfirm, p.SqlVltLoginUserPassword, kEditChars);
        if (p.SqlDatabaseName.empty()) return UserMessage(kMsgNoDatabaseName), false;
        if (p.SqlVltLoginUserName.empty()) return UserMessage(kMsgNoLoginName), false;
        if (confirm != p.SqlVltLoginUserPassword) return UserMessage(kMsgPasswordsDiffer), false;
        if (!CheckSqlPasswordComplexity(p.SqlVltLoginUserPassword)) return UserMessage(kMsgWeakPassword), false;
        if (p.SqlInstallMode != 0) LookForPreviousDatabase();
        return m_st.databaseFound || ProcessSqlSpecificTasks(m_st.window);
      }
      case kPageDatabaseConflict:
        if (p.DatabaseCreationBehavior == 3 && p.SqlDatabaseName.empty()) return UserMessage(kMsgNoNewDatabaseName), false;
        return ProcessSqlSpecificTasks(m_st.window);
      case kPageQuarantineDir: {
        const std::string& dir = m_st.quarantineDir;
        if (dir.empty()) return UserMessage(kMsgNoQuarantineDir), false;
        if (dir.rfind("\\\\", 0) != 0) return UserMessage(kMsgQuarantineDirNotShared), false;
        std::error_code ec;
        if (!std::filesystem::is_directory(plat::MapPath(dir), ec)) return UserMessage(kMsgQuarantineDirMissing), false;
        return true;
      }
      default: return true;
    }
  }

  SetupState& m_st;
  std::vector<int> m_pages;
  std::set<int> m_initialized;
  std::string m_address;
};

}  // namespace

void CreateWizard(int32_t directionFlag) {
  Wizard wizard(directionFlag);
  wizard.Run();
}

}  // namespace velmoran::vltsetup

#pragma once
// The quarantine set-up's wizard: the page sets (seven pages, four on a
// cluster node), which page is passed over when, the checks of each page and
// the SQL preparation it starts, on the desktop stand-in's scripted dialogs.
//
// Each page is a dialog (its id the page's template number) whose controls
// carry the stored values (password fields show masked); the answer's
// button moves the wizard and its values and ticked radios are stored when
// the page is left. A browse button stores the page, opens its picker (the
// desktop stand-in's folder picker, or the set-up engine's shared-folder
// dialog on the quarantine-folder page), puts a picked value into the field
// and its setting, and shows the page again. The direction (SetupState::direction) tells the
// outcome: 0 back, 1 next or finished, 2 cancelled.
// Process-wide state (settings.h); runs on the caller's thread.
#include <cstdint>

namespace velmoran::vltsetup {

// Page templates.
constexpr int kPageManagementMode = 112;
constexpr int kPageSqlServerSelect = 109;
constexpr int kPageSqlServerConflict = 110;
constexpr int kPageMsdeParams = 111;
constexpr int kPageSqlServerDetails = 107;
constexpr int kPageVltLogin = 150;
constexpr int kPageDatabaseConflict = 108;
constexpr int kPageQuarantineDir = 1031;

// Controls.
constexpr int kRadioSingleHost = 1067, kRadioCentral = 1068;
constexpr int kRadioInstallExpress = 1055, kRadioExistingServer = 1056;
constexpr int kRadioUseExistingInstance = 1057, kRadioUseNewInstance = 1058, kEditInstanceName = 1033;
constexpr int kEditProgramFiles = 1062, kEditDataFiles = 1063, kEditSaPassword = 1065, kEditSaConfirm = 1064;
constexpr int kEditServerAddress = 1049, kEditServerPassword = 1051;
constexpr int kEditDatabaseName = 1052, kEditLoginName = 1050, kEditLoginPassword = 1051, kEditLoginConfirm = 1064;
constexpr int kRadioLeaveDb = 1054, kRadioRemoveAndCreateDb = 1055, kRadioLeaveAndCreateDb = 1056;
constexpr int kEditNewDatabaseName = 1053;
constexpr int kEditQuarantineDir = 1004;
// The pickers' buttons: a folder for the new instance's program and data
// files, a computer for the server, a shared folder for the quarantine.
constexpr int kButtonBrowseProgramFiles = 1060, kButtonBrowseDataFiles = 1061;
constexpr int kButtonBrowseServer = 1066;
constexpr int kButtonBrowseSharedFolder = 1029;
// The pickers' titles.
constexpr const char kPickDirectoryTitle[] = "Pick a Directory";
constexpr const char kPickServerTitle[] = "Please select the server";

// Messages of the pages (language module ids).
constexpr uint32_t kMsgServerServiceStopped = 100;
constexpr uint32_t kMsgNoNewDatabaseName = 102;
constexpr uint32_t kMsgNoDatabaseName = 108;
constexpr uint32_t kMsgNoLoginName = 109;
constexpr uint32_t kMsgNoQuarantineDir = 114;
constexpr uint32_t kMsgQuarantineDirNotShared = 117;
constexpr uint32_t kMsgQuarantineDirMissing = 118;

// Runs the wizard from page SetupState::lastDisplayedPage; `directionFlag`
// 0 enters going forward, any other value going backward.
void CreateWizard(int32_t directionFlag);

}  // namespace velmoran::vltsetup

#pragma once
// The desktop of a session without windows: modal dialogs, message boxes and
// "open this document" for the plug-ins that a console or set-up host loads.
// A dialog is printed to standard output (its id, caption and the texts of
// its controls) and ends with a scripted answer: the answers queued in the
// process (QueueAnswer) or, at the first dialog, those listed in the
// environment variable VELMORAN_DIALOG_ANSWERS ("close", "close+1001", ...,
// comma-separated: the button's name or id, then the ids of the ticked check
// boxes). A dialog with no answer waiting stays open, as a modal one would,
// until an answer is queued or its owner ends it (DialogOwner::Cancel).
// Wizard pages are dialogs too: their controls' values come with the answer
// ("next+1001=C:\\Data": the button, then a control id and its value; more
// values follow after "&+": "next+1001=C:\\Data&+1002=x").
// Message boxes with buttons, progress windows and the folder picker never
// wait: a box takes the next answer of VELMORAN_BOX_ANSWERS that it offers
// ("yes", "no", "ok", "cancel", "retry" or a number), else its default
// button; the picker takes the next entry of VELMORAN_FOLDER_ANSWERS (empty:
// cancelled). Every one is printed, so an unattended run leaves a
// transcript.
// "Open" records and prints the target and hands it to xdg-open only when the
// process has a desktop session (DISPLAY or WAYLAND_DISPLAY).
//
// Thread-safe: dialogs may be shown from any thread; one lock guards the
// answers, the owners and the records.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace dlg {

// The command of a dialog's Close (default) button; 0 is "ended by its owner".
constexpr int IDCLOSE_BUTTON = 1;
constexpr int IDENDED = 0;

struct Control {
  int id = -1;
  std::string text;
  bool checkBox = false;
};

struct Dialog {
  int id = 0;
  std::string caption;
  std::vector<Control> controls;
};

// Buttons of a wizard page.
constexpr int IDWIZBACK = 12323;
constexpr int IDWIZNEXT = 12324;
constexpr int IDWIZFINISH = 12325;

struct Answer {
  int command = IDCLOSE_BUTTON;
  std::vector<int> checked;  // ids of the ticked check boxes
  std::vector<std::pair<int, std::string>> values = {};  // control id, text entered
  bool Checked(int id) const;
  // The value entered for a control, or `def` when none was.
  std::string Value(int id, const std::string& def) const;
};

// Parses one scripted answer ("close", "1", "close+1001", "next+1001=text",
// "next+1001=text&+1002=more";
// button names: close, ok, cancel, back, next, finish); false when it is
// not one.
bool ParseAnswer(const std::string& text, Answer& out);

// What a dialog belongs to: Cancel ends the dialog shown with it now, and
// every later one at once (with IDENDED).
class DialogOwner {
 public:
  DialogOwner() = default;
  DialogOwner(const DialogOwner&) = delete;
  DialogOwner& operator=(const DialogOwner&) = delete;
  void Cancel();
  bool Cancelled() const;

 private:
  friend Answer DialogBox(const Dialog& dialog, DialogOwner& owner);
  bool m_cancelled = false;  // under the module's lock
};

// Shows the dialog modally and returns its answer (IDENDED when the owner
// ended it).
Answer DialogBox(const Dialog& dialog, DialogOwner& owner);
// Queues an answer for the next dialog.
void QueueAnswer(const Answer& answer);
// Dialogs open now.
size_t OpenDialogs();
// Every dialog shown in the process, oldest first.
std::vector<Dialog> ShownDialogs();

// A message box: printed, recorded, answered at once.
void MessageBox(const std::string& caption, const std::string& text);
std::vector<std::string> ShownMessages();

// Message box styles (buttons in the low four bits, the default button in
// bits 8-9) and answers.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
// Shows a box with the style's buttons; the scripted answer when it names
// one of them, else the default button. Printed and recorded.
int MessageBoxStyled(const std::string& caption, const std::string& text, unsigned style);

// A progress window: shown (printed once per change), hidden.
void ShowProgressWindow(const std::string& title, const std::string& text);
void HideProgressWindow();
bool ProgressWindowShown();

// The folder picker: the next scripted folder, or empty when the
// administrator cancelled (no script left).
std::string PickFolder(const std::string& caption);

// Opens a document or web address: recorded, printed as "open: <target>",
// handed to xdg-open with a desktop session. True when it was handed on or
// recorded.
bool ShellOpen(const std::string& target);
std::vector<std::string> OpenedTargets();

// Forgets the records and the queued answers; the environment is read
// again at the next dialog (tests).
void ResetForTests();

}  // namespace dlg

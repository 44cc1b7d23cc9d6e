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
// "Open" records and prints the target and hands it to xdg-open only when the
// process has a desktop session (DISPLAY or WAYLAND_DISPLAY).
//
// Thread-safe: dialogs may be shown from any thread; one lock guards the
// answers, the owners and the records.
#include <cstddef>
#include <string>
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

struct Answer {
  int command = IDCLOSE_BUTTON;
  std::vector<int> checked;  // ids of the ticked check boxes
  bool Checked(int id) const;
};

// Parses one scripted answer ("close", "1", "close+1001"); false when it is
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

// Opens a document or web address: recorded, printed as "open: <target>",
// handed to xdg-open with a desktop session. True when it was handed on or
// recorded.
bool ShellOpen(const std::string& target);
std::vector<std::string> OpenedTargets();

// Forgets the records and the queued answers; the environment is read
// again at the next dialog (tests).
void ResetForTests();

}  // namespace dlg

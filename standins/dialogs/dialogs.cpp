#include "standins/dialogs/dialogs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/process/process.h"

namespace dlg {

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::deque<Answer> g_answers;
bool g_environmentRead = false;
size_t g_open = 0;
std::vector<Dialog> g_shown;
std::vector<std::string> g_messages;
std::vector<std::string> g_opened;
std::deque<std::string> g_boxAnswers;
std::deque<std::string> g_folderAnswers;
bool g_progressShown = false;

constexpr size_t kMaxRecords = 1000;

template <typename T>
void Record(std::vector<T>& list, const T& item) {
  if (list.size() == kMaxRecords) list.erase(list.begin());
  list.push_back(item);
}

// Under g_lock: the environment's answers, once.
void ReadEnvironment() {
  if (g_environmentRead) return;
  g_environmentRead = true;
  auto list = [](const char* name, const std::function<void(const std::string&)>& each) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) each(item);
  };
  list("VELMORAN_DIALOG_ANSWERS", [](const std::string& item) {
    Answer a;
    if (ParseAnswer(item, a)) g_answers.push_back(a);
  });
  list("VELMORAN_BOX_ANSWERS", [](const std::string& item) { g_boxAnswers.push_back(item); });
  list("VELMORAN_FOLDER_ANSWERS", [](const std::string& item) { g_folderAnswers.push_back(item); });
}

int ButtonOfName(const std::string& name) {
  static const std::pair<const char*, int> kNames[] = {{"close", IDCLOSE_BUTTON}, {"ok", IDOK},
                                                       {"cancel", IDCANCEL},      {"retry", IDRETRY},
                                                       {"yes", IDYES},            {"no", IDNO},
                                                       {"back", IDWIZBACK},       {"next", IDWIZNEXT},
                                                       {"finish", IDWIZFINISH}};
  for (const auto& n : kNames)
    if (name == n.first) return n.second;
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(name.c_str());
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool Answer::Checked(int id) const { return std::find(checked.begin(), checked.end(), id) != checked.end(); }

std::string Answer::Value(int id, const std::string& def) const {
  for (const auto& v : values)
    if (v.first == id) return v.second;
  return def;
}

bool ParseAnswer(const std::string& text, Answer& out) {
  Answer a;
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t plus = text.find('+', start);
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (first) {
      a.command = ButtonOfName(part);
      if (a.command < 0) return false;
    } else {
      size_t eq = part.find('=');
      std::string id = part.substr(0, eq);
      if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return false;
      int n = std::atoi(id.c_str());
      if (eq == std::string::npos) {
        a.checked.push_back(n);
      } else {
        // A value runs to the end of the answer (it may hold '+'), or to
        // "&+" where the next control's value starts.
        const size_t next = text.find("&+", start + eq + 1);
        a.values.emplace_back(n, text.substr(start + eq + 1, next == std::string::npos ? std::string::npos
                                                                                      : next - (start + eq + 1)));
        if (next == std::string::npos) break;
        plus = next + 1;
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  out = a;
  return true;
}

void DialogOwner::Cancel() {
  std::lock_guard<std::mutex> l(g_lock);
  m_cancelled = true;
  g_changed.notify_all();
}

bool DialogOwner::Cancelled() const {
  std::lock_guard<std::mutex> l(g_lock);
  return m_cancelled;
}

Answer DialogBox(const Dialog& dialog, DialogOwner& owner) {
  std::ostringstream text;
  text << "dialog " << dialog.id << " \"" << dialog.caption << "\"\n";
  for (const auto& c : dialog.controls)
    if (!c.text.empty()) text << "  [" << c.id << (c.checkBox ? " check box" : "") << "] " << c.text << "\n";
  std::unique_lock<std::mutex> l(g_lock);
  ReadEnvironment();
  Record(g_shown, dialog);
  Print(text.str());
  ++g_open;
  g_changed.notify_all();
  g_changed.wait(l, [&] { return owner.m_cancelled || !g_answers.empty(); });
  --g_open;
  if (owner.m_cancelled) {
    Print("dialog " + std::to_string(dialog.id) + " ended by its owner\n");
    return Answer{IDENDED, {}};
  }
  Answer a = g_answers.front();
  g_answers.pop_front();
  std::string ticked;
  for (int id : a.checked) ticked += " +" + std::to_string(id);
  Print("dialog " + std::to_string(dialog.id) + " answered " + std::to_string(a.command) + ticked + "\n");
  return a;
}

void QueueAnswer(const Answer& answer) {
  std::lock_guard<std::mutex> l(g_lock);
  ReadEnvironment();
  g_answers.push_back(answer);
  g_changed.notify_all();
}

size_t OpenDialogs() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_open;
}

std::vector<Dialog> ShownDialogs() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_shown;
}

void MessageBox(const std::string& caption, const std::string& text) {
  std::lock_guard<std::mutex> l(g_lock);
  Record(g_messages, text);
  Print("message box \"" + caption + "\": " + text + "\n");
}

std::vector<std::string> ShownMessages() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_messages;
}

bool ShellOpen(const std::string& target) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    Record(g_opened, target);
    Print("open: " + target + "\n");
  }
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return true;
  plat::proc::SpawnOptions o;
  o.argv = {"xdg-open", target};
  o.detached = true;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0) return false;
  p.Detach();
  return true;
}

std::vector<std::string> OpenedTargets() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_opened;
}

int MessageBoxStyled(const std::string& caption, const std::string& text, unsigned style) {
  std::vector<int> buttons;
  switch (style & 0xF) {
    case MB_OKCANCEL: buttons = {IDOK, IDCANCEL}; break;
    case MB_YESNOCANCEL: buttons = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: buttons = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: buttons = {IDRETRY, IDCANCEL}; break;
    default: buttons = {IDOK}; break;
  }
  size_t def = (style & MB_DEFBUTTON3) != 0 ? 2 : (style & MB_DEFBUTTON2) != 0 ? 1 : 0;
  int answer = buttons[def < buttons.size() ? def : 0];
  std::lock_guard<std::mutex> l(g_lock);
  ReadEnvironment();
  bool scripted = false;
  if (!g_boxAnswers.empty()) {
    int wanted = ButtonOfName(g_boxAnswers.front());
    if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end()) {
      answer = wanted;
      scripted = true;
      g_boxAnswers.pop_front();
    }
  }
  Record(g_messages, text);
  Print("message box \"" + caption + "\": " + text + "\n  answered " + std::to_string(answer) +
        (scripted ? "\n" : " (default)\n"));
  return answer;
}

void ShowProgressWindow(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> l(g_lock);
  g_progressShown = true;
  Print("progress \"" + title + "\": " + text + "\n");
}

void HideProgressWindow() {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_progressShown) Print("progress hidden\n");
  g_progressShown = false;
}

bool ProgressWindowShown() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_progressShown;
}

std::string PickFolder(const std::string& caption) {
  std::lock_guard<std::mutex> l(g_lock);
  ReadEnvironment();
  std::string folder;
  if (!g_folderAnswers.empty()) {
    folder = g_folderAnswers.front();
    g_folderAnswers.pop_front();
  }
  Print("folder picker \"" + caption + "\": " + (folder.empty() ? std::string("cancelled") : folder) + "\n");
  return folder;
}

void ResetForTests() {
  std::lock_guard<std::mutex> l(g_lock);
  g_answers.clear();
  g_boxAnswers.clear();
  g_folderAnswers.clear();
  g_progressShown = false;
  g_shown.clear();
  g_messages.clear();
  g_opened.clear();
  g_environmentRead = false;
}

}  // namespace dlg

#include "standins/dialogs/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace dlg {
namespace {

TEST(Dialogs, AnswerTexts) {
  struct Case {
    const char* text;
    bool ok;
    int command;
    std::vector<int> checked;
  } cases[] = {
      {"close", true, IDCLOSE_BUTTON, {}},
      {"close+1001", true, IDCLOSE_BUTTON, {1001}},
      {"2+1001+1002", true, 2, {1001, 1002}},
      {"", false, 0, {}},
      {"close+", false, 0, {}},
      {"open", false, 0, {}},
      {"close+x", false, 0, {}},
  };
  for (const auto& c : cases) {
    Answer a;
    ASSERT_EQ(ParseAnswer(c.text, a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.command, c.command) << c.text;
    EXPECT_EQ(a.checked, c.checked) << c.text;
  }
}

TEST(Dialogs, ScriptedAnswersInOrderThenOpenUntilTheOwnerEndsIt) {
  // The environment's answers are read at the first dialog.
  setenv("VELMORAN_DIALOG_ANSWERS", "close+1001,bogus,close", 1);
  ResetForTests();
  Dialog d{102, "Caption", {{1000, "text", false}, {1001, "box", true}}};
  DialogOwner owner;
  Answer first = DialogBox(d, owner);
  EXPECT_EQ(first.command, IDCLOSE_BUTTON);
  EXPECT_TRUE(first.Checked(1001));
  EXPECT_FALSE(DialogBox(d, owner).Checked(1001));
  std::thread t([&] { EXPECT_EQ(DialogBox(d, owner).command, IDENDED); });
  while (OpenDialogs() == 0) std::this_thread::yield();
  owner.Cancel();
  t.join();
  EXPECT_EQ(DialogBox(d, owner).command, IDENDED) << "an ended owner shows nothing more";
  EXPECT_EQ(ShownDialogs().size(), 4u);
  unsetenv("VELMORAN_DIALOG_ANSWERS");
}

TEST(Dialogs, OpenIsRecordedWithoutADesktop) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ResetForTests();
  EXPECT_TRUE(ShellOpen("https://127.0.0.1:25023/common/main.php"));
  EXPECT_EQ(OpenedTargets(), std::vector<std::string>{"https://127.0.0.1:25023/common/main.php"});
}

}  // namespace
}  // namespace dlg

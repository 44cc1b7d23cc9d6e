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
      {"next+1001=C:\\Data+x", true, IDWIZNEXT, {}},
      {"back", true, IDWIZBACK, {}},
  };
  for (const auto& c : cases) {
    Answer a;
    ASSERT_EQ(ParseAnswer(c.text, a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.command, c.command) << c.text;
    EXPECT_EQ(a.checked, c.checked) << c.text;
  }
  Answer v;
  ASSERT_TRUE(ParseAnswer("next+7+1001=a+b", v));
  EXPECT_TRUE(v.Checked(7));
  EXPECT_EQ(v.Value(1001, "none"), "a+b") << "a value runs to the end";
  EXPECT_EQ(v.Value(1002, "none"), "none");
  ASSERT_TRUE(ParseAnswer("next+1001=C:\\a+b&+1002=x&+1003=", v));
  EXPECT_EQ(v.Value(1001, "none"), "C:\\a+b");
  EXPECT_EQ(v.Value(1002, "none"), "x");
  EXPECT_EQ(v.Value(1003, "none"), "");
}

TEST(Dialogs, BoxesTakeAnOfferedScriptedAnswerElseTheirDefault) {
  setenv("VELMORAN_BOX_ANSWERS", "no,retry", 1);
  setenv("VELMORAN_FOLDER_ANSWERS", "C:\\Share", 1);
  ResetForTests();
  EXPECT_EQ(MessageBoxStyled("c", "t", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxStyled("c", "t", MB_OK), IDOK) << "retry is not offered: it waits for its box";
  EXPECT_EQ(MessageBoxStyled("c", "t", MB_RETRYCANCEL), IDRETRY);
  EXPECT_EQ(MessageBoxStyled("c", "t", MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL) << "no script left: the default";
  EXPECT_EQ(ShownMessages().size(), 4u);
  EXPECT_EQ(PickFolder("pick"), "C:\\Share");
  EXPECT_EQ(PickFolder("pick"), "") << "nothing scripted: cancelled";
  ShowProgressWindow("t", "working");
  EXPECT_TRUE(ProgressWindowShown());
  HideProgressWindow();
  EXPECT_FALSE(ProgressWindowShown());
  unsetenv("VELMORAN_BOX_ANSWERS");
  unsetenv("VELMORAN_FOLDER_ANSWERS");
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

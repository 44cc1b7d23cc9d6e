// The notification-address page: the address rules, Next with an address
// refused then accepted, Back and Cancel, texts from the language library,
// and the message fetch's insert limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/text/lang.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/messages.h"
#include "setup/nvagmsei/wizard.h"
#include "standins/dialogs/dialogs.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

void SetAddress(const std::string& text) {
  std::snprintf(State().notificationAddress, kMaxPath, "%s", text.c_str());
}

dlg::Answer Parse(const std::string& text) {
  dlg::Answer a;
  EXPECT_TRUE(dlg::ParseAnswer(text, a)) << text;
  return a;
}

TEST(NotificationAddress, Rules) {
  ResetStateForTests();
  struct Case {
    const char *text, *stored;
    bool valid;
  } cases[] = {
      {"  admin@corp.test \t", "admin@corp.test", true},
      {"admin corp@test", "admin corp@test", false},
      {"admin,x@corp.test", "admin,x@corp.test", false},
      {"ad:min@corp.test", "ad:min@corp.test", false},
      {"ad*min@corp.test", "ad*min@corp.test", false},
      {",admin@corp.test", ",admin@corp.test", true},
      {"admin@corp.test*", "admin@corp.test*", true},
      {"admin@@corp.test", "admin@@corp.test", true},
      {"@admin@corp.test@", "@admin@corp.test@", true},
      {"a@b@c", "a@b@c", false},
      {"admin", "admin", false},
      {"@corp.test", "@corp.test", false},
      {"", "", false},
      {"   ", "", false},
  };
  for (const Case& c : cases) {
    SetAddress(c.text);
    EXPECT_EQ(ValidateNotificationAddress(), c.valid) << "[" << c.text << "]";
    EXPECT_STREQ(State().notificationAddress, c.stored) << "[" << c.text << "]";
  }
}

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStateForTests();
    dlg::ResetForTests();
    std::filesystem::create_directories(m_root / "install/lang");
    std::string strings = "109\tThe notification address is not valid.\n3301\tThe agent sends warnings from this address.\n"
                          "3303\t&SMTP address:\n";
    for (int i = 1; i <= 12; ++i) strings += std::to_string(9000 + i) + "\t" + "%" + std::to_string(i) + "\n";
    test::WriteFileBytes(m_root / "install/lang/agentsetup.eng.txt", strings);
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguageByName("AGENTSETUP", "eng"));
  }
  void TearDown() override {
    termLangSupport();
    dlg::ResetForTests();
  }
  test::TempRoot m_root;
};

TEST_F(WizardTest, NextChecksTheAddressAndStaysOnThePageUntilItIsValid) {
  SetAddress("found@corp.test");
  dlg::QueueAnswer(Parse("next+3304=not an address"));
  dlg::QueueAnswer(Parse("next+3304= typed@corp.test "));
  CreateAgentWizard(nullptr, nullptr, 0, "Norvane Velmoran");
  EXPECT_EQ(WizardResult(), kWizardNext);
  EXPECT_STREQ(State().notificationAddress, "typed@corp.test");
  auto shown = dlg::ShownDialogs();
  ASSERT_EQ(shown.size(), 2u) << "the page is shown again after the refusal";
  EXPECT_EQ(shown[0].id, kNotificationPageId);
  EXPECT_EQ(shown[0].caption, "Norvane Velmoran");
  ASSERT_EQ(shown[0].controls.size(), 4u);
  EXPECT_EQ(shown[0].controls[0].text, "The agent sends warnings from this address.");
  EXPECT_EQ(shown[0].controls[1].text, "") << "a string the language library lacks";
  EXPECT_EQ(shown[0].controls[3].text, "found@corp.test");
  EXPECT_EQ(shown[1].controls[3].text, "not an address") << "what was typed stays in the field";
  ASSERT_EQ(dlg::ShownMessages().size(), 1u);
  EXPECT_NE(dlg::ShownMessages()[0].find("is not valid"), std::string::npos) << dlg::ShownMessages()[0];
}

TEST_F(WizardTest, BackStoresWithoutCheckingAndCancelEnds) {
  dlg::QueueAnswer(Parse("back+3304=half typed"));
  CreateAgentWizard(nullptr, nullptr, 1, "Caption");
  EXPECT_EQ(WizardResult(), kWizardBack);
  EXPECT_STREQ(State().notificationAddress, "half typed");
  dlg::QueueAnswer(Parse("cancel"));
  CreateAgentWizard(nullptr, nullptr, 0, "Caption");
  EXPECT_EQ(WizardResult(), kWizardCancel);
  EXPECT_STREQ(State().notificationAddress, "half typed");
  EXPECT_TRUE(dlg::ShownMessages().empty());
}

TEST_F(WizardTest, MessagesUseAtMostNineInserts) {
  const char* args[12] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12"};
  char* text = nullptr;
  ASSERT_TRUE(agent::report_event(9009, &text, 12, args));
  EXPECT_STREQ(text, "a9");
  std::free(text);
  ASSERT_TRUE(agent::report_event(9010, &text, 12, args));
  EXPECT_STRNE(text, "a10") << "the tenth argument is not used";
  std::free(text);
  EXPECT_FALSE(agent::report_event(4242, &text, 0, nullptr));
  EXPECT_EQ(text, nullptr);
}

}  // namespace
}  // namespace velmoran::setup

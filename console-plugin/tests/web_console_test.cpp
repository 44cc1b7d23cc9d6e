// Finding and opening the web console: the daemon's service record and its
// "openit.url", the launcher beside the plug-in, and what is never opened.
#include "console-plugin/web_console.h"

#include <gtest/gtest.h>

#include "console-plugin/tests/console_fixture.h"
#include "platform/services/services.h"

namespace velmoran::console {
namespace {

using velmoran::test::Eventually;

TEST(ShortcutUrl, Table) {
  struct Case {
    const char* ini;
    const char* url;  // null: none
  } cases[] = {
      {"[InternetShortcut]\r\nURL=https://a.example/\r\n", "https://a.example/"},
      {"[internetshortcut]\nurl = https://b.example \n", "https://b.example"},
      {"[Other]\nURL=https://c.example\n[InternetShortcut]\nIconIndex=1\n", nullptr},
      {"; comment\n[InternetShortcut]\nURL=https://d.example\nURL=https://e.example\n", "https://d.example"},
      {"[InternetShortcut]\nURL=\n", nullptr},
      {"URL=https://outside.example\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = ReadShortcutUrl(c.ini);
    ASSERT_EQ(url.has_value(), c.url != nullptr) << c.ini;
    if (c.url) {
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(ShortcutUrl, OnlyBoundedHttpsWithoutControlCharactersIsOpenable) {
  EXPECT_TRUE(IsOpenableUrl("https://127.0.0.1:25023/common/main.php"));
  EXPECT_TRUE(IsOpenableUrl("HtTpS://Console.Example/common/main.php"));
  EXPECT_FALSE(IsOpenableUrl("http://console.example/common/main.php"));
  EXPECT_FALSE(IsOpenableUrl("file:///etc/passwd"));
  EXPECT_FALSE(IsOpenableUrl("/usr/bin/xterm"));
  EXPECT_FALSE(IsOpenableUrl("https://"));
  EXPECT_FALSE(IsOpenableUrl("https://a.example/\x1b[0m"));
  EXPECT_FALSE(IsOpenableUrl("https://a.example/ --x"));
  EXPECT_TRUE(IsOpenableUrl("https://" + std::string(251, 'a')));
  EXPECT_FALSE(IsOpenableUrl("https://" + std::string(252, 'a')));
}

class WebConsoleTable : public ::testing::Test, public testing::ConsoleFixture {};

TEST_F(WebConsoleTable, TargetFromTheDaemonOrTheLauncher) {
  const std::string daemonDir = (Root() / "webui").string() + "/";
  std::filesystem::create_directories(daemonDir);
  Script("fpxslui", "echo launched >> '" + (Root() / "launched").string() + "'");
  struct Case {
    const char* name;
    bool service;
    const char* shortcut;  // null: no file
    const char* opened;    // the address handed on; null: none
    bool launcher;         // the launcher started
  } cases[] = {
      {"https any case", true, "[InternetShortcut]\nURL=HTTPS://Console.Example:8443\n",
       "HTTPS://Console.Example:8443/common/main.php", false},
      {"http", true, "[InternetShortcut]\nURL=http://console.example\n", nullptr, false},
      {"file URL", true, "[InternetShortcut]\nURL=file:///bin/sh\n", nullptr, false},
      {"program path", true, "[InternetShortcut]\nURL=/bin/sh\n", nullptr, false},
      {"no URL key", true, "[InternetShortcut]\nIconIndex=0\n", "https://127.0.0.1:25023/common/main.php", false},
      {"no file", true, nullptr, "https://127.0.0.1:25023/common/main.php", false},
      {"no service", false, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    dlg::ResetForTests();
    std::filesystem::remove(Root() / "launched");
    std::filesystem::remove(daemonDir + kShortcutFile);
    plat::svc::DeleteService(kWebUiService);
    if (c.service) {
      plat::svc::ServiceConfig config;
      config.binaryPathName = "\"" + daemonDir + "webuid\" --foreground";
      ASSERT_EQ(plat::svc::CreateService(kWebUiService, config), 0) << c.name;
    }
    if (c.shortcut) std::ofstream(daemonDir + kShortcutFile) << c.shortcut;
    WebConsole console;
    ASSERT_TRUE(FindWebConsole(Bin(), console)) << c.name;
    EXPECT_EQ(console.workingDir, c.service ? daemonDir : Bin()) << c.name;
    int rc = OpenWebConsole(console, Bin(), "Norvane Talmire");
    const bool opened = c.opened != nullptr || c.launcher;
    EXPECT_EQ(rc, opened ? 0 : -2) << c.name;
    auto targets = dlg::OpenedTargets();
    if (c.opened) {
      ASSERT_EQ(targets.size(), 1u) << c.name;
      EXPECT_EQ(targets[0], c.opened);
    } else {
      EXPECT_TRUE(targets.empty()) << c.name;
    }
    if (c.launcher)
      EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(Root() / "launched"); }));
    else
      EXPECT_FALSE(std::filesystem::exists(Root() / "launched")) << c.name;
    auto messages = dlg::ShownMessages();
    if (!opened) {
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_EQ(messages[0].rfind("Cannot start the VIZ console.\n", 0), 0u) << messages[0];
    } else {
      EXPECT_TRUE(messages.empty()) << c.name;
    }
  }
}

TEST_F(WebConsoleTable, MissingLauncherFailsWithTheSystemText) {
  WebConsole console;
  ASSERT_TRUE(FindWebConsole(Bin(), console));
  EXPECT_EQ(console.target, Bin() + kLauncherName);
  EXPECT_EQ(OpenWebConsole(console, Bin(), "Norvane Talmire"), -2);
  ASSERT_EQ(dlg::ShownMessages().size(), 1u);
}

}  // namespace
}  // namespace velmoran::console

#include "scan-server/daemon/command_line.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace nvavsd {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Usage, TextLayout) {
  std::string text = usage_text("nvavsd");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "USAGE: nvavsd [command]");
  EXPECT_EQ(lines[1], "Commands:");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "[*] - requires to restart the server to take the new setting into use.");
  // Every option line: a blank, the option, blanks up to column 35, the text.
  struct Expect {
    const char* option;
    const char* description;
  } expected[] = {
      {"-h, --help", "show this usage information"},
      {"-a", "run as a console application"},
      {"--suspect-malformed-emails=on|off", "enable/disable suspecting malformed emails"},
      {"--max-spam-mail-size=<KB>", "set max size of mail to scan for spam, in KB [*]"},
      {"--csdk-engine=on|off", "enable/disable the threat detection engine [*]"},
  };
  for (const auto& e : expected) {
    std::string col = std::string(" ") + e.option;
    col.resize(std::max<size_t>(col.size(), 35), ' ');
    EXPECT_NE(std::find(lines.begin(), lines.end(), col + e.description), lines.end()) << e.option;
  }
  // The one option column of 34 characters leaves a single blank.
  EXPECT_NE(text.find(" --suspect-malformed-emails=on|off enable"), std::string::npos);
  std::string cont(35, ' ');
  EXPECT_NE(text.find("malfunctions\n" + cont + "(0-return scan error, 1-scan with other engines)\n"), std::string::npos);
  EXPECT_NE(text.find("before\n" + cont + "scanning (0-disabled, 1-all files, 2-skip inside archives\n"),
            std::string::npos);
  EXPECT_EQ(lines.size(), 2u + 21u + 2u + 2u);
}

TEST(PolicyOptions, EveryRowIsFoundByBisection) {
  size_t count = 0;
  const PolicyOption* rows = policy_options(&count);
  ASSERT_EQ(count, 23u);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      EXPECT_LT(strcasecmp(rows[i - 1].name, rows[i].name), 0) << rows[i].name;
    }
    EXPECT_EQ(find_policy_option(rows[i].name), static_cast<int>(i));
    std::string upper = rows[i].name;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(find_policy_option(upper.c_str()), static_cast<int>(i));
  }
  EXPECT_EQ(find_policy_option("no-such-option"), -1);
  EXPECT_EQ(find_policy_option(""), -1);
  // The engine switch is a flag.
  EXPECT_EQ(rows[find_policy_option("csdk-engine")].kind, SetterKind::Flag);
}

}  // namespace
}  // namespace nvavsd

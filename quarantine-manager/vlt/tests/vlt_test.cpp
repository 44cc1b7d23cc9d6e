// The policy variables a change names and what each asks for; the words of
// the command line.
#include <gtest/gtest.h>

#include "quarantine-manager/vlt/vlt_module.h"

namespace vlt {
namespace {

TEST(PolicyChange, EachVariableRaisesItsFlags) {
  const struct {
    const char* oid;
    uint32_t flags;
  } cases[] = {
      {"1.3.6.1.4.1.6047.20.1.100.50.20", kChangeQuarantineDir | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.51", kChangeThresholds | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.300", kChangeLogDir | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.310", kChangeLogRotation | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.23", kChangeRetention | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.200", kChangeUnsafeTimeout | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.60.130", kChangeSampleSubmitTimeout | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.3.40.3", kChangeCleanupRequested | kChangeSettings},
      // The exceptions table itself raises retention; a cell below it only
      // has the settings read again.
      {"1.3.6.1.4.1.6047.20.1.100.50.25", kChangeRetention | kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.50.25.1.2.1", kChangeSettings},
      {"1.3.6.1.4.1.6047.18.1.38.120", kChangeSettings},
      {"1.3.6.1.4.1.6047.20.1.100.70.20", kChangeSettings},
      {"1.3.6.1.4.1.6047.20.2.40.10", 0},
      {"1.3.6.1.4.1.6047.18.1.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyChangeFlags(c.oid), c.flags) << c.oid;
}

TEST(PolicyChange, NoEventWithoutSettingsToReadAgain) {
  // g_settings is not there: the read fails and nothing is signalled.
  EXPECT_FALSE(ApplyPolicyChange(kChangeQuarantineDir | kChangeSettings, "x"));
  EXPECT_FALSE(ApplyPolicyChange(kChangeCleanupRequested, ""));
}

TEST(CommandLine, RegistrationWordsAndConsoleMode) {
  const struct {
    std::vector<std::string_view> words;
    VltCommand command;
  } cases[] = {
      {{}, VltCommand::Run},
      {{"-a"}, VltCommand::Console},
      {{"/RegServer"}, VltCommand::RegServer},
      {{"-regserver"}, VltCommand::RegServer},
      {{"/UnregServer"}, VltCommand::UnregServer},
      {{"-SERVICE"}, VltCommand::Service},
      {{"Service"}, VltCommand::Run},  // a registration word needs its "/" or "-"
      {{"/Embedding"}, VltCommand::Run},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVltCommandLine(c.words), c.command);
}

}  // namespace
}  // namespace vlt

// The policy variables a change names and what each asks for; the words of
// the command line.
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/services/services.h"
#include "quarantine-manager/vlt/vlt_event_log.h"
#include "quarantine-manager/vlt/vlt_module.h"
#include "quarantine-manager/vlt/vlt_parts.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

TEST(PolicyChange, EachVariableRaisesItsFlags) {
  const struct {
    std::string oid;
    uint32_t flags;
  } cases[] = {
      {velmoran::oid::kQuarantineStoragePath, kChangeQuarantineDir | kChangeSettings},
      {velmoran::oid::kQuarantinedItemsThreshold, kChangeThresholds | kChangeSettings},
      {velmoran::oid::kQuarantineLogDirectory, kChangeLogDir | kChangeSettings},
      {vlt::oid::kQuarantineLogRotateInterval, kChangeLogRotation | kChangeSettings},
      {vlt::oid::kGlobalCleanupInterval, kChangeRetention | kChangeSettings},
      {velmoran::oid::kAutomaticallyProcessUnsafeMessages, kChangeUnsafeTimeout | kChangeSettings},
      {vlt::oid::kSampleSubmissionResendInterval, kChangeSampleSubmitTimeout | kChangeSettings},
      {vlt::oid::kCleanupStartEx, kChangeCleanupRequested | kChangeSettings},
      // The exceptions table itself raises retention; a cell below it only
      // has the settings read again.
      {vlt::oid::kQuarantineCleanupExceptionsTable, kChangeRetention | kChangeSettings},
      {std::string(vlt::oid::kQuarantineCleanupExceptionsTable) + ".1.2.1", kChangeSettings},
      {velmoran::oid::kProxyServerPort, kChangeSettings},
      {velmoran::oid::kTalmirePort, kChangeSettings},
      {vlt::oid::kQuarantinedItems, 0},
      {"1.3.6.1.4.1.6047.18.1.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(velmoran::program::FlagsOf(kPolicyTable, c.oid), c.flags) << c.oid;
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

// A part that starts as told; once started, it asks the run to end at once.
class StopAtOnce : public velmoran::program::Part {
 public:
  explicit StopAtOnce(bool starts) : Part("stop at once"), m_starts(starts) {}
  bool start() override {
    if (m_starts) plat::SetEvent(g_hGobalServiceStopEvent);
    return m_starts;
  }

 private:
  bool m_starts;
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetEventLogSink([this](const std::string& entry) {
      std::lock_guard<std::mutex> g(m_lock);
      m_entries.push_back(entry);
    });
  }
  void TearDown() override { test::SetEventLogSink(nullptr); }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> g(m_lock);
    return std::exchange(m_entries, {});
  }

  velmoran::test::TempRoot m_root;
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

TEST_F(EventLogTest, TheServiceRunWritesItsStartAndStop) {
  const struct {
    bool service, starts;
    std::vector<std::string> entries;
  } cases[] = {
      {true, true, {kServiceStartedEntry, kServiceStoppedEntry}},
      {true, false, {kServiceStoppedEntry}},  // a failed start-up stops the service too
      {false, true, {}},                      // the foreground run writes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.service << c.starts);
    ProcessEventsPart events;
    StopAtOnce stop(c.starts);
    VersionRecordPart version;  // not started: the started alert names no product
    velmoran::program::PartList parts({&events, &stop});
    EXPECT_EQ(RunModule(c.service, {parts, version}), c.starts ? 0 : 1);
    parts.stop();  // what a failed start-up left up (the process would end)
    EXPECT_EQ(Entries(), c.entries);
  }
}

TEST_F(EventLogTest, AServiceControlItDoesNotKnowIsABadRequest) {
  for (DWORD known :
       {plat::svc::SERVICE_CONTROL_INTERROGATE, plat::svc::SERVICE_CONTROL_PAUSE, plat::svc::SERVICE_CONTROL_CONTINUE})
    OnServiceControl(known);
  EXPECT_TRUE(Entries().empty());
  OnServiceControl(plat::svc::SERVICE_USER_CONTROL_FIRST);
  OnServiceControl(200);
  EXPECT_EQ(Entries(), (std::vector<std::string>{kBadServiceRequestEntry, kBadServiceRequestEntry}));
}

}  // namespace
}  // namespace vlt

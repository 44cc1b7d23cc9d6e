// The settings store part and the statistics handler part: a failed start
// undoes what it made, a stop withdraws and frees (or keeps what a thread
// that ran on still uses), and the handler's stop notes a handler that ran
// on.
#include "foundation/program/settings_store_part.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::program {
namespace {

constexpr char kNotMade[] = "the store was not made\n";
constexpr char kKeptLine[] = "kept for a running thread\n";

// Counts the objects alive of each fake type.
struct Live {
  static inline int settings = 0;
  static inline int statistics = 0;
};

class FakeSettings {
 public:
  explicit FakeSettings(NvmaConnection*) { ++Live::settings; }
  ~FakeSettings() { --Live::settings; }
  void setReadErrorCallback(PolicyErrorReporter reporter) { readError = std::move(reporter); }
  PolicyErrorReporter readError;
};

class FakeStatistics {
 public:
  explicit FakeStatistics(NvmaConnection*) { ++Live::statistics; }
  ~FakeStatistics() { --Live::statistics; }
  void setErrorCallback(PolicyErrorReporter reporter) { writeError = std::move(reporter); }
  void readPrevious() { steps.push_back("readPrevious"); }
  bool runHandler() {
    steps.push_back("runHandler");
    return runs;
  }
  // Answers whether the handler ended in time.
  bool stopHandler() {
    steps.push_back("stopHandler");
    return endsInTime;
  }
  PolicyErrorReporter writeError;
  std::vector<std::string> steps;
  bool runs = true;
  bool endsInTime = true;
};

using StorePart = SettingsStorePart<FakeSettings, FakeStatistics>;

TEST(SettingsStorePart, FailedStartUndoesWhatItMade) {
  velmoran::test::TempRoot root;
  const struct Case {
    const char* what;
    bool settingsMade;
    bool statisticsMade;
    bool madeStep;
  } cases[] = {
      {"no store", false, true, true},
      {"no statistics", true, false, true},
      {"the program's step failed", true, true, false},
  };
  for (const Case& c : cases) {
    velmoran::test::TraceCapture trace(root.path());
    const int settingsBefore = Live::settings;
    const int statisticsBefore = Live::statistics;
    FakeSettings* published = nullptr;
    int dropped = 0;
    StorePart part(
        {.traceModule = "test",
         .settings = {.make = [&c]() -> FakeSettings* { return c.settingsMade ? new FakeSettings(nullptr) : nullptr; },
                      .publish = [&published](FakeSettings* s) { published = s; }},
         .statistics = {.make = [&c]() -> FakeStatistics* {
           return c.statisticsMade ? new FakeStatistics(nullptr) : nullptr;
         }},
         .made = [&c] { return c.madeStep; },
         .dropping = [&dropped] { ++dropped; },
         .failureTrace = kNotMade});
    EXPECT_FALSE(part.start()) << c.what;
    EXPECT_EQ(trace.Count(kNotMade), 1u) << c.what;
    EXPECT_EQ(Live::settings, settingsBefore) << c.what;
    EXPECT_EQ(Live::statistics, statisticsBefore) << c.what;
    EXPECT_EQ(published, nullptr) << c.what;
    EXPECT_EQ(part.settings(), nullptr) << c.what;
    EXPECT_EQ(dropped, 1) << c.what;
  }
}

TEST(SettingsStorePart, StopFreesOrKeepsWhatARunningThreadUses) {
  velmoran::test::TempRoot root;
  const struct Case {
    const char* what;
    bool keepSettings;
    bool keepStatistics;
  } cases[] = {
      {"nothing runs on", false, false},
      {"the statistics' handler runs on", false, true},
      {"a thread that reads both runs on", true, true},
  };
  for (const Case& c : cases) {
    velmoran::test::TraceCapture trace(root.path());
    const int settingsBefore = Live::settings;
    const int statisticsBefore = Live::statistics;
    FakeSettings* publishedSettings = nullptr;
    FakeStatistics* publishedStatistics = nullptr;
    std::vector<std::string> errors;
    StorePart part(
        {.traceModule = "test",
         .settings = {.publish = [&](FakeSettings* s) { publishedSettings = s; },
                      .keepAtStop = [&c] { return c.keepSettings; }},
         .statistics = {.publish = [&](FakeStatistics* s) { publishedStatistics = s; },
                        .keepAtStop = [&c] { return c.keepStatistics; }},
         .readError = [&errors](const char* oid, int32_t) { errors.push_back(std::string("read ") + oid); },
         .writeError = [&errors](const char* oid, int32_t) { errors.push_back(std::string("write ") + oid); },
         .keptTrace = kKeptLine});
    ASSERT_TRUE(part.start()) << c.what;
    ASSERT_NE(part.settings(), nullptr) << c.what;
    EXPECT_EQ(publishedSettings, part.settings()) << c.what;
    EXPECT_EQ(publishedStatistics, part.statistics()) << c.what;
    // Each object reports its own kind of rejected policy access.
    part.settings()->readError("1.2", 5);
    part.statistics()->writeError("3.4", 6);
    EXPECT_EQ(errors, (std::vector<std::string>{"read 1.2", "write 3.4"})) << c.what;

    part.stop();
    EXPECT_EQ(part.settings(), nullptr) << c.what;
    EXPECT_EQ(part.statistics(), nullptr) << c.what;
    // A kept object stays where the running thread reads it; a freed one
    // is withdrawn.
    EXPECT_EQ(Live::settings - settingsBefore, c.keepSettings ? 1 : 0) << c.what;
    EXPECT_EQ(Live::statistics - statisticsBefore, c.keepStatistics ? 1 : 0) << c.what;
    EXPECT_EQ(publishedSettings != nullptr, c.keepSettings) << c.what;
    EXPECT_EQ(publishedStatistics != nullptr, c.keepStatistics) << c.what;
    EXPECT_EQ(trace.Count(kKeptLine), c.keepSettings || c.keepStatistics ? 1u : 0u) << c.what;
  }
}

TEST(StatisticsHandlerPart, RunsAndStopsTheHandlerAsTheProgramAsks) {
  const struct Case {
    const char* what;
    bool runs;
    bool required;
    bool endsInTime;
    bool started;
    bool runsOn;
  } cases[] = {
      {"runs and ends in time", true, true, true, true, false},
      {"ends after its stop time", true, false, false, true, true},
      {"does not run, required", false, true, true, false, false},
      {"does not run, not required", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SettingsStorePart<void, FakeStatistics> store({.partName = "statistics"});
    ASSERT_TRUE(store.start()) << c.what;
    FakeStatistics& statistics = *store.statistics();
    statistics.runs = c.runs;
    statistics.endsInTime = c.endsInTime;
    StatisticsHandlerPart<FakeStatistics> part({.statistics = [&store] { return store.statistics(); },
                                                .beforeRun = [](FakeStatistics& s) { s.steps.push_back("beforeRun"); },
                                                .required = c.required,
                                                .running = [&statistics] { statistics.steps.push_back("running"); },
                                                .stopping = [](FakeStatistics& s) { s.steps.push_back("stopping"); }});
    EXPECT_EQ(part.start(), c.started) << c.what;
    std::vector<std::string> expected = {"readPrevious", "beforeRun", "runHandler"};
    if (c.started) {
      expected.push_back("running");
      part.stop();
      expected.insert(expected.end(), {"stopping", "stopHandler"});
    }
    EXPECT_EQ(statistics.steps, expected) << c.what;
    EXPECT_EQ(part.runsOn(), c.runsOn) << c.what;
    store.stop();
    // Without statistics there is nothing to stop.
    part.stop();
  }
}

}  // namespace
}  // namespace velmoran::program

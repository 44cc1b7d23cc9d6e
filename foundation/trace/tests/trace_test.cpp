#include "foundation/trace/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStartTick = 0x0001ABCD;
constexpr const char* kDebugKey = "SOFTWARE\\Wow6432Node\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED";

std::string Hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lX", v);
  return buf;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    // A fixed wall time: 2026-03-04 05:06:07 UTC.
    clock_.SetWall(std::chrono::system_clock::from_time_t(1772600767));
    unsetenv("VELMORAN_TRACE_STDERR");
    unsetenv("VELMORAN_ASSERT_IGNORE");
  }
  void TearDown() override {
    DebugResetForTests();
    plat::reg::ResetForTests();
  }

  fs::path Path(const std::string& name) const { return root_.path() / name; }

  std::string Slurp(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Reads a configuration file; output is off afterwards, as after every
  // parse.
  void Configure(const std::string& text) {
    WriteFile("trace.cfg", text);
    DebugReadConfigFile("trace.cfg");
  }

  // Traces into "t.log" with output on.
  void StartLog(const char* mode = "w") {
    DebugSetLogFile("t.log", mode);
    g_debugOutput = true;
  }

  // The date/time and tick-count columns of a line written now (the test
  // clock stands still).
  static std::string DateColumn() {
    std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[64];
    std::snprintf(date, sizeof(date), "%2d/%02d/%02d %02d:%02d:%02d\t", (tm.tm_year + 1900) % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return date;
  }
  static std::string TickColumn() {
    char tick[32];
    std::snprintf(tick, sizeof(tick), "%08lX\t", static_cast<unsigned long>(plat::TickCount()));
    return tick;
  }

  // The columns of a line written now by this thread with the default
  // columns: severity, thread id, date/time, tick count, indentation.
  static std::string Columns(const std::string& severity, int indent = 0) {
    return severity + "\t" + Hex(static_cast<unsigned long>(gettid())) + "\t" + DateColumn() + TickColumn() +
           std::string(indent, ' ');
  }

  // `text` with every "\t<tick>\t" replaced by `with`.
  static std::string MaskTick(std::string text, const std::string& with) {
    const std::string tick = "\t" + TickColumn();
    for (size_t pos = 0; (pos = text.find(tick, pos)) != std::string::npos; pos += with.size()) {
      text.replace(pos, tick.size(), with);
    }
    return text;
  }

  velmoran::test::TempRoot root_;
  plat::TestClock clock_{kStartTick};
};

// --- Columns ----------------------------------------------------------------

TEST_F(TraceTest, WritesDefaultColumnsAndSeverityDigit) {
  struct Case {
    uint32_t severity;
    const char* digit;
  };
  const Case cases[] = {{TRACE_ERROR, "3"}, {TRACE_WARNING, "2"}, {TRACE_INFO, "1"}, {3, "0"}, {8, "0"}, {5, "0"}};
  StartLog();
  std::string expected;
  for (const Case& c : cases) {
    DebugTrace("M", c.severity, 0, "sev %u\n", c.severity);
    expected += Columns(c.digit) + "sev " + std::to_string(c.severity) + "\n";
  }
  EXPECT_EQ(Slurp("t.log"), expected);
}

TEST_F(TraceTest, ColumnsFollowOptionsAndKeywords) {
  struct Case {
    const char* config;  // configuration text, or null for none
    bool dateTime, threadId;
    std::string (*expected)(const std::string& tid, const std::string& tick);
  };
  const Case cases[] = {
      {nullptr, false, false, [](const std::string&, const std::string& tick) { return "1\t" + tick; }},
      {nullptr, false, true,
       [](const std::string& tid, const std::string& tick) { return "1\t" + tid + "\t" + tick; }},
      // nid drops the indentation even with an indentation set.
      {"nid\n", false, false, [](const std::string&, const std::string& tick) { return "1\t" + tick; }},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    if (c.config != nullptr) Configure(c.config);
    fs::remove(Path("t.log"));
    DebugSetOptions(0xFFFFFFFF, 255, c.dateTime, c.threadId);
    DebugAddIndent(c.config != nullptr ? 8 : 0);
    StartLog();
    DebugTrace("M", TRACE_INFO, 0, "x\n");
    EXPECT_EQ(Slurp("t.log"), c.expected(Hex(static_cast<unsigned long>(gettid())), TickColumn()) + "x\n")
        << (c.config ? c.config : "(no config)");
  }
}

TEST_F(TraceTest, IndentationIsWrittenAsBlanksAndBounded) {
  StartLog();
  DebugAddIndent(6);
  DebugTrace("M", TRACE_INFO, 0, "six\n");
  DebugAddIndent(-16);
  DebugTrace("M", TRACE_INFO, 0, "none\n");
  DebugAddIndent(5000);
  DebugTrace("M", TRACE_INFO, 0, "max\n");
  EXPECT_EQ(Slurp("t.log"), Columns("1", 6) + "six\n" + Columns("1", 0) + "none\n" + Columns("1", 1023) + "max\n");
}

TEST_F(TraceTest, PerformanceCounterColumnStartsAtZero) {
  Configure("hpc\n");
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  DebugTrace("M", TRACE_INFO, 0, "a\n");
  DebugTrace("M", TRACE_INFO, 0, "b\n");
  std::string log = Slurp("t.log");
  // The header went to the debugger output (no log path when it was written).
  std::string first = "1\t" + TickColumn() + "       0\ta\n";
  ASSERT_EQ(log.substr(0, first.size()), first);
  std::string second = MaskTick(log.substr(first.size()), "|");
  // "%8ld": right-aligned in eight places.
  ASSERT_EQ(second.size(), 2 + 8 + 3u) << second;
  EXPECT_EQ(second.substr(0, 2), "1|");
  EXPECT_EQ(second.substr(10), "\tb\n");
  std::string counter = second.substr(2, 8);
  EXPECT_EQ(counter.find_first_not_of(' '), counter.find_first_of("0123456789")) << counter;
  EXPECT_EQ(counter.find_first_not_of("0123456789", counter.find_first_of("0123456789")), std::string::npos)
      << counter;
}

// The column counts tenths of a millisecond between the two lines: at least
// the pause between them, at most the time both calls took around it.
TEST_F(TraceTest, PerformanceCounterColumnCountsTenthsOfAMillisecond) {
  Configure("hpc\n");
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  const auto start = std::chrono::steady_clock::now();
  DebugTrace("M", TRACE_INFO, 0, "a\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  DebugTrace("M", TRACE_INFO, 0, "b\n");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::string log = Slurp("t.log");
  size_t b = log.rfind("\tb\n");
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_GE(b, 8u);
  long counter = std::stol(log.substr(b - 8, 8));
  EXPECT_GE(counter, 300) << log;
  EXPECT_LE(counter, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 100) << log;
}

TEST_F(TraceTest, MessageIsCutAt1023Characters) {
  struct Case {
    std::string message;
    std::string written;
  };
  std::string e_acute = "\xC3\xA9";
  std::string longUtf8;
  for (int i = 0; i < 1100; ++i) longUtf8 += e_acute;
  std::string cutUtf8;
  for (int i = 0; i < 1023; ++i) cutUtf8 += e_acute;
  const Case cases[] = {
      {std::string(1023, 'a'), std::string(1023, 'a')},
      {std::string(2000, 'b'), std::string(1023, 'b')},
      {longUtf8, cutUtf8},
      // Stray continuation bytes: no character is taken as longer than 4
      // bytes, so the cut stays inside the buffers.
      {std::string(5000, '\x80'), std::string(4092, '\x80')},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    fs::remove(Path("t.log"));
    DebugSetOptions(0xFFFFFFFF, 255, false, false);
    StartLog();
    DebugTrace("M", TRACE_INFO, 0, "%s", c.message.c_str());
    std::string log = Slurp("t.log");
    ASSERT_GE(log.size(), 11u);
    EXPECT_EQ(log.substr(11), c.written) << c.message.size();
  }
}

// --- Filters ----------------------------------------------------------------

TEST_F(TraceTest, ModuleFilterIncludeAndExclude) {
  struct Case {
    const char* config;
    const char* tag;
    bool passes;
  };
  const Case cases[] = {
      {"", "ANY", true},
      {"include=A B\n", "b", true},
      {"include=A,B\n", "C", false},
      {"include=A\ninclude=B\n", "b", true},  // appended with a blank
      {"include=A\nexclude=A\n", "a", true},  // include set: exclude not looked at
      {"include A\n", "B", true},             // no "=": not a setting, ignored
      {"exclude=X\tY\n", "y", false},
      {"exclude=X\n", "Z", true},
      {"include=AB\n", "A", false},  // whole tokens only
      {"include=NVSMTPHK\n", "", false},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    EXPECT_EQ(DebugModuleEnabled(c.tag), c.passes) << c.config << " / " << c.tag;
    EXPECT_TRUE(DebugModuleEnabled(nullptr));
  }
}

TEST_F(TraceTest, FiltersDropLines) {
  struct Case {
    const char* config;
    uint32_t severity;
    int32_t level;
    bool written;
  };
  const Case cases[] = {
      {"", TRACE_INFO, 255, true},
      {"", TRACE_INFO, 256, false},
      {"", TRACE_INFO, 257, false},
      {"tl=300\n", TRACE_INFO, 257, true},
      {"tl=0\n", TRACE_ERROR, 0, true},
      {"tl=0\n", TRACE_ERROR, 1, false},
      {"tl=-1\n", TRACE_ERROR, 0, false},  // signed comparison
      {"ts=2\n", TRACE_WARNING, 0, true},
      {"ts=2\n", TRACE_ERROR, 0, false},
      {"ts=6\n", 3, 0, true},  // shares the warning bit
      {"ts=0\n", TRACE_ERROR, 0, false},
      {"exclude=M\n", TRACE_ERROR, 0, false},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    fs::remove(Path("t.log"));
    DebugSetLogFile("t.log", "w");
    Configure(c.config);
    g_debugOutput = true;
    DebugTrace("M", c.severity, c.level, "line\n");
    DebugClose();
    EXPECT_EQ(Slurp("t.log").find("line\n") != std::string::npos, c.written) << c.config << " level " << c.level;
  }
}

TEST_F(TraceTest, SetOptionsStoresNegativeLevelAsZero) {
  DebugSetOptions(TRACE_ERROR, -5, false, false);
  EXPECT_EQ(DebugGetLevel(), 0);
  StartLog();
  DebugTrace("M", TRACE_ERROR, 0, "kept\n");
  DebugTrace("M", TRACE_ERROR, 1, "dropped\n");
  DebugTrace("M", TRACE_WARNING, 0, "dropped\n");
  std::string log = Slurp("t.log");
  EXPECT_NE(log.find("kept"), std::string::npos);
  EXPECT_EQ(log.find("dropped"), std::string::npos);
}

TEST_F(TraceTest, EnableSwitchDropsLines) {
  StartLog();
  DebugSetEnabled(false);
  DebugTrace("M", TRACE_INFO, 0, "off\n");
  DebugSetEnabled(true);
  DebugTrace("M", TRACE_INFO, 0, "on\n");
  EXPECT_EQ(Slurp("t.log"), Columns("1") + "on\n");
}

// --- End of line --------------------------------------------------------------

TEST_F(TraceTest, EndOfLineSequence) {
  struct Case {
    const char* eolSetting;  // configuration line
    TraceForm form;
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"eol=\\r\\n", TraceForm::Wide, "abc\n", "abc\r\n"},
      {"eol=\\r\\n", TraceForm::Wide, "abc", "abc\r\n"},
      {"eol=\\r\\n", TraceForm::Wide, "abc\r\n", "abc\r\n\r\n"},
      {"eol=\\r\\n", TraceForm::Wide, "\n", "\r\n"},
      {"eol=\\r\\n", TraceForm::Narrow, "abc\n", "abc\n\r\n"},
      {"eol=plain", TraceForm::Wide, "abc\n", "abc\n"},  // plain letters: empty sequence
      {"eol=a\\tb\\x\\", TraceForm::Wide, "abc\n", "abc\t"},
      {"eol=\\b", TraceForm::Wide, "abc\n", "abc\b"},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    DebugSetForm(c.form);
    Configure(std::string(c.eolSetting) + "\n");
    DebugSetOptions(0xFFFFFFFF, 255, false, false);
    fs::remove(Path("t.log"));
    StartLog();
    DebugTrace("M", TRACE_INFO, 0, "%s", c.message);
    std::string log = Slurp("t.log");
    ASSERT_GE(log.size(), 11u) << c.eolSetting;
    EXPECT_EQ(log.substr(11), c.written) << c.eolSetting << " " << c.message;
  }
}

TEST_F(TraceTest, EndOfLineSetterCopiesAtMost31Characters) {
  DebugSetEndOfLine(std::string(40, ';').c_str());
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  DebugTrace("M", TRACE_INFO, 0, "m");
  EXPECT_EQ(Slurp("t.log").substr(11), "m" + std::string(31, ';'));
}

// --- Configuration file ---------------------------------------------------------

TEST_F(TraceTest, ConfigurationKeywords) {
  struct Case {
    const char* config;
    int32_t level;
    const char* header;  // the column header the parse writes
  };
  const Case cases[] = {
      {"", 255, "ts tid dt tc \n"},
      {"tl=7\n", 7, "ts tid dt tc \n"},
      {"tl=   12\n", 12, "ts tid dt tc \n"},
      {"tl=\n", 255, "ts tid dt tc \n"},         // empty value changes nothing
      {"# tl=3\n\ntl=4\n", 4, "ts tid dt tc \n"},  // comment and empty line
      {"  tl=9\n", 9, "ts tid dt tc \n"},        // the key contains the keyword
      {"dt=1\nhpc\n", 255, "ts tid dt tc hpc \n"},
      {"tfr=5\n", 255, "ts tid dt tc \n"},  // tfr is not taken for tf
      {"tl=1\r\nts=4\r\n", 1, "ts tid dt tc \n"},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    fs::remove(Path("t.log"));
    DebugSetLogFile("t.log", "w");
    Configure(c.config);
    EXPECT_EQ(DebugGetLevel(), c.level) << c.config;
    EXPECT_FALSE(DebugIsOutputOn());
    DebugClose();
    EXPECT_EQ(Slurp("t.log"), c.header) << c.config;
  }
}

TEST_F(TraceTest, ConfigurationFileTurnsOutputOffAndWritesHeaderOnce) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  DebugSetLogFile("t.log", "w");
  DebugReadRegistryConfig(kDebugKey);
  ASSERT_TRUE(DebugIsOutputOn());
  Configure("tid\nts=7\n");
  EXPECT_FALSE(DebugIsOutputOn());
  NVTRACE("M", TRACE_INFO, 0, "not written\n");
  DebugTrace("M", TRACE_INFO, 0, "not written either\n");
  DebugReadConfigFile("trace.cfg");
  Configure("hpc\n");
  EXPECT_EQ(Slurp("t.log"), "ts tid dt tc \n");
}

TEST_F(TraceTest, MissingConfigurationFileChangesNothing) {
  DebugSetOptions(TRACE_ERROR, 3, false, false);
  DebugReadConfigFile("absent.cfg");
  EXPECT_EQ(DebugGetLevel(), 3);
}

TEST_F(TraceTest, ConfigurationLogFileWithDateAndProcessId) {
  Configure("tf=trace_%d_%p.log\n");
  std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::snprintf(name, sizeof(name), "trace_%04d%02d%02d_%lu.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                static_cast<unsigned long>(getpid()));
  // The header line opened it in the module directory, with mode "w".
  EXPECT_EQ(Slurp(name), "ts tid dt tc \n");
}

TEST_F(TraceTest, ConfigurationLogFileWithMode) {
  WriteFile("kept.log", "old\n");
  Configure("tf=kept.log,  a\tignored\n");
  EXPECT_EQ(Slurp("kept.log"), "old\nts tid dt tc \n");
}

TEST_F(TraceTest, LogFileSettingWithInvalidUtf8Mode) {
  Configure("tf=bad.log, " + std::string(300, '\xB4') + "\n");
  g_debugOutput = true;
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  EXPECT_FALSE(fs::exists(Path("bad.log")));  // not a mode: the log is not opened
}

TEST_F(TraceTest, OverlongConfigurationLineLosesItsTail) {
  // The tail of a line longer than 1023 characters must not be read as a line
  // of its own ("tl=5" there would otherwise take effect).
  std::string config = "include=" + std::string(1100, 'x') + "tl=5\ntid\n";
  Configure(config);
  EXPECT_EQ(DebugGetLevel(), 255);
  EXPECT_FALSE(DebugModuleEnabled("M"));
}

TEST_F(TraceTest, ListsStayWithin248Characters) {
  std::string tag(240, 'a');
  Configure("include=" + tag + "\ninclude=bbbbbbbbbbbb\n");
  EXPECT_TRUE(DebugModuleEnabled(tag.c_str()));
  EXPECT_TRUE(DebugModuleEnabled("bbbbbbb"));  // cut to 248: 240 + blank + 7
  EXPECT_FALSE(DebugModuleEnabled("bbbbbbbbbbbb"));
}

TEST_F(TraceTest, ConfigurationIsReadAgainAfterInterval) {
  Configure("tfr=5\ntl=1\n");
  EXPECT_EQ(DebugGetLevel(), 1);
  WriteFile("trace.cfg", "tfr=5\ntl=2\n");
  clock_.Advance(4999);
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  EXPECT_EQ(DebugGetLevel(), 1);
  clock_.Advance(1);
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  EXPECT_EQ(DebugGetLevel(), 2);

  // A file replaced under its name is followed.
  WriteFile("trace.new", "tl=3\n");
  fs::rename(Path("trace.new"), Path("trace.cfg"));
  clock_.Advance(5000);
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  EXPECT_EQ(DebugGetLevel(), 3);
  // No tfr any more: no further re-read.
  WriteFile("trace.cfg", "tl=4\n");
  clock_.Advance(60000);
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  EXPECT_EQ(DebugGetLevel(), 3);
}

// --- Log file -------------------------------------------------------------------

TEST_F(TraceTest, ChangingOnlyThePathKeepsTheOpenFile) {
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog("w");
  DebugTrace("M", TRACE_INFO, 0, "one\n");
  DebugSetLogFile("other.log", "w");  // same mode: the open file stays
  DebugTrace("M", TRACE_INFO, 0, "two\n");
  EXPECT_FALSE(fs::exists(Path("other.log")));
  DebugSetLogFile(nullptr, "a");  // only the mode: stays too
  DebugTrace("M", TRACE_INFO, 0, "three\n");
  DebugSetLogFile("third.log", "wt");  // both differ: switch
  DebugTrace("M", TRACE_INFO, 0, "four\n");
  EXPECT_EQ(Slurp("t.log").size(), 3 * 11 + 4 + 4 + 6u);
  EXPECT_EQ(Slurp("third.log").substr(11), "four\n");
  // Reopening uses the stored path and mode.
  DebugSetLogFile("fifth.log", "wt");
  DebugReopenLogFile();
  DebugTrace("M", TRACE_INFO, 0, "five\n");
  EXPECT_EQ(Slurp("fifth.log").substr(11), "five\n");
}

TEST_F(TraceTest, OpenModes) {
  struct Case {
    const char* mode;
    const char* before;  // file content before, or null for no file
    std::string after;
  };
  const std::string line = "1\tmsg\n";
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"wt, ccs=UTF-8", nullptr, bom + line},
      {"wt, ccs=UTF-8", "old\n", bom + line},
      {"w,ccs=utf-8", nullptr, bom + line},
      {"a, ccs=UTF-8", "old\n", "old\n" + line},
      {"a, ccs=UTF-8", "", bom + line},
      {"w", "old\n", line},
      {"wt", "old\n", line},
      {"a", "old\n", "old\n" + line},
      {"at", nullptr, line},
      {"r+", "old-old-old-old-old\n", line + "-old\n"},
      {"r", "old\n", "old\n"},  // not writable: nothing goes to the file
      {"q", nullptr, ""},
  };
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    fs::remove(Path("m.log"));
    if (c.before != nullptr) WriteFile("m.log", c.before);
    DebugSetOptions(0xFFFFFFFF, 255, false, false);
    Configure("nid\n");
    DebugSetOptions(0xFFFFFFFF, 255, false, false);
    DebugSetLogFile("m.log", c.mode);
    g_debugOutput = true;
    // Only the severity and tick columns: strip the tick.
    DebugTrace("M", TRACE_INFO, 0, "msg\n");
    DebugClose();
    std::string got = Slurp("m.log");
    EXPECT_EQ(MaskTick(got, "\t"), c.after) << c.mode;
  }
}

// Traces may carry what other accounts must not read: the log is the
// owner's only, and another account's link or file at its name is not used.
TEST_F(TraceTest, LogIsTheOwnersOnlyAndNeverOpenedThroughALinkOrAnotherAccountsFile) {
  using velmoran::test::RunAsAccount;
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  const uid_t other = velmoran::test::kOtherAccount;
  ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  const mode_t umaskBefore = umask(0);  // the mode is the log's own, not the umask's
  StartLog("w");
  DebugTrace("M", TRACE_INFO, 0, "secret\n");
  umask(umaskBefore);
  struct stat st {};
  ASSERT_EQ(stat(Path("t.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kTraceFileMode);
  const std::string log = Path("t.log").string();
  EXPECT_EQ(RunAsAccount(other, [&] { return open(log.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);

  // In a folder of the other account: a link to a file of ours, and a file
  // of its own, each at the name of a log.
  WriteFile("target", "kept\n");
  ASSERT_TRUE(fs::create_directory(Path("theirs")));
  ASSERT_EQ(chown(Path("theirs").c_str(), other, other), 0);
  const std::string target = Path("target").string(), link = Path("theirs/link.log").string(),
                    own = Path("theirs/own.log").string();
  ASSERT_EQ(RunAsAccount(other,
                         [&] {
                           const int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                           const bool made = fd >= 0 && write(fd, "theirs\n", 7) == 7;
                           return made && symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1;
                         }),
            0);
  for (const std::string& name : {link, own}) {
    DebugResetForTests();
    DebugSetOptions(0xFFFFFFFF, 255, false, false);
    DebugSetLogFile(name.c_str(), "w");
    g_debugOutput = true;
    DebugTrace("M", TRACE_INFO, 0, "secret\n");
    DebugClose();
  }
  EXPECT_EQ(Slurp("target"), "kept\n");
  EXPECT_EQ(Slurp("theirs/own.log"), "theirs\n");
}

TEST_F(TraceTest, LogPathExpansion) {
  std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64], time[64], pid[32];
  std::snprintf(date, sizeof(date), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof(time), "%d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(pid, sizeof(pid), "%lu", static_cast<unsigned long>(getpid()));
  struct Case {
    std::string path;
    std::string file;
  };
  const Case cases[] = {
      {"a_%d.log", std::string("a_") + date + ".log"},
      {"b_%t.log", std::string("b_") + time + ".log"},
      {"c_%p_%q_%%.log", std::string("c_") + pid + "__.log"},
      {"d.log%", "d.log"},
      {"sub/e.log", "sub/e.log"},
  };
  fs::create_directories(Path("sub"));
  for (const Case& c : cases) {
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    std::string path = c.path;
    // A path with a directory is taken as it is (here: absolute).
    if (path.find('/') != std::string::npos) path = Path(path).string();
    DebugSetLogFile(path.c_str(), "w");
    g_debugOutput = true;
    DebugTrace("M", TRACE_INFO, 0, "x\n");
    DebugClose();
    EXPECT_TRUE(fs::exists(Path(c.file))) << c.path << " -> " << c.file;
  }
}

TEST_F(TraceTest, LogPathIsCutAt259Characters) {
  // A bare name of 259 characters is longer than a file name may be here:
  // check the cut on a path with directories instead.
  std::string dir = root_.path().string() + "/";
  std::string path = dir + std::string(259 - dir.size() - 4, 'p') + ".logXYZ";
  DebugSetLogFile(path.c_str(), "w");
  g_debugOutput = true;
  DebugTrace("M", TRACE_INFO, 0, "x\n");
  DebugClose();
  EXPECT_TRUE(fs::exists(path.substr(0, 259)));
}

TEST_F(TraceTest, DebuggerOutputWhenNoLogFile) {
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  g_debugOutput = true;
  testing::internal::CaptureStderr();
  DebugTrace("M", TRACE_INFO, 0, "discarded\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("VELMORAN_TRACE_STDERR", "1", 1);
  testing::internal::CaptureStderr();
  DebugTrace("M", TRACE_INFO, 0, "shown\n");
  // A log that cannot be opened sends the text to the debugger output too.
  DebugSetLogFile((root_.path() / "missing-dir" / "x.log").string().c_str(), "w");
  DebugTrace("M", TRACE_INFO, 0, "fallback\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "1\t" + TickColumn() + "shown\n1\t" + TickColumn() + "fallback\n");
  // The open is retried at the next write.
  fs::create_directories(root_.path() / "missing-dir");
  DebugTrace("M", TRACE_INFO, 0, "now\n");
  EXPECT_EQ(Slurp("missing-dir/x.log").substr(11), "now\n");
}

// --- Registry ---------------------------------------------------------------------

TEST_F(TraceTest, RegistryMissingKeyWritesNothing) {
  setenv("VELMORAN_TRACE_STDERR", "1", 1);
  DebugSetOptions(0xFFFFFFFF, 16, true, true);
  DebugSetLogFile("nvavmsed_0000ABCD.log", "wt, ccs=UTF-8");
  DebugReadRegistryConfig(kDebugKey);
  EXPECT_FALSE(DebugIsOutputOn());
  EXPECT_EQ(DebugGetLevel(), 255);
  testing::internal::CaptureStderr();
  DebugTrace("", TRACE_ERROR, 0, "nothing\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(Path("nvavmsed_0000ABCD.log")));
}

TEST_F(TraceTest, RegistryOutputAloneGivesEveryLine) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  // The start sequence of the protection service.
  DebugSetOptions(0xFFFFFFFF, 16, true, true);
  DebugSetLogFile("nvavmsed_0000ABCD.log", "wt, ccs=UTF-8");
  DebugReadRegistryConfig("SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED");
  ASSERT_TRUE(DebugIsOutputOn());
  EXPECT_EQ(DebugGetLevel(), 255);
  std::string expected = "\xEF\xBB\xBF";
  for (uint32_t sev : {TRACE_ERROR, TRACE_WARNING, TRACE_INFO}) {
    for (int32_t level : {0, 16, 255}) {
      NVTRACE("", sev, level, "s%u l%d\n", sev, level);
      expected += Columns(sev == 1 ? "3" : sev == 2 ? "2" : "1") + "s" + std::to_string(sev) + " l" +
                  std::to_string(level) + "\n";
    }
  }
  NVTRACE("", TRACE_INFO, 256, "dropped\n");
  EXPECT_EQ(Slurp("nvavmsed_0000ABCD.log"), expected);
}

TEST_F(TraceTest, RegistryValues) {
  struct Value {
    const char* name;
    DWORD dword;       // used when text is null
    const char* text;  // a string value
  };
  struct Case {
    std::vector<Value> values;
    const char* tag;
    uint32_t severity;
    int32_t level;
    bool written;
    const char* logFile;  // where the line goes
  };
  const Case cases[] = {
      {{{"DebugOutput", 0, nullptr}}, "M", TRACE_INFO, 0, false, "t.log"},
      {{{"DebugOutput", 7, nullptr}, {"DebugLevel", 0, nullptr}}, "M", TRACE_INFO, 1, false, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugLevel", 0, nullptr}}, "M", TRACE_INFO, 0, true, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugSeverity", 1, nullptr}}, "M", TRACE_WARNING, 0, false, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugInclude", 0, "A B"}}, "b", TRACE_INFO, 0, true, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugInclude", 0, "A B"}, {"DebugExclude", 0, "b"}}, "b", TRACE_INFO, 0, true,
       "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugInclude", 0, "A B"}}, "", TRACE_INFO, 0, false, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugExclude", 0, "M"}}, "M", TRACE_INFO, 0, false, "t.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugLogFile", 0, "reg.log"}}, "M", TRACE_INFO, 0, true, "reg.log"},
      {{{"DebugOutput", 1, nullptr}, {"DebugLogFile", 0, "reg2.log, wt"}}, "M", TRACE_INFO, 0, true, "reg2.log"},
      // A string value of the wrong type counts as missing.
      {{{"DebugOutput", 1, nullptr}, {"DebugLevel", 0, "0"}}, "M", TRACE_INFO, 200, true, "t.log"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string sub = std::string(kDebugKey) + std::to_string(n++);
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, sub, key), ERROR_SUCCESS);
    for (const Value& v : c.values) {
      if (v.text != nullptr) {
        ASSERT_EQ(key.SetString(v.name, v.text), ERROR_SUCCESS);
      } else {
        ASSERT_EQ(key.SetDword(v.name, v.dword), ERROR_SUCCESS);
      }
    }
    DebugResetForTests();
    DebugSetModuleDirectory(root_.path().string());
    fs::remove(Path(c.logFile));
    DebugSetLogFile("t.log", "w");
    DebugReadRegistryConfig(sub.c_str());
    DebugTrace(c.tag, c.severity, c.level, "line\n");
    DebugClose();
    EXPECT_EQ(Slurp(c.logFile).find("line\n") != std::string::npos, c.written) << "case " << n - 1;
  }
}

TEST_F(TraceTest, RegistryStringLongerThanItsBufferIsIgnored) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("DebugInclude", std::string(511, 'A')), ERROR_SUCCESS);  // 1024 bytes with the NUL
  DebugReadRegistryConfig(kDebugKey);
  EXPECT_FALSE(DebugModuleEnabled("M"));
  ASSERT_EQ(key.SetString("DebugInclude", std::string(512, 'A')), ERROR_SUCCESS);
  DebugReadRegistryConfig(kDebugKey);
  EXPECT_TRUE(DebugModuleEnabled("M"));
}

// --- Scopes, assertion, 8-bit form ----------------------------------------------------

TEST_F(TraceTest, ScopeLines) {
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  {
    DebugScope first("M", "static\n");  // the process's first scope: silent
    {
      DebugScope outer("M", "outer\n");
      DebugTrace("M", TRACE_ERROR, 0, "in outer\n");
      {
        DebugScope inner("M", "inner\n");
        DebugSetEnabled(false);
        DebugTrace("M", TRACE_ERROR, 0, "disabled\n");
      }
      EXPECT_TRUE(DebugGetEnabled());
      DebugTrace("M", TRACE_ERROR, 0, "back\n");
    }
    EXPECT_EQ(DebugGetIndent(), 0);
  }
  std::string log = MaskTick(Slurp("t.log"), "|");
  EXPECT_EQ(log,
            "1|{ outer\n"
            "3|    in outer\n"
            "1|    { inner\n"
            "1|    } inner\n"
            "3|    back\n"
            "1|} outer\n");
}

TEST_F(TraceTest, NarrowFormNeverIndents) {
  DebugSetForm(TraceForm::Narrow);
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  DebugAddIndent(8);
  DebugTrace("M", TRACE_INFO, 0, "flat\n");
  DebugRestoreDefaults();
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  g_debugOutput = true;
  DebugTrace("M", TRACE_INFO, 0, "still flat\n");
  std::string log = MaskTick(Slurp("t.log"), "|");
  EXPECT_EQ(log, "1|flat\n1|still flat\n");
}

TEST_F(TraceTest, AssertionLineIsNotFilteredByModule) {
  setenv("VELMORAN_ASSERT_IGNORE", "1", 1);
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  Configure("include=OTHER\n");
  DebugSetOptions(0xFFFFFFFF, 255, false, false);
  StartLog();
  DebugAssertFailed("file.cpp", 12, "x > 0");
  DebugAssertFailed("file.cpp", 13, nullptr);
  DebugAssertFailed(std::string(400, 'f').c_str(), 14, "y");
  std::string log = MaskTick(Slurp("t.log"), "|");
  EXPECT_EQ(log, "3|file.cpp (12). Assertion Failed: x > 0\n3|file.cpp (13). Assertion Failed.\n3|" +
                     std::string(254, 'f'));
}

// No fixture: the threadsafe death test runs the test again in a child that
// aborts, and a fixture's temporary root made there would never be removed.
TEST(TraceAssertion, AbortsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DebugAssertFailed("file.cpp", 1, "false"), "");
}

// --- Threads ------------------------------------------------------------------------

TEST_F(TraceTest, LinesOfThreadsNeverMix) {
  DebugSetOptions(0xFFFFFFFF, 255, false, true);
  StartLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        NVTRACE("M", TRACE_INFO, 0, "thread %d line %d %s\n", t, i, std::string(50, 'a' + t).c_str());
      }
    });
  }
  // Settings change while the threads write.
  for (int i = 0; i < 50; ++i) {
    Configure(i % 2 == 0 ? "include=M X\n" : "exclude=Y\n");
    g_debugOutput = true;
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Slurp("t.log"));
  std::string line;
  const std::string date = DateColumn();
  const std::string tick = TickColumn();
  int count = 0;
  while (std::getline(in, line)) {
    if (line.rfind("ts ", 0) == 0) continue;  // the column header
    // "1", thread id, the date (switched back on by each configuration
    // read), tick count, message.
    ASSERT_EQ(line.substr(0, 2), "1\t") << line;
    size_t tab = line.find('\t', 2);
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789ABCDEF", 2), tab) << line;
    std::string rest = line.substr(tab + 1);
    if (rest.rfind(date, 0) == 0) rest = rest.substr(date.size());
    ASSERT_EQ(rest.substr(0, tick.size()), tick) << line;
    rest = rest.substr(tick.size());
    ASSERT_EQ(rest.substr(0, 7), "thread ") << line;
    char t = rest[7];
    ASSERT_TRUE(t >= '0' && t <= '7') << line;
    ASSERT_GE(rest.size(), 50u);
    EXPECT_EQ(rest.substr(rest.size() - 51), " " + std::string(50, static_cast<char>('a' + (t - '0')))) << line;
    ++count;
  }
  EXPECT_GT(count, 0);
}

// --- Value formatting ---------------------------------------------------------------------

TEST(DebugFormatValueTest, FormatsEachKind) {
  struct Case {
    void (*append)(DebugFormatValue&);
    std::string text;
  };
  const Case cases[] = {
      {[](DebugFormatValue& f) { f.Append("text"); }, "text"},
      {[](DebugFormatValue& f) { f.Append(static_cast<const char*>(nullptr)); }, "(null)"},
      {[](DebugFormatValue& f) { f.Append('c'); }, "c"},
      {[](DebugFormatValue& f) { f.Append(U'\u00E9'); }, "\xC3\xA9"},
      {[](DebugFormatValue& f) { f.Append(int32_t{-42}); }, "-42"},
      {[](DebugFormatValue& f) { f.Append(uint32_t{4294967295u}); }, "4294967295"},
      {[](DebugFormatValue& f) { f.Append(true).Append(false); }, "truefalse"},
      {[](DebugFormatValue& f) { f.Append(1.5); }, "1.5"},
      {[](DebugFormatValue& f) { f.Append(1e300); }, "1e+300"},
      {[](DebugFormatValue& f) { f.Append(reinterpret_cast<const void*>(0xABCDEF)); }, "0x0000000000ABCDEF"},
      {[](DebugFormatValue& f) { f.Append(int64_t{-9223372036854775807 - 1}); }, "-9223372036854775808"},
      {[](DebugFormatValue& f) { f.Append(uint64_t{18446744073709551615u}); }, "18446744073709551615"},
      {[](DebugFormatValue& f) { f.Append(std::string(100, 'x').c_str()); }, std::string(79, 'x')},
      {[](DebugFormatValue& f) {
         for (int i = 0; i < 4; ++i) f.Append(std::string(79, static_cast<char>('a' + i)).c_str());
       },
       std::string(79, 'a') + std::string(79, 'b') + std::string(79, 'c') + std::string(18, 'd')},
      {[](DebugFormatValue& f) {
         std::string s;
         for (int i = 0; i < 90; ++i) s += "\xE2\x82\xAC";  // euro sign, 3 bytes
         f.Append(s.c_str());
       },
       [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "\xE2\x82\xAC";
         return s;
       }()},
      {[](DebugFormatValue& f) {
         for (int i = 0; i < 4; ++i) f.Append(std::string(1000, '\x80').c_str());
       },
       std::string(255 * 4, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    DebugFormatValue f;
    c.append(f);
    EXPECT_EQ(std::string(f.c_str(), f.size()), c.text);
  }
}

}  // namespace

TEST(DebugEscapedTest, OutsideTextNeverBreaksALine) {
  EXPECT_EQ(DebugEscaped("Re: x\r\nBcc: y\t\\\x01\x7F"), "Re: x\\r\\nBcc: y\\t\\\\\\x01\\x7F");
  EXPECT_EQ(DebugEscaped("plain Ünïcode"), "plain Ünïcode");
}

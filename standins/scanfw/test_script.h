#pragma once
// The script that drives the scripted test engine module: which EMX versions
// it answers, what it reports about itself, and what it does to objects that
// match a rule. One directive a line, blanks between words, "#" starts a
// comment; a word may be a double-quoted string with \\ \" \n \t \xHH escapes.
//
//   versions 1.18 1.12            EMX versions answered (default: all five)
//   engine-id 10010               id in the module information
//   name "Test Engine"            engine name
//   vendor "Quillet"              vendor text
//   version 1.2.3                 engine version
//   db-date 2026-12-01            database date
//   db-version 4.5.678            database version (1.18 record)
//   initialize 1|0|throw          what EMX_Initialize does (also uninitialize)
//   scanning-status 1|0           EMX_ReportScanningStatus
//   validate 1|0|throw            EMX_ValidateDatabases result
//   reload 1|0                    EMX_ReloadDatabases result
//   dbfile NAME STATUS [DATE]     event 5 sent during a validation (DATE packed or Y-M-D)
//   whitelist MATCH               NVE_CheckFileInWhiteList answers 1 for matching objects
//   log PATH                      append the name of every EMX call to PATH
//   on MATCH ACTION [ARGS]        scan rule; every matching rule runs, in order
//
// MATCH: any | testfile (the standard anti-virus test file in the content) |
//        contains TEXT | name TEXT (in the path) | settings TEXT (in the
//        per-call custom settings).
// ACTION: detect NAME | greyware NAME [EXTRA] | disinfect NAME |
//         error CODE [MESSAGE] | throw [TEXT] | hang | sleep MS |
//         spam-level N | spam-tests TEXT | event EVENT CODE FLAGS [TEXT] |
//         return N
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scanfw::testemx {

enum class Outcome { Ok, Fail, Throw };

enum class MatchKind { Any, TestFile, Contains, Name, Settings };

struct Match {
  MatchKind kind = MatchKind::Any;
  std::string text;
};

enum class ActionKind {
  Detect, Greyware, Disinfect, Error, Throw, Hang, Sleep, SpamLevel, SpamTests, Event, Return
};

struct Action {
  ActionKind kind = ActionKind::Detect;
  std::string text;   // name, message, throw text, spam text
  std::string extra;  // greyware extra text
  bool hasText = false;
  uint32_t a = 0, b = 0, c = 0;  // numbers: code / ms / level / event, code, flags / return value
};

struct Rule {
  Match match;
  Action action;
};

struct DbFileEvent {
  std::string name;
  uint16_t status = 16;
  uint32_t date = 0;
};

struct Script {
  std::vector<uint32_t> versions;  // empty: all five
  uint16_t engineId = 10010;
  std::string name = "Test Engine";
  std::string vendor = "Quillet";
  uint16_t version[3] = {1, 0, 0};
  uint32_t dbDate = 0;  // packed year << 16 | month << 8 | day
  uint16_t dbVersion[2] = {0, 0};
  uint32_t dbBuild = 0;
  Outcome initialize = Outcome::Ok;
  Outcome uninitialize = Outcome::Ok;
  bool scanningStatus = true;
  Outcome validate = Outcome::Ok;
  bool reload = true;
  std::vector<DbFileEvent> dbFiles;
  std::vector<Match> whitelist;
  std::string logPath;
  std::vector<Rule> rules;
};

// Limits of a script.
inline constexpr size_t kMaxScriptBytes = 64 * 1024;
inline constexpr size_t kMaxRules = 256;

// Parses `text` into `out` (defaults for what it leaves out). False with the
// line number and reason in `error` on the first bad line.
bool ParseScript(std::string_view text, Script* out, std::string* error);

// Parses an EMX version word ("1.18") into its 32-bit form.
bool ParseVersion(std::string_view word, uint32_t* out);

}  // namespace scanfw::testemx

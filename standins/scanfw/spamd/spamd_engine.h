#pragma once
// The heuristic spam engine (engine id 40001) over SpamAssassin's spamd: its
// settings, its allow/deny list, the spamc exchange with spamd and how a
// spamd answer becomes a spam level and test names.
//
// Settings string (EMX_CustomSettings), "key=value" pairs split by ";",
// values optionally in double quotes (a doubled quote stands for one):
//   instances=N           spamd connections at a time (default 3)
//   maxsize=N             larger messages are not checked (bytes)
//   reports=N             bit 0: report the level, bit 2: the test names (5)
//   bwfile="path"         the allow/deny list
//   NoReloadAfterScans=N  re-read the list and the database after N scans
//                         (0: never)
//   http_proxy*           accepted and not used (spamd runs local checks)
// Per-call settings (EMX_ScanFileEx): /sender="x" /recipients="y; z".
//
// Database directory: "db/" beside the module file. Its file spamd.conf names
// the spamd to ask ("address HOST:PORT", "timeout SECONDS"); without it the
// engine asks 127.0.0.1:783 with a 30 s time-out.
//
// Allow/deny list: one entry a line, "allow PATTERN" or "deny PATTERN" ("#"
// starts a comment); patterns match the sender address with "*" and "?",
// without regard to case; the first matching line decides. An allowed sender
// gets level 0 and the test BWL_ALLOW, a denied one level 9 and BWL_DENY,
// without asking spamd.
//
// Spam level: the score scaled so that spamd's own threshold is level 5,
// 0 to 9: floor(score * 5 / threshold). Test names go out comma-separated and
// cut at a whole name to at most kMaxTestsText characters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scanfw::spamd {

inline constexpr uint16_t kEngineId = 40001;
inline constexpr uint16_t kDefaultSpamdPort = 783;
inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr uint32_t kDefaultInstances = 3;
inline constexpr uint32_t kMaxInstances = 64;
inline constexpr uint32_t kReportLevel = 0x1;
inline constexpr uint32_t kReportTests = 0x4;
// The longest spam test text the scan server takes.
inline constexpr size_t kMaxTestsText = 769;
// The longest spamd answer read.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr size_t kMaxListBytes = 1 << 20;
inline constexpr const char* kDatabaseDir = "db";
inline constexpr const char* kConfigFile = "spamd.conf";

struct Settings {
  uint32_t instances = kDefaultInstances;
  uint64_t maxSize = 0;  // 0: no limit
  uint32_t reports = kReportLevel | kReportTests;
  std::string listFile;
  uint32_t reloadAfterScans = 0;
};

// Unknown keys and bad numbers leave the defaults.
Settings ParseSettings(std::string_view text);

// "/sender=" and "/recipients=" of the per-call settings.
struct CallSettings {
  std::string sender;
  std::string recipients;
};
CallSettings ParseCallSettings(std::string_view text);

struct SpamdConfig {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultSpamdPort;
  int timeoutSeconds = kDefaultTimeoutSeconds;
};
// False with "line N: reason" when a line is bad.
bool ParseSpamdConfig(std::string_view text, SpamdConfig& out, std::string& error);

class AllowDenyList {
 public:
  enum class Verdict { None, Allow, Deny };
  // False with "line N: reason" when a line is bad (the list is left empty).
  bool Parse(std::string_view text, std::string& error);
  Verdict Check(std::string_view sender) const;
  size_t size() const { return m_entries.size(); }

 private:
  std::vector<std::pair<bool, std::string>> m_entries;  // allow?, pattern
};

struct SpamdAnswer {
  double score = 0;
  double threshold = 5;
  std::vector<std::string> tests;
};
// The answer to a SYMBOLS request: "SPAMD/1.x 0 EX_OK", a "Spam: True ;
// 1000.0 / 5.0" header, a blank line and the test names. False with a reason.
bool ParseSpamdAnswer(std::string_view text, SpamdAnswer& out, std::string& error);

int SpamLevel(double score, double threshold);
std::string TestsText(const std::vector<std::string>& tests);

// Asks spamd about one message of `size` bytes. `read` fills a buffer and
// returns the bytes placed (0 at the end, -1 on failure); `goOn` is asked
// between pieces and ends the exchange when false. The answer text in
// `answer`, or false with a reason.
bool AskSpamd(const SpamdConfig& config, uint64_t size, const std::function<int64_t(char*, size_t)>& read,
              const std::function<bool()>& goOn, std::string& answer, std::string& error);
// PING; true when spamd answers PONG within `timeoutMs`.
bool PingSpamd(const SpamdConfig& config, int timeoutMs);

}  // namespace scanfw::spamd

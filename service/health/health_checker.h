#pragma once
// The product's health report for the transport agent (getHealthStatus): a
// small XML text built on each call from policy variables, nothing cached.
//
//   <root>\n
//   \t<item product='av|spam|dpg' status='warning|critical'>finding</item>\n ...
//   \t<stat product='...' name='...'>value</stat>\n ...   (always ten)
//   </root>                                              (no line feed)
//
// Findings, in this order, each only when it holds: spam filtering off;
// virus scanning of some mail direction or real-time store scanning off; a
// transport or store scanner heartbeat older than kHeartbeatLimitSeconds (0
// counts as recent); virus definitions older than the age limit, measured
// from local midnight of the date that begins their version text;
// automatic updates off. Texts and attribute values are escaped
// (service/health/xml_text.h), so policy texts from outside cannot break or
// change the document; a time stat keeps ctime's line feed.
//
// Every time is read from the platform clock (plat::WallSeconds). An
// unreadable variable counts as 0 or the empty text and is traced.
//
// Threads: a HealthChecker is made for one call on the caller's thread and
// shares nothing but the policy session, which the caller owns and keeps
// open for the call.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/policy/policy_client.h"
#include "platform/types.h"

namespace velmoran::health {

// A heartbeat at most this old (seconds) is recent.
constexpr int64_t kHeartbeatLimitSeconds = 300;
// Policy texts are read into this many characters.
constexpr uint32_t kPolicyTextChars = 1024;

class HealthChecker {
 public:
  // Product and status indexes of items and stats.
  enum Product { kAv = 0, kSpam = 1, kDpg = 2 };
  enum Status { kWarning = 0, kCritical = 1, kNotInstalled = 2 };

  explicit HealthChecker(PolicySession session) : m_session(session) {}

  // Builds the report (UTF-8) into `report`: S_OK, or E_OUTOFMEMORY when it
  // could not be allocated (`report` is then empty).
  HRESULT GetStatus(std::string& report);

  // Local midnight (daylight saving time off) of the date that a version
  // text begins with: year from characters 0-3, month 5-6, day 8-9, each
  // read as a decimal number (cut to the text; empty or non-numeric gives
  // 0; out-of-range months and days normalised). -1 when the date cannot be
  // converted or lies before 1970 (a year of 0, a text that is no date).
  static int64_t ParseDatabaseDate(std::string_view versionText);
  // ctime's text of a local time (seconds since 1970 taken as unsigned
  // 32-bit), line feed included.
  static std::string TimeToText(uint32_t seconds);

 private:
  void AddItem(Product product, Status status, std::string_view text);
  void AddStat(Product product, std::string_view name, std::string_view value);
  void AddStat(Product product, std::string_view name, int32_t value);
  int32_t ReadPolicyInt(const std::string& oid);
  std::string ReadPolicyString(const std::string& oid);
  bool IsHeartbeatRecent(const std::string& oid);
  void AddScanningSwitchedOff();
  void Build();

  PolicySession m_session;
  std::string m_text;
};

}  // namespace velmoran::health

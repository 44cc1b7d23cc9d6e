#include "service/health/health_checker.h"

#include <ctime>
#include <new>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "service/health/xml_text.h"

namespace velmoran::health {

namespace {

using std::string;

constexpr const char* kProductWords[] = {"av", "spam", "dpg"};
constexpr const char* kStatusWords[] = {"warning", "critical", "not-installed"};
constexpr int64_t kSecondsPerDay = 86400;

string Oid(const char* base, const char* suffix) { return string(base) + suffix; }

// The number a C library's _wtoi reads from a range of the text: leading
// blanks, a sign, then decimal digits; 0 when there are none.
int ReadNumber(std::u16string_view text, size_t first, size_t count) {
  if (first >= text.size()) return 0;
  std::u16string_view range = text.substr(first, count);
  size_t i = 0;
  while (i < range.size() && (range[i] == ' ' || (range[i] >= '\t' && range[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < range.size() && (range[i] == '+' || range[i] == '-')) negative = range[i++] == '-';
  int value = 0;
  for (; i < range.size() && range[i] >= '0' && range[i] <= '9'; ++i) value = value * 10 + (range[i] - '0');
  return negative ? -value : value;
}

}  // namespace

int64_t HealthChecker::ParseDatabaseDate(std::string_view versionText) {
  const std::u16string text = plat::Utf8ToUtf16(versionText);
  struct tm date = {};
  date.tm_year = ReadNumber(text, 0, 4) - 1900;
  date.tm_mon = ReadNumber(text, 5, 2) - 1;
  date.tm_mday = ReadNumber(text, 8, 2);
  date.tm_isdst = 0;
  const time_t seconds = mktime(&date);
  // Dates before 1970 are not a time of the product's clock.
  if (seconds == static_cast<time_t>(-1) || seconds < 0) return -1;
  return seconds;
}

string HealthChecker::TimeToText(uint32_t seconds) {
  const time_t t = seconds;
  char buffer[64] = {};
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || asctime_r(&local, buffer) == nullptr) return {};
  return buffer;
}

void HealthChecker::AddItem(Product product, Status status, std::string_view text) {
  m_text += "\t<item product='";
  AppendXmlText(m_text, kProductWords[product]);
  m_text += "' status='";
  AppendXmlText(m_text, kStatusWords[status]);
  m_text += "'>";
  AppendXmlText(m_text, text);
  m_text += "</item>\n";
}

void HealthChecker::AddStat(Product product, std::string_view name, std::string_view value) {
  m_text += "\t<stat product='";
  AppendXmlText(m_text, kProductWords[product]);
  m_text += "' name='";
  AppendXmlText(m_text, name);
  m_text += "'>";
  AppendXmlText(m_text, value);
  m_text += "</stat>\n";
}

void HealthChecker::AddStat(Product product, std::string_view name, int32_t value) {
  AddStat(product, name, std::to_string(value));
}

int32_t HealthChecker::ReadPolicyInt(const string& oid) {
  int32_t value = 0;
  const int32_t rc = ZbpGetPolicyInt(m_session, oid.c_str(), &value, 0);
  if (rc == 0 || PolicyVariableMissing(rc)) return rc == 0 ? value : 0;
  NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy (%s) with error: %d\n", oid.c_str(), rc);
  return 0;
}

string HealthChecker::ReadPolicyString(const string& oid) {
  // Room for kPolicyTextChars characters of up to four UTF-8 bytes each.
  std::vector<char> buffer(kPolicyTextChars * 4, '\0');
  const int32_t rc =
      ZbpGetPolicyStringW(m_session, oid.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()), "");
  if (rc == 0) return string(buffer.data());
  if (!PolicyVariableMissing(rc))
    NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy (%s) with error: %d\n", oid.c_str(), rc);
  return {};
}

bool HealthChecker::IsHeartbeatRecent(const string& oid) {
  const int64_t last = ReadPolicyInt(oid);
  if (last == 0) return true;
  return plat::WallSeconds() - last <= kHeartbeatLimitSeconds;
}

// The av warning of switched-off scanning: the mail directions whose virus
// scanning is off, then the store parts whose real-time scanning is off.
void HealthChecker::AddScanningSwitchedOff() {
  std::vector<const char*> directions;
  if (ReadPolicyInt(Oid(oid::kInboundTransport, oid::transport::kVirusScan)) == 0) directions.push_back("inbound");
  if (ReadPolicyInt(Oid(oid::kOutboundTransport, oid::transport::kVirusScan)) == 0) directions.push_back("outbound");
  if (ReadPolicyInt(Oid(oid::kInternalTransport, oid::transport::kVirusScan)) == 0) directions.push_back("internal");
  string text;
  if (directions.size() == 1)
    text = string("Virus Scanning for ") + directions[0] + " mails is disabled.";
  else if (directions.size() == 2)
    text = string("Virus Scanning for ") + directions[0] + " and " + directions[1] + " mails is disabled.";
  else if (directions.size() == 3)
    text = "Virus scanning for inbound, outbound and internal mails is disabled.";

  std::vector<const char*> parts;
  if (ReadPolicyInt(Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanMailboxes)) == 0)
    parts.push_back("mailboxes");
  if (ReadPolicyInt(Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanPublicFolders)) == 0)
    parts.push_back("public folders");
  // The blank follows the directions' sentence even when nothing comes after.
  if (!text.empty()) text += ' ';
  if (parts.size() == 1)
    text += string("Real-time scanning of ") + parts[0] + " is disabled.";
  else if (parts.size() == 2)
    text += "Real-time scanning is disabled.";
  if (!text.empty()) AddItem(kAv, kWarning, text);
}

void HealthChecker::Build() {
  namespace ts = oid::transport_statistics;
  m_text = "<root>\n";
  if (ReadPolicyInt(Oid(oid::kInboundTransport, oid::transport::kSpamFiltering)) == 0)
    AddItem(kSpam, kWarning, "Spam Control is disabled.");
  AddScanningSwitchedOff();
  if (!IsHeartbeatRecent(oid::kStatisticsLastUpdated))
    AddItem(kAv, kCritical, "Transport scanner does not respond. Try to restart Exchange Transport service.");
  if (!IsHeartbeatRecent(oid::kStoreStatisticsLastUpdated))
    AddItem(kAv, kCritical, "Storage scanner does not respond. Try to restart Exchange Store service.");

  // The limit is an unsigned 32-bit number of seconds (days x 86400, modulo
  // 2^32) against the signed age of the definitions.
  const uint32_t limit =
      static_cast<uint32_t>(static_cast<uint32_t>(ReadPolicyInt(oid::kNotifyWhenDbOlderThan)) * kSecondsPerDay);
  const string avVersion = ReadPolicyString(oid::kDbUpdateVersion);
  if (plat::WallSeconds() - ParseDatabaseDate(avVersion) > static_cast<int64_t>(limit))
    AddItem(kDpg, kCritical, "Virus definition databases are not up-to-date.");
  if (ReadPolicyInt(oid::kAutomaticUpdates) == 0) AddItem(kDpg, kCritical, "Automatic updates are disabled.");

  // Sums wrap as the 32-bit counters do.
  auto sum = [this](const char* row) {
    uint32_t total = 0;
    for (const char* base : {oid::kInboundStatistics, oid::kOutboundStatistics, oid::kInternalStatistics})
      total += static_cast<uint32_t>(ReadPolicyInt(Oid(base, row)));
    return static_cast<int32_t>(total);
  };
  AddStat(kAv, "Transport Protection - Number of Processed Messages", sum(ts::kNumProcessedMessages));
  AddStat(kAv, "Transport Protection - Number of Infected Messages", sum(ts::kNumInfectedMessages));
  AddStat(kAv, "Storage Protection - Number of Processed Items", ReadPolicyInt(oid::kStoreScannedItems));
  AddStat(kAv, "Storage Protection - Number of Infected Items", ReadPolicyInt(oid::kStoreInfectedItems));
  AddStat(kAv, "Last Database Update",
          TimeToText(static_cast<uint32_t>(ReadPolicyInt(oid::kLastDatabaseUpdate))));
  AddStat(kAv, "Database Version", avVersion);
  AddStat(kSpam, "Number of Processed Messages",
          ReadPolicyInt(Oid(oid::kInboundStatistics, ts::kNumProcessedMessages)));
  AddStat(kSpam, "Number of Messages Detected as Spam",
          ReadPolicyInt(Oid(oid::kInboundStatistics, ts::kNumSpamMessages)));
  AddStat(kSpam, "Last Database Update",
          TimeToText(static_cast<uint32_t>(ReadPolicyInt(oid::kSpamDatabaseUpdateTime))));
  AddStat(kSpam, "Database Version", ReadPolicyString(oid::kSpamDatabaseVersion));
  m_text += "</root>";
}

HRESULT HealthChecker::GetStatus(std::string& report) {
  try {
    Build();
    report = std::move(m_text);
    m_text.clear();
    return S_OK;
  } catch (const std::bad_alloc&) {
    report.clear();
    m_text.clear();
    return E_OUTOFMEMORY;
  }
}

}  // namespace velmoran::health

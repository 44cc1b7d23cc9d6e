#include "platform/sqldb/datetime.h"

#include <cstdio>

#include "platform/text.h"

namespace plat::sqldb {

namespace {

constexpr int64_t kMsPerDay = 86400000;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a civil date (valid for every year we accept).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

std::optional<int64_t> ParseDateTime(std::string_view text) {
  // Blanks around the value are tolerated, as the servers do.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  size_t pos = 0;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  if (!Digits(text, pos, 4, y)) return std::nullopt;
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    if (!Digits(text, pos, 2, mo) || pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!Digits(text, pos, 2, d)) return std::nullopt;
  } else if (!Digits(text, pos, 2, mo) || !Digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(mo))) return std::nullopt;
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    if (!Digits(text, pos, 2, h) || pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    if (!Digits(text, pos, 2, mi)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, sec)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t digits = 0;
        int64_t scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (digits < 3) ms += (text[pos] - '0') * scale;
          scale /= 10;
          ++digits;
          ++pos;
        }
        if (digits == 0) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return std::nullopt;
  return DaysFromCivil(y, mo, d) * kMsPerDay + ((h * 60 + mi) * 60 + sec) * 1000 + ms;
}

std::string FormatDateTime(int64_t ms) {
  const int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02lld:%02lld:%02lld.%03lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

std::optional<std::string> CanonicalDateTime(std::string_view text) {
  auto ms = ParseDateTime(text);
  if (!ms) return std::nullopt;
  return FormatDateTime(*ms);
}

std::optional<DateUnit> DateUnitFromName(std::string_view name) {
  static const struct {
    const char* name;
    DateUnit unit;
  } kNames[] = {
      {"year", DateUnit::Year},     {"yy", DateUnit::Year},         {"yyyy", DateUnit::Year},
      {"quarter", DateUnit::Quarter}, {"qq", DateUnit::Quarter},    {"q", DateUnit::Quarter},
      {"month", DateUnit::Month},   {"mm", DateUnit::Month},        {"m", DateUnit::Month},
      {"week", DateUnit::Week},     {"wk", DateUnit::Week},         {"ww", DateUnit::Week},
      {"day", DateUnit::Day},       {"dd", DateUnit::Day},          {"d", DateUnit::Day},
      {"dayofyear", DateUnit::Day}, {"dy", DateUnit::Day},          {"y", DateUnit::Day},
      {"hour", DateUnit::Hour},     {"hh", DateUnit::Hour},         {"minute", DateUnit::Minute},
      {"mi", DateUnit::Minute},     {"n", DateUnit::Minute},        {"second", DateUnit::Second},
      {"ss", DateUnit::Second},     {"s", DateUnit::Second},        {"millisecond", DateUnit::Millisecond},
      {"ms", DateUnit::Millisecond},
  };
  const std::string lower = AsciiLower(name);
  for (const auto& n : kNames)
    if (lower == n.name) return n.unit;
  return std::nullopt;
}

const char* DateUnitName(DateUnit unit) {
  switch (unit) {
    case DateUnit::Year: return "year";
    case DateUnit::Quarter: return "quarter";
    case DateUnit::Month: return "month";
    case DateUnit::Week: return "week";
    case DateUnit::Day: return "day";
    case DateUnit::Hour: return "hour";
    case DateUnit::Minute: return "minute";
    case DateUnit::Second: return "second";
    case DateUnit::Millisecond: return "millisecond";
  }
  return "day";
}

int64_t DateDiff(DateUnit unit, int64_t fromMs, int64_t toMs) {
  auto months = [](int64_t ms) {
    int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(FloorDiv(ms, kMsPerDay), y, m, d);
    return y * 12 + (m - 1);
  };
  switch (unit) {
    case DateUnit::Year: return FloorDiv(months(toMs), 12) - FloorDiv(months(fromMs), 12);
    case DateUnit::Quarter: return FloorDiv(months(toMs), 3) - FloorDiv(months(fromMs), 3);
    case DateUnit::Month: return months(toMs) - months(fromMs);
    // 1970-01-01 was a Thursday: day + 4 counts weeks from Sunday.
    case DateUnit::Week:
      return FloorDiv(FloorDiv(toMs, kMsPerDay) + 4, 7) - FloorDiv(FloorDiv(fromMs, kMsPerDay) + 4, 7);
    case DateUnit::Day: return FloorDiv(toMs, kMsPerDay) - FloorDiv(fromMs, kMsPerDay);
    case DateUnit::Hour: return FloorDiv(toMs, 3600000) - FloorDiv(fromMs, 3600000);
    case DateUnit::Minute: return FloorDiv(toMs, 60000) - FloorDiv(fromMs, 60000);
    case DateUnit::Second: return FloorDiv(toMs, 1000) - FloorDiv(fromMs, 1000);
    case DateUnit::Millisecond: return toMs - fromMs;
  }
  return 0;
}

}  // namespace plat::sqldb

#include "standins/exchange/store/store_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmoran::exchange::store {

namespace {
constexpr double kOleDaysTo1970 = 25569.0;
constexpr double kMsPerDay = 86400000.0;
// 0001-01-01 and 9999-12-31T23:59:59.999 in milliseconds since 1970.
constexpr int64_t kMinMs = -62135596800000;
constexpr int64_t kMaxMs = 253402300799999;

bool Digits(std::string_view text, size_t at, size_t count, int& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}
}  // namespace

std::string FormatStoreTime(int64_t unixMs) {
  if (unixMs < kMinMs) unixMs = kMinMs;
  if (unixMs > kMaxMs) unixMs = kMaxMs;
  int64_t seconds = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return buffer;
}

std::string StoreTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FormatStoreTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool ParseStoreTime(std::string_view text, int64_t& unixMs) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[23] != 'Z')
    return false;
  int y, mo, d, h, mi, s, ms;
  if (!Digits(text, 0, 4, y) || !Digits(text, 5, 2, mo) || !Digits(text, 8, 2, d) || !Digits(text, 11, 2, h) ||
      !Digits(text, 14, 2, mi) || !Digits(text, 17, 2, s) || !Digits(text, 20, 3, ms))
    return false;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  // Days from civil (proleptic Gregorian).
  const int yy = y - (mo <= 2 ? 1 : 0);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  unixMs = ((days * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
  return true;
}

double OleDateOf(int64_t unixMs) { return static_cast<double>(unixMs) / kMsPerDay + kOleDaysTo1970; }

int64_t UnixMsOf(double oleDate) {
  const double ms = std::round((oleDate - kOleDaysTo1970) * kMsPerDay);
  if (!(ms > static_cast<double>(kMinMs))) return kMinMs;
  if (!(ms < static_cast<double>(kMaxMs))) return kMaxMs;
  return static_cast<int64_t>(ms);
}

}  // namespace velmoran::exchange::store

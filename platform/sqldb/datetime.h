#pragma once
// Date and time values of the database layer. A point in time is kept as
// milliseconds since 1970-01-01 00:00:00 on the proleptic Gregorian calendar,
// without a time zone (the quarantine database stores UTC).
//
// Text accepted as a date and time (what SQL Server takes for its datetime
// type and what the layer's callers write):
//   YYYY-MM-DD, YYYYMMDD, each optionally followed by a blank or "T" and
//   HH:MM, HH:MM:SS or HH:MM:SS.f (any number of fraction digits, kept to
//   milliseconds), and an optional trailing "Z".
// The canonical text, which both back ends store and return, is
// "YYYY-MM-DD HH:MM:SS.mmm".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::sqldb {

// Milliseconds since the epoch, or nothing when the text is not a date.
std::optional<int64_t> ParseDateTime(std::string_view text);
std::string FormatDateTime(int64_t ms);
// The canonical form of a date text, or nothing when it is not one.
std::optional<std::string> CanonicalDateTime(std::string_view text);

// Units of DATEDIFF, by any of SQL Server's names and abbreviations
// ("minute", "mi", "n", ...), in lower case as given.
enum class DateUnit { Year, Quarter, Month, Week, Day, Hour, Minute, Second, Millisecond };
std::optional<DateUnit> DateUnitFromName(std::string_view name);
// The canonical name of a unit ("minute").
const char* DateUnitName(DateUnit unit);

// DATEDIFF(unit, from, to): the number of unit boundaries crossed between
// the two points (negative when `to` lies before `from`), as SQL Server
// counts them: weeks start on Sunday, days at midnight.
int64_t DateDiff(DateUnit unit, int64_t fromMs, int64_t toMs);

}  // namespace plat::sqldb

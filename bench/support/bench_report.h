#pragma once
// What the benchmarks print and share: the machine's load average, the
// median of a round's figures, and one statement run on a fresh connection
// of the SQL database stand-in (for setting up a benchmark's database).
// Header-only; a user of RunStatement links platform_sqldb.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sqldb/sqldb.h"

namespace velmoran::bench {

// The load average over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// False (with the reason on standard error) when the statement fails.
inline bool RunStatement(const std::string& connectionString, const std::string& sql, uint32_t timeoutMs = 60000) {
  plat::sqldb::DataSource ds;
  std::vector<plat::sqldb::Error> errors;
  plat::sqldb::Result r;
  if (!plat::sqldb::ParseConnectionString(connectionString, ds)) return false;
  auto c = plat::sqldb::Open(ds, timeoutMs, errors);
  if (!c || !c->Execute(sql, {}, r, timeoutMs)) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(),
                 c ? (c->Errors().empty() ? "?" : c->Errors()[0].description.c_str())
                   : (errors.empty() ? "?" : errors[0].description.c_str()));
    return false;
  }
  return true;
}

}  // namespace velmoran::bench

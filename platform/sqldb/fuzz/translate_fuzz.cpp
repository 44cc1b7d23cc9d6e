// Statement texts, connection strings and date texts through the layer's
// parsers: no crash, no hang, and a translation either fails or keeps one
// target per marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sqldb/datetime.h"
#include "platform/sqldb/sqldb.h"
#include "platform/sqldb/translate.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto backend : {plat::sqldb::Backend::SQLite, plat::sqldb::Backend::PostgreSQL}) {
    const auto t = plat::sqldb::Translate(text, plat::sqldb::Dialect{backend, true});
    if (t.error.empty() && t.targets.size() != t.markers) std::abort();
  }
  plat::sqldb::DataSource ds;
  plat::sqldb::ParseConnectionString(text, ds);
  if (auto ms = plat::sqldb::ParseDateTime(text)) {
    if (plat::sqldb::ParseDateTime(plat::sqldb::FormatDateTime(*ms)) != ms) std::abort();
  }
  return 0;
}

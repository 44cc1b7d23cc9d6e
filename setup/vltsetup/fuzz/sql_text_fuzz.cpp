// The set-up's name check and statement builders over arbitrary names and
// passwords: the first byte says where the name ends and the password
// begins. Every statement built from a name the check accepts (and any
// password without a NUL) must be one statement that the database layer
// parses for both back ends.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sqldb/translate.h"
#include "setup/vltsetup/sql_text.h"
#include "tests/support/fuzz_target.h"

namespace vs = velmoran::vltsetup;
using plat::sqldb::Backend;

namespace {

void MustParse(const std::string& statement, Backend backend) {
  const plat::sqldb::Translation t = plat::sqldb::Translate(statement, plat::sqldb::Dialect{backend, true});
  if (!t.error.empty() || t.batch || t.markers != 0) {
    fprintf(stderr, "not one statement: %s (%s)\n", statement.c_str(), t.error.c_str());
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0], rest.size());
  const std::string name = rest.substr(0, cut), password = rest.substr(cut);
  for (Backend backend : {Backend::SQLite, Backend::PostgreSQL}) {
    if (!vs::IsValidSqlName(name)) continue;
    std::vector<std::string> statements = {vs::CreateDatabaseStatement(name), vs::DropDatabaseStatement(backend, name)};
    if (!vs::IsValidLoginName(name)) {
      for (const std::string& s : statements) MustParse(s, backend);
      continue;
    }
    statements.insert(statements.end(), {vs::DatabaseOwnerStatement(name, name), vs::TableOwnerStatement(name),
                                         vs::RoleExistsStatement(name)});
    std::string login;
    const bool create = vs::CreateLoginStatement(name, password, login);
    if (create != (password.find('\0') == std::string::npos)) __builtin_trap();
    if (create) statements.push_back(login);
    if (vs::SetLoginPasswordStatement(name, password, login)) statements.push_back(login);
    for (const std::string& s : statements) MustParse(s, backend);
  }
  return 0;
}

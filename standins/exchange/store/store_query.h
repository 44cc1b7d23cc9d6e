#pragma once
// The query language of the simulated store, as far as its callers use it:
//   select "p1" [as NAME], "p2" ... from "URL" [where COND {and COND}]
//   select ... from scope('shallow traversal of "URL"') [where ...]
//   select ... from scope('deep traversal of "URL"') [where ...]
// with COND = "property" = True | False | 'text' | integer. Keywords are
// matched without regard to case; property names and URLs stand in double
// quotes and hold none; in a single-quoted text a doubled quote stands for
// one. "from URL" alone is a shallow traversal: the objects directly in the
// folder. A field named with "as" is found in the rows under that name
// (letters, digits and "_").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::exchange::store {

constexpr size_t kMaxQueryBytes = 65536;
constexpr size_t kMaxQueryFields = 64;
constexpr size_t kMaxQueryConditions = 16;

struct QueryCondition {
  enum class Kind { Boolean, Text, Number };
  std::string property;
  Kind kind = Kind::Boolean;
  bool boolean = false;
  std::string text;
  int64_t number = 0;
};

struct StoreQuery {
  std::vector<std::string> fields;
  // The name each field goes by in the rows (the property unless renamed).
  std::vector<std::string> names;
  std::string url;
  bool deep = false;
  std::vector<QueryCondition> where;
};

// False for any text outside the language or beyond its limits.
bool ParseStoreQuery(std::string_view text, StoreQuery& out);

}  // namespace velmoran::exchange::store

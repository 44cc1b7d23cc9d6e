#pragma once
// Argument texts of report_event: each may be a C string (null allowed), a
// mutable buffer (changed in place where the sender cleans texts) or a
// std::string.
#include <cstddef>
#include <string>

namespace alerts_detail {

struct Arg {
  const char* text = nullptr;   // null: a missing argument
  char* buffer = nullptr;       // the caller's own writable buffer, if any
  std::string* str = nullptr;   // the caller's own std::string, if any
};

inline Arg MakeArg(const char* s) { return Arg{s, nullptr, nullptr}; }
inline Arg MakeArg(char* s) { return Arg{s, s, nullptr}; }
inline Arg MakeArg(std::nullptr_t) { return Arg{}; }
inline Arg MakeArg(const std::string& s) { return Arg{s.c_str(), nullptr, nullptr}; }
inline Arg MakeArg(std::string& s) { return Arg{s.c_str(), nullptr, &s}; }

}  // namespace alerts_detail

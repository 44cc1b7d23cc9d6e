// profile_bench: the set-up INI reader (plat::ini::ParseProfile) on files of
// 1 KB to 1 MB of each shape that costs it most: one section of distinct
// keys, distinct sections of one key, and one key given again and again.
// Each run parses the text and looks every key up once, as a reader of the
// whole file does. The time per KB stays flat when the cost is linear.
//   profile_bench
#include <cstdio>
#include <string>

#include "bench/support/growth.h"
#include "platform/profile.h"

namespace {

using velmoran::bench::PrintGrowth;

std::string Keys(size_t size) {
  std::string text = "[s]\n";
  for (size_t i = 0; text.size() < size; ++i) text += "k" + std::to_string(i) + "=v\n";
  return text;
}

std::string Sections(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += "[s" + std::to_string(i) + "]\nk=v\n";
  return text;
}

std::string SameKey(size_t size) {
  std::string text = "[s]\n";
  while (text.size() < size) text += "Key=value\n";
  return text;
}

void ParseAndLookUp(const std::string& text) {
  const plat::ini::Profile p = plat::ini::ParseProfile(text);
  size_t found = 0;
  for (const auto& s : p.sections)
    for (const auto& e : s.entries) found += p.Value(s.name, e.first) != nullptr;
  if (found == 0 && !text.empty()) std::fprintf(stderr, "nothing found\n");
}

}  // namespace

int main() {
  std::printf("ParseProfile and one look-up per key; best of 5 runs per size\n");
  const double keys = PrintGrowth("distinct keys in one section", Keys, ParseAndLookUp);
  const double sections = PrintGrowth("distinct sections of one key", Sections, ParseAndLookUp);
  const double same = PrintGrowth("one key given again and again", SameKey, ParseAndLookUp);
  std::printf("time per KB at 1 MB against 1 KB: %.2f, %.2f, %.2f\n", keys, sections, same);
  return 0;
}

// Feeds arbitrary option strings to the scan-option parser as a request
// would carry them. The reentrant long-only parser is compared step by step
// with the C library's getopt_long_only on the same words, and the parsed
// options must stay within their bounds.
#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "scan-server/scan/getopt_r.h"
#include "scan-server/scan/option_words.h"
#include "scan-server/scan/scan_options.h"
#include "tests/support/fuzz_target.h"

using namespace nvavsd;

namespace {

const struct option kTable[] = {
    {"virus-check", required_argument, nullptr, 'v'},
    {"vod", required_argument, nullptr, 'o'},
    {"scan-mime", required_argument, nullptr, 'm'},
    {"scan-mime-headers", required_argument, nullptr, 'h'},
    {"spam-check", required_argument, nullptr, 's'},
    {"spam-threshold", required_argument, nullptr, 't'},
    {"archive-included", required_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

struct Step {
  int code;
  std::string arg;
};

std::vector<Step> Ours(const OptionWords& words) {
  GetoptState state{};
  std::vector<Step> steps;
  for (int n = 0; n <= words.argc(); ++n) {
    int code = getopt_long_only_r(words.argc(), words.argv(), kTable, nullptr, &state);
    if (code == -1) return steps;
    steps.push_back({code, state.optarg ? state.optarg : "<none>"});
  }
  abort();  // every call consumes at least one word
}

std::vector<Step> Library(const char* text) {
  OptionWords words(text);  // the library reorders the words it is given
  optind = 0;
  opterr = 0;
  std::vector<Step> steps;
  for (;;) {
    int code = getopt_long_only(words.argc(), words.argv(), "", kTable, nullptr);
    if (code == -1) return steps;
    steps.push_back({code, optarg ? optarg : "<none>"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    unsetenv("POSIXLY_CORRECT");
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // a wire string ends at its first NUL

  OptionWords words(c);
  if (words.argc() < 1 || words.argv()[0][0] != '\0' || words.argv()[words.argc()] != nullptr) abort();
  size_t chars = 0;
  for (int i = 0; i < words.argc(); ++i) chars += std::strlen(words.argv()[i]) + 1;
  if (chars != words.charCount()) abort();

  std::vector<Step> ours = Ours(words);
  std::vector<Step> library = Library(c);
  if (ours.size() != library.size()) abort();
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].code != library[i].code || ours[i].arg != library[i].arg) abort();
  }

  // Every number with a range stays within it; every flag is 0 or 1 (the
  // built-in record holds no other).
  CScanOptions options;
  options.parse(c);
  for (const scan_option::Row& row : scan_option::kRows) {
    if (row.word == nullptr) continue;
    std::visit(
        [&](auto field) {
          const auto value = options.get(field);
          if constexpr (!std::is_same_v<decltype(value), const std::string>) {
            const int64_t v = value;
            if (row.read == scan_option::Read::kFlag && v != 0 && v != 1) abort();
            if (row.read == scan_option::Read::kNumber && (v < row.min || v > row.max)) abort();
          }
        },
        row.field);
  }
  if (options.continueIfGreyware() && !options.greywareCheck()) abort();
  return 0;
}

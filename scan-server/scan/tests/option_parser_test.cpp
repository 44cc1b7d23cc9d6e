// The option-string splitter and the reentrant long-only parser. The parser
// is checked against the C library's own getopt_long_only on the same words.
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan-server/scan/getopt_r.h"
#include "scan-server/scan/option_words.h"

namespace nvavsd {
namespace {

std::vector<std::string> Words(const char* text) {
  OptionWords words(text);
  std::vector<std::string> out;
  for (int i = 0; i < words.argc(); ++i) out.emplace_back(words.argv()[i]);
  EXPECT_EQ(words.argv()[words.argc()], nullptr);
  return out;
}

TEST(OptionWords, SplitsLikeAWindowsCommandLine) {
  struct Row {
    const char* text;
    std::vector<std::string> words;  // after the empty program-name entry
  };
  const Row rows[] = {
      {"", {}},
      {"   \t ", {}},
      {"  a   b\t c  ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"a\"\"b c\"", {"a\"b", "c"}},       // a doubled quote inside quotes ends quoting
      {"\"a\"\"\"b c\"", {"a\"b c"}},        // ... and the next quote opens it again
      {"\\\\\"a b\"", {"\\a b"}},            // 2 backslashes + quote: 1 backslash, quote toggles
      {"\\\"a b", {"\"a", "b"}},              // 1 backslash + quote: a literal quote
      {"\\\\\\\"x", {"\\\"x"}},              // 3 backslashes + quote: 1 backslash and a quote
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},      // backslashes elsewhere stay as they are
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"-archive-excluded=\"TMP BAK\" -vod=1", {"-archive-excluded=TMP BAK", "-vod=1"}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> expected{""};
    expected.insert(expected.end(), r.words.begin(), r.words.end());
    EXPECT_EQ(Words(r.text), expected) << "text: " << r.text;
  }
}

TEST(OptionWords, CountsEntriesAndCharacters) {
  OptionWords words("ab  c");
  EXPECT_EQ(words.argc(), 3);
  EXPECT_EQ(words.charCount(), 1u + 3u + 2u);  // each word with its NUL
  OptionWords none(nullptr);
  EXPECT_EQ(none.argc(), 1);
}

struct Step {
  int code;
  std::string arg;  // "<none>" when no value came with it
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) { return os << "{" << s.code << ", " << s.arg << "}"; }

std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

std::vector<Step> OurSteps(std::vector<std::string> words, const struct option* table, int* flagTarget) {
  std::vector<char*> argv = Argv(words);
  GetoptState state{};
  std::vector<Step> steps;
  for (int guard = 0; guard < 100; ++guard) {
    int code = getopt_long_only_r(static_cast<int>(words.size()), argv.data(), table, nullptr, &state);
    if (code == -1) break;
    steps.push_back({code, state.optarg ? state.optarg : "<none>"});
    if (code == 0 && flagTarget) steps.push_back({1000 + *flagTarget, ""});
  }
  return steps;
}

std::vector<Step> LibcSteps(std::vector<std::string> words, const struct option* table, int* flagTarget) {
  std::vector<char*> argv = Argv(words);
  optind = 0;  // a full re-initialisation of the library's state
  opterr = 0;
  std::vector<Step> steps;
  for (int guard = 0; guard < 100; ++guard) {
    int code = getopt_long_only(static_cast<int>(words.size()), argv.data(), "", table, nullptr);
    if (code == -1) break;
    steps.push_back({code, optarg ? optarg : "<none>"});
    if (code == 0 && flagTarget) steps.push_back({1000 + *flagTarget, ""});
  }
  return steps;
}

TEST(GetoptLongOnlyR, BehavesLikeTheLibraryParser) {
  unsetenv("POSIXLY_CORRECT");
  int flag = 0;
  const struct option table[] = {
      {"virus-check", required_argument, nullptr, 'v'},
      {"vod", required_argument, nullptr, 'o'},
      {"scan-mime", required_argument, nullptr, 'm'},
      {"scan-mime-headers", required_argument, nullptr, 'h'},
      {"spam-check", required_argument, nullptr, 's'},
      {"spam-threshold", required_argument, nullptr, 't'},
      {"rescan", required_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},
      {"level", optional_argument, nullptr, 'l'},
      {"flagged", no_argument, &flag, 7},
      {nullptr, 0, nullptr, 0},
  };
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"", "--"},
      {"", "word", "other"},
      {"", "-virus-check=1"},
      {"", "--virus-check=0"},
      {"", "-vod", "1"},
      {"", "-vod"},                              // value missing
      {"", "-vod", "-rescan=1"},                 // the next word is the value, whatever it is
      {"", "-vod", "--"},
      {"", "-vod="},                             // empty value
      {"", "-spam-thr=5"},                       // unique prefix
      {"", "-spam=1", "-rescan=1"},              // ambiguous prefix, parsing goes on
      {"", "-v=1"},
      {"", "-scan-mime=1"},                      // an exact name beats a longer one
      {"", "-scan-mim=1"},                       // a prefix of two names
      {"", "-vod=1", "word", "-rescan=1"},       // non-options are passed over
      {"", "-vod=1", "--", "-rescan=1"},         // "--" ends the options
      {"", "-", "-vod=1"},
      {"", "-bogus=1", "-vod=1"},
      {"", "-=1", "--=1", "---vod=1"},
      {"", "-virus-check=0", "-virus-check=1"},
      {"", "-quiet", "-quiet=1", "-level", "x", "-level=2"},
      {"", "-flagged", "-q"},
      {"", "-x"},
  };
  for (const auto& words : cases) {
    flag = 0;
    std::vector<Step> ours = OurSteps(words, table, &flag);
    flag = 0;
    std::vector<Step> libc = LibcSteps(words, table, &flag);
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    EXPECT_EQ(ours, libc) << shown;
  }
}

TEST(GetoptLongOnlyR, StateIsPerCall) {
  const struct option table[] = {{"vod", required_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0}};
  std::vector<std::string> a{"", "-vod=1", "-vod=2"};
  std::vector<std::string> b{"", "-vod=3"};
  std::vector<char*> av = Argv(a), bv = Argv(b);
  GetoptState sa{}, sb{};
  int index = -1;
  ASSERT_EQ(getopt_long_only_r(3, av.data(), table, &index, &sa), 'o');
  EXPECT_EQ(index, 0);
  ASSERT_EQ(getopt_long_only_r(2, bv.data(), table, nullptr, &sb), 'o');
  EXPECT_STREQ(sb.optarg, "3");
  ASSERT_EQ(getopt_long_only_r(3, av.data(), table, nullptr, &sa), 'o');
  EXPECT_STREQ(sa.optarg, "2");
  EXPECT_EQ(getopt_long_only_r(3, av.data(), table, nullptr, &sa), -1);
  EXPECT_EQ(getopt_long_only_r(2, bv.data(), table, nullptr, &sb), -1);
}

}  // namespace
}  // namespace nvavsd

// The keyword section of content_bench: a compiled filter of 1,000 keywords
// matched over 10 MB of text (mostly ASCII prose, some non-ASCII words)
// against `grep -F -i -c -f list text` (LC_ALL=C.UTF-8) on the same list
// and text, written to a temporary folder. No keyword occurs in the text, so
// both read all of it. Paired rounds, one of each per round; the medians and
// grep_time / our_time (the target is at least 1) are printed. Both sides do
// the same work each round: read the list and the text from their files,
// compile the list, decode the UTF-8 text and scan it. grep also starts a
// process: its run over an empty list and an empty text is timed in the same
// rounds and taken off its median before the ratio.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/content/sections.h"
#include "bench/support/bench_report.h"
#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

extern char** environ;

namespace velmoran::bench::content {
namespace {

constexpr size_t kKeywords = 1000;
constexpr size_t kTextBytes = 10'000'000;

const char* const kProse[] = {
    "the",     "of",      "and",       "to",       "in",       "is",       "you",      "that",     "it",      "he",
    "was",     "for",     "on",        "are",      "as",       "with",     "his",      "they",     "at",      "be",
    "this",    "have",    "from",      "or",       "one",      "had",      "by",       "word",     "but",     "not",
    "what",    "all",     "were",      "we",       "when",     "your",     "can",      "said",     "there",   "use",
    "an",      "each",    "which",     "she",      "do",       "how",      "their",    "if",       "will",    "up",
    "other",   "about",   "out",       "many",     "then",     "them",     "these",    "so",       "some",    "her",
    "would",   "make",    "like",      "him",      "into",     "time",     "has",      "look",     "two",     "more",
    "write",   "go",      "see",       "number",   "no",       "way",      "could",    "people",   "my",      "than",
    "first",   "water",   "been",      "call",     "who",      "oil",      "its",      "now",      "find",    "long",
    "down",    "day",     "did",       "get",      "come",     "made",     "may",      "part",     "meeting", "report",
    "invoice", "project", "budget",    "schedule", "customer", "delivery", "contract", "attached", "please",  "regards",
    "thanks",  "office",  "quarter",   "results",  "team",     "review",   "update",   "Monday",   "Friday",  "London",
    "Paris",   "Berlin",  "agreement", "question", "answer",   "order",    "shipment", "account",  "payment", "service",
    "support", "release", "version",   "server",   "network",
};
// About one word in fifty.
const char* const kForeign[] = {"café",   "naïve",  "Straße", "Größe",  "München",
                                "façade", "résumé", "Ελλάδα", "Москва", "日本語"};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string MakeText(std::mt19937& rng) {
  std::string text;
  text.reserve(kTextBytes + 100);
  size_t lineStart = 0;
  bool sentenceStart = true;
  while (text.size() < kTextBytes) {
    std::string w = rng() % 50 == 0 ? kForeign[rng() % std::size(kForeign)] : kProse[rng() % std::size(kProse)];
    if (sentenceStart && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    text += w;
    sentenceStart = rng() % 12 == 0;
    if (sentenceStart)
      text += '.';
    else if (rng() % 15 == 0)
      text += ',';
    if (text.size() - lineStart > 70) {
      text += "\n";
      lineStart = text.size();
    } else {
      text += ' ';
    }
  }
  return text;
}

// Made-up product and brand words such as spam filters list, none of which
// is part of a word of the text; one in ten is a two-word phrase.
std::vector<std::string> MakeKeywords(std::mt19937& rng) {
  static const char* const kOnsets[] = {"b", "br", "c",  "cl", "d", "dr", "f",  "fl", "g",  "gr", "k", "l", "m",
                                        "n", "p",  "pl", "qu", "r", "s",  "st", "t",  "tr", "v",  "x", "z"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y"};
  static const char* const kCodas[] = {"", "", "n", "r", "x", "l", "s", "m", "nd", "rt", "ck"};
  std::vector<std::string> vocabulary;
  for (const char* w : kProse) vocabulary.push_back(Lower(w));
  for (const char* w : kForeign) vocabulary.push_back(Lower(w));
  auto word = [&] {
    std::string w;
    const int syllables = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < syllables; ++i)
      w += std::string(kOnsets[rng() % std::size(kOnsets)]) + kVowels[rng() % std::size(kVowels)] +
           kCodas[rng() % std::size(kCodas)];
    return w;
  };
  auto absent = [&](const std::string& w) {
    for (const std::string& v : vocabulary)
      if (v.find(w) != std::string::npos) return false;
    return true;
  };
  std::set<std::string> seen;
  std::vector<std::string> keywords;
  while (keywords.size() < kKeywords) {
    std::string k = word();
    if (!absent(k)) continue;
    if (rng() % 10 == 0) {
      const std::string second = word();
      if (!absent(second)) continue;
      k += " " + second;
    }
    if (!seen.insert(k).second) continue;
    if (rng() % 3 == 0) k[0] = static_cast<char>(k[0] - 32);
    keywords.push_back(k);
  }
  return keywords;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// grep's count of matching lines and its wall time in seconds; -1 when it
// did not run.
long RunGrep(const std::string& list, const std::string& text, double& seconds) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env{"LC_ALL=C.UTF-8"};
  if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string args[] = {"grep", "-F", "-i", "-c", "-f", list, text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[256];
  ssize_t n;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::strtol(output.c_str(), nullptr, 10);
}

}  // namespace

int RunKeywordSection(int rounds) {
  std::printf("\nkeyword filter: %zu keywords over %zu MB of text against grep -F -i -c, medians of %d paired rounds\n",
              kKeywords, kTextBytes / 1'000'000, rounds);
  std::printf("load average: %s\n", LoadAverage().c_str());
  std::string folderTemplate = (std::filesystem::temp_directory_path() / "velmoran-keywords-XXXXXX").string();
  if (!mkdtemp(folderTemplate.data())) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  const std::filesystem::path folder(folderTemplate);
  std::mt19937 rng(38);
  const std::string text = MakeText(rng);
  const std::vector<std::string> keywords = MakeKeywords(rng);
  std::string list;
  for (const std::string& k : keywords) list += k + "\n";
  const std::string listPath = (folder / "keywords.txt").string(), textPath = (folder / "text.txt").string();
  std::ofstream(listPath, std::ios::binary) << list;
  std::ofstream(textPath, std::ios::binary) << text;

  const std::string emptyPath = (folder / "empty.txt").string();
  std::ofstream(emptyPath, std::ios::binary).flush();

  int failed = 0;
  std::vector<double> ours, grep, grepStart;
  for (int r = 0; r < rounds && !failed; ++r) {
    double grepSeconds = 0;
    double startSeconds = 0;
    const long lines = RunGrep(listPath, textPath, grepSeconds);
    if (RunGrep(emptyPath, emptyPath, startSeconds) != 0) failed = 1;
    const auto start = std::chrono::steady_clock::now();
    const std::string listRead = ReadFile(listPath), textRead = ReadFile(textPath);
    CF_FILTER filter = ContentFiltering_Compile(listRead.c_str(), 10);
    ContentFiltering_AddRef(filter);
    // Decoded as the sink decodes a body: the library's own code-page call.
    std::u16string wide;
    if (!Ascii2BSTR(textRead, 65001, wide)) failed = 1;
    char16_t matched[CF_MATCHED_KEYWORD_CHARS];
    const int32_t found = ContentFiltering_MatchWithResult(filter, wide.data(), static_cast<uint32_t>(wide.size()),
                                                           matched, CF_MATCHED_KEYWORD_CHARS);
    ContentFiltering_Release(filter);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    grep.push_back(grepSeconds);
    grepStart.push_back(startSeconds);
    if (filter == nullptr || lines != 0 || found != 0) {
      std::fprintf(stderr, "keyword section: grep counted %ld lines, our filter found %d (both should be 0)\n", lines,
                   found);
      failed = 1;
    }
  }
  std::filesystem::remove_all(folder);
  if (failed) return 1;
  const double o = Median(ours), g = Median(grep), g0 = Median(grepStart);
  std::printf("%-40s %10s %10s %8s\n", "", "ours", "grep", "ratio");
  std::printf("%-40s %8.1f ms %7.1f ms %7.2fx\n", "read, compile, decode, match 10 MB", o * 1e3, (g - g0) * 1e3,
              (g - g0) / o);
  std::printf("%-40s %10s %7.1f ms   (taken off grep's time)\n", "grep's start on empty input", "", g0 * 1e3);
  std::printf("%-40s %7.0f MB/s %5.0f MB/s\n", "", static_cast<double>(text.size()) / o / 1e6,
              static_cast<double>(text.size()) / (g - g0) / 1e6);
  return 0;
}

}  // namespace velmoran::bench::content

// One pass of the work-folder cleaner (the service's remove_old_files)
// against GNU find doing the same selection and deletion.
//
//   housekeeping_bench [--files N] [--rounds R] [--pause-every K]
//
// Each round makes two identical trees of N files (200,000 by default) below
// one temporary folder: the folder itself, 10 folders below it and 10 below
// each of those (three levels, 111 folders), the files spread evenly over
// them; half the files are 8 days old (access and modification time), half
// a day old, and half of each have names beginning with "NVAVMSE" (in mixed
// case), so a quarter are to be deleted. One tree is cleaned by
// remove_old_files (depth 0 to 2, 7 days), the other by
//   find DIR -maxdepth 3 -type f -iname 'NVAVMSE*' -amin +10080 -mmin +10080 -delete
// (the order alternates between rounds). Both must leave the same files;
// the check is printed. Prints the machine load, each round's files per
// second (files in the tree over the pass's time) and the medians over R
// rounds (3) and their ratio. --pause-every K sets how many time-stamped
// files the cleaner handles between two 1 ms pauses (K = 1 pauses after
// every file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "service/housekeeping/work_dir_cleaner.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFanOut = 10;
constexpr int64_t kDay = 86400;

struct Options {
  size_t files = 200000;
  int rounds = 3;
  uint32_t pauseEvery = velmoran::housekeeping::kFilesPerPause;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--files") && hasValue) {
      options.files = std::strtoul(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--rounds") && hasValue) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--pause-every") && hasValue) {
      options.pauseEvery = static_cast<uint32_t>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--rounds R] [--pause-every K]\n", argv[0]);
      return false;
    }
  }
  return options.files > 0;
}

// The 111 folders of a tree, relative to its top ("" is the top).
std::vector<std::string> Folders() {
  std::vector<std::string> folders{""};
  for (int a = 0; a < kFanOut; ++a) folders.push_back("d" + std::to_string(a) + "/");
  for (int a = 0; a < kFanOut; ++a)
    for (int b = 0; b < kFanOut; ++b) folders.push_back("d" + std::to_string(a) + "/e" + std::to_string(b) + "/");
  return folders;
}

std::string FileName(size_t i) {
  static const char* const kPrefixes[] = {"NVAVMSE", "nvavmse", "NvAvMsE"};
  if ((i / 2) % 2 == 0) return kPrefixes[(i / 4) % 3] + std::string("_") + std::to_string(i) + ".tmp";
  return "work_" + std::to_string(i) + ".tmp";
}

bool MakeTree(const fs::path& top, size_t files, int64_t now) {
  const std::vector<std::string> folders = Folders();
  for (const std::string& folder : folders) fs::create_directories(top / folder);
  for (size_t i = 0; i < files; ++i) {
    const std::string path = (top / (folders[i % folders.size()] + FileName(i))).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const int64_t age = i % 2 == 0 ? 8 * kDay : kDay;
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    const bool ok = futimens(fd, times) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// The files left in a tree, relative to its top.
std::set<std::string> Remaining(const fs::path& top) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), top).string());
  return names;
}

double CleanerPass(const fs::path& top) {
  const auto start = Clock::now();
  int depth = 0;
  plat::UniqueHandle stop(plat::CreateEvent(true, false));
  remove_old_files(top.string(), depth, velmoran::housekeeping::kWorkFolderMaxDepth,
                   velmoran::housekeeping::kWorkFileMaxAgeSeconds, stop.get(), false);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double FindPass(const fs::path& top) {
  const auto start = Clock::now();
  plat::proc::SpawnOptions options;
  options.argv = {"find",     top.string(), "-maxdepth", "3",     "-type",  "f",      "-iname",
                  "NVAVMSE*", "-amin",      "+10080",    "-mmin", "+10080", "-delete"};
  plat::proc::Process find;
  if (plat::proc::Process::Spawn(options, find) != ERROR_SUCCESS || find.Wait(INFINITE) != WAIT_OBJECT_0 ||
      find.ExitCode() != 0) {
    std::fprintf(stderr, "find failed\n");
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  velmoran::housekeeping::test::g_filesPerPause = options.pauseEvery;
  g_hServStopEvent = plat::CreateEvent(true, false);
  std::printf("files %zu, rounds %d, pause every %u files, load before %s\n", options.files, options.rounds,
              options.pauseEvery, velmoran::bench::LoadAverage().c_str());
  std::vector<double> cleanerRates, findRates;
  bool allSame = true;
  for (int round = 0; round < options.rounds; ++round) {
    velmoran::test::TempFolder folder("housekeeping-bench");
    const fs::path cleanerTree = folder / "cleaner", findTree = folder / "find";
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (folder.empty() || !MakeTree(cleanerTree, options.files, now) || !MakeTree(findTree, options.files, now)) {
      std::fprintf(stderr, "cannot make the trees\n");
      return 1;
    }
    double cleanerSeconds, findSeconds;
    if (round % 2 == 0) {
      cleanerSeconds = CleanerPass(cleanerTree);
      findSeconds = FindPass(findTree);
    } else {
      findSeconds = FindPass(findTree);
      cleanerSeconds = CleanerPass(cleanerTree);
    }
    if (findSeconds < 0) return 1;
    const std::set<std::string> cleanerLeft = Remaining(cleanerTree), findLeft = Remaining(findTree);
    const bool same = cleanerLeft == findLeft;
    allSame = allSame && same;
    const double files = static_cast<double>(options.files);
    cleanerRates.push_back(files / cleanerSeconds);
    findRates.push_back(files / findSeconds);
    std::printf(
        "round %d: cleaner %.3f s (%.0f files/s), find %.3f s (%.0f files/s), deleted %zu, same files left: %s\n",
        round + 1, cleanerSeconds, cleanerRates.back(), findSeconds, findRates.back(),
        options.files - cleanerLeft.size(), same ? "yes" : "NO");
  }
  const double cleaner = velmoran::bench::Median(cleanerRates), find = velmoran::bench::Median(findRates);
  std::printf(
      "median files/s: cleaner %.0f, find %.0f, ratio %.2fx (target >= 1.2x); same deletions: %s; load after %s\n",
      cleaner, find, cleaner / find, allSame ? "yes" : "NO", velmoran::bench::LoadAverage().c_str());
  plat::CloseHandle(g_hServStopEvent.exchange(nullptr));
  return allSame ? 0 : 1;
}

// The uninstall-string path on arbitrary bytes: the token rewrites, the
// split into a program and its arguments, and the program's check against
// the program folders (on a machine root of the fuzz run's own holding one
// uninstaller): only that uninstaller is ever accepted.
#include <limits.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "setup/avremover/avremover.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_folder.h"

namespace av = velmoran::avremover;

namespace {

constexpr char kFuzzUninstaller[] = "C:\\Program Files\\Quillet\\PFE\\uninst.exe";

struct FuzzRoot {
  FuzzRoot() {
    if (folder.empty()) std::abort();
    setenv("VELMORAN_ROOT", folder.path().c_str(), 1);
    const std::filesystem::path uninstaller = plat::MapPath(kFuzzUninstaller);
    std::filesystem::create_directories(uninstaller.parent_path());
    std::ofstream(uninstaller) << "uninstaller";
    char real[PATH_MAX];
    if (realpath(uninstaller.c_str(), real) == nullptr) std::abort();
    accepted = real;
  }
  velmoran::test::TempFolder folder{"velmoran-fuzz-avremover"};
  std::string accepted;
};
FuzzRoot g_avremoverRoot;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string a = av::ReplaceToken(text, av::kUninstallStringBytes, "/U", "/S");
  std::string b = av::ReplaceToken(a, av::kUninstallStringBytes, "/interact=1", "/interact=0");
  if (b.size() >= av::kUninstallStringBytes || b.find("/U") != std::string::npos) __builtin_trap();
  std::vector<std::string> argv = plat::proc::SplitCommandLine(b);
  if (!argv.empty()) {
    const std::string path = av::UninstallerPath(argv[0]);
    if (!path.empty() && path != g_avremoverRoot.accepted) __builtin_trap();
  }
  return 0;
}

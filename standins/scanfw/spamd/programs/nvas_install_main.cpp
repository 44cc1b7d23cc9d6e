// nvas-install: installs the heuristic spam engine as its own product would:
// the module, an empty allow/deny list and the spamd address in a folder of
// the machine, and that folder as InstallationDirectory under
// HKLM\SOFTWARE\Quillet\Norvane\Spam Scanner, where the scan server looks.
//   nvas-install MODULE DIR [HOST:PORT]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: nvas-install MODULE DIR [HOST:PORT]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute(argv[2]);
  std::error_code ec;
  fs::create_directories(dir / "db", ec);
  fs::copy_file(argv[1], dir / "libnvas.so", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "nvas-install: cannot copy %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  if (!fs::exists(dir / "bwl.txt")) std::ofstream(dir / "bwl.txt");
  if (argc == 4) std::ofstream(dir / "db" / "spamd.conf") << "address " << argv[3] << "\n";
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Spam Scanner\\", key) !=
          ERROR_SUCCESS ||
      key.SetString("InstallationDirectory", dir.string()) != ERROR_SUCCESS) {
    std::fprintf(stderr, "nvas-install: cannot write the registry\n");
    return 1;
  }
  std::printf("spam engine installed in %s\n", dir.c_str());
  return 0;
}

#include "standins/console/host/console_host.h"

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/modules/module.h"
#include "standins/console/nvmpi.h"

namespace velmoran::console {

namespace {

struct Options {
  std::string plugin;
  int rounds = 1;
  int intervalMs = 3000;
  bool property = false;
  int holdMs = 0;
  std::string answers;
};

bool Number(const std::string& text, int& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::atoi(text.c_str());
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--rounds" && hasValue) {
      if (!Number(args[++i], o.rounds)) return false;
    } else if (a == "--interval-ms" && hasValue) {
      if (!Number(args[++i], o.intervalMs)) return false;
    } else if (a == "--hold-ms" && hasValue) {
      if (!Number(args[++i], o.holdMs)) return false;
    } else if (a == "--answers" && hasValue) {
      o.answers = args[++i];
    } else if (a == "--property") {
      o.property = true;
    } else if (o.plugin.empty() && !a.empty() && a[0] != '-') {
      o.plugin = a;
    } else {
      return false;
    }
  }
  return !o.plugin.empty();
}

template <typename T>
T Export(plat::mod::HMODULE module, const char* name) {
  return reinterpret_cast<T>(plat::mod::GetProcAddress(module, name));
}

}  // namespace

int ConsoleHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ParseOptions(args, o)) {
    err << "usage: nvconsole <plug-in path> [--rounds N] [--interval-ms MS] [--property] [--hold-ms MS] "
           "[--answers A,B,...]\n";
    return 1;
  }
  if (o.plugin[0] != '/') {
    err << "the plug-in is loaded by absolute path only: " << o.plugin << "\n";
    return 1;
  }
  // The dialog stand-in inside the plug-in reads its answers from here.
  if (!o.answers.empty()) setenv("VELMORAN_DIALOG_ANSWERS", o.answers.c_str(), 1);
  plat::mod::HMODULE module = plat::mod::LoadLibraryPath(o.plugin);
  if (module == nullptr) {
    err << "cannot load " << o.plugin << ": " << plat::mod::LastLoadError() << "\n";
    return 2;
  }
  auto initialize = Export<NVMPI_InitializeFn>(module, "NVMPI_Initialize");
  auto uninitialize = Export<NVMPI_UninitializeFn>(module, "NVMPI_Uninitialize");
  auto getVersion = Export<NVMPI_GetVersionFn>(module, "NVMPI_GetVersion");
  auto getStatistics = Export<NVMPI_GetStatisticsWindowInformationFn>(module, "NVMPI_GetStatisticsWindowInformation");
  auto hasProperty = Export<NVMPI_HasPropertyDialogFn>(module, "NVMPI_HasPropertyDialog");
  auto showProperty = Export<NVMPI_ShowPropertyDialogFn>(module, "NVMPI_ShowPropertyDialog");
  if (!initialize || !uninitialize || !getVersion || !getStatistics || !hasProperty || !showProperty) {
    err << "the plug-in lacks an NVMPI_ export\n";
    plat::mod::FreeLibrary(module);
    return 2;
  }
  NVMPI_VERSION v = getVersion();
  out << "interface version: " << v.major << "." << v.minor << "." << v.build << std::endl;
  int rc = initialize();
  out << "NVMPI_Initialize: " << rc << std::endl;
  if (rc != 0) {
    plat::mod::FreeLibrary(module);
    return 3;
  }
  for (int round = 0; round < o.rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    char text[260] = {}, status[64] = {};
    getStatistics(text, sizeof(text), status, sizeof(status));
    out << "status: " << status << std::endl;
    out << "text: " << text << std::endl;
  }
  out << "NVMPI_HasPropertyDialog: " << hasProperty() << std::endl;
  if (o.property) out << "NVMPI_ShowPropertyDialog: " << showProperty() << std::endl;
  if (o.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
  uninitialize();
  out << "NVMPI_Uninitialize" << std::endl;
  // Like the console, the host keeps its plug-in loaded until it exits.
  return 0;
}

}  // namespace velmoran::console

#include "standins/setup-engine/engine.h"

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/modules/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"

namespace velmoran::setup_engine {

namespace {

using SectionFn = int32_t (*)(char*, int32_t);
using VerifyFn = int32_t (*)(int32_t, const char*, void*);
using WizardFn = int32_t (*)(int32_t, void*, int32_t);
using PathFn = int32_t (*)(const char*);
using VoidFn = int32_t (*)();
using UninstallFn = int32_t (*)(void*, const char*);
using UninstallerFn = int32_t (*)(void*, int32_t, int32_t);
using ProductFn = int32_t (*)(const char*);

constexpr int32_t kOk = 0;
constexpr int32_t kCancel = 2;
constexpr int32_t kBack = 4;
constexpr int32_t kRebootNeeded = 6;
constexpr int32_t kProceedWithoutReboot = 7;

struct Options {
  std::string command, plugin, ini, rollback, productKey, killAfter, stopAfter;
  bool silent = false;
  int32_t direction = 0;
  int errorSize = kDefaultErrorBufferSize;
  std::vector<std::string> sets, productSets;
};

// A text the plug-in wrote into a buffer of `size` bytes.
std::string Within(const char* buffer, int size) { return std::string(buffer, strnlen(buffer, static_cast<size_t>(size))); }

bool ApplySet(const std::string& path, const std::string& item) {
  size_t slash = item.find('/'), eq = item.find('=');
  if (slash == std::string::npos || eq == std::string::npos || eq < slash) return false;
  return plat::ini::WriteString(path, item.substr(0, slash), item.substr(slash + 1, eq - slash - 1), item.substr(eq + 1));
}

class Engine {
 public:
  Engine(plat::mod::HMODULE module, const Options& o, std::ostream& out) : m_module(module), m_o(o), m_out(out) {}

  template <typename Fn>
  Fn Find(const char* name) {
    return reinterpret_cast<Fn>(plat::mod::GetProcAddress(m_module, name));
  }

  // Prints the answer; false when the run must stop.
  bool Step(const char* name, bool exported, int32_t result, bool installStep) {
    if (!exported) {
      m_out << name << ": not exported, nothing to do\n";
      return true;
    }
    m_out << name << " -> " << result << "\n";
    if (m_o.killAfter == name) {
      m_out.flush();
      raise(SIGKILL);
    }
    if (result == kOk || result == kRebootNeeded || result == kProceedWithoutReboot) {
      if (m_o.stopAfter != name) return true;
      m_out << "stopped after " << name << "\n";
      m_stopped = true;
      return false;
    }
    if (result == kCancel) {
      m_out << "cancelled by the administrator\n";
    } else if (result == kBack && installStep) {
      m_out << "the administrator went back\n";
    } else {
      LastError();
    }
    return false;
  }

  // The exit code of a run that ended at a step: 0 when it stopped where
  // --stop-after said.
  int Failed() const { return m_stopped ? 0 : 3; }

  void LastError() {
    auto fn = Find<SectionFn>("PlugInGetLastError");
    if (fn == nullptr) {
      m_out << "PlugInGetLastError: not exported\n";
      return;
    }
    std::vector<char> buffer(static_cast<size_t>(m_o.errorSize) + 1, '\0');
    int32_t r = fn(buffer.data(), m_o.errorSize);
    m_out << "PlugInGetLastError -> " << r << " \"" << Within(buffer.data(), m_o.errorSize) << "\"\n";
  }

  std::string SectionName() {
    auto fn = Find<SectionFn>("PlugInIniFileSection");
    if (fn == nullptr) {
      m_out << "PlugInIniFileSection: not exported, nothing to do\n";
      return std::string(plat::BaseName(m_o.plugin));
    }
    char buffer[kSectionBufferSize + 1] = {};
    int32_t r = fn(buffer, kSectionBufferSize);
    std::string name = Within(buffer, kSectionBufferSize);
    m_out << "PlugInIniFileSection -> " << r << " \"" << name << "\"\n";
    return name;
  }

  std::string WriteInis(const std::string& section) {
    auto dir = plat::RootDir("setup");
    std::string ini = (dir / "setup.ini").string(), product = (dir / "product.ini").string();
    std::string productSection = "Product";
    plat::ini::Profile p;
    p.Set("Norvane common", "ProductInformationIni", product);
    p.Set("Norvane common", "SetupMediaPath", plat::RootDir("setup/media").string());
    p.Set("Norvane common", "SetupLanguage", "eng");
    p.Set("Norvane common", "SetupMode", "1");
    p.Set("Norvane common", "DestinationPath", "C:\\Program Files\\Norvane");
    p.Set(section, "ProductSectionName", productSection);
    p.Set(section, "InstallMode", "1");
    plat::ini::Profile q;
    q.Set("General", "SuiteName", "Norvane");
    q.Set(productSection, "PlugInDLL", section);
    q.Set(productSection, "UnInstDll", std::string(plat::BaseName(m_o.plugin)));
    q.Set(productSection, "ProductRegKey", "Quillet\\Norvane\\" + section);
    q.Set(productSection, "ProductVersion", "1.0");
    q.Set(productSection, "RollbackFileName", "rollback.log");
    q.Set(productSection, "TargetDirectory", section);
    if (!plat::ini::WriteProfile(ini, p) || !plat::ini::WriteProfile(product, q)) return std::string();
    for (const auto& s : m_o.sets)
      if (!ApplySet(ini, s)) return std::string();
    for (const auto& s : m_o.productSets)
      if (!ApplySet(product, s)) return std::string();
    m_out << "set-up INI " << ini << "\n";
    return ini;
  }

  int Install() {
    plat::reg::Key dataAccess;
    std::string version;
    if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDataAccessKey, dataAccess) == ERROR_SUCCESS &&
        dataAccess.GetString(kDataAccessVersionValue, version) == ERROR_FILE_NOT_FOUND)
      dataAccess.SetString(kDataAccessVersionValue, kDataAccessVersion);
    std::string section = SectionName();
    std::string ini = m_o.ini.empty() ? WriteInis(section) : m_o.ini;
    if (ini.empty()) {
      m_out << "cannot write the set-up INI files\n";
      return 3;
    }
    auto verify = Find<VerifyFn>("PlugInVerifyConflicts");
    if (!Step("PlugInVerifyConflicts", verify != nullptr, verify ? verify(m_o.silent ? 1 : 0, ini.c_str(), nullptr) : 0,
              true))
      return Failed();
    auto wizard = Find<WizardFn>("PlugInShowWizard");
    if (!Step("PlugInShowWizard", wizard != nullptr, wizard ? wizard(0, nullptr, m_o.direction) : 0, true))
      return Failed();
    auto remove = Find<PathFn>("PlugInRemoveConflicts");
    if (!Step("PlugInRemoveConflicts", remove != nullptr, remove ? remove(ini.c_str()) : 0, true)) return Failed();
    for (const char* name : {"PlugInInitialize", "PlugInPreInstall"}) {
      auto fn = Find<VoidFn>(name);
      if (!Step(name, fn != nullptr, fn ? fn() : 0, true)) return Failed();
    }
    auto install = Find<PathFn>("PlugInInstall");
    if (!Step("PlugInInstall", install != nullptr, install ? install(ini.c_str()) : 0, true)) return Failed();
    auto post = Find<VoidFn>("PlugInPostInstall");
    if (!Step("PlugInPostInstall", post != nullptr, post ? post() : 0, true)) return Failed();
    auto restart = Find<PathFn>("PlugInPostInstallRestart");
    if (!Step("PlugInPostInstallRestart", restart != nullptr, restart ? restart(ini.c_str()) : 0, true))
      return Failed();
    return 0;
  }

  int Uninstall() {
    auto init = Find<UninstallerFn>("_UninstInitialize@12");
    if (init == nullptr) init = Find<UninstallerFn>("_UninstInitialize");
    auto uninit = Find<UninstallerFn>("_UninstUnInitialize@12");
    if (uninit == nullptr) uninit = Find<UninstallerFn>("_UninstUnInitialize");
    if (init != nullptr || uninit != nullptr) {
      for (auto [name, fn] : {std::pair{"_UninstInitialize@12", init}, std::pair{"_UninstUnInitialize@12", uninit}}) {
        if (fn == nullptr) {
          m_out << name << ": not exported, nothing to do\n";
          continue;
        }
        int32_t r = fn(nullptr, 0, 0);
        m_out << name << " -> " << r << "\n";
        if (r != 0) return 3;
      }
      return 0;
    }
    for (const char* name : {"PlugInPreUnInstall", "PlugInUnInstall", "PlugInPostUnInstall"}) {
      auto fn = Find<UninstallFn>(name);
      if (fn == nullptr) {
        m_out << name << ": not exported, nothing to do\n";
        continue;
      }
      int32_t r = fn(nullptr, m_o.rollback.c_str());
      m_out << name << " -> " << r << "\n";
      if (r != 0) return 3;
    }
    return 0;
  }

  int Product(const char* name) {
    auto fn = Find<ProductFn>(name);
    if (fn == nullptr) {
      m_out << name << ": not exported\n";
      return 2;
    }
    int32_t r = fn(m_o.productKey.c_str());
    m_out << name << "(" << m_o.productKey << ") -> " << r << "\n";
    return 0;
  }

 private:
  plat::mod::HMODULE m_module;
  const Options& m_o;
  std::ostream& m_out;
  bool m_stopped = false;
};

bool ParseOptions(const std::vector<std::string>& args, Options& o) {
  if (args.size() < 2) return false;
  o.command = args[0];
  o.plugin = args[1];
  size_t i = 2;
  if (o.command == "detect" || o.command == "remove") {
    if (args.size() != 3) return false;
    o.productKey = args[2];
    return true;
  }
  if (o.command != "install" && o.command != "uninstall") return false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    if (a == "--silent") {
      o.silent = true;
    } else if (a == "--ini" && more) {
      o.ini = args[++i];
    } else if (a == "--rollback" && more) {
      o.rollback = args[++i];
    } else if (a == "--direction" && more) {
      o.direction = std::atoi(args[++i].c_str());
    } else if (a == "--error-size" && more) {
      o.errorSize = std::atoi(args[++i].c_str());
      if (o.errorSize < 0 || o.errorSize > 65536) return false;
    } else if (a == "--kill-after" && more) {
      o.killAfter = args[++i];
    } else if (a == "--stop-after" && more) {
      o.stopAfter = args[++i];
    } else if (a == "--set" && more) {
      o.sets.push_back(args[++i]);
    } else if (a == "--product-set" && more) {
      o.productSets.push_back(args[++i]);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int SetupEngineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ParseOptions(args, o)) {
    err << "usage: setup-engine install|uninstall <plug-in> [options] | detect|remove <remover> <product key>\n";
    return 1;
  }
  if (!std::filesystem::path(o.plugin).is_absolute()) o.plugin = std::filesystem::absolute(o.plugin).string();
  plat::mod::HMODULE module = plat::mod::LoadLibraryPath(o.plugin);
  if (module == nullptr) {
    err << "cannot load " << o.plugin << ": " << plat::mod::LastLoadError() << "\n";
    return 2;
  }
  Engine engine(module, o, out);
  int rc;
  if (o.command == "install")
    rc = engine.Install();
  else if (o.command == "uninstall")
    rc = engine.Uninstall();
  else
    rc = engine.Product(o.command == "detect" ? "DetectProduct" : "RemoveProduct");
  out.flush();
  // The plug-in stays loaded until the process ends, as its process-wide
  // caches (the registry connection among them) expect.
  return rc;
}

}  // namespace velmoran::setup_engine

// reg: sets or shows one registry value in the machine root named by
// VELMORAN_ROOT, as an administrator's registry editor would.
//   reg add <HKLM|HKCU|HKCR|HKU>\<key path> /v <name> /t <REG_SZ|REG_DWORD> /d <data>
//   reg query <HKLM|HKCU|HKCR|HKU>\<key path> /v <name>
//   reg delete <HKLM|HKCU|HKCR|HKU>\<key path> /f
// add creates the key and its missing parents; a REG_DWORD is read in
// decimal, or in hexadecimal after "0x". query prints "<name>  <type>  <data>"
// (a REG_DWORD in hexadecimal). Exit status: 0 done, 1 bad arguments, 2 the
// store refused the change or has no such value.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace {

using plat::reg::Hive;

constexpr int kExitArguments = 1;
constexpr int kExitStore = 2;

struct Root {
  const char* name;
  Hive hive;
};
constexpr Root kRoots[] = {{"HKLM", Hive::LocalMachine}, {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
                           {"HKCU", Hive::CurrentUser},  {"HKEY_CURRENT_USER", Hive::CurrentUser},
                           {"HKCR", Hive::ClassesRoot},  {"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
                           {"HKU", Hive::Users},         {"HKEY_USERS", Hive::Users}};

bool SplitRoot(std::string_view full, Hive& hive, std::string& path) {
  const size_t slash = full.find('\\');
  const std::string root(full.substr(0, slash));
  for (const Root& r : kRoots) {
    if (strcasecmp(root.c_str(), r.name) != 0) continue;
    hive = r.hive;
    path = slash == std::string_view::npos ? std::string() : std::string(full.substr(slash + 1));
    return !path.empty();
  }
  return false;
}

bool ParseDword(const std::string& text, DWORD& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, text.rfind("0x", 0) == 0 ? 16 : 10);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  value = static_cast<DWORD>(v);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: reg add <HKLM|HKCU|HKCR|HKU>\\<key> /v <name> /t <REG_SZ|REG_DWORD> /d <data>\n"
               "       reg query <HKLM|HKCU|HKCR|HKU>\\<key> /v <name>\n"
               "       reg delete <HKLM|HKCU|HKCR|HKU>\\<key> /f\n");
  return kExitArguments;
}

int Query(Hive hive, const std::string& path, const char* full, const std::string& name) {
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(hive, path, key);
  DWORD number = 0;
  std::string text;
  if (rc == ERROR_SUCCESS && key.GetDword(name, number) == ERROR_SUCCESS) {
    std::printf("%s  REG_DWORD  0x%x\n", name.c_str(), static_cast<unsigned>(number));
    return 0;
  }
  if (rc == ERROR_SUCCESS) rc = key.GetString(name, text);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "reg: cannot read %s\\%s: error %d\n", full, name.c_str(), static_cast<int>(rc));
    return kExitStore;
  }
  std::printf("%s  REG_SZ  %s\n", name.c_str(), text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const bool query = strcasecmp(argv[1], "query") == 0;
  const bool remove = strcasecmp(argv[1], "delete") == 0;
  if (!query && !remove && strcasecmp(argv[1], "add") != 0) return Usage();
  Hive hive = Hive::LocalMachine;
  std::string path, name, type = "REG_SZ", data;
  if (!SplitRoot(argv[2], hive, path)) return Usage();
  if (remove) {
    // The key with everything below it, as "reg delete <key> /f" does.
    if (argc != 4 || strcasecmp(argv[3], "/f") != 0) return Usage();
    LONG rc = plat::reg::Key::DeleteTree(hive, path);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "reg: cannot delete %s: error %d\n", argv[2], static_cast<int>(rc));
      return kExitStore;
    }
    return 0;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcasecmp(argv[i], "/v") == 0) {
      name = argv[i + 1];
    } else if (strcasecmp(argv[i], "/t") == 0) {
      type = argv[i + 1];
    } else if (strcasecmp(argv[i], "/d") == 0) {
      data = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if ((argc - 3) % 2 != 0) return Usage();
  if (query) return name.empty() ? Usage() : Query(hive, path, argv[2], name);
  DWORD number = 0;
  const bool isDword = strcasecmp(type.c_str(), "REG_DWORD") == 0;
  if (!isDword && strcasecmp(type.c_str(), "REG_SZ") != 0) return Usage();
  if (isDword && !ParseDword(data, number)) return Usage();
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Create(hive, path, key);
  if (rc == ERROR_SUCCESS) rc = isDword ? key.SetDword(name, number) : key.SetString(name, data);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "reg: cannot set %s\\%s: error %d\n", argv[2], name.c_str(), static_cast<int>(rc));
    return kExitStore;
  }
  return 0;
}

#include "tests/support/machine_listing.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace velmoran::test {

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

void ListKey(const reg::Key& key, const std::string& path, std::vector<std::string>& out) {
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  for (DWORD i = 0; key.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
    std::ostringstream line;
    line << "value " << path << " [" << name << "] type " << type << ":";
    for (uint8_t b : data) line << ' ' << static_cast<int>(b);
    out.push_back(line.str());
  }
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    reg::Key sub;
    if (key.OpenSubKey(name, sub) != ERROR_SUCCESS) continue;
    std::string subPath = path + "\\" + name;
    out.push_back("key " + subPath);
    ListKey(sub, subPath, out);
  }
}

}  // namespace

std::string MachineListing(const std::vector<std::string>& skip) {
  fs::path root = plat::MachineRoot();
  fs::path windows = plat::WindowsDirectory(false);
  std::vector<fs::path> skipped{root / "registry", root / "security", root / "run"};
  for (const auto& s : skip) skipped.push_back(root / s);
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (std::find(skipped.begin(), skipped.end(), p) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (p.parent_path() == windows && p.extension() == ".log") continue;
    std::string rel = p.lexically_relative(root).string();
    if (it->is_symlink()) {
      lines.push_back("link " + rel + " -> " + fs::read_symlink(p, ec).string());
    } else if (it->is_directory()) {
      lines.push_back("folder " + rel);
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      lines.push_back("file " + rel + " " + text.str());
    }
  }
  std::sort(lines.begin(), lines.end());
  for (reg::Hive hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser, reg::Hive::Users, reg::Hive::ClassesRoot}) {
    reg::Key top;
    if (reg::Key::Open(hive, "", top) == ERROR_SUCCESS)
      ListKey(top, "hive" + std::to_string(static_cast<int>(hive)), lines);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out + plat::sec::DescribeAll();
}

}  // namespace velmoran::test

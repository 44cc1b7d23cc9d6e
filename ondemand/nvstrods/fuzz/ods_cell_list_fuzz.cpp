// Outside bytes as a list cell of a scheduled task: every entry has a name,
// and folder entries come out normalised (a leading '/', no trailing one).
#include <cstdint>
#include <string>
#include <vector>

#include "ondemand/nvstrods/task_settings.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<velmoran::nvstrods::CellListItem> items;
  velmoran::nvstrods::ParseCellList(text, items);
  for (const auto& item : items)
    if (item.Name.empty() || item.Name.size() > size) __builtin_trap();
  CFolderTable folders;
  velmoran::nvstrods::ReadFolderListText(text, folders);
  for (const CFolderEntry& e : folders.entries()) {
    const std::string& n = e.name();
    if (n.empty() || n[0] != '/' || (n.size() > 1 && n.back() == '/')) __builtin_trap();
  }
  return 0;
}

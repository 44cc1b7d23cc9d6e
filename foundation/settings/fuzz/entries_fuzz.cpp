// Policy texts of the settings tables: a folder name through
// update_pubfolder_orthography, and a file name against keyword and pattern
// lists. Input: folder name, filter and file name separated by NUL bytes.
#include <cstdint>
#include <string>

#include "foundation/settings/entries.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = input.find('\0', start);
    parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string folder = parts[0];
  if (update_pubfolder_orthography(folder)) {
    if (folder.empty() || folder.front() != '/') __builtin_trap();
    if (folder.find('\\') != std::string::npos) __builtin_trap();
    if (folder.size() > 1 && folder.back() == '/') __builtin_trap();
  }
  for (uint32_t type = 0; type < 4; ++type) {
    CMatchlistEntry list;
    list.m_active = true;
    list.m_name = "fuzz";
    list.m_type = type;
    list.m_filter = parts[1];
    (void)list.Matches(parts[2]);
  }
  return 0;
}

// Store URLs of items and folders against folder tables: the URL helpers
// take any bytes, and the folder path lies inside the URL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/text/strings.h"
#include "lib/directory/store_urls.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::directory;

namespace {

const CFolderTable& Table() {
  static CFolderTable* table = [] {
    auto* t = new CFolderTable();
    const std::pair<const char*, bool> entries[] = {
        {"/PUBLIC FOLDERS/A", true}, {"/", false}, {"/PUBLIC FOLDERS/A/B", false}};
    for (const auto& [name, subfolders] : entries) {
      auto e = std::make_unique<CFolderEntry>();
      e->setName(name);
      e->m_include_subfolders = subfolders;
      t->add(std::move(e));
    }
    return t;
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  const char* store = FindUrlStorePath(url.c_str());
  if (store != nullptr && (store < url.c_str() || *store != '/')) abort();
  IsMailboxUrl(url.c_str());
  std::string upper = NvToUpper(url);
  std::string path = upper;
  GetUrlFolderPath(path);
  if (!path.empty() && path.front() != '/') abort();
  CFolderTable empty;
  for (int mode = 0; mode <= 4; ++mode) {
    ExamineFolder(url.c_str(), mode, Table(), empty);
    ExamineFolder(url.c_str(), mode, empty, Table());
  }
  return 0;
}

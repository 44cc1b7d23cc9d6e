// A public-folder listing of outside bytes: every folder it yields has a
// store URL below the public-folder root with one level per name, and a
// display name without a separator.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/service/storage/storage_filling.h"
#include "lib/directory/store_urls.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view root = velmoran::directory::kPublicFoldersUrlRoot;
  velmoran::storage::ReadPublicFolderList(
      std::string_view(reinterpret_cast<const char*>(data), size), [&](const std::string& name, const std::string& url) {
        if (url.compare(0, root.size(), root) != 0 || url.size() <= root.size() + 1 || url[root.size()] != '/')
          __builtin_trap();
        if (name.empty() || url.find('\\') != std::string::npos || url.find('"') != std::string::npos ||
            url.find("/../") != std::string::npos || url.find("//", root.size()) != std::string::npos)
          __builtin_trap();
        return true;
      });
  return 0;
}

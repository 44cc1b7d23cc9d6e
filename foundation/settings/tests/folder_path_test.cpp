// The folder rule of folder settings: relative, absolute, empty and "..",
// against a base in Windows form and one in Linux form.
#include "foundation/settings/folder_path.h"

#include <gtest/gtest.h>

namespace {

using velmoran::settings::ResolveFolder;

TEST(FolderPath, OneRuleForEveryForm) {
  const struct {
    const char* value;
    const char* base;
    const char* folder;
  } cases[] = {
      // Relative, below the base.
      {".\\quarantine", "C:\\Prog\\", "C:\\Prog\\quarantine"},
      {"./q", "C:\\Prog", "C:\\Prog\\q"},
      {"x", "C:\\Prog", "C:\\Prog\\x"},
      {"q\\", "C:\\Prog", "C:\\Prog\\q"},
      {"\\a\\b", "C:\\Prog", "C:\\Prog\\a\\b"},
      {".\\.\\q", "C:\\Prog", "C:\\Prog\\q"},
      {".\\", "C:\\Prog", "C:\\Prog"},
      {".quarantine", "C:\\Prog", "C:\\Prog\\.quarantine"},
      {".\\q\\sub", "/opt/velmoran/", "/opt/velmoran/q/sub"},
      {"./log", "/opt/velmoran/", "/opt/velmoran/log"},
      {"relative\\q", "/opt/velmoran/", "/opt/velmoran/relative/q"},
      {".\\", "/opt/velmoran/", "/opt/velmoran"},
      // "..": kept, so the folder lies beside the base.
      {"..\\q", "C:\\Prog", "C:\\Prog\\..\\q"},
      {"..\\q", "/opt/velmoran/", "/opt/velmoran/../q"},
      {".\\..", "/opt/velmoran", "/opt/velmoran/.."},
      // Absolute: as given.
      {"D:\\Q", "C:\\Prog", "D:\\Q"},
      {"\\\\srv\\share\\q", "C:\\Prog", "\\\\srv\\share\\q"},
      {"//srv/share", "/opt/velmoran/", "//srv/share"},
      {"/var/q", "C:\\Prog", "/var/q"},
      {"/var/q\\x", "/opt/velmoran/", "/var/q\\x"},
      // Empty value, or no base known: as given.
      {"", "C:\\Prog", ""},
      {"", "/opt/velmoran/", ""},
      {".\\q", "", ".\\q"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveFolder(c.value, c.base), c.folder) << c.value << " below " << c.base;
}

}  // namespace

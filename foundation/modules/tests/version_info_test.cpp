#include "foundation/modules/version_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/modules/tests/elf_image.h"
#include "tests/support/temp_root.h"

namespace {

using Getter = const char* (NvVersionInfo::*)() const;
const Getter kGetters[] = {
    &NvVersionInfo::GetFileDescription, &NvVersionInfo::GetComments,       &NvVersionInfo::GetCompanyName,
    &NvVersionInfo::GetFileVersion,     &NvVersionInfo::GetInternalName,   &NvVersionInfo::GetOriginalFilename,
    &NvVersionInfo::GetProductName,     &NvVersionInfo::GetProductVersion, &NvVersionInfo::GetLegalCopyright,
    &NvVersionInfo::GetLegalTrademarks,
};

std::string Str(const char* s) { return s != nullptr ? s : "(null)"; }

void WriteElf(const std::filesystem::path& p, const std::string& record) {
  auto img = vmtest::MakeElf(true, false, {{".velmoran_version", record}});
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
}

TEST(NvVersionInfo, ReadsEveryStandardEntry) {
  NvVersionInfo v(std::string(VM_VERSIONED_MODULE));
  EXPECT_EQ(v.QueryPrefix(), "\\StringFileInfo\\040904B0\\");
  const char* expected[] = {"Version test module", "none",    "Quillet",  "3.2.1.0",           "VMTEST",
                            "vmtest.so",           "Velmoran", "3.2",     "Copyright Quillet", "Velmoran is a mark"};
  for (size_t i = 0; i < std::size(kGetters); ++i) EXPECT_EQ(Str((v.*kGetters[i])()), expected[i]) << i;
  EXPECT_EQ(Str(v.GetString("FileVersion")), "3.2.1.0");
  EXPECT_EQ(v.GetString("NoSuchEntry"), nullptr);

  // Quotes around the path are dropped.
  NvVersionInfo quoted("\"" + std::string(VM_VERSIONED_MODULE) + "\"");
  EXPECT_EQ(Str(quoted.GetProductVersion()), "3.2");
  // A literal path is a path, not a module handle.
  EXPECT_EQ(Str(NvVersionInfo(VM_VERSIONED_MODULE).GetInternalName()), "VMTEST");
}

TEST(NvVersionInfo, QueriesUnderTheFirstTranslation) {
  NvVersionInfo german{std::string(VM_GERMAN_MODULE)};
  EXPECT_EQ(german.QueryPrefix(), "\\StringFileInfo\\040704E4\\");
  EXPECT_EQ(Str(german.GetFileDescription()), "Versionstest");

  velmoran::test::TempRoot root;
  // Strings kept under another pair than the first translation are not seen.
  WriteElf(root / "other.so",
           "velmoran-version 1\n\\VarFileInfo\\Translation=040704E4 040904B0\n"
           "\\StringFileInfo\\040904B0\\ProductName=Velmoran\n");
  NvVersionInfo other((root / "other.so").string());
  EXPECT_EQ(other.QueryPrefix(), "\\StringFileInfo\\040704E4\\");
  EXPECT_EQ(other.GetProductName(), nullptr);
}

TEST(NvVersionInfo, WithoutUsableRecordEveryGetterIsNull) {
  velmoran::test::TempRoot root;
  WriteElf(root / "notranslation.so", "velmoran-version 1\n\\StringFileInfo\\040904B0\\ProductName=Velmoran\n");
  std::ofstream(root / "text.so") << "not a binary";
  std::string files[] = {
      std::string(VM_TESTLIB_DIR) + "/libnvma_64.so",  // built without a record
      (root / "notranslation.so").string(),
      (root / "text.so").string(),
      (root / "missing.so").string(),
      std::string(VM_VERSIONED_MODULE) + std::string(300, '/'),  // too long a path
  };
  for (auto& f : files) {
    NvVersionInfo v(f);
    EXPECT_TRUE(v.QueryPrefix().empty()) << f;
    for (Getter g : kGetters) EXPECT_EQ((v.*g)(), nullptr) << f;
  }
}

TEST(NvVersionInfo, ModulesByHandleAndTheExecutable) {
  plat::mod::HMODULE h = plat::mod::LoadLibraryPath(VM_VERSIONED_MODULE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Str(NvVersionInfo(h).GetInternalName()), "VMTEST");
  plat::mod::FreeLibrary(h);
  NvVersionInfo self(static_cast<plat::mod::HMODULE>(nullptr));
  EXPECT_EQ(Str(self.GetFileDescription()), "Module tests");
  EXPECT_EQ(Str(self.GetOriginalFilename()), "foundation_modules_tests");
}

}  // namespace

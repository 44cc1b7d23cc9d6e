// In-process servers: class keys, ProgID lookup and activation by loading
// the test server library (tests/data/inproc_server.cpp).
#include "platform/com/inproc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/com/tests/data/inproc_server.h"
#include "platform/registry/registry.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_root.h"

using namespace plat::com;
using plat::reg::Hive;
using plat::reg::Key;

namespace {

constexpr CLSID kOtherClass = MakeGuid("{5B0E61C4-3F4A-4D8E-9B57-0C1D2E3F4A5B}");

class InprocTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }

  // Calls one of the test server's exports.
  static HRESULT CallExport(const char* library, const char* name) {
    plat::mod::HMODULE module = nullptr;
    HRESULT hr = LoadInprocServer(library, module);
    if (FAILED(hr)) return hr;
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(plat::mod::GetProcAddress(module, name));
    return fn != nullptr ? fn() : E_FAIL;
  }

  // The default value (or `value`) of a key below HKEY_CLASSES_ROOT;
  // "<missing>" when it is not there.
  static std::string Read(const std::string& path, const std::string& value = "") {
    Key key;
    std::string text;
    if (Key::Open(Hive::ClassesRoot, path, key) != ERROR_SUCCESS || key.GetString(value, text) != ERROR_SUCCESS)
      return "<missing>";
    return text;
  }

  // Registers kOtherClass with its library at `path`.
  static void RegisterOther(const std::string& path) {
    InprocClass cls{kOtherClass, "Other", "Velmoran.Other.1", "Velmoran.Other", "both", path};
    ASSERT_EQ(RegisterInprocClass(cls), S_OK);
  }

  velmoran::test::TempRoot m_root;
};

TEST_F(InprocTest, RegistrationWritesTheClassKeysAndUnregistrationRemovesOnlyThem) {
  const std::string clsid = GuidToString(inproc_test::CLSID_InprocAdder);
  Key unrelated;
  ASSERT_EQ(Key::Create(Hive::ClassesRoot, "CLSID\\" + GuidToString(kOtherClass), unrelated), ERROR_SUCCESS);

  ASSERT_EQ(CallExport(INPROC_TEST_SERVER, "DllRegisterServer"), S_OK);
  EXPECT_EQ(Read("CLSID\\" + clsid), "InprocAdder Class");
  EXPECT_EQ(Read("CLSID\\" + clsid + "\\ProgID"), "Velmoran.InprocAdder.1");
  EXPECT_EQ(Read("CLSID\\" + clsid + "\\VersionIndependentProgID"), "Velmoran.InprocAdder");
  EXPECT_EQ(Read("CLSID\\" + clsid + "\\InprocServer32"), INPROC_TEST_SERVER);  // the library's own path
  EXPECT_EQ(Read("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "both");
  for (const char* progId : {"Velmoran.InprocAdder.1", "Velmoran.InprocAdder"}) {
    EXPECT_EQ(Read(progId), "InprocAdder Class") << progId;
    EXPECT_EQ(Read(std::string(progId) + "\\CLSID"), clsid) << progId;
  }
  EXPECT_EQ(Read("Velmoran.InprocAdder\\CurVer"), "Velmoran.InprocAdder.1");

  CLSID found;
  ASSERT_EQ(CLSIDFromProgID("VELMORAN.INPROCADDER", found), S_OK);
  EXPECT_EQ(found, inproc_test::CLSID_InprocAdder);
  std::string path;
  ASSERT_EQ(InprocServerPath(found, path), S_OK);
  EXPECT_EQ(path, INPROC_TEST_SERVER);

  ComPtr<inproc_test::IInprocAdder> adder;
  ASSERT_EQ(CoCreateInprocInstance(found, inproc_test::IID_IInprocAdder, adder.put_void()), S_OK);
  int32_t sum = 0;
  ASSERT_EQ(adder->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  void* none = &sum;
  EXPECT_EQ(CoCreateInprocInstance(found, IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  ASSERT_EQ(CallExport(INPROC_TEST_SERVER, "DllUnregisterServer"), S_OK);
  Key gone;
  for (const std::string& key :
       {"CLSID\\" + clsid, std::string("Velmoran.InprocAdder.1"), std::string("Velmoran.InprocAdder")})
    EXPECT_EQ(Key::Open(Hive::ClassesRoot, key, gone), ERROR_FILE_NOT_FOUND) << key;
  EXPECT_EQ(Key::Open(Hive::ClassesRoot, "CLSID\\" + GuidToString(kOtherClass), gone), ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID("Velmoran.InprocAdder", found), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInprocInstance(inproc_test::CLSID_InprocAdder, inproc_test::IID_IInprocAdder, adder.put_void()),
            REGDB_E_CLASSNOTREG);
  // Unregistering what is not registered succeeds.
  EXPECT_EQ(CallExport(INPROC_TEST_SERVER, "DllUnregisterServer"), S_OK);
}

TEST_F(InprocTest, ProgIdFollowsCurVerOnce) {
  RegisterOther("/nowhere/libother.so");
  // A newer version: CurVer wins over the version-independent key's own CLSID.
  InprocClass newer{inproc_test::CLSID_InprocAdder, "Other 2", "Velmoran.Other.2", "Velmoran.Other", "both",
                    "/nowhere/libother.so"};
  ASSERT_EQ(RegisterInprocClass(newer), S_OK);
  Key key;
  ASSERT_EQ(Key::Open(Hive::ClassesRoot, "Velmoran.Other\\CLSID", key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", GuidToString(kOtherClass)), ERROR_SUCCESS);

  CLSID found;
  ASSERT_EQ(CLSIDFromProgID("Velmoran.Other", found), S_OK);
  EXPECT_EQ(found, inproc_test::CLSID_InprocAdder);
  ASSERT_EQ(CLSIDFromProgID("Velmoran.Other.1", found), S_OK);
  EXPECT_EQ(found, kOtherClass);

  // A CurVer naming a missing ProgID, an unknown ProgID, a CLSID key that is no GUID.
  ASSERT_EQ(Key::Open(Hive::ClassesRoot, "Velmoran.Other\\CurVer", key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", "Velmoran.Other.3"), ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID("Velmoran.Other", found), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromProgID("Velmoran.Nothing", found), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromProgID("", found), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(Key::Open(Hive::ClassesRoot, "Velmoran.Other.1\\CLSID", key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", "not a guid"), ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID("Velmoran.Other.1", found), REGDB_E_CLASSNOTREG);

  // Without ProgIDs there are no keys of their own to write or remove.
  InprocClass bare{kOtherClass, "Bare", "", "", "both", "/x.so"};
  EXPECT_EQ(RegisterInprocClass(bare), E_INVALIDARG);
  EXPECT_EQ(UnregisterInprocClass(bare), E_INVALIDARG);
}

TEST_F(InprocTest, ActivationRefusesWhatCannotBeTrusted) {
  velmoran::test::TempFolder folder("inproc");
  const auto copy = [&](const std::string& name, mode_t fileMode, mode_t dirMode) {
    std::filesystem::path dir = folder / name;
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(INPROC_TEST_SERVER, dir / "libserver.so");
    chmod((dir / "libserver.so").c_str(), fileMode);
    chmod(dir.c_str(), dirMode);
    return (dir / "libserver.so").string();
  };
  const std::string linked = (folder / "linked.so").string();
  ASSERT_EQ(symlink(INPROC_TEST_SERVER, linked.c_str()), 0);
  const std::string text = (folder / "text.so").string();
  velmoran::test::WriteFileBytes(text, "not a library");
  chmod(text.c_str(), 0644);
  const std::string othersFile = copy("others", 0755, 0755);
  if (velmoran::test::CanSwitchAccounts()) {
    ASSERT_EQ(chown(othersFile.c_str(), velmoran::test::kOtherAccount, velmoran::test::kOtherAccount), 0);
  }

  struct Case {
    const char* name;
    std::string path;  // empty: the class is not registered
    HRESULT expected;
  };
  const Case cases[] = {
      {"not registered", "", REGDB_E_CLASSNOTREG},
      {"relative path", "libserver.so", E_ACCESSDENIED},
      {"writable by others", copy("file0666", 0666, 0755), E_ACCESSDENIED},
      {"writable by the group", copy("file0775", 0775, 0755), E_ACCESSDENIED},
      {"folder writable by others", copy("dir0777", 0755, 0777), E_ACCESSDENIED},
      {"symbolic link", linked, E_ACCESSDENIED},
      {"another account's file", othersFile,
       velmoran::test::CanSwitchAccounts() ? E_ACCESSDENIED : CLASS_E_CLASSNOTAVAILABLE},
      {"missing file", (folder / "missing.so").string(), CO_E_DLLNOTFOUND},
      {"not a library", text, CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", INPROC_TEST_SERVER_BARE, CO_E_ERRORINDLL},
      {"class not in the library", INPROC_TEST_SERVER, CLASS_E_CLASSNOTAVAILABLE},
      {"a safe copy", copy("safe", 0755, 0755), CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const auto& c : cases) {
    Key::DeleteTree(Hive::ClassesRoot, "CLSID");
    if (!c.path.empty()) RegisterOther(c.path);
    void* out = &folder;
    EXPECT_EQ(CoCreateInprocInstance(kOtherClass, IID_IUnknown, &out), c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
  std::string why;
  plat::mod::HMODULE module = nullptr;
  EXPECT_EQ(LoadInprocServer("libserver.so", module, &why), E_ACCESSDENIED);
  EXPECT_EQ(why, "the path is not absolute");
}

TEST_F(InprocTest, OneLibraryServesManyThreads) {
  ASSERT_EQ(CallExport(INPROC_TEST_SERVER, "DllRegisterServer"), S_OK);
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(8, E_FAIL);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      ComPtr<inproc_test::IInprocAdder> adder;
      int32_t sum = 0;
      results[i] =
          CoCreateInprocInstance(inproc_test::CLSID_InprocAdder, inproc_test::IID_IInprocAdder, adder.put_void());
      if (SUCCEEDED(results[i])) results[i] = adder->Add(static_cast<int32_t>(i), 1, &sum);
      if (SUCCEEDED(results[i]) && sum != static_cast<int32_t>(i) + 1) results[i] = E_UNEXPECTED;
    });
  for (auto& t : threads) t.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);

  plat::mod::HMODULE first = nullptr;
  plat::mod::HMODULE second = nullptr;
  ASSERT_EQ(LoadInprocServer(INPROC_TEST_SERVER, first), S_OK);
  ASSERT_EQ(LoadInprocServer(INPROC_TEST_SERVER, second), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(plat::mod::GetProcAddress(first, "DllRegisterServer"))),
            INPROC_TEST_SERVER);
  EXPECT_EQ(ModulePathOf(nullptr), "");
}

}  // namespace

#include "foundation/modules/delay_loading.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;

namespace {

// A fresh machine with the trace log in it; undoes every process-wide state
// the delay loading keeps.
class DelayLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    NvModulesResetForTests();
    DebugResetForTests();
    m_log = (m_root / "trace.log").string();
    DebugSetLogFile(m_log.c_str(), "w");
    g_debugOutput = true;
  }
  void TearDown() override {
    CleanupDelayLoading();
    g_debugOutput = false;
    DebugResetForTests();
    NvModulesResetForTests();
    plat::reg::ResetForTests();
  }

  std::string Log() const {
    std::ifstream in(m_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  void SetImagePath(const std::string& value) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", value, true), ERROR_SUCCESS);
  }
  void SetInstallRoot(const std::string& value) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, "Software\\Quillet\\Norvane", k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("InstallationRootDirectory", value), ERROR_SUCCESS);
  }
  // Project directory <root>/bin holding the given libraries; common
  // directory <root>/shared/Common holding the others named.
  void Install(const std::vector<std::string>& inProject, const std::vector<std::string>& inCommon) {
    fs::create_directories(m_root / "bin");
    fs::create_directories(m_root / "shared/Common");
    SetImagePath("\"" + (m_root / "bin/nvavmsed").string() + "\" -Service");
    SetInstallRoot((m_root / "shared").string());
    for (auto& l : inProject) fs::copy_file(fs::path(VM_TESTLIB_DIR) / l, m_root / "bin" / l);
    for (auto& l : inCommon) fs::copy_file(fs::path(VM_TESTLIB_DIR) / l, m_root / "shared/Common" / l);
  }
  // The file a late-bound import was taken from.
  static std::string SourceOf(plat::mod::DelayImportBase& import) {
    Dl_info info{};
    if (dladdr(import.Bind(), &info) == 0 || info.dli_fname == nullptr) return std::string();
    return info.dli_fname;
  }

  velmoran::test::TempRoot m_root;
  std::string m_log;
};

TEST_F(DelayLoading, ProjectPathIsTheServiceImageDirectory) {
  struct Case { const char* image; std::string expected; } cases[] = {
      {"\"C:\\Program Files\\Velmoran\\NVAVMSED.exe\" -Service", "C:\\Program Files\\Velmoran\\"},
      {"/opt/velmoran/bin/nvavmsed", "/opt/velmoran/bin/"},
      {"\"/opt/vel moran/nvavmsed\"", "/opt/vel moran/"},
      {"C:\\a/b\\nvavmsed", "C:\\a/b\\"},
      {"nvavmsed", ""},
  };
  for (auto& c : cases) {
    NvModulesResetForTests();
    SetImagePath(c.image);
    EXPECT_EQ(NvGetProjectPath(), c.expected) << c.image;
  }
  NvModulesResetForTests();
  SetImagePath(std::string(300, 'x') + "/nvavmsed");
  EXPECT_EQ(NvGetProjectPath(), "");
}

TEST_F(DelayLoading, MissingServiceKeyIsTracedAndGivesNoPath) {
  EXPECT_EQ(NvGetProjectPath(), "");
  EXPECT_TRUE(Logged("Failed to open registry SYSTEM\\CurrentControlSet\\Services\\NVAVMSED\n"));
  EXPECT_EQ(NvGetAgentCommonPath(), "");
}

TEST_F(DelayLoading, CommonPathIsBelowTheInstallationRoot) {
  struct Case { const char* root; const char* expected; } cases[] = {
      {"/opt/quillet", "/opt/quillet/Common/"},
      {"/opt/quillet/", "/opt/quillet/Common/"},
      {"C:\\Quillet\\", "C:\\Quillet\\Common/"},
      {"\"/opt/q\"", "/opt/q\"/Common/"},
      {"", ""},
  };
  for (auto& c : cases) {
    NvModulesResetForTests();
    SetInstallRoot(c.root);
    EXPECT_EQ(NvGetAgentCommonPath(), c.expected) << c.root;
  }
}

TEST_F(DelayLoading, AllLibrariesInTheProjectDirectory) {
  Install({"libnvpmapi_64.so", "libnvlapi64.so", "libnvma_64.so"}, {});
  ASSERT_TRUE(InitializeDelayLoading());
  std::string project = (m_root / "bin/").string();
  EXPECT_EQ(SourceOf(nvdl::ZbpInitLibrary), project + "libnvpmapi_64.so");
  for (const char* line : {"InitializeDelayLoading()\n", "load_common_libraries()\n",
                           "DelayLoadNotificationHook: PreLoadLibrary : 'libnvpmapi_64.so'\n",
                           "NVPMAPI successfully loaded.\n", "NVLD successfully loaded.\n",
                           "NVMA successfully loaded.\n"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_TRUE(Logged("LoadLibrary('" + project + "libnvma_64.so') Succeeded\n"));
  EXPECT_TRUE(plat::mod::IsLibraryLoaded("libnvma_64.so"));
  // Another holder of the policy library: clean-up frees it as well.
  plat::mod::HMODULE extra = plat::mod::LoadLibraryPath(project + "libnvpmapi_64.so");
  ASSERT_NE(extra, nullptr);

  CleanupDelayLoading();
  EXPECT_TRUE(Logged("FreeLibrary('libnvpmapi_64.so')\n"));
  EXPECT_FALSE(Logged("FreeLibrary('libnvpmapi.so')"));
  EXPECT_TRUE(Logged("CleanupDelayLoading()\n"));
  for (const char* lib : {"libnvpmapi_64.so", "libnvlapi64.so", "libnvma_64.so"}) {
    EXPECT_FALSE(plat::mod::IsLibraryLoaded(lib)) << lib;
  }
}

TEST_F(DelayLoading, AgentLibraryOnlyInTheCommonDirectory) {
  Install({"libnvpmapi_64.so", "libnvlapi64.so"}, {"libnvma_64.so"});
  ASSERT_TRUE(InitializeDelayLoading());
  std::string common = NvGetAgentCommonPath();
  EXPECT_TRUE(Logged("LoadLibrary('" + common + "libnvma_64.so') Succeeded\n"));
  EXPECT_EQ(SourceOf(nvdl::NVMADelayLoadInitialize), common + "libnvma_64.so");
}

TEST_F(DelayLoading, MissingLocalisationLibraryStopsBeforeTheAgentLibrary) {
  Install({"libnvpmapi_64.so", "libnvma_64.so"}, {});
  EXPECT_FALSE(InitializeDelayLoading());
  std::string log = Log();
  size_t ok = log.find("NVPMAPI successfully loaded.\n");
  size_t failed = log.find("Cannot load NVLD Library!\n");
  ASSERT_NE(ok, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(ok, failed);
  for (const char* line : {"LoadLibrary('libnvlapi64.so') Failed\n", "dlFailureHook()\n",
                           "DelayLoadFailureHook: LoadLibrary failed\n"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_FALSE(Logged("'libnvma_64.so'"));
  EXPECT_FALSE(plat::mod::IsLibraryLoaded("libnvma_64.so"));
}

TEST_F(DelayLoading, UnknownDirectoriesFailButHooksStayInstalled) {
  EXPECT_FALSE(InitializeDelayLoading());
  EXPECT_TRUE(Logged("Can't find the project path.\n"));
  EXPECT_TRUE(Logged("Can't find the NVMA COMMON path.\n"));
  EXPECT_FALSE(Logged("load_common_libraries()"));
  // Registered later, the common directory is found on first use.
  Install({}, {"libnvpmapi_64.so"});
  NvModulesResetForTests();
  EXPECT_EQ(NvProbeDelayLoad(nvdl::ZbpInitLibrary), 0);
  EXPECT_TRUE(Logged("DelayLoadNotificationHook: PreLoadLibrary : 'libnvpmapi_64.so'\n"));
}

TEST_F(DelayLoading, ProbeReportsAFailedBindingAsOne) {
  Install({"libnvpmapi_64.so"}, {});
  plat::mod::SetDelayLoadHooks(DelayLoadNotificationHook, DelayLoadFailureHook);
  NvDelayLoadFailure rec{7, "x", "y"};
  EXPECT_EQ(NvProbeDelayLoad(nvdl::NVMADelayLoadInitialize, &rec), 1);
  EXPECT_EQ(rec.result, 1);
  EXPECT_TRUE(rec.library.empty());
  EXPECT_TRUE(rec.function.empty());
  EXPECT_EQ(NvProbeDelayLoad(nvdl::ZbpInitLibrary, &rec), 0);
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(NvProbeDelayLoad([] { throw 5; }), 1);

  // A missing function goes to the failure hook as well.
  static constinit plat::mod::DelayImport<int32_t()> missing{nvdl::g_nvpmapi, "ZbpNoSuchFunction"};
  EXPECT_EQ(NvProbeDelayLoad(missing), 1);
  EXPECT_TRUE(Logged("DelayLoadFailureHook: GetProcAddress failed\n"));
}

}  // namespace

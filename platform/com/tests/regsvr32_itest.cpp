// The regsvr32 program against the test server library: registration, /u,
// /s and the libraries it refuses, each with its exit status and line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/com/inproc.h"
#include "platform/com/tests/data/inproc_server.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_root.h"

namespace {

struct Outcome {
  DWORD exitCode = 0;
  std::string output;  // standard output and error together
};

Outcome Regsvr32(const std::vector<std::string>& args, const std::string& root = "") {
  plat::proc::SpawnOptions options;
  if (!root.empty()) options.setEnv["VELMORAN_ROOT"] = root;
  options.argv = {REGSVR32_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.captureOutput = true;
  plat::proc::Process process;
  Outcome run;
  EXPECT_EQ(plat::proc::Process::Spawn(options, process), ERROR_SUCCESS);
  EXPECT_EQ(process.ReadOutput(run.output, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(process.Wait(30000), WAIT_OBJECT_0);
  run.exitCode = process.ExitCode();
  return run;
}

class Regsvr32Test : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }

  static bool Registered() {
    plat::com::CLSID clsid;
    return plat::com::CLSIDFromProgID(inproc_test::kVersionIndependentProgId, clsid) == S_OK;
  }

  velmoran::test::TempRoot m_root;  // the child inherits VELMORAN_ROOT
};

TEST_F(Regsvr32Test, RegistersAndUnregistersInTheMachineRoot) {
  Outcome run = Regsvr32({INPROC_TEST_SERVER});
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.output, std::string("regsvr32: DllRegisterServer in ") + INPROC_TEST_SERVER + " succeeded\n");
  EXPECT_TRUE(Registered());

  run = Regsvr32({"/U", "/s", INPROC_TEST_SERVER});
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(Registered());
}

TEST_F(Regsvr32Test, RefusedLibrariesMissingExportsAndBadArgumentsFail) {
  velmoran::test::TempFolder folder("regsvr32");
  const std::string open = (folder / "libopen.so").string();
  std::filesystem::copy_file(INPROC_TEST_SERVER, open);
  chmod(open.c_str(), 0777);
  struct Case {
    std::vector<std::string> args;
    DWORD exitCode;
    std::string output;
  };
  const Case cases[] = {
      {{"libinproc_server.so"},
       3,
       "regsvr32: cannot load libinproc_server.so: the path is not absolute (0x80070005)\n"},
      {{open},
       3,
       "regsvr32: cannot load " + open +
           ": not a regular file of root or this account closed to others for writing (0x80070005)\n"},
      {{"/s", open}, 3, ""},
      {{(folder / "missing.so").string()},
       3,
       "regsvr32: cannot load " + (folder / "missing.so").string() + ": No such file or directory (0x800401F8)\n"},
      {{"/u", INPROC_TEST_SERVER_BARE},
       4,
       std::string("regsvr32: ") + INPROC_TEST_SERVER_BARE + " has no DllUnregisterServer export\n"},
      {{"/x", INPROC_TEST_SERVER}, 1, "usage: regsvr32 [/u] [/s] <absolute path of the library>\n"},
      {{}, 1, "usage: regsvr32 [/u] [/s] <absolute path of the library>\n"},
      {{INPROC_TEST_SERVER, INPROC_TEST_SERVER}, 1, "usage: regsvr32 [/u] [/s] <absolute path of the library>\n"},
  };
  for (const auto& c : cases) {
    Outcome run = Regsvr32(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.output;
    EXPECT_EQ(run.output, c.output);
  }
  EXPECT_FALSE(Registered());

  // A registry that others may write to is not used: the call fails.
  std::filesystem::create_directories(folder / "root" / "registry");
  chmod((folder / "root" / "registry").c_str(), 0777);
  Outcome run = Regsvr32({INPROC_TEST_SERVER}, (folder / "root").string());
  EXPECT_EQ(run.exitCode, 5u);
  EXPECT_EQ(
      run.output.rfind(std::string("regsvr32: DllRegisterServer in ") + INPROC_TEST_SERVER + " failed: 0x8007", 0), 0u)
      << run.output;
}

}  // namespace

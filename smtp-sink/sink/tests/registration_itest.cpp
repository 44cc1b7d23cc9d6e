// The sink registered by the regsvr32 program: its binding, and the trace
// it writes in that host.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/sink_module.h"
#include "standins/exchange/seo/seo.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink {
namespace {

namespace seo = velmoran::exchange::seo;
namespace fs = std::filesystem;

DWORD Regsvr32(const std::vector<std::string>& args) {
  plat::proc::SpawnOptions options;
  options.argv = {REGSVR32_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.captureOutput = true;
  plat::proc::Process process;
  std::string output;
  EXPECT_EQ(plat::proc::Process::Spawn(options, process), ERROR_SUCCESS);
  EXPECT_EQ(process.ReadOutput(output, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(process.Wait(30000), WAIT_OBJECT_0);
  return process.ExitCode();
}

TEST(Regsvr32, RegistersTheBindingOnceDisablesItAndTraces) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  const std::string type = plat::com::GuidToString(seo::kSmtpSourceType);
  const seo::EventSource source{type, "{11111111-2222-3333-4444-555555555501}", "SMTPSVC1"};
  ASSERT_EQ(seo::AddSource(type, source.id, source.displayName), S_OK);
  // The library in a folder of its own, where its trace goes.
  fs::path dir = root / "sink";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::path library = dir / "libnvsmtphk.so";
  fs::copy_file(NVSMTPHK_MODULE, library);

  ASSERT_EQ(Regsvr32({library.string()}), 0u);
  ASSERT_EQ(Regsvr32({library.string()}), 0u);
  std::vector<seo::Binding> bindings;
  const std::string event = plat::com::GuidToString(seo::kRoutingEventType);
  ASSERT_EQ(seo::GetBindings(source, event, bindings), S_OK);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_TRUE(bindings[0].enabled);
  std::string path;
  EXPECT_EQ(plat::com::InprocServerPath(CLSID_SmtpHook, path), S_OK);
  EXPECT_EQ(path, library.string());

  ASSERT_EQ(Regsvr32({"/u", library.string()}), 0u);
  ASSERT_EQ(seo::GetBindings(source, event, bindings), S_OK);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_FALSE(bindings[0].enabled);

  int traces = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("nvsmtphk_", 0) != 0 || entry.path().extension() != ".log") continue;
    ++traces;
    std::string text = velmoran::test::ReadFileBytes(entry.path());
    EXPECT_NE(text.find("current process is : regsvr32"), std::string::npos) << text;
    EXPECT_TRUE(text.find("DllRegisterServer()") != std::string::npos ||
                text.find("DllUnregisterServer()") != std::string::npos)
        << text;
  }
  EXPECT_GE(traces, 1);
}

}  // namespace
}  // namespace velmoran::smtpsink

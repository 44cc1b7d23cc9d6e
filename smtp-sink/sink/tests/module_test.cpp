// Start-up failures and their back-off, the host programs that get a trace,
// and the registration of the sink.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/sink_module.h"
#include "standins/exchange/seo/seo.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink {
namespace {

namespace seo = velmoran::exchange::seo;

class StartupFailure : public ::testing::Test {
 protected:
  void SetUp() override { test::ResetStartupFailures(); }
  void TearDown() override {
    test::FailStartupPart("");
    test::ResetStartupFailures();
  }
  velmoran::test::TempRoot m_root;
};

TEST_F(StartupFailure, IsUndoneAndRetriedWithAGrowingBackoff) {
  plat::TestClock clock;
  test::FailStartupPart("language");  // after the stop event
  EXPECT_FALSE(start_up());
  EXPECT_EQ(Library().startupFailures(), 1);
  EXPECT_EQ(Library().stopEvent(), nullptr);
  EXPECT_TRUE(IsServiceDown());
  // (ms to advance, failures afterwards): no attempt before the back-off
  // has passed, which doubles per failure; no attempt count gives up.
  struct Step {
    uint32_t advance;
    int failures;
  } steps[] = {{0, 1},
               {kStartupRetryFirstMs - 1, 1},
               {1, 2},
               {kStartupRetryFirstMs, 2},
               {kStartupRetryFirstMs, 3},
               {4 * kStartupRetryFirstMs, 4},
               {kStartupRetryMaxMs, 5},
               {kStartupRetryMaxMs, 6}};
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    EXPECT_FALSE(start_up());
    EXPECT_EQ(Library().startupFailures(), s.failures) << "after " << s.advance << " ms";
    EXPECT_FALSE(Library().initialized());
  }
  EXPECT_EQ(Library().settings(), nullptr);
}

TEST(ModuleTrace, AThirdHostProgramWritesNoTrace) {
  velmoran::test::TempRoot root;
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  std::filesystem::path dir = std::filesystem::path(NVSMTPHK_MODULE).parent_path();
  auto traces = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("nvsmtphk_", 0) == 0) ++n;
    return n;
  };
  int before = traces();
  void* library = dlopen(NVSMTPHK_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "DllGetClassObject"), nullptr);
  EXPECT_EQ(dlsym(library, "start_up"), nullptr);  // nothing else is exported
  // It stays loaded, as a host keeps it.
  EXPECT_EQ(traces(), before);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override { m_source = AddServer("{11111111-2222-3333-4444-555555555501}", "SMTPSVC1"); }

  seo::EventSource AddServer(const std::string& id, const std::string& name) {
    const std::string type = plat::com::GuidToString(seo::kSmtpSourceType);
    EXPECT_EQ(seo::AddSource(type, id, name), S_OK);
    return seo::EventSource{type, id, name};
  }
  std::vector<seo::Binding> Bindings(const seo::EventSource& source) {
    std::vector<seo::Binding> bindings;
    EXPECT_EQ(seo::GetBindings(source, plat::com::GuidToString(seo::kRoutingEventType), bindings), S_OK);
    return bindings;
  }

  velmoran::test::TempRoot m_root;
  seo::EventSource m_source;
};

TEST_F(Registration, TwiceGivesOneEnabledBindingAndUnregisteringDisablesIt) {
  seo::EventSource other = AddServer("{11111111-2222-3333-4444-555555555502}", "smtpsvc2");
  seo::EventSource foreign = AddServer("{11111111-2222-3333-4444-555555555503}", "NNTPSVC1");
  ASSERT_EQ(RegisterServer(NVSMTPHK_MODULE), S_OK);
  ASSERT_EQ(RegisterServer(NVSMTPHK_MODULE), S_OK);
  for (const seo::EventSource& source : {m_source, other}) {
    auto bindings = Bindings(source);
    ASSERT_EQ(bindings.size(), 1u) << source.displayName;
    const seo::Binding& b = bindings[0];
    EXPECT_EQ(b.id, plat::com::GuidToString(CLSID_SmtpHook));
    EXPECT_EQ(b.displayName, kSmtpHookProgId);
    EXPECT_EQ(b.sinkClass, kSmtpHookProgId);
    EXPECT_TRUE(b.enabled);
    ASSERT_EQ(b.sourceProperties.size(), 2u);
    EXPECT_EQ(b.sourceProperties[0].name, "Rule");
    EXPECT_EQ(b.sourceProperties[0].text, kBindingRule);
    EXPECT_EQ(b.sourceProperties[1].name, "priority");
    EXPECT_EQ(b.sourceProperties[1].number, kBindingPriority);
  }
  EXPECT_TRUE(Bindings(foreign).empty());
  plat::com::CLSID clsid{};
  EXPECT_EQ(plat::com::CLSIDFromProgID(kSmtpHookProgId, clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_SmtpHook);

  ASSERT_EQ(UnregisterServer(NVSMTPHK_MODULE), S_OK);
  auto bindings = Bindings(m_source);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_FALSE(bindings[0].enabled);
  EXPECT_EQ(plat::com::CLSIDFromProgID(kSmtpHookProgId, clsid), plat::com::REGDB_E_CLASSNOTREG);
}

TEST(RegistrationWithoutServers, Succeeds) {
  velmoran::test::TempRoot root;
  EXPECT_EQ(RegisterServer(NVSMTPHK_MODULE), S_OK);
}

}  // namespace
}  // namespace velmoran::smtpsink

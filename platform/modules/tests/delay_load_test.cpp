#include "platform/modules/delay_load.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace plat::mod;

constinit DelayLoadLibrary g_plain{VM_PLAIN_LIB};
constinit DelayImport<int()> g_answer{g_plain, "vm_modtest_answer"};
constinit DelayImport<int()> g_missingFunction{g_plain, "vm_modtest_no_such_function"};
constinit DelayLoadLibrary g_absent{"libvm_modtest_absent.so"};
constinit DelayImport<int()> g_absentFunction{g_absent, "vm_modtest_answer"};

std::vector<unsigned> g_events;
std::vector<unsigned> g_failures;
HMODULE g_supply = nullptr;

void* RecordNotify(unsigned event, DelayLoadInfo&) {
  g_events.push_back(event);
  return event == kDelayPreLoadLibrary ? g_supply : nullptr;
}
void* RecordFailure(unsigned event, DelayLoadInfo& info) {
  g_failures.push_back(event);
  EXPECT_FALSE(info.error.empty());
  return nullptr;
}

class DelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_failures.clear();
    g_supply = nullptr;
    SetDelayLoadHooks(RecordNotify, RecordFailure);
  }
  void TearDown() override {
    UnloadAllDelayLoaded();
    SetDelayLoadHooks(nullptr, nullptr);
  }
};

TEST_F(DelayLoad, FirstCallBindsOnceAndUnloadForgetsTheBinding) {
  EXPECT_EQ(g_plain.Handle(), nullptr);
  EXPECT_EQ(g_answer(), 42);
  EXPECT_EQ(g_events, (std::vector<unsigned>{kDelayStartProcessing, kDelayPreLoadLibrary,
                                             kDelayPreGetProcAddress, kDelayEndProcessing}));
  EXPECT_NE(g_plain.Handle(), nullptr);
  g_events.clear();
  EXPECT_EQ(g_answer(), 42);
  EXPECT_TRUE(g_events.empty());

  EXPECT_TRUE(UnloadAllDelayLoaded());
  EXPECT_EQ(g_plain.Handle(), nullptr);
  EXPECT_FALSE(UnloadAllDelayLoaded());
  EXPECT_EQ(g_answer(), 42);
  EXPECT_EQ(g_events.size(), 4u);
}

TEST_F(DelayLoad, ModuleSuppliedByTheHookIsUsed) {
  g_supply = LoadLibraryPath(VM_PLAIN_LIB);
  ASSERT_NE(g_supply, nullptr);
  EXPECT_EQ(g_answer(), 42);
  EXPECT_EQ(g_plain.Handle(), g_supply);
  EXPECT_TRUE(g_failures.empty());
}

TEST_F(DelayLoad, FailuresReachTheFailureHookAndThrow) {
  try {
    g_missingFunction();
    FAIL() << "no exception";
  } catch (const DelayLoadError& e) {
    EXPECT_EQ(e.Event(), kDelayFailGetProc);
    EXPECT_EQ(e.Function(), "vm_modtest_no_such_function");
    EXPECT_EQ(e.Library(), VM_PLAIN_LIB);
  }
  try {
    g_absentFunction();
    FAIL() << "no exception";
  } catch (const DelayLoadError& e) {
    EXPECT_EQ(e.Event(), kDelayFailLoadLibrary);
    EXPECT_EQ(e.Library(), "libvm_modtest_absent.so");
  }
  EXPECT_EQ(g_failures, (std::vector<unsigned>{kDelayFailGetProc, kDelayFailLoadLibrary}));
  EXPECT_EQ(g_absent.Handle(), nullptr);
  // The library that did load keeps working.
  EXPECT_EQ(g_answer(), 42);
}

}  // namespace

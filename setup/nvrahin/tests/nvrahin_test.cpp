// libnvrahin.so's fixed answers, called as the engine calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

class Nvrahin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(m_module, nullptr) << dlerror(); }
  void TearDown() override {
    if (m_module != nullptr) dlclose(m_module);
  }
  template <typename Fn>
  Fn Find(const char* name) {
    return reinterpret_cast<Fn>(dlsym(m_module, name));
  }
  void* m_module = dlopen(NVRAHIN_MODULE, RTLD_NOW | RTLD_LOCAL);
};

TEST_F(Nvrahin, FixedAnswers) {
  using Wizard = int32_t (*)(int32_t, void*, int32_t);
  auto wizard = Find<Wizard>("PlugInShowWizard");
  ASSERT_NE(wizard, nullptr);
  int window = 0;
  EXPECT_EQ(wizard(0, nullptr, 1), 4);
  EXPECT_EQ(wizard(9, &window, 0), 0);
  EXPECT_EQ(wizard(0, &window, -1), 4);
  using Post = int32_t (*)();
  EXPECT_EQ(Find<Post>("PlugInPostInstall")(), 7);
  using Verify = int32_t (*)(int32_t, const char*, void*);
  using Path = int32_t (*)(const char*);
  using Uninstall = int32_t (*)(void*, const char*);
  EXPECT_EQ(Find<Verify>("PlugInVerifyConflicts")(1, "/no/such.ini", nullptr), 0);
  for (const char* name : {"PlugInRemoveConflicts", "PlugInInstall"}) EXPECT_EQ(Find<Path>(name)("x"), 0) << name;
  for (const char* name : {"PlugInInitialize", "PlugInPreInstall"}) EXPECT_EQ(Find<Post>(name)(), 0) << name;
  for (const char* name : {"PlugInPreUnInstall", "PlugInUnInstall", "PlugInPostUnInstall"})
    EXPECT_EQ(Find<Uninstall>(name)(nullptr, "rb.log"), 0) << name;
  for (const char* name : {"PlugInPostInstallRestart", "_UninstInitialize@12", "_UninstUnInitialize@12",
                           "_UninstInitialize", "_UninstUnInitialize"})
    EXPECT_EQ(dlsym(m_module, name), nullptr) << name << " is not exported";
}

TEST_F(Nvrahin, BuffersAreFilledWithinTheirSize) {
  using Buffer = int32_t (*)(char*, int32_t);
  auto section = Find<Buffer>("PlugInIniFileSection");
  auto lastError = Find<Buffer>("PlugInGetLastError");
  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(section(buffer, 5), 0);
  EXPECT_EQ(std::string(buffer, 6), "nvrahx") << "five bytes, no terminator";
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(section(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "nvrahin.dll");
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(lastError(buffer, 0), 0);
  EXPECT_EQ(buffer[0], 'x') << "size 0 leaves the buffer untouched";
  EXPECT_EQ(lastError(buffer, 8), 0);
  EXPECT_EQ(std::string(buffer, 9), std::string(8, '\0') + "x");
}

}  // namespace

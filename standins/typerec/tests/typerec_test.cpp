// The type recognition stand-in: its database life (check, load, keep the old
// one) and recognition through the caller's callbacks.
#include "standins/typerec/typerec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "tests/support/temp_root.h"

namespace velmoran::typerec {
namespace {

const std::string kProgram("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10);

// Callbacks over one in-memory object, whatever the name.
std::string g_object;
size_t g_at = 0;
int32_t Open(const char* name, int32_t, void** handle) {
  if (std::strcmp(name, "missing") == 0) return FTR_E_OPEN;
  g_at = 0;
  *handle = &g_object;
  return 0;
}
int32_t Close(void*) { return 0; }
int32_t Read(void*, void* buffer, uint32_t count, uint32_t* read) {
  size_t n = std::min<size_t>(count, g_object.size() - g_at);
  std::memcpy(buffer, g_object.data() + g_at, n);
  g_at += n;
  *read = static_cast<uint32_t>(n);
  return 0;
}

class TypeRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FTR_CALLBACKS cb{sizeof(FTR_CALLBACKS), &Open, &Close, &Read, nullptr, nullptr, nullptr, &std::malloc,
                     &std::free, {}};
    ASSERT_EQ(typerecInitialize(&cb), FTR_OK);
  }
  void TearDown() override { typerecTerminate(); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (m_root / name).string();
    std::ofstream(path) << text;
    return path;
  }
  static bool Knows(const std::string& data, std::string* extensions = nullptr) {
    FTR_RESULT r;
    bool known = typerecRecognizeMemory(data.data(), data.size(), "x", &r) == FTR_OK;
    if (extensions) *extensions = r.extensions;
    return known;
  }

  test::TempRoot m_root;
  const std::string m_database = plat::ExecutableDir() + "typemagic.def";
};

TEST_F(TypeRecognitionTest, NewDatabasesReplaceTheOldOneOnlyWhenTheyLoad) {
  const std::string bad = Write("bad.def", "0\tstrin\tMZ\tbroken\n");
  const std::string empty = Write("empty.def", "# no rules\n");
  EXPECT_FALSE(Knows(kProgram)) << "nothing is known before a database";
  EXPECT_EQ(typerecLoadDatabase(bad.c_str()), FTR_E_NO_DATABASE);

  struct Step {
    std::string path;
    int32_t check;
    int32_t load;
  } steps[] = {
      {m_database, FTR_OK, FTR_OK},
      {(m_root / "absent.def").string(), FTR_E_DATABASE_MISSING, FTR_E_INVALID_DATABASE},
      {bad, FTR_E_INVALID_DATABASE, FTR_E_INVALID_DATABASE},
      {empty, FTR_E_INVALID_DATABASE, FTR_E_INVALID_DATABASE},
      {m_root.path().string(), FTR_E_INVALID_DATABASE, FTR_E_INVALID_DATABASE},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(typerecCheckDatabase(s.path.c_str()), s.check) << s.path;
    EXPECT_EQ(typerecLoadDatabase(s.path.c_str()), s.load) << s.path;
    std::string extensions;
    EXPECT_TRUE(Knows(kProgram, &extensions)) << "the database in use stays after " << s.path;
    EXPECT_EQ(extensions, "exe com");
  }
}

TEST_F(TypeRecognitionTest, RecognisesTheHeadReadThroughTheCallbacks) {
  ASSERT_EQ(typerecLoadDatabase(m_database.c_str()), FTR_OK);
  struct Case {
    std::string object;
    int32_t rc;
    std::string extensions, name;
  } cases[] = {
      {kProgram + std::string(100000, 'x'), FTR_OK, "exe com", "application/x-dosexec"},
      {"%PDF-1.4\n", FTR_OK, "pdf", "application/pdf"},
      {"plain words\n", FTR_E_NOT_RECOGNIZED, "", ""},
      {"", FTR_E_NOT_RECOGNIZED, "", ""},
  };
  for (const Case& c : cases) {
    g_object = c.object;
    FTR_RESULT r;
    EXPECT_EQ(typerecRecognize("object", &r), c.rc) << c.object.substr(0, 8);
    EXPECT_STREQ(r.extensions, c.extensions.c_str());
    EXPECT_STREQ(r.name, c.name.c_str());
  }
  FTR_RESULT r;
  EXPECT_EQ(typerecRecognize("missing", &r), FTR_E_OPEN);
}

}  // namespace
}  // namespace velmoran::typerec

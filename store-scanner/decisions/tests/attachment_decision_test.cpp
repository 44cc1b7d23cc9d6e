#include "store-scanner/decisions/attachment_decision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace velmoran::storescan {
namespace {

CMatchlistEntry List(const char* filter) {
  CMatchlistEntry e;
  e.m_active = true;
  e.m_name = filter;
  e.m_type = 1;
  e.m_filter = filter;
  return e;
}

Recogniser Answer(int32_t status, std::vector<std::string> extensions, int* calls = nullptr) {
  return [=](FTR_EXTERNAL_IF*) {
    if (calls) ++*calls;
    return Recognition{status, extensions};
  };
}

TEST(AttachmentShouldBeProcessed, ByNameAlone) {
  const CMatchlistEntry inc = List("*.exe\n*.com"), exc = List("*.txt\n*.com");
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {{"", true}, {"a.exe", true}, {"a.com", false}, {"a.txt", false}, {"a.doc", false}};
  for (const Case& c : cases)
    EXPECT_EQ(AttachmentShouldBeProcessed(c.name, inc, exc, nullptr, false, Answer(5, {})), c.expected) << c.name;
}

// A rule whose list names no defined file list scans everything but what
// its exclusions name; a defined list is taken as it is.
TEST(AttachmentShouldBeProcessed, AnUndefinedListScansEveryAttachment) {
  const CMatchlistEntry undefined, exc = List("*.txt"), inc = List("*.exe");
  for (bool recognition : {false, true}) {
    const CMatchlistEntry& every = ScanListOrEveryFile(undefined);
    EXPECT_TRUE(AttachmentShouldBeProcessed("clam.exe", every, exc, nullptr, recognition, Answer(2, {})));
    EXPECT_TRUE(AttachmentShouldBeProcessed("clam.bin", every, exc, nullptr, recognition, Answer(2, {})));
    EXPECT_FALSE(AttachmentShouldBeProcessed("notes.txt", every, exc, nullptr, recognition, Answer(0, {"txt"})));
    EXPECT_EQ(&ScanListOrEveryFile(inc), &inc);
  }
}

TEST(AttachmentShouldBeProcessed, WithRecognition) {
  const CMatchlistEntry inc = List("*.exe"), exc = List("*.txt"), none;
  struct Case {
    const char* name;
    const CMatchlistEntry* exc;
    int32_t status;
    std::vector<std::string> ext;
    bool expected;
  } cases[] = {
      // Excluded by name, content is a program, report.exe is included.
      {"report.txt", &exc, 0, {"exe"}, true},
      // Excluded and the content confirms the extension.
      {"report.txt", &exc, 0, {"TXT"}, false},
      // A name without a dot is tried as "README." with each extension.
      {"README", &none, 0, {"bin", "exe"}, true},
      {"README", &none, 0, {"bin"}, false},
      // A failed recognition scans; "not recognised" is success without types.
      {"photo.jpg", &none, 5, {}, true},
      {"photo.jpg", &none, 2, {}, false},
      {"report.txt", &exc, 2, {}, false},
      // Included and not excluded: no recognition needed.
      {"tool.exe", &none, 5, {}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AttachmentShouldBeProcessed(c.name, inc, *c.exc, nullptr, true, Answer(c.status, c.ext)), c.expected)
        << c.name << " status " << c.status;
}

TEST(AttachmentShouldBeProcessed, RecognisesAtMostOnce) {
  int calls = 0;
  EXPECT_FALSE(AttachmentShouldBeProcessed("a.txt", List("*.exe"), List("*.txt"), nullptr, true,
                                           Answer(0, {"doc"}, &calls)));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(AttachmentShouldBeProcessed("a.exe", List("*.exe"), CMatchlistEntry{}, nullptr, true,
                                          Answer(0, {}, &calls)));
  EXPECT_EQ(calls, 0);
}

// A stream over bytes in memory, as the store's item wrapper gives it.
class MemoryStream : public FTR_EXTERNAL_IF {
 public:
  explicit MemoryStream(std::string data) : m_data(std::move(data)) {}
  int32_t GetPosition(uint32_t* p) override { return *p = m_pos, 0; }
  int32_t Seek(int32_t offset, uint16_t origin) override {
    if (origin != 0) return 15;
    m_pos = static_cast<uint32_t>(offset);
    return 0;
  }
  int32_t GetSize(uint32_t* s) override { return *s = static_cast<uint32_t>(m_data.size()), 0; }
  int32_t Read(void* buffer, uint32_t count, uint32_t* read) override {
    uint32_t n = m_pos >= m_data.size() ? 0 : std::min<uint32_t>(count, static_cast<uint32_t>(m_data.size()) - m_pos);
    std::memcpy(buffer, m_data.data() + m_pos, n);
    m_pos += n;
    *read = n;
    return 0;
  }

 private:
  std::string m_data;
  uint32_t m_pos = 0;
};

TEST(AttachmentShouldBeProcessed, RealRecogniserReadsTheStream) {
  ASSERT_TRUE(scanclient::ftr_initialize());
  ASSERT_TRUE(scanclient::ftr_updateMagicDatabase((plat::ExecutableDir() + scanclient::kTypeDatabaseName).c_str()));
  std::string program = "MZ";
  program.resize(512, '\0');
  MemoryStream stream(program);
  EXPECT_TRUE(AttachmentShouldBeProcessed("notes.txt", List("*.exe"), List("*.txt"), &stream, true));
  MemoryStream text("just some words\n");
  EXPECT_FALSE(AttachmentShouldBeProcessed("notes.txt", List("*.exe"), List("*.txt"), &text, true));
  scanclient::ftr_terminate();
}

}  // namespace
}  // namespace velmoran::storescan

// The one attachment decision: names as a client saves them, the real type
// in place of the name, and content the recogniser cannot name, for a rule
// that scans and one that strips.
#include "scan-client/filetype/attachment_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "scan-client/filetype/tests/memory_stream.h"

namespace velmoran::scanclient {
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
  return [=] {
    if (calls) ++*calls;
    return Recognition{status, extensions};
  };
}

constexpr int32_t kFailed = 5;  // any status but 0 and 2
constexpr AttachmentRule kScan = AttachmentRule::kScan;
constexpr AttachmentRule kStrip = AttachmentRule::kStrip;

TEST(AttachmentDecision, ByNameAlone) {
  const CMatchlistEntry inc = List("*.exe\n*.com"), exc = List("*.txt\n*.com");
  struct Case {
    const char* name;
    bool applies;
  } cases[] = {{"", true},
               {"a.exe", true},
               {"a.com", false},
               {"a.txt", false},
               {"a.doc", false},
               // Trailing dots and blanks go, as a client saving the file drops them.
               {"a.exe.", true},
               {"a.exe . .", true},
               {"a.txt..", false},
               {"a.com ", false},
               {"...", false}};
  for (AttachmentRule rule : {kScan, kStrip})
    for (const Case& c : cases)
      EXPECT_EQ(AttachmentRuleApplies(rule, c.name, inc, exc, false, Answer(kFailed, {})), c.applies) << c.name;
}

// A rule whose list names no defined file list scans everything but what
// its exclusions name; a defined list is taken as it is.
TEST(AttachmentDecision, AnUndefinedListScansEveryAttachment) {
  const CMatchlistEntry undefined, exc = List("*.txt"), inc = List("*.exe");
  for (bool recognition : {false, true}) {
    const CMatchlistEntry& every = ScanListOrEveryFile(undefined);
    EXPECT_TRUE(AttachmentRuleApplies(kScan, "clam.exe", every, exc, recognition, Answer(2, {})));
    EXPECT_TRUE(AttachmentRuleApplies(kScan, "clam.bin", every, exc, recognition, Answer(2, {})));
    EXPECT_FALSE(AttachmentRuleApplies(kScan, "notes.txt", every, exc, recognition, Answer(0, {"txt"})));
    EXPECT_EQ(&ScanListOrEveryFile(inc), &inc);
  }
}

TEST(AttachmentDecision, WithRecognition) {
  const CMatchlistEntry inc = List("*.exe"), exc = List("*.txt"), none;
  struct Case {
    const char* name;
    const CMatchlistEntry* exc;
    int32_t status;
    std::vector<std::string> ext;
    bool scan;   // a rule that selects what is scanned
    bool strip;  // the same lists as a rule that strips
  } cases[] = {
      // Excluded by name, the content is a program, report.exe is included.
      {"report.txt", &exc, 0, {"exe"}, true, true},
      {"report.txt. ", &exc, 0, {"exe"}, true, true},
      // Excluded and the content confirms the extension, in any case.
      {"report.txt", &exc, 0, {"TXT"}, false, false},
      {"report.txt..", &exc, 0, {"doc", "txt"}, false, false},
      // On neither list: the types are tried in their order.
      {"photo.jpg", &none, 0, {"doc", "exe"}, true, true},
      {"photo.jpg", &exc, 0, {"doc", "txt"}, false, false},
      // A name without a dot is tried as "README." with each extension.
      {"README", &none, 0, {"bin", "exe"}, true, true},
      {"README", &none, 0, {"bin"}, false, false},
      // Nothing recognised, no type or a failure: scanned, never stripped by
      // type, whatever the name says.
      {"photo.jpg", &none, 2, {}, true, false},
      {"photo.jpg", &none, 0, {}, true, false},
      {"photo.jpg", &none, kFailed, {}, true, false},
      {"report.txt", &exc, 2, {}, true, false},
      {"report.txt", &exc, kFailed, {}, true, false},
      // Included and not excluded: the name decides, no recognition needed.
      {"tool.exe", &none, kFailed, {}, true, true},
      {"tool.exe.", &none, 2, {}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttachmentRuleApplies(kScan, c.name, inc, *c.exc, true, Answer(c.status, c.ext)), c.scan)
        << c.name << " status " << c.status;
    EXPECT_EQ(AttachmentRuleApplies(kStrip, c.name, inc, *c.exc, true, Answer(c.status, c.ext)), c.strip)
        << c.name << " status " << c.status;
  }
}

TEST(AttachmentDecision, RecognisesAtMostOnce) {
  int calls = 0;
  EXPECT_FALSE(AttachmentRuleApplies(kScan, "a.txt", List("*.exe"), List("*.txt"), true, Answer(0, {"doc"}, &calls)));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(AttachmentRuleApplies(kScan, "a.exe", List("*.exe"), CMatchlistEntry{}, true, Answer(0, {}, &calls)));
  EXPECT_EQ(calls, 0);
}

TEST(AttachmentDecision, SplitsRecognisedTypes) {
  using Types = std::vector<std::string>;
  EXPECT_EQ(SplitRecognisedExtensions(" exe  zip\t txt "), (Types{"exe", "zip", "txt"}));
  EXPECT_EQ(SplitRecognisedExtensions("  \t "), Types{});
  EXPECT_EQ(SplitRecognisedExtensions(nullptr), Types{});
  EXPECT_EQ(SplitRecognisedExtensions("exe \xFF"), Types{});
  // The text is read up to its 256th character.
  const std::string long255(255, 'a');
  EXPECT_EQ(SplitRecognisedExtensions((long255 + " exe").c_str()), Types{long255});
  EXPECT_EQ(SplitRecognisedExtensions((long255 + "bc").c_str()), Types{long255 + "b"});
  // Only a recognised status carries types.
  EXPECT_EQ(RecognitionOf(0, "exe zip").extensions, (Types{"exe", "zip"}));
  EXPECT_EQ(RecognitionOf(2, "exe").extensions, Types{});
  EXPECT_EQ(ComparableFileName("evil.exe . ."), "evil.exe");
  EXPECT_EQ(ComparableFileName(". ."), "");
}

using test::MemoryStream;

TEST(AttachmentDecision, RealRecogniserReadsTheStream) {
  ASSERT_TRUE(ftr_initialize());
  ASSERT_TRUE(ftr_updateMagicDatabase((plat::ExecutableDir() + kTypeDatabaseName).c_str()));
  std::string program = "MZ";
  program.resize(512, '\0');
  MemoryStream stream(program);
  EXPECT_TRUE(AttachmentRuleApplies(kScan, "notes.txt", List("*.exe"), List("*.txt"), true,
                                    [&] { return RecogniseStream(&stream); }));
  // A shell script named as one: the type confirms the exclusion.
  MemoryStream script("#!/bin/sh\necho hello\n");
  EXPECT_FALSE(AttachmentRuleApplies(kScan, "run.sh", List("*.exe"), List("*.sh"), true,
                                     [&] { return RecogniseStream(&script); }));
  // Plain words are of no type the database knows: scanned, not stripped.
  MemoryStream text("just some words\n");
  EXPECT_EQ(RecogniseStream(&text).status, kFtrNotRecognised);
  EXPECT_TRUE(AttachmentRuleApplies(kScan, "notes.txt", List("*.exe"), List("*.txt"), true,
                                    [&] { return RecogniseStream(&text); }));
  EXPECT_FALSE(AttachmentRuleApplies(kStrip, "notes.txt", List("*.exe"), List("*.txt"), true,
                                     [&] { return RecogniseStream(&text); }));
  EXPECT_EQ(RecogniseStream(nullptr).status, kFtrNotRecognised);
  ftr_terminate();
}

}  // namespace
}  // namespace velmoran::scanclient

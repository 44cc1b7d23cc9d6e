#include "lib/scan/protocol/suspicion_texts.h"

#include <gtest/gtest.h>

namespace nvavsd::suspicion {
namespace {

TEST(SuspicionTexts, EachTextHasOneRecogniser) {
  struct Case {
    std::string text;
    bool password, nesting, disallowed;
  };
  const Case cases[] = {
      {kPasswordProtectedArchive, true, false, false},
      {"PASSWORD protected ARCHIVE", true, false, false},
      {kExceededNestingLevel, false, true, false},
      {DisallowedFileInArchive("setup.exe"), false, false, true},
      {"disallowed FILE () inside Archive", false, false, true},
      // A member's name cannot make the text another suspicion.
      {DisallowedFileInArchive(kPasswordProtectedArchive), false, false, true},
      {DisallowedFileInArchive(") inside archive"), false, false, true},
      // Texts that only hold or begin like one are ordinary suspicions.
      {"Password protected archive (a.zip)", false, false, false},
      {" Exceeded maximum nesting level", false, false, false},
      {"Disallowed file a.exe inside a.zip", false, false, false},
      {"Disallowed file (a.exe", false, false, false},
      {"Disallowed file () inside archiveX", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPasswordProtectedArchive(c.text), c.password);
    EXPECT_EQ(IsExceededNestingLevel(c.text), c.nesting);
    EXPECT_EQ(IsDisallowedFileInArchive(c.text), c.disallowed);
  }
  EXPECT_EQ(DisallowedFileInArchive("a b.exe"), "Disallowed file (a b.exe) inside archive");
}

}  // namespace
}  // namespace nvavsd::suspicion

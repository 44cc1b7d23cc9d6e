// Attachment selection by name and real type, the signature and extension
// tests and part names, with the decisive trace line of each decision.
#include "smtp-sink/scanner/attachment_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/ops/message_ops.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

CMatchlistEntry AttachmentSelectionPatterns(const char* filter) {
  CMatchlistEntry list;
  list.m_active = true;
  list.m_name = "list";
  list.m_type = 1;
  list.m_filter = filter;
  return list;
}

TEST(AttachmentSelection, DecidesByNameAndRealType) {
  struct Case {
    const char* name;
    const char* include;
    const char* exclude;
    const char* types;
    bool processed;
    const char* via;  // a line traced on the way, or null
    const char* decision;
  };
  const char* const kUnconfirmed = "Extension is 'excluded', but isn't confirmed by FTR.\n";
  const char* const kNeither = "Atachment is excluded (extension is not 'included' nor 'excluded')\n";
  const char* const kNoneIncluded = "Atachment is excluded (FTR-detected extensions are not at 'included' list\n";
  const Case cases[] = {
      // An exclusion the real type confirms, in any letter case.
      {"report.exe", "*.txt\n", "*.exe\n", "exe", false, "FTR is to be used\n",
       "Atachment is excluded (extension is 'excluded' and confirmed by FTR)\n"},
      {"Report.EXE", "*.txt\n", "*.exe\n", "txt exe", false, "FTR is to be used\n", "confirmed by FTR)\n"},
      // Not confirmed: the real type in place of the extension decides.
      {"report.exe", "*.txt\n", "*.exe\n", "txt", true, kUnconfirmed,
       "Atachment is included ('txt' FTR extension is 'included')\n"},
      {"report.exe", "*.doc\n", "*.exe\n", "txt", false, kUnconfirmed, kNoneIncluded},
      // On neither list: the types are tried in their order.
      {"photo.jpg", "*.exe\n*.zip\n", "*.bat\n", "exe zip", true, kNeither, "('exe' FTR extension"},
      {"photo.jpg", "*.zip\n", "*.bat\n", "exe zip", true, "Check 2 FTR extensions\n", "('zip' FTR extension"},
      {"photo.jpg", "*.doc\n", "*.bat\n", "exe zip", false, kNeither, kNoneIncluded},
      {"photo.jpg", "*.jpg\n", "*.bat\n", "exe", true, "FTR is to be used\n",
       "Atachment is included (extension is 'included')\n"},
      // Without extension the candidate is the whole name, a dot and the type.
      {"readme", "readme.exe\n", "*.bat\n", "exe", true, nullptr, "('exe' FTR extension"},
      // Runs of blanks make no empty type; only blanks, none or null: by name.
      {"photo.jpg", "*.zip\n", "*.bat\n", "exe  zip", true, "Check 2 FTR extensions\n", "('zip' FTR extension"},
      {"photo.jpg", "*.jpg\n", "*.bat\n", "   ", true, "FTR is disabled\n",
       "Atachment is included (extension is 'included')\n"},
      {"photo.jpg", "*.zip\n", "*.bat\n", "", false, "FTR is disabled\n", kNeither},
      {"report.exe", "*.exe\n", "*.exe\n", nullptr, false, "FTR is disabled\n",
       "Atachment is excluded (extension is 'excluded')\n"},
      {nullptr, "*.txt\n", "*.exe\n", "exe", false, "attachmentShouldBeProcessed('')\n", kNoneIncluded},
      // Names as the file system stores them: trailing dots and blanks go.
      {"evil.exe.", "*.exe\n", "*.bat\n", nullptr, true, "attachmentShouldBeProcessed('evil.exe')\n",
       "Atachment is included (extension is 'included')\n"},
      {"evil.exe . .", "*.exe\n", "*.bat\n", nullptr, true, nullptr,
       "Atachment is included (extension is 'included')\n"},
      {"run.bat..", "*\n", "*.bat\n", nullptr, false, nullptr, "Atachment is excluded (extension is 'excluded')\n"},
  };
  test::TempRoot root;
  for (const Case& c : cases) {
    const std::string label = std::string(c.name ? c.name : "(null)") + " / " + (c.types ? c.types : "(null)");
    test::TraceCapture trace(root.path());
    EXPECT_EQ(attachmentShouldBeProcessed(c.name, AttachmentSelectionPatterns(c.include),
                                          AttachmentSelectionPatterns(c.exclude), c.types),
              c.processed)
        << label;
    if (c.via) {
      EXPECT_EQ(trace.Count(c.via), 1u) << label << "\n" << trace.Text();
    }
    EXPECT_EQ(trace.Count(c.decision), 1u) << label << "\n" << trace.Text();
  }
}

TEST(AttachmentSelection, SplitsRecognisedTypes) {
  using Types = std::vector<std::string>;
  EXPECT_EQ(SplitRecognisedExtensions(" exe  zip\t txt "), (Types{"exe", "zip", "txt"}));
  EXPECT_EQ(SplitRecognisedExtensions("  \t "), Types{});
  EXPECT_EQ(SplitRecognisedExtensions(nullptr), Types{});
  EXPECT_EQ(SplitRecognisedExtensions("exe \xFF"), Types{});
  // The text is read up to its 256th character.
  const std::string long255(255, 'a');
  EXPECT_EQ(SplitRecognisedExtensions((long255 + " exe").c_str()), Types{long255});
  EXPECT_EQ(SplitRecognisedExtensions((long255 + "bc").c_str()), Types{long255 + "b"});
}

TEST(AttachmentSelection, SignaturesNeedMoreThanTheirBytes) {
  const std::string tnef("\x78\x9F\x3E\x22", 4);
  const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    std::string bytes;
    bool tnef;
    bool ole;
  };
  const Case cases[] = {
      {tnef, false, false},     {tnef + "x", true, false}, {ole, false, false},
      {ole + "x", false, true}, {"", false, false},        {"\x78\x9F\x3E\x21x", false, false},
  };
  for (const Case& c : cases) {
    const mime::CMfcString text(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(HasTnefSignature(&text), c.tnef) << c.bytes.size();
    EXPECT_EQ(HasOleSignature(&text), c.ole) << c.bytes.size();
  }
  EXPECT_FALSE(HasTnefSignature(nullptr));
  EXPECT_FALSE(HasOleSignature(nullptr));
}

TEST(AttachmentSelection, MatchesExtension) {
  const std::string longExtension(256, 'x');
  struct Case {
    std::string name;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"mail.eml", "EML", true},
      {"Mail.Eml ", "EML", true},
      {"mail.eml.txt", "EML", false},
      {"eml", "EML", false},
      {"mail.", "EML", false},
      {"", "EML", false},
      {"mail.eml", "", false},
      {"mail.eml", nullptr, false},
      {"mail.eml", "e?l", true},
      {"mail.EML", "e*", true},
      {"mail.txt", "e*", false},
      {"makefile", "*", false},
      {"a." + longExtension + "yy", longExtension.c_str(), true},
      {"mail.eml.", "EML", true},
      {"mail.eml . ", "e?l", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesExtension(c.name, c.pattern), c.matches)
        << c.name.substr(0, 20) << " / " << (c.pattern ? c.pattern : "(null)");
}

TEST(AttachmentSelection, PartNameOrDefault) {
  const char* const kMail =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"report.exe\"\r\n"
      "\r\n"
      "MZ\r\n"
      "--b\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "hello\r\n"
      "--b--\r\n";
  mime::CMfcMessage* message = mime::NewMessage(mime::CMfcString(kMail));
  ASSERT_NE(message, nullptr);
  const struct {
    int32_t index;
    const char* name;
  } cases[] = {{0, "report.exe"}, {1, "nameless_attachment_1"}, {2, ""}, {-1, ""}};
  for (const auto& c : cases) {
    const mime::CMfcString name = GetPartNameOrDefault(message, c.index);
    EXPECT_EQ(std::string(name.data(), name.length()), c.name) << c.index;
  }
  mime::DeleteMessage(message);
}

}  // namespace
}  // namespace velmoran::smtpsink

// The signature and extension tests and part names of the part walk (the
// attachment decision by name and real type is the scan client's).
#include "smtp-sink/scanner/attachment_selection.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/ops/message_ops.h"

namespace velmoran::smtpsink {
namespace {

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

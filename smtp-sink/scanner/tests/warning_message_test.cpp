// The warning messages: the MIME warning's fields and parts, the TNEF
// warning's fields, attributes and properties read back with our TNEF
// parser, the header-safe From and Subject, and the search for the warned
// mail's winmail.dat part.
#include "smtp-sink/scanner/warning_message.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "mime/rtf_compressed.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_message.h"
#include "platform/text.h"
#include "smtp-sink/scanner/rtf_body.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

namespace tb = mime::testing;

std::string WarningMessageS(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
mime::CMfcString WarningMessageM(const std::string& s) {
  return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size()));
}

struct Field {
  std::string name;
  std::string body;
};

// The top-level fields of a message text, in order.
std::vector<Field> FieldsOf(const std::string& text) {
  mime::MfcMessageHolder message(mime::NewMessage(WarningMessageM(text)));
  std::vector<Field> fields;
  for (mime::CMfcField* f = message->Headers()->FirstField(); f != nullptr; f = f->Next())
    fields.push_back({WarningMessageS(f->FieldNameStr()), WarningMessageS(f->FieldBodyStr())});
  return fields;
}

std::vector<std::string> NamesOf(const std::vector<Field>& fields) {
  std::vector<std::string> names;
  for (const Field& f : fields) names.push_back(f.name);
  return names;
}

std::string BodyOf(const std::vector<Field>& fields, const std::string& name) {
  for (const Field& f : fields)
    if (plat::IEquals(f.name, name)) return f.body;
  return "(none)";
}

const std::string kWarnedMail =
    "Received: from a by b\r\n"
    "Date: Tue, 5 Mar 2024 09:07:02 +0100\r\n"
    "Message-ID: <warned-1@example.test>\r\n"
    "Return-Path: <alice@example.test>\r\n"
    "To: bob@example.test,\r\n carol@example.test\r\n"
    "Cc: dave@example.test\r\n"
    "Subject: Quarterly report\r\n"
    "From: alice@example.test\r\n"
    "X-Mailer: test\r\n"
    "\r\n"
    "The report.\r\n";

TEST(MimeWarning, FieldsAndPartsInTheirOrder) {
  mime::MfcMessageHolder warned(mime::NewMessage(WarningMessageM(kWarnedMail)));
  const std::string body = "A virus was found in the mail \xE2\x80\x9Cx\xE2\x80\x9D.\nIt was removed.";
  mime::MfcMessageHolder warning(CreateMimeWarn({"postmaster@example.test", "Virus found", body, warned.Get()}));
  ASSERT_TRUE(warning);
  const std::string text = WarningMessageS(warning->AsString());
  const std::vector<Field> fields = FieldsOf(text);
  // The copied fields in the list's order under its names; the warned
  // mail's Message-ID takes the place of the new one.
  EXPECT_EQ(NamesOf(fields), (std::vector<std::string>{"MIME-Version", "Message-Id", "Content-Type", "to", "cc",
                                                       "return-path", "date", "From", "Subject"}));
  EXPECT_EQ(BodyOf(fields, "message-id"), "<warned-1@example.test>");
  EXPECT_EQ(BodyOf(fields, "to"), "bob@example.test,\r\n carol@example.test");
  EXPECT_EQ(BodyOf(fields, "date"), "Tue, 5 Mar 2024 09:07:02 +0100");
  EXPECT_EQ(BodyOf(fields, "from"), "postmaster@example.test");
  EXPECT_EQ(BodyOf(fields, "subject"), "Virus found");
  EXPECT_EQ(BodyOf(fields, "content-type").rfind("multipart/mixed", 0), 0u);

  mime::MfcMessageHolder parsed(mime::NewMessage(WarningMessageM(text)));
  ASSERT_EQ(mime::GetNumParts(parsed.Get()), 2);
  mime::CMfcBodyPart* textPart = parsed->Body()->BodyPartAt(0);
  mime::CMfcHeaders* h = textPart->Headers();
  EXPECT_EQ(WarningMessageS(h->FindField("content-type")->FieldBodyStr()), "text/plain;\r\n\tcharset=\"utf-8\"");
  EXPECT_EQ(WarningMessageS(h->FindField("content-transfer-encoding")->FieldBodyStr()), "base64");
  EXPECT_FALSE(h->HasField("content-disposition"));
  mime::CMfcString decoded;
  ASSERT_TRUE(mime::ExtractAttachmentToString(parsed.Get(), 0, decoded));
  EXPECT_EQ(WarningMessageS(decoded), body);

  mime::CMfcBodyPart* mailPart = parsed->Body()->BodyPartAt(1);
  h = mailPart->Headers();
  EXPECT_EQ(WarningMessageS(h->FindField("content-type")->FieldBodyStr()), "message/rfc822");
  EXPECT_EQ(WarningMessageS(h->FindField("content-transfer-encoding")->FieldBodyStr()), "8bit");
  EXPECT_EQ(WarningMessageS(h->FindField("content-disposition")->FieldBodyStr()), "attachment");
  EXPECT_NE(text.find("\r\n\r\n" + kWarnedMail), std::string::npos);
  EXPECT_EQ(WarningMessageS(mailPart->Body()->AsString()).rfind(kWarnedMail, 0), 0u);
}

TEST(MimeWarning, PartsFollowWhatIsGiven) {
  mime::MfcMessageHolder warned(mime::NewMessage(WarningMessageM(kWarnedMail)));
  struct Case {
    const char* what;
    std::string body;
    bool withWarned;
    std::vector<std::string> partTypes;
  };
  const Case cases[] = {
      {"no warned mail: the text only, no copied field", "Text", false, {"text/plain"}},
      {"no text: the warned mail alone", "", true, {"message/rfc822"}},
      {"text that is no UTF-8: left out", "caf\xE9", true, {"message/rfc822"}},
  };
  for (const Case& c : cases) {
    mime::MfcMessageHolder warning(
        CreateMimeWarn({"p@example.test", "S", c.body, c.withWarned ? warned.Get() : nullptr}));
    ASSERT_TRUE(warning) << c.what;
    const std::string text = WarningMessageS(warning->AsString());
    mime::MfcMessageHolder parsed(mime::NewMessage(WarningMessageM(text)));
    ASSERT_EQ(mime::GetNumParts(parsed.Get()), static_cast<int32_t>(c.partTypes.size())) << c.what;
    for (size_t i = 0; i < c.partTypes.size(); ++i) {
      mime::CMfcString type;
      mime::GetPartMimeType(parsed.Get(), static_cast<int32_t>(i), type);
      EXPECT_EQ(WarningMessageS(type), c.partTypes[i]) << c.what;
    }
    if (!c.withWarned) {
      EXPECT_EQ(NamesOf(FieldsOf(text)),
                (std::vector<std::string>{"MIME-Version", "Message-Id", "Content-Type", "From", "Subject"}));
      EXPECT_NE(BodyOf(FieldsOf(text), "message-id"), "<warned-1@example.test>");
    }
  }
}

// From and Subject come from templates filled with the warned mail's own
// subject and sender: they must not add fields to the warning.
TEST(MimeWarning, FromAndSubjectAreHeaderSafe) {
  struct Case {
    std::string from;
    std::string subject;
    std::string fromField;
    std::string subjectField;
  };
  const Case cases[] = {
      {"p@example.test", "x\r\nBcc: victim@evil.test", "p@example.test", "xBcc: victim@evil.test"},
      {"a\nTo: x@evil.test <p@example.test>",
       "a\x01"
       "b\tc\x7F"
       "d",
       "aTo: x@evil.test <p@example.test>", "abcd"},
      {"Pr\xC3\xBC"
       "fer <p@example.test>",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "=?utf-8?B?UHLDvGZlcg==?= <p@example.test>", "=?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?="},
  };
  for (const Case& c : cases) {
    mime::MfcMessageHolder warning(CreateMimeWarn({c.from, c.subject, "Text", nullptr}));
    ASSERT_TRUE(warning);
    const std::vector<Field> fields = FieldsOf(WarningMessageS(warning->AsString()));
    EXPECT_EQ(NamesOf(fields),
              (std::vector<std::string>{"MIME-Version", "Message-Id", "Content-Type", "From", "Subject"}))
        << c.subject;
    EXPECT_EQ(BodyOf(fields, "from"), c.fromField);
    EXPECT_EQ(BodyOf(fields, "subject"), c.subjectField);
    std::u16string decoded;
    mime::DecodeEncodedWordsToWide(WarningMessageM(c.subjectField), decoded, 65001);
    EXPECT_EQ(plat::Utf16ToUtf8(decoded), c.subjectField.find("=?") == 0 ? c.subject : c.subjectField);
  }
}

// ---------------------------------------------------------------- TNEF

constexpr uint32_t kPrMessageFlags = 0x0E070003;
constexpr uint32_t kPrMsgStatus = 0x0E170003;
constexpr uint32_t kPrSenderNameA = 0x0C1A001E;
constexpr uint32_t kPrMessageAttachments = 0x0E12000D;

const std::string kGuid("\xD7\xA1\xB5\x03\xF6\x10\xD2\x11\x9A\x1C\x00\x40\x95\x50\x50\x23", 16);

// A warned TNEF message: key 0x1234, subject, sender and (when given) flags.
std::string WarnedTnef(bool withFlags) {
  std::vector<std::string> props = {tb::PropString(mime::kPrSubject, "Quarterly report"),
                                    tb::PropString(mime::kPrSenderEmailAddress, "alice@example.test"),
                                    tb::PropObject(kPrMessageAttachments, "TABLE")};
  if (withFlags) props.push_back(tb::PropU32(kPrMessageFlags, 0x31));
  return tb::Stream(tb::Record(1, mime::kAttTnefVersion, tb::Le32(0x00010000)) +
                        tb::Record(1, mime::kAttMsgProps, tb::PropList(props)) +
                        tb::Attachment("report.txt", "figures"),
                    0x1234);
}

std::string Base64(const std::string& bytes) {
  mime::CMfcString out;
  mime::EncodeBase64(WarningMessageM(bytes), out);
  return WarningMessageS(out);
}

// A mail carrying a TNEF part named `name` (headers of the part given whole).
std::string TnefMail(const std::string& correlator, const std::string& partHeaders, const std::string& bytes) {
  return "To: bob@example.test\r\n"
         "Subject: Quarterly report\r\n"
         "Message-ID: <tnef-1@example.test>\r\n" +
         correlator +
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "See the attachment.\r\n"
         "--b1\r\n" +
         partHeaders + "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes) + "\r\n--b1--\r\n";
}

const std::string kCorrelator = "x-ms-tnef-correlator: <abc@example.test>\r\n";
const std::string kWinmailPart = "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n";

std::vector<uint32_t> IdsOf(const std::vector<mime::CMfcTnefAttribute>& records) {
  std::vector<uint32_t> ids;
  for (const auto& r : records) ids.push_back(r.Id());
  return ids;
}

std::vector<uint32_t> TagsOf(const mime::CMfcTnefPropertyList& list) {
  std::vector<uint32_t> tags;
  for (const auto& p : list.Properties()) tags.push_back(p.Tag());
  return tags;
}

std::string ValueOf(const mime::CMfcTnefPropertyList& list, uint32_t tag) {
  mime::CMfcString out;
  if (const mime::CMfcTnefProperty* p = list.Find(tag)) p->ValueText(out);
  return WarningMessageS(out);
}

std::string RecordData(const mime::CMfcTnefAttribute& record) {
  return std::string(reinterpret_cast<const char*>(record.Data()), static_cast<size_t>(record.Length()));
}

TEST(TnefWarning, FieldsAttributesAndPropertiesInTheirOrder) {
  mime::MfcMessageHolder warned(
      mime::NewMessage(WarningMessageM(TnefMail(kCorrelator, kWinmailPart, WarnedTnef(true)))));
  const std::string body = "A virus was found.\nIt was removed.";
  mime::MfcMessageHolder warning(
      CreateTnefWarn({"postmaster@example.test", "Virus gefunden \xC3\xA4", body, warned.Get(), -1}));
  ASSERT_TRUE(warning);
  const std::string text = WarningMessageS(warning->AsString());
  const std::vector<Field> fields = FieldsOf(text);
  EXPECT_EQ(NamesOf(fields),
            (std::vector<std::string>{"MIME-Version", "Message-Id", "to", "From", "Subject", "Content-Type",
                                      "Content-Disposition", "x-ms-tnef-correlator", "Content-Transfer-Encoding"}));
  EXPECT_EQ(BodyOf(fields, "message-id"), "<tnef-1@example.test>");
  EXPECT_EQ(BodyOf(fields, "content-type"), "application/ms-tnef; name=\"winmail.dat\"");
  EXPECT_EQ(BodyOf(fields, "content-disposition"), "attachment; filename=\"winmail.dat\"");
  EXPECT_EQ(BodyOf(fields, "content-transfer-encoding"), "base64");
  EXPECT_EQ(BodyOf(fields, "subject"), "=?utf-8?B?VmlydXMgZ2VmdW5kZW4gw6Q=?=");
  const std::string correlator = BodyOf(fields, "x-ms-tnef-correlator");
  EXPECT_TRUE(std::regex_match(correlator, std::regex("0{12}[0-9]{17}[0-9A-NP-Z]{3}"))) << correlator;

  mime::MfcMessageHolder parsed(mime::NewMessage(WarningMessageM(text)));
  mime::CMfcString stream;
  ASSERT_TRUE(mime::ExtractAttachmentToString(parsed.Get(), 0, stream));
  mime::CMfcTnefMessage tnef(stream, nullptr);
  EXPECT_FALSE(tnef.ParseFailed());  // parses: the key is read
  EXPECT_EQ(tnef.Key(), 0x1234);
  const auto& records = tnef.MessageAttributes();
  ASSERT_EQ(IdsOf(records), (std::vector<uint32_t>{mime::kAttTnefVersion, mime::kAttOemCodepage, mime::kAttMessageClass,
                                                   mime::kAttMsgProps}));
  EXPECT_EQ(RecordData(records[0]), tb::Le32(0x00010000));
  EXPECT_EQ(RecordData(records[1]), tb::Le32(65001) + tb::Le32(0));
  EXPECT_EQ(RecordData(records[2]), std::string("IPM.Note", 9));

  const mime::CMfcTnefPropertyList props(records[3]);
  EXPECT_EQ(TagsOf(props),
            (std::vector<uint32_t>{0x007F0102, 0x0C1F001F, 0x0037001F, 0x0E1F000B, 0x0FFE0003, 0x3FDE0003, 0x3FFD0003,
                                   0x340D0003, 0x0002000B, 0x0FF80102, 0x0FFA0102, 0x30070040, 0x0E070003, 0x0E170003,
                                   0x10090102, 0x0E12000D}));
  EXPECT_EQ(ValueOf(props, 0x007F0102), correlator + std::string(1, '\0'));
  EXPECT_EQ(ValueOf(props, 0x0C1F001F), tb::Utf16("postmaster@example.test"));
  EXPECT_EQ(ValueOf(props, 0x0037001F), tb::Utf16("Virus gefunden \xE4"));
  EXPECT_EQ(ValueOf(props, 0x0E1F000B), tb::Le32(0));
  EXPECT_EQ(ValueOf(props, 0x0FFE0003), tb::Le32(5));
  EXPECT_EQ(ValueOf(props, 0x3FDE0003), tb::Le32(65001));
  EXPECT_EQ(ValueOf(props, 0x3FFD0003), tb::Le32(65001));
  EXPECT_EQ(ValueOf(props, 0x340D0003), tb::Le32(0x0005BFFD));
  EXPECT_EQ(ValueOf(props, 0x0002000B), tb::Le32(1));
  EXPECT_EQ(ValueOf(props, 0x0FF80102), kGuid);
  EXPECT_EQ(ValueOf(props, 0x0FFA0102), kGuid);
  const std::string created = ValueOf(props, 0x30070040);
  ASSERT_EQ(created.size(), 8u);
  const uint64_t fileTime = tb::ReadLe32(created, 0) | (uint64_t{tb::ReadLe32(created, 4)} << 32);
  const uint64_t unixSeconds = fileTime / 10'000'000 - 11644473600ull;
  EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(time(nullptr)), 60.0);
  EXPECT_EQ(ValueOf(props, 0x0E070003), tb::Le32(0x2010));
  EXPECT_EQ(ValueOf(props, 0x0E170003), tb::Le32(1));
  EXPECT_EQ(ValueOf(props, 0x0E12000D), "TABLE");
  const std::string packed = ValueOf(props, 0x10090102);
  bool compressed = false;
  const std::string rtf =
      WarningMessageS(mime::DecompressRtf(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), compressed));
  EXPECT_TRUE(compressed);
  mime::CMfcString expected;
  BuildRtfFromText(u" \nA virus was found.\nIt was removed.", expected);
  EXPECT_EQ(rtf, WarningMessageS(expected));
  std::u16string plain;
  ASSERT_TRUE(GetANSIBodyFromRTF(WarningMessageM(packed), plain));
  EXPECT_NE(plain.find(u"A virus was found."), std::u16string::npos);

  ASSERT_EQ(tnef.Attachments().size(), 1u);
  const mime::CMfcTnefAttachment& attachment = tnef.Attachments()[0];
  EXPECT_EQ(IdsOf(attachment.Attributes()),
            (std::vector<uint32_t>{mime::kAttAttachRenddata, mime::kAttAttachTitle, mime::kAttAttachment}));
  EXPECT_EQ(RecordData(attachment.Attributes()[0]),
            std::string("\x01\x00\x00\x00\x00\x00\x20\x00\x20\x00\x00\x00\x00\x00", 14));
  EXPECT_EQ(RecordData(attachment.Attributes()[1]), std::string("Quarterly report", 17));
  const mime::CMfcTnefPropertyList& list = attachment.PropertyLists()[0];
  EXPECT_EQ(TagsOf(list), (std::vector<uint32_t>{0x3001001E, 0x0FFE0003, 0x37140003, 0x0E200003, 0x0E210003, 0x37050003,
                                                 0x3701000D, 0x0FFA0102, 0x0FF80102, 0x30070040}));
  EXPECT_EQ(ValueOf(list, 0x3001001E), std::string("Quarterly report", 17));
  EXPECT_EQ(ValueOf(list, 0x0FFE0003), tb::Le32(7));
  EXPECT_EQ(ValueOf(list, 0x37140003), tb::Le32(0));
  EXPECT_EQ(ValueOf(list, 0x0E210003), tb::Le32(1));
  EXPECT_EQ(ValueOf(list, 0x37050003), tb::Le32(5));
  EXPECT_EQ(ValueOf(list, 0x0FFA0102), kGuid);
  EXPECT_EQ(ValueOf(list, 0x0FF80102), kGuid);
  EXPECT_EQ(ValueOf(list, 0x30070040), created);
  const std::string embedded = ValueOf(list, 0x3701000D);
  EXPECT_EQ(ValueOf(list, 0x0E200003), tb::Le32(static_cast<uint32_t>(embedded.size())));
}

// The warned message is embedded with its status, flags, 8-bit subject and
// sender name set; its flags keep only their 0x30 bits.
TEST(TnefWarning, EmbeddedMessageIsMarked) {
  struct Case {
    bool withFlags;
    uint32_t flags;
  };
  for (const Case c : {Case{true, 0x32}, Case{false, 2}}) {
    mime::MfcMessageHolder warned(
        mime::NewMessage(WarningMessageM(TnefMail(kCorrelator, kWinmailPart, WarnedTnef(c.withFlags)))));
    mime::MfcMessageHolder warning(CreateTnefWarn({"p@example.test", "S", "Text", warned.Get(), -1}));
    ASSERT_TRUE(warning);
    mime::CMfcString stream;
    ASSERT_TRUE(mime::ExtractAttachmentToString(warning.Get(), 0, stream));
    mime::CMfcTnefMessage tnef(stream, nullptr);
    ASSERT_EQ(tnef.Attachments().size(), 1u);
    const std::string data = ValueOf(tnef.Attachments()[0].PropertyLists()[0], mime::kPrAttachDataObj);
    mime::CMfcTnefMessage inner(WarningMessageM(data), nullptr);
    EXPECT_FALSE(inner.ParseFailed());
    EXPECT_EQ(inner.Key(), 0x1234);
    mime::CMfcString value;
    inner.GetProperty(kPrMsgStatus, value);
    EXPECT_EQ(WarningMessageS(value), tb::Le32(1));
    inner.GetProperty(kPrMessageFlags, value);
    EXPECT_EQ(WarningMessageS(value), tb::Le32(c.flags));
    inner.GetProperty(mime::kPrSubject, value);
    EXPECT_EQ(WarningMessageS(value), std::string("Quarterly report", 17));
    inner.GetProperty(kPrSenderNameA, value);
    EXPECT_EQ(WarningMessageS(value), std::string("alice@example.test", 19));
    // Its own attachment came along.
    ASSERT_EQ(inner.Attachments().size(), 1u);
    mime::CMfcString name;
    inner.PartName(1, name);
    EXPECT_EQ(WarningMessageS(name).substr(0, 10), "report.txt");
  }
}

TEST(TnefWarning, WinmailDatPartIsFound) {
  const std::string tnef = WarnedTnef(true);
  struct Case {
    const char* what;
    std::string mail;
    int part;           // FindWinmailDatPart
    bool extracted;     // ExtractWarnedTnef(-1)
    const char* trace;  // traced when nothing is extracted from the part
  };
  const Case cases[] = {
      {"found", TnefMail(kCorrelator, kWinmailPart, tnef), 1, true, nullptr},
      {"no correlator", TnefMail("", kWinmailPart, tnef), -1, false, nullptr},
      {"blank correlator", TnefMail("x-ms-tnef-correlator:  \r\n", kWinmailPart, tnef), -1, false, nullptr},
      {"name in other case",
       TnefMail(kCorrelator, "Content-Type: application/octet-stream; name=WinMail.DAT\r\n", tnef), 1, true, nullptr},
      {"encoded-word name",
       TnefMail(kCorrelator, "Content-Type: application/ms-tnef; name=\"=?utf-8?B?d2lubWFpbC5kYXQ=?=\"\r\n", tnef), 1,
       true, nullptr},
      {"other name", TnefMail(kCorrelator, "Content-Type: application/ms-tnef; name=\"mail.dat\"\r\n", tnef), -1, false,
       nullptr},
      {"bad signature", TnefMail(kCorrelator, kWinmailPart, "not a TNEF stream"), 1, false,
       "Part 1 has invalid tnef signature\n"},
      {"shorter than 5 bytes", TnefMail(kCorrelator, kWinmailPart, std::string("\x78\x9F\x3E\x22", 4)), 1, false,
       "Part 1 has invalid tnef signature\n"},
      // A single-part mail whose body is the TNEF stream: counted as one part.
      {"no parts but a Content-Type",
       "To: bob@example.test\r\n" + kCorrelator + kWinmailPart + "Content-Transfer-Encoding: base64\r\n\r\n" +
           Base64(tnef) + "\r\n",
       0, true, nullptr},
  };
  for (const Case& c : cases) {
    velmoran::test::TempRoot root;
    velmoran::test::TraceCapture trace(root.path());
    mime::MfcMessageHolder mail(mime::NewMessage(WarningMessageM(c.mail)));
    EXPECT_EQ(FindWinmailDatPart(mail.Get()), c.part) << c.what;
    mime::MfcMessageHolder extracted(ExtractWarnedTnef(mail.Get(), -1));
    EXPECT_EQ(static_cast<bool>(extracted), c.extracted) << c.what;
    if (extracted) {
      EXPECT_EQ(mime::GetMessageKind(extracted.Get()), mime::kKindTnef);
    }
    if (c.trace != nullptr) {
      EXPECT_EQ(trace.Count(c.trace), 1u) << c.what;
    }
    mime::MfcMessageHolder warning(CreateTnefWarn({"p@example.test", "S", "Text", mail.Get(), -1}));
    EXPECT_EQ(static_cast<bool>(warning), c.extracted) << c.what;
    if (!c.extracted) {
      EXPECT_EQ(trace.Count("TNEF body part (winmail.dat) didn't found or corrupted\n"), 1u) << c.what;
    }
  }
  // A part index given is used as it is, and a part that does not exist
  // gives nothing.
  mime::MfcMessageHolder mail(mime::NewMessage(WarningMessageM(TnefMail("", kWinmailPart, tnef))));
  mime::MfcMessageHolder extracted(ExtractWarnedTnef(mail.Get(), 1));
  EXPECT_TRUE(extracted);
  mime::MfcMessageHolder none(ExtractWarnedTnef(mail.Get(), 7));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace velmoran::smtpsink

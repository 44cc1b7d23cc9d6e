// The message objects over a machine root of their own: what Send writes
// into the pickup folder reads back in our parser and in Python's email
// package, fields take effect on Update, and no reader ever sees a
// half-written mail under an ".eml" name.
#include "standins/exchange/cdo/cdo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "mime/codec.h"
#include "mime/message.h"
#include "mime/ops/message_ops.h"
#include "platform/paths.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::cdo {
namespace {

namespace fs = std::filesystem;
using plat::com::ComPtr;

ComPtr<IMessage> NewMessage() {
  ComPtr<IMessage> m;
  EXPECT_EQ(CreateMessage(CLSID_Message, IID_IMessage, m.put_void()), S_OK);
  return m;
}

HRESULT SetField(Fields* fields, const std::string& name, const Variant& value) {
  ComPtr<Field> field;
  if (HRESULT hr = fields->get_Item(name, field.put()); FAILED(hr)) return hr;
  return field->put_Value(value);
}

HRESULT SetSendUsing(IMessage* m, const Variant& value) {
  ComPtr<IConfiguration> configuration;
  ComPtr<Fields> fields;
  EXPECT_EQ(m->get_Configuration(configuration.put()), S_OK);
  EXPECT_EQ(configuration->get_Fields(fields.put()), S_OK);
  if (HRESULT hr = SetField(fields.get(), "sendusing", value); FAILED(hr)) return hr;
  return fields->Update();
}

std::string S(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// The lines eml_text.py prints, by their name.
std::map<std::string, std::string> PythonReads(const fs::path& file) {
  std::map<std::string, std::string> lines;
  std::string command = "python3 '" + std::string(PY_CHECK) + "' '" + file.string() + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return lines;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, p)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t colon = line.find(':');
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 1);
  }
  pclose(p);
  return lines;
}

class CdoMessage : public ::testing::Test {
 protected:
  void TearDown() override { test::ClearFailures(); }

  fs::path Pickup() const { return root / kDefaultPickupFolder; }
  // The names in the pickup folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Pickup(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Sends the message and takes the one mail it wrote out of the folder.
  std::string SendAndTake(IMessage* m) {
    EXPECT_EQ(SetSendUsing(m, Variant::FromInt32(kSendUsingPickup)), S_OK);
    EXPECT_EQ(m->Send(), S_OK);
    std::vector<std::string> names = Names();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return {};
    EXPECT_EQ(names[0].rfind('.', 0), std::string::npos);
    EXPECT_EQ(fs::path(names[0]).extension(), ".eml");
    std::string text = velmoran::test::ReadFileBytes(Pickup() / names[0]);
    fs::rename(Pickup() / names[0], root / "taken.eml");
    return text;
  }

  velmoran::test::TempRoot root;
};

TEST_F(CdoMessage, MailReadsBackInOurParserAndInPython) {
  struct Case {
    const char* name;
    std::string subject;
    std::string body;
    const char* pythonSubject;  // null: the subject as set
    const char* encoding;
  } cases[] = {
      {"ascii", "Virus found", "Line one\nLine two\r\n.\r\nFrom here\n", nullptr, "7bit"},
      {"utf-8", "Virus in \xC3\xA4rger \xE2\x82\xAC",
       "Gr\xC3\xBC\xC3\x9F"
       "e\n\xE2\x82\xAC 5\n",
       nullptr, "quoted-printable"},
      {"injected subject", "x\r\nBcc: eve@example.test\r\n\r\nbody", "b\n", "x  Bcc: eve@example.test    body", "7bit"},
      {"long line", "long", std::string(1200, 'a') + "\n", nullptr, "quoted-printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMessage> m = NewMessage();
    ASSERT_EQ(m->put_To("ann@example.test"), S_OK);
    ASSERT_EQ(m->put_From("postmaster@example.test"), S_OK);
    ASSERT_EQ(m->put_Subject(c.subject), S_OK);
    ASSERT_EQ(m->put_TextBody(c.body), S_OK);
    const std::string text = SendAndTake(m.get());

    mime::MfcMessageHolder parsed(mime::NewMessage(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size()))));
    ASSERT_TRUE(parsed);
    mime::CMfcBasicMessage basic(parsed.Get());
    EXPECT_EQ(S(basic.ToText()), "ann@example.test");
    EXPECT_EQ(S(basic.CteStr()), c.encoding);
    EXPECT_EQ(parsed->Headers()->FindField("Bcc"), nullptr);
    mime::CMfcString body = basic.BodyText();
    if (std::string(c.encoding) == "quoted-printable") mime::DecodeQuotedPrintable(basic.BodyText(), body);
    std::string crlf;
    for (size_t i = 0; i < c.body.size(); ++i) {
      if (c.body[i] == '\n' && (i == 0 || c.body[i - 1] != '\r')) crlf += '\r';
      crlf += c.body[i];
    }
    EXPECT_EQ(S(body), crlf);

    auto py = PythonReads(root / "taken.eml");
    EXPECT_EQ(py["headers"], "from,to,subject,date,mime-version,message-id,content-type,content-transfer-encoding");
    EXPECT_EQ(py["to"], "ann@example.test");
    EXPECT_EQ(py["from"], "postmaster@example.test");
    EXPECT_EQ(py["subject"], c.pythonSubject ? std::string(c.pythonSubject) : c.subject);
    EXPECT_EQ(py["type"], "text/plain;utf-8");
    std::string lf;
    for (size_t i = 0; i < c.body.size(); ++i)
      if (!(c.body[i] == '\r' && i + 1 < c.body.size() && c.body[i + 1] == '\n')) lf += c.body[i];
    EXPECT_EQ(py["body"], Hex(lf));
    EXPECT_FALSE(py["message-id"].empty());
  }
}

TEST_F(CdoMessage, FieldsTakeEffectOnUpdate) {
  ComPtr<IMessage> m = NewMessage();
  ASSERT_EQ(m->put_To("ann@example.test"), S_OK);
  ASSERT_EQ(m->put_TextBody("b"), S_OK);
  ComPtr<Fields> fields;
  ASSERT_EQ(m->get_Fields(fields.put()), S_OK);
  const std::string stamp = std::string(kMailHeaderNamespace) + "x-stamp";
  ASSERT_EQ(fields->Append(stamp, ado::adBSTR, 64, adFldMayBeNull, Variant::FromString("one")), S_OK);
  EXPECT_EQ(fields->Append(stamp, ado::adBSTR, 64, adFldMayBeNull, Variant::FromString("two")),
            ADO_E_OBJECT_IN_COLLECTION);
  EXPECT_EQ(fields->Append("URN:schemas:mailheader:X-STAMP", ado::adBSTR, 64, adFldMayBeNull, Variant()),
            ADO_E_OBJECT_IN_COLLECTION);
  ASSERT_EQ(SetField(fields.get(), stamp, Variant::FromString("two")), S_OK);
  ASSERT_EQ(SetField(fields.get(), kMessageIdField, Variant::FromString("0240305090702@MX01")), S_OK);
  ComPtr<Field> field;
  ASSERT_EQ(fields->get_Item(stamp, field.put()), S_OK);
  Variant value;
  ASSERT_EQ(field->get_Value(value), S_OK);
  ASSERT_NE(value.String(), nullptr);
  EXPECT_EQ(*value.String(), "two");
  EXPECT_EQ(fields->get_Item("urn:schemas:mailheader:nothing", field.put()), ado::ADO_E_ITEM_NOT_FOUND);
  LONG count = 0;
  ASSERT_EQ(fields->get_Count(count), S_OK);
  EXPECT_EQ(count, 2);

  // Before Update Send writes neither value.
  std::string text = SendAndTake(m.get());
  EXPECT_EQ(text.find("x-stamp"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nMessage-Id: <"), std::string::npos) << text;

  ASSERT_EQ(fields->Update(), S_OK);
  text = SendAndTake(m.get());
  EXPECT_NE(text.find("\r\nx-stamp: two\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nMessage-Id: 0240305090702@MX01\r\n"), std::string::npos) << text;
  EXPECT_EQ(PythonReads(root / "taken.eml")["message-id"], "0240305090702@MX01");
}

TEST_F(CdoMessage, SendUsingOtherThanThePickupFolderSendsNothing) {
  struct Case {
    const char* name;
    Variant value;
  } cases[] = {
      {"port", Variant::FromInt32(2)},
      {"text", Variant::FromString("1")},
      {"null", Variant::Null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMessage> m = NewMessage();
    ASSERT_EQ(m->put_To("ann@example.test"), S_OK);
    ASSERT_EQ(SetSendUsing(m.get(), c.value), S_OK);
    EXPECT_EQ(m->Send(), CDO_E_INVALID_SENDUSING);
  }
  // Never set.
  EXPECT_EQ(NewMessage()->Send(), CDO_E_INVALID_SENDUSING);
  // The full name and the short one are one field.
  ComPtr<IMessage> m = NewMessage();
  ASSERT_EQ(SetSendUsing(m.get(), Variant::FromInt32(kSendUsingPickup)), S_OK);
  ComPtr<IConfiguration> configuration;
  ComPtr<Fields> fields;
  ASSERT_EQ(m->get_Configuration(configuration.put()), S_OK);
  ASSERT_EQ(configuration->get_Fields(fields.put()), S_OK);
  ComPtr<Field> field;
  ASSERT_EQ(fields->get_Item(kSendUsingField, field.put()), S_OK);
  Variant value;
  ASSERT_EQ(field->get_Value(value), S_OK);
  ASSERT_NE(value.Int32(), nullptr);
  EXPECT_EQ(*value.Int32(), kSendUsingPickup);
  EXPECT_TRUE(Names().empty());
}

TEST_F(CdoMessage, RefusalsAndTheFailureSeam) {
  ComPtr<IMessage> m = NewMessage();
  EXPECT_EQ(m->put_To("ann@example.test\r\nBcc: eve@example.test"), E_INVALIDARG);
  EXPECT_EQ(m->put_From("a@example.test\nX: y"), E_INVALIDARG);
  ComPtr<IBodyPart> part;
  ASSERT_EQ(m->get_TextBodyPart(part.put()), S_OK);
  EXPECT_EQ(part->put_Charset("iso-8859-1"), E_INVALIDARG);
  EXPECT_EQ(part->put_Charset("UTF-8"), S_OK);

  void* out = &out;
  EXPECT_EQ(CreateMessage(IID_IMessage, IID_IMessage, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CreateMessage(CLSID_Message, IID_IBodyPart, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // A field name that is no header name, or a value with a line break.
  for (const char* name : {"urn:schemas:mailheader:x bad", "urn:schemas:mailheader:x-value"}) {
    SCOPED_TRACE(name);
    ComPtr<IMessage> bad = NewMessage();
    ComPtr<Fields> fields;
    ASSERT_EQ(bad->get_Fields(fields.put()), S_OK);
    ASSERT_EQ(fields->Append(name, ado::adBSTR, 64, adFldMayBeNull, Variant::FromString("a\r\nBcc: e@x")), S_OK);
    ASSERT_EQ(fields->Update(), S_OK);
    ASSERT_EQ(SetSendUsing(bad.get(), Variant::FromInt32(kSendUsingPickup)), S_OK);
    EXPECT_EQ(bad->Send(), E_INVALIDARG);
  }

  test::FailNext("Subject");
  EXPECT_EQ(m->put_Subject("s"), E_FAIL);
  EXPECT_EQ(m->put_Subject("s"), S_OK);
  EXPECT_TRUE(Names().empty());
}

TEST_F(CdoMessage, PickupFolderOthersMayWriteIsRefused) {
  fs::create_directories(Pickup());
  fs::permissions(Pickup(), fs::perms::all);
  ComPtr<IMessage> m = NewMessage();
  ASSERT_EQ(m->put_To("ann@example.test"), S_OK);
  ASSERT_EQ(SetSendUsing(m.get(), Variant::FromInt32(kSendUsingPickup)), S_OK);
  EXPECT_EQ(m->Send(), E_ACCESSDENIED);
  EXPECT_TRUE(Names().empty());
}

// Readers list the folder while threads send: every ".eml" they open is a
// whole mail, and nothing but the mails is left.
TEST_F(CdoMessage, NothingHalfWrittenIsEverVisible) {
  constexpr int kThreads = 4;
  constexpr int kMails = 8;
  const std::string body = std::string(300000, 'x') + "\nEND OF BODY\n";
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(Pickup(), ec)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' || e.path().extension() != ".eml") continue;
        const std::string text = velmoran::test::ReadFileBytes(e.path());
        if (text.empty()) continue;  // taken away in between
        ++seen;
        if (text.size() < 13 || text.compare(text.size() - 13, 13, "END OF BODY\r\n") != 0) ++broken;
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kMails; ++i) {
        ComPtr<IMessage> m = NewMessage();
        EXPECT_EQ(m->put_To("ann@example.test"), S_OK);
        EXPECT_EQ(m->put_TextBody(body), S_OK);
        EXPECT_EQ(SetSendUsing(m.get(), Variant::FromInt32(kSendUsingPickup)), S_OK);
        EXPECT_EQ(m->Send(), S_OK);
      }
    });
  for (auto& s : senders) s.join();
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kMails));
  for (const auto& name : names) EXPECT_EQ(fs::path(name).extension(), ".eml") << name;
  struct stat st {};
  ASSERT_EQ(stat(Pickup().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace velmoran::exchange::cdo

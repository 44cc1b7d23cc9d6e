// The sink's notification mails through the CDO stand-in into the pickup
// folder of a machine root of their own: what is sent, what is left out
// when a step fails, and the identifier and stamp the sink recognises.
#include "smtp-sink/message/notification_mail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "mime/headers.h"
#include "quarantine-client/mark/release_mark.h"
#include "smtp-sink/message/message_ids.h"
#include "smtp-sink/message/own_stamp.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace cdo = exchange::cdo;
using exchange::Variant;
using plat::com::ComPtr;

class NotificationMail : public ::testing::Test {
 protected:
  void SetUp() override { mark::test::ForgetKey(); }
  void TearDown() override { cdo::test::ClearFailures(); }

  // The mails written into the pickup folder, oldest name first.
  std::vector<std::string> Mails() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / kDefaultPickupFolder, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> mails;
    for (const auto& f : files) mails.push_back(velmoran::test::ReadFileBytes(f));
    return mails;
  }
  static std::string Field(const std::string& mail, const std::string& name) {
    mime::CMfcHeaders headers(mail.substr(0, mail.find("\r\n\r\n") + 2).c_str());
    mime::CMfcField* field = headers.FindField(name.c_str());
    return field ? std::string(field->FieldBodyStr().data(), field->FieldBodyStr().length()) : "";
  }

  velmoran::test::TempRoot root;
};

TEST_F(NotificationMail, EmptyRecipientSendsNothing) {
  velmoran::test::TraceCapture trace(root.path());
  for (const char* recipient : {static_cast<const char*>(nullptr), ""})
    EXPECT_EQ(SendIMailMessage("s@example.test", recipient, "subject", "body"), S_OK);
  EXPECT_EQ(trace.Count("szToUser is empty...\n"), 2u);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(NotificationMail, FailingStepsAreTracedAndDecideWhatIsSent) {
  struct Case {
    const char* failing;
    const char* traced;
    bool sent;
    const char* missingField;  // left out of the sent mail
  } cases[] = {
      {"To", "put_To() Failed : 0x80004005\n", false, nullptr},
      {"From", "put_From() Failed : 0x80004005\n", true, "From"},
      {"Subject", "put_Subject() Failed : 0x80004005\n", true, "Subject"},
      {"TextBody", "put_TextBody() Failed : 0x80004005\n", false, nullptr},
      {"TextBodyPart", "get_TextBodyPart() Failed : 0x80004005\n", false, nullptr},
      {"Send", "raw_Send() Failed : 0x80004005\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const size_t before = Mails().size();
    velmoran::test::TraceCapture trace(root.path());
    cdo::test::FailNext(c.failing);
    EXPECT_EQ(SendIMailMessage("s@example.test", "r@example.test", "Subject text", "Body text\n"), S_OK);
    EXPECT_EQ(trace.Count(c.traced), 1u) << trace.Text();
    EXPECT_EQ(trace.Count("raw_Send() Succeeded.\n"), c.sent ? 1u : 0u);
    std::vector<std::string> mails = Mails();
    ASSERT_EQ(mails.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(Field(mails.back(), c.missingField), "");
      EXPECT_EQ(Field(mails.back(), "To"), "r@example.test");
      EXPECT_NE(mails.back().find("\r\n\r\nBody text\r\n"), std::string::npos);
    }
  }
}

TEST_F(NotificationMail, MailCarriesTheSinksIdAndAStampItAccepts) {
  EXPECT_EQ(SendIMailMessage("s@example.test", "r@example.test", "Subject", "Body"), S_OK);
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string id = Field(mails[0], "Message-ID");
  std::string sample;
  MakeMessageIdText(sample);
  const std::string host = sample.substr(sample.find('@'));
  char pid[6];
  std::snprintf(pid, sizeof pid, "%05u", static_cast<unsigned>(getpid()) % 100000u);
  EXPECT_TRUE(std::regex_match(id, std::regex(std::string("0[0-9]{12}") + pid + "[0-9A-NP-Z]{3}" + host))) << id;
  const std::string stamp = Field(mails[0], kOwnStampField);
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[1-9a-f][0-9a-f]{0,15}"))) << stamp;
  mime::CMfcHeaders headers(mails[0].substr(0, mails[0].find("\r\n\r\n") + 2).c_str());
  EXPECT_TRUE(IsOwnRecentMessage(&headers, {"r@example.test"}));
  EXPECT_FALSE(IsOwnRecentMessage(&headers, {"s@example.test"}));
}

TEST_F(NotificationMail, ExistingStampFieldGetsItsValueReplaced) {
  ComPtr<cdo::IMessage> message;
  ASSERT_EQ(cdo::CreateMessage(cdo::CLSID_Message, cdo::IID_IMessage, message.put_void()), S_OK);
  ASSERT_EQ(message->put_To("r@example.test"), S_OK);
  ComPtr<cdo::Fields> fields;
  ASSERT_EQ(message->get_Fields(fields.put()), S_OK);
  const std::string name = std::string(cdo::kMailHeaderNamespace) + kOwnStampField;
  ASSERT_EQ(fields->Append(name, exchange::ado::adBSTR, 64, cdo::adFldMayBeNull, Variant::FromString("1234")), S_OK);
  SetCdoMessageIdAndTs(message.get(), "r@example.test");
  ComPtr<cdo::IConfiguration> configuration;
  ComPtr<cdo::Fields> settings;
  ComPtr<cdo::Field> sendUsing;
  ASSERT_EQ(message->get_Configuration(configuration.put()), S_OK);
  ASSERT_EQ(configuration->get_Fields(settings.put()), S_OK);
  ASSERT_EQ(settings->get_Item("sendusing", sendUsing.put()), S_OK);
  ASSERT_EQ(sendUsing->put_Value(Variant::FromInt32(cdo::kSendUsingPickup)), S_OK);
  ASSERT_EQ(settings->Update(), S_OK);
  ASSERT_EQ(message->Send(), S_OK);
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(Field(mails[0], kOwnStampField), "1234");
  mime::CMfcHeaders headers(mails[0].substr(0, mails[0].find("\r\n\r\n") + 2).c_str());
  EXPECT_TRUE(IsOwnRecentMessage(&headers, {"r@example.test"}));
}

}  // namespace
}  // namespace velmoran::smtpsink

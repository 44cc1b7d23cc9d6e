// End to end: the quarantine client of a scanner commits an attachment and a
// whole mail over platform/com to the quarantine object served from this
// process; each lands as a file in today's store folder and a row with every
// column filled, on both back ends.
#include <gtest/gtest.h>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/sqldb/datetime.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-manager/tools/vlt_tools.h"
#include "tests/support/quarantine_environment.h"

namespace vlt::manager_test {
namespace {

using namespace velmoran::test;

constexpr QuarantineClientOptions kScanner{false, true};  // no replay thread, whole mails

class EndToEndTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The protection service's record puts the client's work folder at
    // <root>/svc/temp.
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_env.m_root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    m_work = (m_env.m_root / "svc/temp").string();
    fs::create_directories(m_work);
    ASSERT_EQ(RegisterFQuarantineManagerClassObject([] { return MakeFQuarantineManager(); }, m_server), S_OK);
    ASSERT_TRUE(CreateQuarantineManager(kScanner));
  }
  void TearDown() override {
    DestroyQuarantineManager();
    m_server.reset();
  }

  // Every column of a row, as text.
  std::map<std::string, Value> Row(uint64_t id) {
    auto r = m_env.Sql("SELECT * FROM Messages WHERE QuarantineId=?", {Value::Int(static_cast<int64_t>(id))});
    std::map<std::string, Value> row;
    if (r.rows.size() != 1) return row;
    for (size_t i = 0; i < r.columns.size(); ++i) row[plat::AsciiLower(r.columns[i])] = r.rows[0][i];
    return row;
  }
  std::string Work(const std::string& name, const std::string& content) {
    const std::string path = JoinPath(m_work, name);
    WriteFileBytes(path, content);
    return path;
  }

  std::string m_work;
  std::unique_ptr<plat::com::ClassServer> m_server;
};

TEST_P(EndToEndTest, AttachmentAndMailLandAsFileAndRow) {
  const auto before = plat::WallNow();
  const std::string attachmentWork = Work("NVAVMSE20240102030405123417", "infected attachment");
  const char* strings[6] = {"C:\\in\\Invoice.PDF.exe",
                            "sender@example.com",
                            "r1@example.com;r2@example.com",
                            "Your invoice",
                            "Mailbox One",
                            "Inbox/Sub"};
  const uint8_t meta[] = {0xDE, 0xAD, 0x00, 0xBE};
  uint64_t attachmentId = 0;
  {
    CQarantManagerGuard guard;
    ASSERT_TRUE(guard);
    ASSERT_EQ(guard->commitAttachment(attachmentWork.c_str(), 19, strings, 2, "Eicar-Test-Signature", meta, sizeof meta,
                                      &attachmentId, true),
              S_OK);
  }
  EXPECT_FALSE(fs::exists(attachmentWork));  // the client deletes it once stored

  VLT_QUARANTINE_MAIL_INFO mail;
  mail.objectId = "<0123@mx.example.com>";
  mail.serverAddress = "ignored.example.com";
  mail.senderHostName = "mx.example.com";
  mail.senderHostIp = "192.0.2.25";
  mail.sender = "spammer@example.net";
  mail.recipients = "victim@example.com";
  mail.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  mail.reason = Spam;
  mail.messageSize = 31;
  mail.reasonDetails = "Spam score 12";
  mail.storagePath = Work("NVAVMSE20240102030405123418", "From: a\r\nSubject: x\r\n\r\nbody\r\n");
  mail.metaData = {7};
  uint64_t mailId = 0;
  {
    CQarantManagerGuard guard;
    ASSERT_TRUE(guard);
    ASSERT_EQ(guard->commitMail(mail, &mailId, true), S_OK);
  }
  EXPECT_FALSE(fs::exists(mail.storagePath));
  EXPECT_EQ(mailId, attachmentId + 1);

  const std::string host = VltTools::GetStoredHostIdentity();
  const fs::path folder = m_env.m_quarantine / (Today() + "_000001");
  struct Expect {
    uint64_t id;
    const char* extension;
    std::string content;
    std::map<std::string, Value> columns;
  };
  const Expect expected[] = {
      {attachmentId,
       ".[exe]",
       "infected attachment",
       {{"typeid", Value::Int(0)},
        {"objectid", Value::Text("C:\\in\\Invoice.PDF.exe")},
        {"serveraddress", Value::Text(host)},
        {"senderhostname", Value()},
        {"senderhostip", Value()},
        {"sender", Value::Text("sender@example.com")},
        {"recipients", Value::Text("r1@example.com;r2@example.com")},
        {"forwardrecipients", Value::Text("")},
        {"subject", Value::Text("Your invoice")},
        {"reason", Value::Int(200)},
        {"reasondetails", Value::Text("Eicar-Test-Signature")},
        {"messagesize", Value::Int(19)},
        {"agentmetadata", Value::Bytes({0xDE, 0xAD, 0x00, 0xBE})},
        {"mailboxname", Value::Text("Mailbox One")},
        {"parentfolder", Value::Text("Inbox/Sub")}}},
      {mailId,
       ".[eml]",
       "From: a\r\nSubject: x\r\n\r\nbody\r\n",
       {{"typeid", Value::Int(1)},
        {"objectid", Value::Text("<0123@mx.example.com>")},
        {"serveraddress", Value::Text(host)},  // never the record's own
        {"senderhostname", Value::Text("mx.example.com")},
        {"senderhostip", Value::Text("192.0.2.25")},
        {"sender", Value::Text("spammer@example.net")},
        {"recipients", Value::Text("victim@example.com")},
        {"forwardrecipients", Value::Text("")},
        {"subject", Value::Text("Gr\xC3\xBC\xC3\x9F"
                                "e")},
        {"reason", Value::Int(500)},
        {"reasondetails", Value::Text("Spam score 12")},
        {"messagesize", Value::Int(31)},
        {"agentmetadata", Value::Bytes({7})},
        {"mailboxname", Value()},
        {"parentfolder", Value()}}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.id);
    auto row = Row(e.id);
    ASSERT_EQ(row.size(), kMessagesColumns.size());
    for (const auto& [column, value] : e.columns) EXPECT_EQ(row[column], value) << column;
    for (const char* zero : {"processaction", "processstate", "reprocessattemptnumber", "ssstate", "ssattemptnumber"})
      EXPECT_EQ(row[zero], Value::Int(0)) << zero;
    EXPECT_TRUE(row["sssampleid"].IsNull());
    const auto submitted = plat::sqldb::ParseDateTime(row["submittime"].AsText());
    ASSERT_TRUE(submitted);
    const int64_t beforeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() / 1000 * 1000;
    EXPECT_GE(*submitted, beforeMs);
    EXPECT_LE(*submitted, beforeMs + 60000);
    // The file: in today's folder, named after the UTC time of storing.
    const fs::path stored = row["storagepath"].AsText();
    EXPECT_EQ(stored.parent_path(), folder);
    const std::string name = stored.filename().string();
    EXPECT_EQ(name.substr(0, 1), "Q");
    EXPECT_EQ(name.substr(15), "_" + std::to_string(e.id) + e.extension);
    EXPECT_EQ(ReadFileBytes(stored), e.content);
  }
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 2u);
  EXPECT_EQ(m_env.m_statistics.getCategory(Spam).uCategoryNumItems, 1u);
}

INSTANTIATE_TEST_SUITE_P(, EndToEndTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt::manager_test

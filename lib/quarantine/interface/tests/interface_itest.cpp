// IFQuarantineManager across a real socket, the class object and its
// registration.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

// Keeps what it was called with and answers as told.
class RecordingManager final : public IFQuarantineManager {
 public:
  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mailSeen = MailInfo != nullptr;
    if (MailInfo != nullptr) m_mail = *MailInfo;
    *quarantineId = m_nextId;
    return MailInfo != nullptr ? m_answer : VltQuarantineError::WrongParameters;
  }
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo, int64_t* quarantineId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (AttachmentInfo == nullptr) return VltQuarantineError::WrongParameters;
    m_attachment = *AttachmentInfo;
    *quarantineId = m_nextId;
    return m_answer;
  }
  HRESULT ProcessQuarantinedItemCompleted(int64_t id, int32_t status, const std::string& details) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = "completed " + std::to_string(id) + " " + std::to_string(status) + " " + details;
    return m_answer;
  }
  HRESULT UpdateQuarantinedItemReason(int64_t id, int32_t status, const std::string& details) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = "reason " + std::to_string(id) + " " + std::to_string(status) + " " + details;
    return m_answer;
  }

  std::mutex m_mutex;
  HRESULT m_answer = S_OK;
  int64_t m_nextId = 0;
  bool m_mailSeen = false;
  VLT_QUARANTINE_MAIL_INFO m_mail;
  VLT_QUARANTINE_ATTACHMENT_INFO m_attachment;
  std::string m_report;
};

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(InterfaceTest, RecordsAndReportsCrossIntact) {
  auto object = std::make_shared<RecordingManager>();
  std::unique_ptr<plat::com::ClassServer> server;
  ASSERT_EQ(RegisterFQuarantineManagerClassObject([object] { return object; }, server), S_OK);
  std::shared_ptr<IFQuarantineManager> vlt;
  ASSERT_EQ(CreateFQuarantineManager(vlt), S_OK);

  VLT_QUARANTINE_ATTACHMENT_INFO a;
  a.objectId = "r\xC3\xA9sum\xC3\xA9.exe";
  a.reason = 200;
  a.reasonDetails = "Velmoran-Test-File";
  a.attachmentSize = 68;
  a.storagePath = "/var/lib/velmoran/temp/NVAVMSE20240102030405123417";
  a.sender = "a@example.com";
  a.recipients = "";  // an empty text arrives empty
  a.subject = "\xF0\x9F\x93\x8E";
  a.parentFolder = "Inbox";
  a.metaData = {'P', 'B', 0, 0xFF};
  object->m_nextId = 0x100000001;
  int64_t id = 0;
  ASSERT_EQ(vlt->QuarantineAttachment(&a, &id), S_OK);
  EXPECT_EQ(id, 0x100000001);
  EXPECT_EQ(object->m_attachment, a);

  VLT_QUARANTINE_MAIL_INFO m;
  m.objectId = "<id@host>";
  m.serverAddress = "ignored";
  m.senderHostName = "mx.example.com";
  m.senderHostIp = "192.0.2.1";
  m.sender = "s@example.com";
  m.recipients = "r1@example.com; r2@example.com";
  m.subject = "Hello";
  m.reason = 777;  // not a known reason: passed as given
  m.messageSize = -1;
  m.storagePath = "/w/m";
  object->m_answer = VltQuarantineError::DatabaseStoreFailed;
  object->m_nextId = -1;
  EXPECT_EQ(vlt->QuarantineMail(&m, &id), VltQuarantineError::DatabaseStoreFailed);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(object->m_mail, m);
  EXPECT_EQ(vlt->QuarantineMail(nullptr, &id), VltQuarantineError::WrongParameters);
  EXPECT_FALSE(object->m_mailSeen);
  EXPECT_EQ(vlt->QuarantineMail(&m, nullptr), E_POINTER);

  object->m_answer = S_OK;
  EXPECT_EQ(vlt->ProcessQuarantinedItemCompleted(42, VltProcessStatus::IsSpam, "spam"), S_OK);
  EXPECT_EQ(object->m_report, "completed 42 -2147220679 spam");
  EXPECT_EQ(vlt->UpdateQuarantinedItemReason(-7, 0, ""), S_OK);
  EXPECT_EQ(object->m_report, "reason -7 0 ");
}

TEST_F(InterfaceTest, EveryActivationGetsTheOneObjectAndAFailedConstructionIsRetried) {
  std::atomic<int> makes{0};
  auto object = std::make_shared<RecordingManager>();
  std::unique_ptr<plat::com::ClassServer> server;
  ASSERT_EQ(RegisterFQuarantineManagerClassObject(
                [&]() -> std::shared_ptr<IFQuarantineManager> { return ++makes == 1 ? nullptr : object; }, server),
            S_OK);
  std::shared_ptr<IFQuarantineManager> first, second, third;
  EXPECT_EQ(CreateFQuarantineManager(first), E_OUTOFMEMORY);
  ASSERT_EQ(CreateFQuarantineManager(second), S_OK);
  ASSERT_EQ(CreateFQuarantineManager(third), S_OK);
  EXPECT_EQ(makes.load(), 2);
  EXPECT_EQ(second->UpdateQuarantinedItemReason(1, 0, "via second"), S_OK);
  EXPECT_EQ(third->UpdateQuarantinedItemReason(2, 0, "via third"), S_OK);
  EXPECT_EQ(object->m_report, "reason 2 0 via third");
}

TEST_F(InterfaceTest, ManagerNotRunningIsServerUnavailable) {
  std::shared_ptr<IFQuarantineManager> vlt;
  EXPECT_EQ(CreateFQuarantineManager(vlt), plat::com::RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(vlt, nullptr);
}

TEST_F(InterfaceTest, ClassRegistrationWritesAndRemovesItsKeys) {
  using plat::reg::Hive;
  using plat::reg::Key;
  const std::string cls = "CLSID\\{44A40492-41D7-4E66-AF17-FE4347EAFDBF}";
  Key stale;
  ASSERT_EQ(Key::Create(Hive::ClassesRoot, cls + "\\InprocServer32", stale), ERROR_SUCCESS);
  ASSERT_EQ(RegisterFQuarantineManagerClass("/opt/velmoran/bin/vlt"), ERROR_SUCCESS);
  Key k;
  EXPECT_EQ(Key::Open(Hive::ClassesRoot, cls + "\\InprocServer32", k), ERROR_FILE_NOT_FOUND);
  struct Expect {
    std::string key, value, text;
  };
  const Expect expected[] = {
      {"vlt.FQuarantine.1", "", "FQuarantine Class"},
      {"vlt.FQuarantine.1\\CLSID", "", "{44A40492-41D7-4E66-AF17-FE4347EAFDBF}"},
      {"vlt.FQuarantine", "", "FQuarantine Class"},
      {"vlt.FQuarantine\\CLSID", "", "{44A40492-41D7-4E66-AF17-FE4347EAFDBF}"},
      {"vlt.FQuarantine\\CurVer", "", "vlt.FQuarantine.1"},
      {cls, "", "FQuarantine Class"},
      {cls, "AppID", "{5404E0DD-1BF2-42E7-8E3B-A1F210D05AAD}"},
      {cls + "\\ProgID", "", "vlt.FQuarantine.1"},
      {cls + "\\VersionIndependentProgID", "", "vlt.FQuarantine"},
      {cls + "\\LocalServer32", "", "/opt/velmoran/bin/vlt"},
      {cls + "\\LocalServer32", "ThreadingModel", "both"},
      {cls + "\\TypeLib", "", "{A938F577-3FAE-4DA6-A5A6-EB351DC50FC0}"},
  };
  for (const auto& e : expected) {
    std::string text;
    ASSERT_EQ(Key::Open(Hive::ClassesRoot, e.key, k), ERROR_SUCCESS) << e.key;
    EXPECT_EQ(k.GetString(e.value, text), ERROR_SUCCESS) << e.key << " " << e.value;
    EXPECT_EQ(text, e.text) << e.key << " " << e.value;
  }
  EXPECT_EQ(Key::Open(Hive::ClassesRoot, cls + "\\Programmable", k), ERROR_SUCCESS);

  ASSERT_EQ(UnregisterFQuarantineManagerClass(), ERROR_SUCCESS);
  for (const char* gone : {"vlt.FQuarantine.1", "vlt.FQuarantine", "CLSID\\{44A40492-41D7-4E66-AF17-FE4347EAFDBF}"})
    EXPECT_EQ(Key::Open(Hive::ClassesRoot, gone, k), ERROR_FILE_NOT_FOUND) << gone;
}

}  // namespace

#pragma once
// What the background processing's tests share: the manager's test
// environment on one back end, the quarantine object that stores the items,
// the processing object (its threads not started: tests run the passes),
// and a plug-in double served on platform/com from the test's process.
#include <gtest/gtest.h>

#include <map>

#include "platform/com/server.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/submit/sample_submit.h"
#include "tests/support/quarantine_environment.h"
#include "tests/support/quarantine_plugin_double.h"

namespace vlt::processing_test {

using namespace velmoran::test;

class ProcessingTest : public ::testing::Test {
 protected:
  void Start(Backend backend) {
    std::string error;
    const std::string skip = m_env.Start(backend, error);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
    m_object = std::make_unique<CFQuarantineManager>();
    m_processing = std::make_unique<CProcessContent>();
  }
  void TearDown() override {
    m_processing.reset();
    m_object.reset();
    m_server.reset();
    submit::test::Reset();
    submit::test::SetProgramDirectory("");
  }

  // Samples go to the analysis server at `url`, through the submission
  // library in a program directory of the test's own.
  void SubmitSamplesTo(const std::string& url) {
    const std::string dir = (m_env.m_root / "program").string() + "/";
    fs::create_directories(dir);
    fs::copy_file(NVSUBMIT_LIBRARY, dir + kSubmitLibraryName, fs::copy_options::overwrite_existing);
    WriteFileBytes(dir + kSubmitKeyName, "");
    submit::test::Reset();
    submit::test::SetProgramDirectory(dir);
    m_env.m_values.settingsHospitalServerAddress = url;
    m_env.Apply();
  }

  // (Re)starts serving a new plug-in double.
  void ServePlugIn() {
    m_server.reset();
    m_plugIn = std::make_shared<QuarantinePlugInDouble>();
    auto plugIn = m_plugIn;
    ASSERT_EQ(RegisterFQuarantinePlugInClassObject([plugIn] { return plugIn; }, m_server), S_OK);
  }

  // An item stored by the quarantine object; its id.
  int64_t Attachment(const std::string& name, const std::string& content, int32_t reason = Infected) {
    VLT_QUARANTINE_ATTACHMENT_INFO a;
    a.objectId = name;
    a.reason = reason;
    a.reasonDetails = "Eicar=Test=Signature";
    a.attachmentSize = static_cast<int32_t>(content.size());
    a.storagePath = m_env.Work("w" + std::to_string(m_works++), content);
    a.sender = "sender@example.com";
    a.recipients = "rcpt@example.com";
    a.subject = "Subject";
    a.metaData = {1, 2, 3};
    int64_t id = 0;
    EXPECT_EQ(m_object->QuarantineAttachment(&a, &id), S_OK);
    return id;
  }
  int64_t Mail(const std::string& content, int32_t reason = Spam) {
    VLT_QUARANTINE_MAIL_INFO m;
    m.objectId = "<1@example.com>";
    m.sender = "a@example.com";
    m.recipients = "rcpt@example.com";
    m.subject = "Cheap offers";
    m.reason = reason;
    m.reasonDetails = "Spam score 12";
    m.messageSize = static_cast<int32_t>(content.size());
    m.storagePath = m_env.Work("w" + std::to_string(m_works++), content);
    int64_t id = 0;
    EXPECT_EQ(m_object->QuarantineMail(&m, &id), S_OK);
    return id;
  }
  // What the console writes to ask for an action.
  void RequestAction(int64_t id, int32_t action) {
    m_env.Sql("UPDATE Messages SET ProcessAction=?, ProcessState=0 WHERE QuarantineId=?",
              {Value::Int(action), Value::Int(id)});
  }
  int64_t Column(int64_t id, const char* column) {
    auto r = m_env.Sql(std::string("SELECT ") + column + " FROM Messages WHERE QuarantineId=?", {Value::Int(id)});
    return r.rows.empty() ? -1 : r.rows[0][0].AsInt();
  }
  int64_t State(int64_t id) { return Column(id, "ProcessState"); }
  std::string StoragePath(int64_t id) {
    auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(id)});
    return r.rows.empty() ? std::string() : r.rows[0][0].AsText();
  }

  ManagerEnvironment m_env;
  std::unique_ptr<plat::com::ClassServer> m_server;
  std::shared_ptr<QuarantinePlugInDouble> m_plugIn;
  std::unique_ptr<CFQuarantineManager> m_object;
  std::unique_ptr<CProcessContent> m_processing;
  int m_works = 0;
};

}  // namespace vlt::processing_test

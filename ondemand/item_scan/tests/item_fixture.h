#pragma once
// The item scanner's test fixture: the English texts, a task baseline
// (scanning, quarantine, replacement templates on), mails built from parts,
// an environment whose quarantine, alert and report hooks record what they
// are asked, and a scan of a mail text through HrODScanMessage.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "ondemand/item_scan/item_scan.h"
#include "scan-client/filetype/attachment_decision.h"
#include "standins/exchange/cdo/cdo.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods::test {

using plat::com::ComPtr;
namespace cdo = exchange::cdo;

inline CMatchlistEntry List(const char* name, const char* filter) {
  CMatchlistEntry list;
  list.m_active = true;
  list.m_name = name;
  list.m_type = 1;
  list.m_filter = filter;
  return list;
}

inline CTemplateEntry Template(const char* file, const char* body) {
  CTemplateEntry t;
  t.m_active = true;
  t.m_name = file;
  t.m_subject = file;
  t.m_body = body;
  return t;
}

inline ODSSettingsValues Baseline() {
  ODSSettingsValues v = ods::test::AllOff();
  v.VirusScanning.Enabled = true;
  v.VirusScanning.AttachmentsToScan = List("All files", "*");
  v.VirusScanning.AttemptToDisinfect = true;
  v.VirusScanning.Quarantine = true;
  v.VirusScanning.Replacement = Template("VirusInfo.txt", "Removed: $NAMES-OF-VIRUSES");
  v.AttachFiltering.AttachmentsToStrip = List("Programs", "*.exe\n*.com");
  v.AttachFiltering.Replacement = Template("Stripped.txt", "Stripped");
  v.AttachFiltering.Replacement.m_active = false;
  auto gray = NVCL::CRefCountedPtr<CSettings::StorageGraywareScanningSettings>(
      new CSettings::StorageGraywareScanningSettings);
  gray->m_Enabled = true;
  gray->m_Action = 2;
  gray->m_Quarantine = true;
  gray->m_Replacement = Template("Grayware.txt", "Grayware removed");
  v.GraywareSettings = gray;
  return v;
}

inline std::string Base64(const std::string& content) {
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString(content.data(), static_cast<uint32_t>(content.size())), encoded);
  return std::string(encoded.data(), encoded.length());
}

// A part of a multipart/mixed mail.
inline std::string AttachmentPart(const std::string& name, const std::string& content,
                                  const char* type = "application/octet-stream") {
  return std::string("Content-Type: ") + type + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(content) + "\r\n";
}

inline std::string Mail(const std::vector<std::string>& parts, const char* body = "A plain body of a few words.\r\n",
                        const std::string& boundary = "b1") {
  std::string m = "From: a@example.net\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"" +
                  boundary + "\"\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n";
  m += body;
  for (const auto& part : parts) m += "--" + boundary + "\r\n" + part;
  return m + "--" + boundary + "--\r\n";
}

inline ComPtr<cdo::IMessage> Load(const std::string& text) {
  ComPtr<cdo::IMessage> message;
  EXPECT_EQ(cdo::CreateMessage(cdo::CLSID_Message, cdo::IID_IMessage, message.put_void()), S_OK);
  ComPtr<exchange::ado::Stream> stream;
  EXPECT_EQ(exchange::ado::Stream::Create(&stream), S_OK);
  EXPECT_EQ(stream->Open(exchange::ado::adModeReadWrite), S_OK);
  EXPECT_EQ(stream->put_Type(exchange::ado::adTypeBinary), S_OK);
  EXPECT_EQ(stream->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end()))), S_OK);
  ComPtr<cdo::IDataSource> source;
  EXPECT_EQ(message->get_DataSource(source.put()), S_OK);
  EXPECT_EQ(source->OpenObject(stream.get(), "_Stream"), S_OK);
  return message;
}

inline std::string TextOf(cdo::IMessage* message) {
  ComPtr<exchange::ado::Stream> stream;
  EXPECT_EQ(message->GetStream(stream.put()), S_OK);
  const auto& bytes = stream->Bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Records of a list as (type, name, message, action, quarantine id).
struct Row {
  uint32_t type;
  std::string name, message, action, quarantineId;
};
inline std::vector<Row> Rows(const CScanResultList& list) {
  std::vector<Row> rows;
  list.ForEach(
      [](const CScanResult& r, void* out, void*) {
        static_cast<std::vector<Row>*>(out)->push_back({r.Type, r.FileName, r.Message, r.ActionText, r.QuarantineId});
      },
      &rows, nullptr);
  return rows;
}

// The hooks' records.
struct Recorder {
  struct Quarantined {
    std::string name;
    int reason;
    std::string details;
    std::string mailbox;
    std::string recipient;
    std::string content;  // the object's bytes as they went in
  };
  std::mutex lock;
  std::vector<Quarantined> quarantined;
  std::vector<std::pair<uint16_t, std::vector<std::string>>> alerts;
  std::vector<std::string> reported;
  std::vector<Row> rows;
  HRESULT quarantineAnswer = S_OK;
  int nextId = 100;
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    quarantined.clear();
    alerts.clear();
    reported.clear();
    rows.clear();
  }
};

inline ItemScanEnvironment RecordingEnvironment(Recorder& r, ODSSettingsPtr task, CStatistics* statistics) {
  ItemScanEnvironment env;
  env.taskSettings = [task] { return task; };
  env.statistics = statistics;
  env.containerName = [](bool inMailbox, uint32_t index) {
    return index == 0 ? std::string(inMailbox ? "john" : "Public") : std::string();
  };
  // Names decide (the file-type recognition belongs to the store scanner).
  env.attachmentShouldBeProcessed = [](scanclient::AttachmentRule rule, const std::string& name,
                                       const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                                       scanclient::FTR_EXTERNAL_IF*, bool) {
    return scanclient::AttachmentRuleApplies(rule, name, include, exclude, false, {});
  };
  env.addReportItem = [&r](const CScanResultList& list, const std::string& url) {
    std::lock_guard<std::mutex> g(r.lock);
    r.reported.push_back(url);
    for (Row& row : Rows(list)) r.rows.push_back(std::move(row));
  };
  env.hooks.quarantine = [&r](exchange::ado::Stream* stream, const char* const* texts, int reason, const char* details,
                              std::string& id) -> HRESULT {
    std::string content;
    if (stream) content.assign(stream->Bytes().begin(), stream->Bytes().end());
    std::lock_guard<std::mutex> g(r.lock);
    r.quarantined.push_back({texts[0], reason, details ? details : "", texts[4], texts[2], std::move(content)});
    if (FAILED(r.quarantineAnswer)) return r.quarantineAnswer;
    id = std::to_string(r.nextId++);
    return S_OK;
  };
  env.raiseAlert = [&r](const AlertDef& alert, const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> g(r.lock);
    r.alerts.emplace_back(alert.id, args);
  };
  return env;
}

class ItemTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = new velmoran::test::TempRoot();
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
  }
  static void TearDownTestSuite() {
    termLangSupport();
    delete s_root;
  }
  static inline velmoran::test::TempRoot* s_root = nullptr;
};

}  // namespace velmoran::ods::test

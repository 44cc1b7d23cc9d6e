// The manual scanners over a store under a temporary machine root, with a
// stand-in for the item scan: documents written back whole, incremental
// runs, marks held back after a failure, an unreachable scan server.
#include "ondemand/store_walk/manual_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "ondemand/store_walk/message_counter.h"
#include "standins/exchange/store/ado_stream.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_time.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

namespace store = exchange::store;
namespace cdo = exchange::cdo;
namespace ado = exchange::ado;
using plat::com::ComPtr;

constexpr const char kInbox[] = "file://./backofficestorage/corp.test/MBX/alice/Inbox";
constexpr const char kSales[] = "file://./backofficestorage/localhost/public folders/Sales";
constexpr const char kBad[] = "BAD-CONTENT";

store::StoreUrl Url(const std::string& text) {
  store::StoreUrl u;
  EXPECT_TRUE(store::ParseStoreUrl(text, u)) << text;
  return u;
}

std::string Read(store::MailStore& s, const std::string& url) {
  store::StoreObject item;
  std::string content;
  EXPECT_EQ(s.Find(Url(url), item), S_OK);
  EXPECT_EQ(s.ReadItem(item, content, 1 << 20), S_OK);
  return content;
}

class ManualScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store::MailStore::Create("Mailbox Store", store::StoreKind::Mailbox, m_mailboxes), S_OK);
    ASSERT_EQ(store::MailStore::Create("Public Store", store::StoreKind::Public, m_public), S_OK);
    ASSERT_EQ(m_mailboxes->CreateMailbox("corp.test", "alice"), S_OK);
    ASSERT_EQ(m_public->CreateFolder(Url("file://./backofficestorage/localhost/public folders"), "Sales"), S_OK);
    m_stop = plat::CreateEvent(true, false);
    m_global = plat::CreateEvent(true, false);
    ASSERT_TRUE(m_pool.CreatePool(3, m_stop, m_global));
    StorageSources sources;
    sources.mailboxService = [](std::unique_ptr<storage::INVStorageList>&) { return E_FAIL; };
    sources.folderService = sources.mailboxService;
    sources.directoryUsers = [](bool, const StorageSources::UserSink& sink) {
      return sink("Alice", "alice@corp.test", true);
    };
    sources.folderTree = [](const StorageSources::FolderSink& sink) { return sink("Sales", kSales); };
    m_storage = std::make_unique<CStorage>(sources);
    ASSERT_EQ(m_storage->Enumerate(m_global, true, true), S_OK);
    m_task = ODSSettingsPtr(new ODSSettings());
    m_task->Mailboxes.Mode = 1;
    m_task->PublicFolders.Mode = 1;
  }
  void TearDown() override {
    m_pool.DeletePool();
    plat::CloseHandle(m_stop);
    plat::CloseHandle(m_global);
  }

  ManualScanEnvironment Environment() {
    ManualScanEnvironment env;
    env.storage = m_storage.get();
    env.pool = &m_pool;
    env.statistics = &m_statistics;
    env.globalStop = m_global;
    env.activeClients = [this](plat::Handle) { return m_activeClients; };
    // Content holding kBad is "cleaned": a message's subject changes, a
    // document's attachment becomes "clean".
    env.scanItem = [this](cdo::IMessage* message, bool allowStripping, uint32_t* changed, uint32_t*, HANDLE,
                          const std::string& url, uint32_t, bool) -> HRESULT {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_scanned.insert(url.substr(url.rfind('/') + 1));
        m_stripping[url.substr(url.rfind('/') + 1)] = allowStripping;
      }
      if (m_onScan && m_onScan(url)) *changed = 1;
      if (url.find("unreachable") != std::string::npos) return kScanServerUnreachable;
      if (url.find("broken") != std::string::npos) return E_FAIL;
      ComPtr<cdo::IBodyParts> parts;
      LONG count = 0;
      if (FAILED(message->get_Attachments(parts.put())) || FAILED(parts->get_Count(count))) return E_FAIL;
      if (count > 0) {
        ComPtr<cdo::IBodyPart> part;
        ComPtr<ado::Stream> stream;
        if (FAILED(parts->get_Item(1, part.put())) || FAILED(part->GetDecodedContentStream(stream.put())))
          return E_FAIL;
        const std::vector<uint8_t> bytes = stream->Bytes();
        if (std::string(bytes.begin(), bytes.end()).find(kBad) == std::string::npos) return S_OK;
        const std::string clean = "clean";
        stream->put_Position(0);
        stream->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(clean.begin(), clean.end())));
        stream->SetEOS();
        if (FAILED(stream->Flush())) return E_FAIL;
        *changed = 1;
        return S_OK;
      }
      std::string body;
      message->get_TextBody(body);
      if (body.find(kBad) == std::string::npos) return S_OK;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_cleaned.insert(url).second) return S_OK;
      }
      ComPtr<cdo::IBodyPart> main;
      ComPtr<cdo::Fields> fields;
      if (FAILED(message->get_BodyPart(main.put())) || FAILED(main->get_Fields(fields.put())) ||
          FAILED(fields->Append("urn:schemas:mailheader:x-cleaned", ado::adBSTR, 0, 0,
                                exchange::Variant::FromString("yes"))) ||
          FAILED(fields->Update()))
        return E_FAIL;
      *changed = 1;
      return S_OK;
    };
    return env;
  }

  void AddMail(const std::string& name, const std::string& body, int minutes) {
    ASSERT_EQ(m_mailboxes->AddItem(Url(kInbox), name, "Subject: " + name + "\r\n\r\n" + body + "\r\n"), S_OK);
    ASSERT_EQ(m_mailboxes->SetProperty(Url(std::string(kInbox) + "/" + name), store::kLastModifiedProperty,
                                       store::FormatStoreTime(m_now + minutes * 60000)),
              S_OK);
  }

  std::set<std::string> Run(bool mailboxes, bool incremental, HRESULT* result = nullptr) {
    m_scanned.clear();
    m_task->IncrementalScan = incremental;
    ManualScanner scanner(mailboxes, Environment());
    const HRESULT hr = scanner.ms_run(m_task, m_stop);
    if (result != nullptr) *result = hr;
    m_notScanned = scanner.ItemsNotScanned();
    return m_scanned;
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<store::MailStore> m_mailboxes, m_public;
  std::unique_ptr<CStorage> m_storage;
  CPoolThreads m_pool;
  CStatistics m_statistics;
  plat::Handle m_stop = nullptr, m_global = nullptr;
  ODSSettingsPtr m_task;
  std::mutex m_lock;
  std::set<std::string> m_scanned;
  std::set<std::string> m_cleaned;  // messages cleaned once already
  std::map<std::string, bool> m_stripping;  // item name: stripping allowed
  // Called first for each scanned item (on a pool thread); true: the item
  // counts as changed.
  std::function<bool(const std::string& url)> m_onScan;
  uint32_t m_activeClients = 0;
  uint32_t m_notScanned = 0;
  // Items are given times around the start: a write-back is modified now.
  const int64_t m_now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
};

TEST_F(ManualScannerTest, ACleanedDocumentIsWrittenBackWholeAndCut) {
  const std::string doc = std::string(kSales) + "/report.bin";
  std::string content = std::string(kBad) + std::string(5000, 'x');
  ASSERT_EQ(m_public->AddItem(Url(kSales), "report.bin", content), S_OK);
  ASSERT_EQ(m_public->SetProperty(Url(doc), store::kContentClassProperty, store::kDocumentClass), S_OK);
  ASSERT_EQ(m_public->AddItem(Url(kSales), "plain.bin", "harmless"), S_OK);
  ASSERT_EQ(m_public->SetProperty(Url(std::string(kSales) + "/plain.bin"), store::kContentClassProperty,
                                  store::kDocumentClass),
            S_OK);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Run(false, false, &hr), (std::set<std::string>{"report.bin", "plain.bin"}));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Read(*m_public, doc), "clean");
  EXPECT_EQ(Read(*m_public, std::string(kSales) + "/plain.bin"), "harmless");
  auto record = m_statistics.Lock();
  EXPECT_EQ(record->PublicFolders.EntriesDone, 1u);
  EXPECT_EQ(record->PublicFolders.MessagesDone, 2u);
}

TEST_F(ManualScannerTest, IncrementalRunsAndMarksHeldBackAfterAFailure) {
  AddMail("one", "fine", -2);
  AddMail("two", kBad, -1);
  EXPECT_EQ(Run(true, true), (std::set<std::string>{"one", "two"}));
  EXPECT_NE(Read(*m_mailboxes, std::string(kInbox) + "/two").find("X-Cleaned: yes"), std::string::npos)
      << Read(*m_mailboxes, std::string(kInbox) + "/two");
  // The written-back item is newer than the mark: scanned once more.
  EXPECT_EQ(Run(true, true), (std::set<std::string>{"two"}));
  EXPECT_TRUE(Run(true, true).empty());
  AddMail("broken", "x", 10);
  AddMail("three", "y", 11);
  EXPECT_EQ(Run(true, true), (std::set<std::string>{"broken", "three"}));
  EXPECT_EQ(m_notScanned, 1u);
  // No mark was written: the next run rescans them.
  EXPECT_EQ(Run(true, true), (std::set<std::string>{"broken", "three"}));
}

TEST_F(ManualScannerTest, StrippingIsOffOnlyForADocument) {
  AddMail("mail", "fine", 1);
  AddMail("meeting", "fine", 2);
  ASSERT_EQ(m_mailboxes->SetProperty(Url(std::string(kInbox) + "/meeting"), store::kContentClassProperty,
                                     "urn:content-classes:appointment"),
            S_OK);
  ASSERT_EQ(m_public->AddItem(Url(kSales), "sheet.xls", "numbers"), S_OK);
  ASSERT_EQ(m_public->SetProperty(Url(std::string(kSales) + "/sheet.xls"), store::kContentClassProperty,
                                  store::kDocumentClass),
            S_OK);
  Run(true, false);
  Run(false, false);
  EXPECT_EQ(m_stripping, (std::map<std::string, bool>{{"mail", true}, {"meeting", true}, {"sheet.xls", false}}));
}

TEST_F(ManualScannerTest, ItemsDeletedDuringTheTaskAreSkippedAndTheMarksAdvance) {
  // One item at a time, newest first: "deleter" removes "victim" before
  // its turn; "vanish" removes itself before its changes are saved.
  m_pool.DeletePool();
  ASSERT_TRUE(m_pool.CreatePool(1, m_stop, m_global));
  AddMail("victim", "x", -3);
  AddMail("deleter", "x", -2);
  AddMail("vanish", "x", -1);
  m_onScan = [](const std::string& url) {
    const std::string name = url.substr(url.rfind('/') + 1);
    if (name != "deleter" && name != "vanish") return false;
    const std::string gone = std::string(kInbox) + (name == "deleter" ? "/victim" : "/vanish");
    std::unique_ptr<store::MailStore> holder;
    store::StoreObject item;
    EXPECT_EQ(store::MailStore::OpenFor(Url(gone), holder), S_OK);
    EXPECT_EQ(holder->Find(Url(gone), item), S_OK);
    EXPECT_EQ(holder->DeleteItem(item), S_OK);
    return name == "vanish";
  };
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Run(true, true, &hr), (std::set<std::string>{"vanish", "deleter"}));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(m_notScanned, 0u);
  m_onScan = nullptr;
  EXPECT_TRUE(Run(true, true).empty());
}

TEST_F(ManualScannerTest, AnUnreachableServerEndsTheListUnlessAConnectionIsLeft) {
  AddMail("unreachable", "x", 1);
  HRESULT hr = S_OK;
  Run(true, false, &hr);
  EXPECT_EQ(hr, kScanServerUnreachable);
  m_activeClients = 1;
  Run(true, false, &hr);
  EXPECT_EQ(hr, S_OK);
}

TEST_F(ManualScannerTest, TheCounterCountsWhatTheSelectionTakes) {
  AddMail("one", "fine", 1);
  AddMail("two", "fine", 2);
  ASSERT_EQ(m_mailboxes->CreateFolder(Url(kInbox), "Sub"), S_OK);
  ASSERT_EQ(m_mailboxes->AddItem(Url(std::string(kInbox) + "/Sub"), "deep", "x"), S_OK);
  CMessageCounter counter(true, *m_storage);
  ASSERT_TRUE(counter.Start(m_task, m_stop, m_global));
  ASSERT_TRUE(counter.Wait(30000));
  EXPECT_EQ(counter.GetMessageCount(), 3u);
  EXPECT_EQ(counter.GetRootCount(), 1u);
  // A stop before counting: the count ends at once.
  plat::SetEvent(m_stop);
  ASSERT_TRUE(counter.Start(m_task, m_stop, m_global));
  counter.Stop(0xFFFFFFFF);
  EXPECT_EQ(counter.GetMessageCount(), 0u);
}

}  // namespace
}  // namespace velmoran::ods

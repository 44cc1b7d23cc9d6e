#include "ondemand/store_walk/manual_scanner.h"

#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "mime/codec.h"
#include "ondemand/store_walk/selection.h"
#include "ondemand/store_walk/tree_walk.h"
#include "platform/text.h"
#include "standins/exchange/store/ado_stream.h"

namespace velmoran::ods {

namespace ado = exchange::ado;
namespace cdo = exchange::cdo;
using plat::com::ComPtr;

namespace {

constexpr const char kDocumentClass[] = "urn:content-classes:document";
constexpr const char kMessageClass[] = "urn:content-classes:message";
constexpr const char kDocumentBoundary[] = "=_velmoran_document_part";

bool IsSet(plat::Handle event) { return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

// A text for a header: control characters dropped, quotes and backslashes
// escaped when `quoted`.
std::string HeaderText(const std::string& text, bool quoted) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (quoted && (c == '"' || c == '\\')) out += '\\';
    out += c;
  }
  return out;
}

// A message holding the document as its only attachment.
bool WrapDocument(const std::string& name, const std::vector<uint8_t>& content, std::string& mail) {
  mime::CMfcString encoded;
  mime::EncodeBase64(content.data(), content.size(), encoded);
  mail = "MIME-Version: 1.0\r\nSubject: " + HeaderText(name, false) + "\r\nContent-Type: multipart/mixed; boundary=\"" +
         kDocumentBoundary + "\"\r\n\r\n--" + kDocumentBoundary +
         "\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" +
         HeaderText(name, true) + "\"\r\n\r\n";
  mail.append(encoded.data(), encoded.size());
  mail += std::string("--") + kDocumentBoundary + "--\r\n";
  return true;
}

}  // namespace

bool ManualScanner::Stopped(plat::Handle stop) const { return IsSet(stop) || IsSet(m_env.globalStop); }

void ManualScanner::AddDone(uint32_t n) {
  if (m_env.statistics == nullptr) return;
  auto record = m_env.statistics->Lock();
  record->counters(m_mailboxes).MessagesDone += n;
}

HRESULT ManualScanner::ms_run(const ODSSettingsPtr& settings, plat::Handle stop) {
  NVTRACE("", TRACE_INFO, 1, "ms_run()\n");
  if (stop == nullptr || !settings) return E_INVALIDARG;
  if (m_env.statistics != nullptr) {
    auto record = m_env.statistics->Lock();
    record->counters(m_mailboxes).EntriesTotal = 0;
    record->counters(m_mailboxes).EntriesDone = 0;
  }
  bool stopped = false;
  HRESULT result = S_OK;
  const HRESULT guarded = NvGuardedCall([&]() -> HRESULT {
    const uint32_t mode = m_mailboxes ? settings->Mailboxes.Mode : settings->PublicFolders.Mode;
    if (mode == ODS_EXAMINE_NONE) return S_OK;
    for (uint32_t i = 0;; ++i) {
      const int32_t count = m_mailboxes ? m_env.storage->GetMBCount() : m_env.storage->GetPFCount();
      if (static_cast<int64_t>(i) >= count) break;
      if (Stopped(stop)) {
        stopped = true;
        break;
      }
      const std::string name = m_mailboxes ? m_env.storage->GetMBName(i) : m_env.storage->GetPFName(i);
      if (m_env.statistics != nullptr && !name.empty())
        m_env.statistics->Lock()->counters(m_mailboxes).CurrentEntry = name;
      const HRESULT rc = MainThreadScan(stop, i, *settings);
      if (rc == kScanServerUnreachable) {
        result = rc;
        break;
      }
    }
    return S_OK;
  });
  if (FAILED(guarded)) result = guarded;
  if (result == S_OK && !stopped && m_env.statistics != nullptr)
    m_env.statistics->Lock()->counters(m_mailboxes).CurrentEntry.clear();
  if (FAILED(result)) NVTRACE("", TRACE_WARNING, 1, "mbms_run() failed! (0x%08X)\n", static_cast<unsigned>(result));
  return result;
}

HRESULT ManualScanner::MainThreadScan(plat::Handle stop, uint32_t index, const ODSSettings& settings) {
  NVTRACE("", TRACE_INFO, 5, "MainThreadScan()\n");
  if (Stopped(stop)) return S_OK;
  const std::string key = m_mailboxes ? m_env.storage->GetMBName(index) : m_env.storage->GetPFPath(index);
  NVTRACE("", TRACE_INFO, 1, "Start scanning entry '%s'\n", key.c_str());
  std::unique_ptr<CMailboxEntry> mailboxEntry;
  std::unique_ptr<CFolderEntry> folderEntry;
  uint32_t mode = 0;
  bool take = false;
  if (m_mailboxes) {
    const auto& s = settings.Mailboxes;
    mode = s.Mode;
    take = IsMailboxToBeScanned(key, mode, *s.Included, *s.Excluded, &mailboxEntry);
  } else {
    const auto& s = settings.PublicFolders;
    mode = s.Mode;
    take = IsFolderToBeScanned(key, mode, *s.Included, *s.Excluded, &folderEntry);
  }
  if (!take) {
    NVTRACE("", TRACE_INFO, 1, "Processing entry '%s' ... skipped\n", key.c_str());
    return S_OK;
  }
  const std::string url = m_mailboxes ? m_env.storage->GetMBUrl(index) : m_env.storage->GetPFUrl(index);
  NVTRACE("", TRACE_INFO, 5, "Entry Url: %s\n", url.c_str());
  ado::Connection connection;
  HRESULT hr = connection.put_Provider(ado::kExOleDbProvider);
  if (SUCCEEDED(hr)) hr = connection.Open(url, "", "", ado::adOptionUnspecified);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "conn->raw_Open() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    NVTRACE("", TRACE_WARNING, 1, "Connection Url: %s\n", url.c_str());
    return S_OK;
  }
  TreeWalkItem walk;
  walk.EntryIndex = index;
  walk.StopEvent = stop;
  walk.ExamineType = mode;
  walk.EntrySettings = m_mailboxes ? static_cast<const void*>(mailboxEntry.get()) : folderEntry.get();
  walk.Connection = &connection;
  walk.Scanner = this;
  walk.ProcessedCounter = [this](uint32_t n) { AddDone(n); };
  WalkOptions options;
  options.recursive = m_mailboxes;
  options.newFilesOnly = settings.IncrementalScan;
  options.globalStop = m_env.globalStop;
  std::vector<PendingMark> marks;
  options.marks = &marks;
  m_env.pool->Reset(m_mailboxes);
  const uint32_t failedBefore = m_notScanned.load();
  const TreeWalkCallback dispatch = [this](const TreeWalkItem& item) -> HRESULT {
    NVTRACE("", TRACE_INFO, 9, "ScanMessageInPF()\n");
    if (IsSet(item.StopEvent) || IsSet(m_env.globalStop) || item.IsFolder) return S_OK;
    return m_env.pool->RunTask([this](TreeWalkItem& queued) { return ThreadScanMessage(queued); }, item, m_mailboxes);
  };
  HRESULT result = ProcessTreeADO(url, dispatch, walk, options);
  const HRESULT waited = m_env.pool->WaitStopThreads(m_mailboxes);
  if (FAILED(waited)) result = waited;
  // The marks of the entry's folders, once all its items are scanned.
  if (SUCCEEDED(result) && !Stopped(stop) && m_notScanned.load() == failedBefore && !marks.empty() &&
      !WritePendingMarks(marks))
    NVTRACE("", TRACE_ERROR, 1, "The scan marks of '%s' could not all be written\n", key.c_str());
  connection.Close();
  if (SUCCEEDED(result)) {
    NVTRACE("", TRACE_INFO, 1, "Processing mailbox '%s' ... done\n", key.c_str());
    if (m_env.statistics != nullptr) ++m_env.statistics->Lock()->counters(m_mailboxes).EntriesDone;
    return result;
  }
  NVTRACE("", TRACE_WARNING, 1, "Scan entr '%s' failed!\n", key.c_str());
  if (result == kScanServerUnreachable) return result;
  if (m_env.statistics != nullptr) ++m_env.statistics->Lock()->counters(m_mailboxes).EntriesDone;
  return S_OK;
}

HRESULT ManualScanner::ThreadScanMessage(TreeWalkItem& item) {
  NVTRACE("", TRACE_INFO, 9, "ThreadScanMessage()\n");
  if (Stopped(item.StopEvent)) return S_OK;
  NVTRACE("", TRACE_INFO, 5, "### Scanning message (file): %s ...\n", item.Url.c_str());
  if (m_env.reconnect) m_env.reconnect();
  HRESULT result = S_OK;
  const HRESULT guarded = NvGuardedCall([&]() -> HRESULT {
    // Each worker has its own connection: nothing of it is shared.
    ado::Connection connection;
    ado::Record record;
    HRESULT hr = connection.put_Provider(ado::kExOleDbProvider);
    if (SUCCEEDED(hr)) hr = connection.Open(item.Url, "", "", ado::adOptionUnspecified);
    if (SUCCEEDED(hr))
      hr = record.Open(item.Url, &connection, ado::adModeReadWrite, ado::adFailIfNotExists, ado::adOpenSource, "", "");
    if (FAILED(hr)) {
      NVTRACE("", TRACE_WARNING, 1, "Rec->raw_Open() Failed : 0x%08X, Url: %s\n", static_cast<unsigned>(hr),
              item.Url.c_str());
      result = hr;
      return S_OK;
    }
    ado::Fields fields;
    ado::Field field;
    std::string contentClass = kMessageClass;
    if (FAILED(record.get_Fields(fields)) || FAILED(fields.get_Item("DAV:contentclass", field)) ||
        !field.value.ToText(contentClass)) {
      NVTRACE("", TRACE_WARNING, 1, "_bstr_t(Fld->Value) --> throws an EXCEPTION! Will use default value.\n");
      contentClass = kMessageClass;
    }
    NVTRACE("", TRACE_INFO, 5, "### Content Class : %s\n", contentClass.c_str());
    // Every other content class (appointments, contacts, ...) is scanned as
    // a message.
    const bool document = plat::IEquals(contentClass, kDocumentClass);
    result = document ? HrScanDocument(item, record) : HrScanMessage(item);
    record.Close();
    return S_OK;
  });
  if (FAILED(guarded)) result = guarded;
  if (SUCCEEDED(result)) {
    NVTRACE("", TRACE_INFO, 5, "### Scan message OK!!! (%s)\n", item.Url.c_str());
    return result;
  }
  if (result == exchange::store::STORE_E_NOT_FOUND) {
    // Deleted by its owner since the walk listed it: nothing left to scan.
    NVTRACE("", TRACE_INFO, 1, "### The item no longer exists, skipped: %s\n", item.Url.c_str());
    return S_OK;
  }
  if (Stopped(item.StopEvent)) return S_OK;
  m_notScanned.fetch_add(1);
  if (result == kScanServerUnreachable) {
    if (!m_env.activeClients || m_env.activeClients(item.StopEvent) == 0) {
      NVTRACE("", TRACE_WARNING, 1, "*** NVCIPC_FAILED_SERVER_CONNECT : stop scanning entry\n");
      return kScanServerUnreachable;
    }
    NVTRACE("", TRACE_WARNING, 1, "*** NVCIPC_FAILED_SERVER_CONNECT : don't stop scanning(zbsm_ActiveClnts != 0)\n");
  }
  return S_OK;
}

HRESULT ManualScanner::ScanWrapped(cdo::IMessage* message, TreeWalkItem& item, bool document, bool& changed) {
  uint32_t changedFlag = 0, quarantined = 0;
  const HRESULT hr = m_env.scanItem(message, !document, &changedFlag, &quarantined, item.StopEvent, item.Url,
                                    item.EntryIndex, m_mailboxes);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1,
            document ? "HrODScanMessageInMB() ERROR : 0x%08X\n" : "ODScanMessageInMB() ERROR : 0x%08X\n",
            static_cast<unsigned>(hr));
    return hr;
  }
  NVTRACE("", TRACE_INFO, 5,
          document ? "Scanning document succeeded bMsgChg=%d bQuarant=%d\n"
                   : "Scanning message succeeded bMsgChg=%d bQuarant=%d\n",
          static_cast<int>(changedFlag), static_cast<int>(quarantined));
  changed = changedFlag != 0;
  return hr;
}

HRESULT ManualScanner::HrScanMessage(TreeWalkItem& item) {
  NVTRACE("", TRACE_INFO, 9, "HrScanMessage()\n");
  if (Stopped(item.StopEvent)) return S_OK;
  ComPtr<cdo::IMessage> message;
  ComPtr<cdo::IDataSource> source;
  HRESULT hr = cdo::CreateMessage(cdo::CLSID_Message, cdo::IID_IMessage, message.put_void());
  if (SUCCEEDED(hr)) hr = message->get_DataSource(source.put());
  if (SUCCEEDED(hr)) hr = source->Open(item.Url);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "pDsrc->raw_Open() ERROR : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  bool changed = false;
  hr = ScanWrapped(message.get(), item, false, changed);
  if (FAILED(hr) || !changed) return hr;
  // The item is replaced whole and at once: the write-back is its own
  // transaction.
  hr = source->Save();
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "pDsrc->Save() ERROR : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  NVTRACE("", TRACE_INFO, 5, "Modifications in the message were saved : 0x%08X\n", static_cast<unsigned>(hr));
  return hr;
}

HRESULT ManualScanner::HrScanDocument(TreeWalkItem& item, const ado::Record& record) {
  NVTRACE("", TRACE_INFO, 9, "HrScanDocument()\n");
  if (Stopped(item.StopEvent)) return S_OK;
  ComPtr<ado::Stream> document;
  HRESULT hr = ado::Stream::Create(&document);
  if (SUCCEEDED(hr)) hr = document->OpenOnRecord(record, ado::adModeReadWrite);
  if (SUCCEEDED(hr)) hr = document->put_Type(ado::adTypeBinary);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "lpStreamSrc->raw_Open() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  // The document as the only attachment of a new message.
  std::string mail;
  WrapDocument(item.Name, document->Bytes(), mail);
  ComPtr<ado::Stream> wrapped;
  ComPtr<cdo::IMessage> message;
  ComPtr<cdo::IDataSource> source;
  hr = ado::Stream::Create(&wrapped);
  if (SUCCEEDED(hr)) hr = wrapped->Open(ado::adModeReadWrite);
  if (SUCCEEDED(hr)) hr = wrapped->put_Type(ado::adTypeBinary);
  if (SUCCEEDED(hr)) hr = wrapped->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(mail.begin(), mail.end())));
  if (SUCCEEDED(hr)) hr = wrapped->put_Position(0);
  if (SUCCEEDED(hr)) hr = cdo::CreateMessage(cdo::CLSID_Message, cdo::IID_IMessage, message.put_void());
  if (SUCCEEDED(hr)) hr = message->get_DataSource(source.put());
  if (SUCCEEDED(hr)) hr = source->OpenObject(wrapped.get(), "_Stream");
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "raw_AddBodyPart() ERROR : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  bool changed = false;
  hr = ScanWrapped(message.get(), item, true, changed);
  if (FAILED(hr) || !changed) return hr;
  // The part's new content replaces the document whole: from position 0,
  // cut at its end; no part left leaves the document empty.
  ComPtr<cdo::IBodyParts> parts;
  ComPtr<cdo::IBodyPart> part;
  ComPtr<ado::Stream> content;
  LONG count = 0;
  hr = message->get_Attachments(parts.put());
  if (SUCCEEDED(hr)) hr = parts->get_Count(count);
  if (SUCCEEDED(hr) && count > 0) {
    hr = parts->get_Item(count, part.put());
    if (SUCCEEDED(hr)) hr = part->GetDecodedContentStream(content.put());
    if (SUCCEEDED(hr)) hr = content->put_Type(ado::adTypeBinary);
    if (FAILED(hr)) {
      NVTRACE("", TRACE_WARNING, 1, "iBp->raw_GetStream() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
  }
  hr = document->put_Position(0);
  if (SUCCEEDED(hr) && content) hr = content->CopyTo(document.get(), ado::adReadAll);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "lpStreamBp->raw_CopyTo() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  hr = document->SetEOS();
  if (SUCCEEDED(hr)) hr = document->Flush();
  if (FAILED(hr)) {
    NVTRACE("", TRACE_WARNING, 1, "lpStreamSrc->raw_Flush() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  NVTRACE("", TRACE_INFO, 5, "Modifications in the document were saved : 0x%08X\n", static_cast<unsigned>(hr));
  return hr;
}

}  // namespace velmoran::ods

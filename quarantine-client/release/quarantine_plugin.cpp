#include "quarantine-client/release/quarantine_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/crash/crash_handler.h"
#include "foundation/settings/settings.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "lib/service/common/service_state.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/paths.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/release/release_compose.h"
#include "quarantine-client/release/stored_file.h"
#include "quarantine-client/spool_request.h"
#include "lib/templates/warning_message.h"

using namespace velmoran::release;

namespace {

const char* const kTraceModule = "release";

constexpr HRESULT kNotDeliverable = VltProcessStatus::CannotBeDelivered;  // 0x80040331

// Files named by a whole-mail release, removed again unless it succeeds.
struct WorkFiles {
  std::vector<std::string> paths;
  bool keep = false;
  ~WorkFiles() {
    if (keep) return;
    for (const auto& p : paths) unlink(p.c_str());
  }
};

HRESULT BuildAttachment(uint64_t quarantineId, bool reprocess, CPropertyBag& bag, std::vector<std::string>& recipients,
                        bool haveForward, const CTemplateEntry& tmpl, const std::string& sender,
                        std::string_view content, int64_t now, velmoran::mime::CMfcString& text) {
  std::string name;
  LastStringProperty(bag, idx_ATTACH_OBJECT_ID, false, name);
  if (!haveForward) {
    std::string stored;
    if (!LastStringProperty(bag, idx_ATTACH_RECIPIENTS, true, stored) ||
        !CreateRecipientsList(stored.c_str(), recipients, true)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "CreateRecipientsList(idx_ATTACH_RECIPIENTS) Failed\n");
      return kNotDeliverable;
    }
  }
  AttachmentMessage m;
  m.toText = BuildToText(recipients, kToLineFold);
  if (m.toText.empty()) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "No recipient left to release to\n");
    return kNotDeliverable;
  }
  m.sender = sender;
  m.quarantineId = quarantineId;
  m.vltId = VltIdPrefix(false, reprocess, quarantineId) + ",none";

  ExpandReleasedAttachmentTemplate(tmpl, bag, quarantineId, m.subject, m.body);
  m.name = name;
  m.content = content;
  m.now = now;
  return ComposeAttachmentMessage(m, text) ? S_OK : E_FAIL;
}

HRESULT BuildMail(uint64_t quarantineId, bool reprocess, const std::vector<std::string>& forward,
                  const uint8_t* metaData, uint32_t metaDataLength, const std::string& sender, std::string_view content,
                  const std::string& work, const std::string& stem, int64_t now, WorkFiles& files,
                  velmoran::mime::CMfcString& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  size_t headerEnd = FindSMTPHeaderEnd(bytes, content.size());
  if (headerEnd == 0) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "FindSMTPHeaderEnd() Failed\n");
    return kNotDeliverable;
  }
  std::vector<uint8_t> metadataFile =
      ComposeMetadataFile(forward, std::string_view(reinterpret_cast<const char*>(metaData), metaDataLength));
  std::string metadataPath = JoinPath(work, stem);
  HRESULT hr = WriteData2File(metadataPath.c_str(), metadataFile.data(), static_cast<uint32_t>(metadataFile.size()));
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File(sMetaDataFile:'%s') Failed : 0x%08X\n",
            metadataPath.c_str(), static_cast<unsigned>(hr));
    return kNotDeliverable;
  }
  files.paths.push_back(metadataPath);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "%u bytes was written into metadata file '%s'\n",
          static_cast<unsigned>(metadataFile.size()), metadataPath.c_str());

  std::string vltId = VltIdPrefix(true, reprocess, quarantineId) + "," + stem;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "szVltId:'%s'\n", vltId.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "headerSize:%u\n", static_cast<unsigned>(headerEnd));
  std::string headers = ReplaceDate(content.substr(0, headerEnd), now);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "New headerSize:%u\n", static_cast<unsigned>(headers.size()));
  std::string msgPath = JoinPath(work, stem + ".MSG");
  hr = WriteBufferListToFile(msgPath.c_str(), {{headers.data(), headers.size()},
                                               {content.data() + headerEnd, content.size() - headerEnd}});
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File(sMsgFile:'%s') Failed : 0x%08X\n", msgPath.c_str(),
            static_cast<unsigned>(hr));
    return kNotDeliverable;
  }
  files.paths.push_back(msgPath);
  return ComposeInternalRequest(sender, vltId, quarantineId, now, text) ? S_OK : E_FAIL;
}

HRESULT Revert(uint64_t quarantineId, bool isMail, bool reprocess, const char* storagePath,
               const char* forwardRecipients, const uint8_t* metaData, uint32_t metaDataLength, WorkFiles& files) {
  if (storagePath == nullptr || metaData == nullptr || metaDataLength == 0) return E_INVALIDARG;
  if (g_theSettings == nullptr) return E_PENDING;
  CTemplateEntry tmpl = g_theSettings->getReturnedQuarantineMessageTemplate();
  if (tmpl.m_body.empty()) return E_INVALIDARG;
  std::string sender = g_theSettings->getNotificationSenderAddress();
  if (sender.empty() || !IsPlainAddress(sender)) return kNotDeliverable;

  StoredFile stored;
  HRESULT opened = stored.Open(storagePath, {g_theSettings->getQuarantineDirectory()});
  if (FAILED(opened)) return opened;
  std::string_view content = stored.Content();

  std::string pickup;
  if (!GetPickupDirectory(pickup, !isMail)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Can't obtain Exchange PickUp directory\n");
    return kNoPickupDirectory;
  }
  std::string work = JoinPath(GetServiceInstallDir(), "temp");

  CPropertyBag bag;
  if (!isMail && (!bag.AssignBag(metaData, metaDataLength) || static_cast<uint32_t>(bag.GetType()) != SPOOL_OBJ_ATTACH)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Bad MetaData\n");
    return kBadMetadataBag;
  }
  std::vector<std::string> recipients;
  if (forwardRecipients != nullptr && !CreateRecipientsList(forwardRecipients, recipients, true)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "CreateRecipientsList(forwardRecipients) Failed\n");
    return kNotDeliverable;
  }
  std::string stem;
  MakeSpoolFileName(stem, false, 0);
  int64_t now = CalendarNow();

  velmoran::mime::CMfcString text;
  HRESULT hr = isMail ? BuildMail(quarantineId, reprocess, recipients, metaData, metaDataLength, sender, content, work,
                                  stem, now, files, text)
                      : BuildAttachment(quarantineId, reprocess, bag, recipients, forwardRecipients != nullptr, tmpl,
                                        sender, content, now, text);
  if (FAILED(hr)) return hr;
  std::string pickupFile = JoinPath(plat::MapPath(pickup).string(), stem + ".eml");
  hr = WriteBufferListToFile(pickupFile.c_str(), {{text.data(), text.length()}});
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File(sPickUpFile:'%s') Failed : 0x%08X\n", pickupFile.c_str(),
            static_cast<unsigned>(hr));
    return kNotDeliverable;
  }
  files.keep = true;
  return S_OK;
}

HRESULT ProcessItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo, bool reprocess) {
  if (qInfo == nullptr) return E_INVALIDARG;
  if (!qInfo->storagePath || !qInfo->metaData) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "!qInfo->storagePath or !qInfo->metaData\n");
    return E_INVALIDARG;
  }
  if (qInfo->metaData->empty()) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "dwMetaData is 0\n");
    return E_INVALIDARG;
  }
  if (!g_bServiceReady) {
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "E_PENDING - %d\n", 0);
    return E_PENDING;
  }
  return RevertQuarantinedObject(static_cast<uint64_t>(qInfo->quarantineId), qInfo->objType == qrnMail, reprocess,
                                 qInfo->storagePath->c_str(),
                                 qInfo->recipients ? qInfo->recipients->c_str() : nullptr, qInfo->metaData->data(),
                                 static_cast<uint32_t>(qInfo->metaData->size()));
}

}  // namespace

HRESULT RevertQuarantinedObject(uint64_t quarantineId, bool isMail, bool reprocess, const char* storagePath,
                                const char* forwardRecipients, const uint8_t* metaData, uint32_t metaDataLength) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "RevertQuarantinedObject()\n");
  NVTRACE(kTraceModule, TRACE_INFO, 1, "%s qid=%llu, dwMetaData=%u\n", isMail ? "Message" : "Attachmet",
          static_cast<unsigned long long>(quarantineId), metaDataLength);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "storagePath='%s'\n", storagePath != nullptr ? storagePath : "");
  NVTRACE(kTraceModule, TRACE_INFO, 1, "forwardRecipients='%s'\n", forwardRecipients != nullptr ? forwardRecipients : "");
  WorkFiles files;
  HRESULT hr = NvGuardedCall([&] {
    return Revert(quarantineId, isMail, reprocess, storagePath, forwardRecipients, metaData, metaDataLength, files);
  });
  if (FAILED(hr)) return hr;
  if (!isMail) {
    hr = NotifyVLT(quarantineId, true, 0, nullptr);
    NVTRACE(kTraceModule, TRACE_INFO, 1, "NotifyVLT() returned : 0x%08X\n", static_cast<unsigned>(hr));
  }
  return hr;
}

HRESULT FQuarantinePlugIn::VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "FQuarantinePlugIn::VltReleaseQuarantinedItem()\n");
  HRESULT hr = NvGuardedCall([&] { return ProcessItem(qInfo, false); });
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Result:0x%08X\n", static_cast<unsigned>(hr));
  return hr;
}

HRESULT FQuarantinePlugIn::VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "FQuarantinePlugIn::VltReprocessQuarantinedItem()\n");
  HRESULT hr = NvGuardedCall([&] { return ProcessItem(qInfo, true); });
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Result:0x%08X\n", static_cast<unsigned>(hr));
  return hr;
}

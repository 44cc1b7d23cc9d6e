#include "ondemand/item_scan/item_scan.h"

#include <ctime>
#include <memory>

#include "foundation/text/loaded_texts.h"
#include "ondemand/item_scan/message_edit.h"
#include "ondemand/item_scan/scan_common.h"
#include "ondemand/item_scan/verdicts.h"
#include "platform/text.h"
#include "scan-client/manager/scan_manager.h"
#include "smtp-sink/scanner/virus_info.h"
#include "store-scanner/decisions/attachment_decision.h"

namespace velmoran::ods {

namespace {

bool StoreScannersDecision(const std::string& fileName, const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                           scanclient::FTR_EXTERNAL_IF* stream, bool useRecognition) {
  return storescan::AttachmentShouldBeProcessed(fileName, include, exclude, stream, useRecognition);
}

using exchange::ado::Stream;
using exchange::cdo::IBodyPart;
using exchange::cdo::IBodyParts;
using exchange::cdo::IMessage;
using plat::com::ComPtr;

std::string Text(uint32_t id) { return NvLocalisedText(id); }

TemplateView ViewOf(const CTemplateEntry& entry) { return {entry.m_active, entry.m_subject, entry.m_body}; }

// The deepest level entered: the task's maximum, bounded by the MIME
// library's nesting limit.
bool MayEnter(const SCAN_MESSAGE_CONTEXT* context) {
  const uint32_t limit = context->maxDepth == 0 || context->maxDepth > MaxWalkDepth() ? MaxWalkDepth()
                                                                                       : context->maxDepth;
  return context->depth < limit;
}

SCAN_STREAM_INFO StreamInfo(SCAN_MESSAGE_CONTEXT* context, std::string objectName, uint32_t disinfect,
                            IScanStreamQuarantine* quarantine) {
  SCAN_STREAM_INFO info;
  info.objectName = std::move(objectName);
  info.sender = context->sender;
  info.recipient = context->recipient;
  info.subject = context->subject;
  info.itemUrl = context->itemUrl;
  info.attemptToDisinfect = disinfect;
  info.stopEvent = context->stopEvent;
  info.maxMimeDepth = context->maxDepth;
  info.heuristics = context->heuristics;
  info.graywareMode = !context->graywareEnabled                                   ? kGraywareOff
                      : context->graywareAction == kGraywareActionReportOnly ? kGraywareReportOnly
                                                                                  : kGraywareDetect;
  info.archiveOptions = context->archiveOptions;
  info.quarantine = quarantine;
  info.hooks = context->env ? &context->env->hooks : nullptr;
  return info;
}

HRESULT HrScanBodyParts(IMessage* message, IBodyParts* parts, SCAN_MESSAGE_CONTEXT* context, bool& changed,
                        bool leaveLastAttachment);

HRESULT HrScanMessageBody(IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed) {
  changed = false;
  return GuardCall([&]() -> HRESULT {
    ComPtr<Stream> stream;
    if (HRESULT hr = part->GetDecodedContentStream(stream.put()); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "body->raw_GetDecodedContentStream() error : 0x%08X\n",
              static_cast<unsigned>(hr));
      return S_OK;
    }
    if (HRESULT hr = stream->put_Type(exchange::ado::adTypeText); FAILED(hr))
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "put_Type() error : 0x%08X\n", static_cast<unsigned>(hr));
    LONG size = 0;
    THROW_IF_FAILED(stream->get_Size(size));
    if (size == 0) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "StreamSize is 0, body should not be scanned...\n");
      return S_OK;
    }
    ScanStmQuarantineCallback callback(context);
    SCAN_STREAM_INFO info = StreamInfo(context, Text(kTextMessageBody), 1, &callback);
    std::string threat, server, quarantineId;
    int32_t result = 0;
    bool cleaned = false, infected = false, suspicious = false;
    HRESULT hr = HrScanADOStream(stream.get(), &info, threat, result, &cleaned, &infected, &suspicious, server,
                                 quarantineId);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanADOStreamEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
      threat.clear();
      cleaned = infected = suspicious = false;
    }
    bool removed = false;
    if (!threat.empty()) {
      bool remove = infected || suspicious;
      std::string action;
      const TemplateView* tmpl = nullptr;
      uint32_t type = 0;
      THROW_IF_FAILED(
          HrInterpretScanResult(context, threat, result, infected, suspicious, false, remove, action, tmpl, type));
      if (context->results->ServerName().empty() && !server.empty()) context->results->SetServerName(server);
      if (remove) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "MessageBody is infected. So it'll be removed...\n");
        THROW_IF_FAILED(stream->put_Position(0));
        THROW_IF_FAILED(stream->WriteText("\r\n  \r\n"));
        THROW_IF_FAILED(stream->SetEOS());
        THROW_IF_FAILED(stream->Flush());
        removed = true;
      }
      if (quarantineId.empty()) quarantineId = Text(kTextNone);
      if (type != 0)
        InsertScanResult(type, context->results, Text(kTextMessageBody), threat, action, quarantineId,
                         static_cast<uint32_t>(size));
    }
    changed = (SUCCEEDED(hr) && cleaned) || removed;
    return S_OK;
  });
}

HRESULT HrScanAttachment(IMessage*, IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool& remove,
                         std::string& mediaType) {
  changed = remove = false;
  return GuardCall([&]() -> HRESULT {
    std::string fileName, partType;
    part->get_FileName(fileName);
    part->get_ContentMediaType(partType);
    const std::string shownName = fileName.empty() ? Text(kTextUnknown) : fileName;
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Attachment name : '%s'\n", shownName.c_str());
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Content    type : '%s'\n",
            partType.empty() ? Text(kTextUnknown).c_str() : partType.c_str());
    CheckForAttachAsText(part);
    ComPtr<Stream> stream;
    if (HRESULT hr = part->GetDecodedContentStream(stream.put()); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "lpAttachment->GetDecodedContentStream() error : 0x%08X\n",
              static_cast<unsigned>(hr));
      return S_OK;
    }
    if (HRESULT hr = stream->put_Type(exchange::ado::adTypeBinary); FAILED(hr))
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "put_Type() error : 0x%08X\n", static_cast<unsigned>(hr));
    LONG size = 0;
    THROW_IF_FAILED(stream->get_Size(size));
    ScanStmQuarantineCallback callback(context);
    SCAN_STREAM_INFO info = StreamInfo(context, fileName, context->attemptToDisinfect, &callback);

    if (plat::IEquals(fileName, context->virusReplacement.fileName) && !fileName.empty()) {
      smtpsink::VirInfoValues values;
      uint32_t checksum = 0;
      if (smtpsink::ExamineVirInfoContent(fileName, stream.get(), values, checksum)) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "'%s' should be skipped at the Manual Scanning...\n", fileName.c_str());
        return S_OK;
      }
      THROW_IF_FAILED(stream->put_Position(0));
    }

    std::string contentType = mediaType;
    if (!IsSignedOrCryptedContent(contentType)) {
      std::string text, computer, quarantineId;
      if (ApplyStrippingCondition(stream.get(), fileName, context, false, static_cast<uint32_t>(size), text, computer,
                                  quarantineId)) {
        changed = true;
        if (!context->strippingReplacement.active) {
          NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be stripped\n");
          remove = true;
          return S_OK;
        }
        NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be replaced by VirusInfo.txt\n");
        return ReplaceAttachByVirusInfo(fileName, part, stream.get(), context, static_cast<uint32_t>(size), text,
                                        computer, quarantineId, context->strippingReplacement,
                                        kTypeStrippedAttachment, mediaType);
      }
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should not be stripped\n");
    if (size == 0) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "StreamSize is 0, attachment should not be scanned...\n");
      return S_OK;
    }
    bool scan = false;
    if (!context->strategy || FAILED(context->strategy->AttachmentShouldBeScanned(stream.get(), fileName, scan)) ||
        !scan) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should not be scanned\n");
      return S_OK;
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be scanned\n");
    THROW_IF_FAILED(stream->put_Position(0));
    std::string threat, server, quarantineId;
    int32_t result = 0;
    bool cleaned = false, infected = false, suspicious = false;
    HRESULT hr = HrScanADOStream(stream.get(), &info, threat, result, &cleaned, &infected, &suspicious, server,
                                 quarantineId);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanADOStreamEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
      std::string text = threat, computer, id;
      ApplyStrippingCondition(stream.get(), fileName, context, true, static_cast<uint32_t>(size), text, computer, id);
      changed = true;
      if (!context->strippingReplacement.active) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be stripped\n");
        remove = true;
        return S_OK;
      }
      NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be replaced by VirusInfo.txt\n");
      return ReplaceAttachByVirusInfo(fileName, part, stream.get(), context, static_cast<uint32_t>(size), text,
                                      computer, id, context->strippingReplacement, kTypeScanErrorStripped, mediaType);
    }
    if (cleaned) changed = true;
    if (infected || suspicious) remove = true;
    if (threat.empty()) return S_OK;
    std::string action;
    const TemplateView* tmpl = nullptr;
    uint32_t type = 0;
    THROW_IF_FAILED(
        HrInterpretScanResult(context, threat, result, infected, suspicious, false, remove, action, tmpl, type));
    if (context->results->ServerName().empty() && !server.empty()) context->results->SetServerName(server);
    if (quarantineId.empty()) quarantineId = Text(kTextNone);
    if (type != 0)
      InsertScanResult(type, context->results, fileName, threat, action, quarantineId, static_cast<uint32_t>(size));
    if (remove && tmpl && tmpl->active) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be replaced by VirusInfo.txt\n");
      remove = false;
      changed = true;
      return ReplaceAttachByVirusInfo(fileName, part, stream.get(), context, static_cast<uint32_t>(size), threat,
                                      server, quarantineId, *tmpl, type, mediaType);
    }
    return S_OK;
  });
}

HRESULT HrScanEmbMessage(IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  changed = false;
  return GuardCall([&]() -> HRESULT {
    ComPtr<IMessage> embedded;
    THROW_IF_FAILED(exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage,
                                                 embedded.put_void()));
    ComPtr<exchange::cdo::IDataSource> source;
    THROW_IF_FAILED(embedded->get_DataSource(source.put()));
    if (HRESULT hr = source->OpenObject(part, "IBodyPart"); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pDataSource->raw_OpenObject() error : 0x%08X\n",
              static_cast<unsigned>(hr));
      return S_OK;
    }
    HRESULT hr = HrScanMessageEx(embedded.get(), context, changed, leaveLastAttachment);
    if (SUCCEEDED(hr) && changed) THROW_IF_FAILED(source->Save());
    return hr;
  });
}

HRESULT HrScanBodyPart(IMessage* message, ComPtr<IBodyPart> part, IBodyParts* parts, LONG index,
                       SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  return GuardCall([&]() -> HRESULT {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "--- We are on %u depth level\n", context->depth);
    std::string mediaType, encoding;
    if (FAILED(part->get_ContentMediaType(mediaType))) mediaType.clear();
    if (FAILED(part->get_ContentTransferEncoding(encoding))) encoding.clear();
    ComPtr<IBodyParts> subParts;
    LONG subCount = 0;
    if (SUCCEEDED(part->get_BodyParts(subParts.put()))) subParts->get_Count(subCount);
    NVTRACE(kTraceModule, TRACE_INFO, 5, "  BodyPart(%u) lSubParts=%u, MediaType : %s, Encoding : %s\n",
            static_cast<unsigned>(index), static_cast<unsigned>(subCount), mediaType.c_str(), encoding.c_str());
    bool partChanged = false;
    HRESULT hr = S_OK;
    const char* failed = nullptr;
    if (plat::IEquals(mediaType, "message/rfc822")) {
      if (MayEnter(context)) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS EMBEDDED MESSAGE\n", static_cast<unsigned>(index));
        ++context->depth;
        hr = HrScanEmbMessage(part.get(), context, partChanged, leaveLastAttachment);
        --context->depth;
        failed = "HrScanEmbMessage";
      } else {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "MaxNestedLevel is exceeded\n");
        context->depthExceeded = 1;
      }
    } else if (subCount == 0) {
      std::string fileName;
      if (FAILED(part->get_FileName(fileName))) fileName.clear();
      if (fileName.empty() && (plat::IEquals(mediaType, "text/html") || plat::IEquals(mediaType, "text/plain"))) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS MESSAGE BODY\n", static_cast<unsigned>(index));
        hr = HrScanMessageBody(part.get(), context, partChanged);
        failed = "HrScanMessageBody";
        if (!mediaType.empty()) part->put_ContentMediaType(mediaType);
      } else {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN ATTACHMENT #%u, '%s'\n", static_cast<unsigned>(index),
                fileName.c_str());
        bool remove = false;
        std::string written = mediaType;
        hr = HrScanAttachment(message, part.get(), context, partChanged, remove, written);
        failed = "HrScanAttachment";
        if (!written.empty()) part->put_ContentMediaType(written);
        if (SUCCEEDED(hr) && remove) {
          if (!parts) {
            NVTRACE(kTraceModule, TRACE_INFO, 5, "Try to TRUNCATE attachment #%u\n", static_cast<unsigned>(index));
            hr = TruncateAttachmentContent(part.get());
            if (SUCCEEDED(hr)) hr = ConvertToPlainTextPart(part.get());
            failed = "TruncateAttachmentContent";
          } else {
            NVTRACE(kTraceModule, TRACE_INFO, 5, "Try to REMOVE attachment #%u\n", static_cast<unsigned>(index));
            part.reset();
            hr = DeleteAttachment(message, parts, index, leaveLastAttachment);
            failed = "DeleteAttachment";
            if (SUCCEEDED(hr)) NVTRACE(kTraceModule, TRACE_INFO, 5, "Attachment was removed successfully.\n");
          }
          partChanged = true;
        }
      }
    } else if (MayEnter(context)) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS PARTS COLLECTION)\n", static_cast<unsigned>(index));
      ++context->depth;
      hr = HrScanBodyParts(message, subParts.get(), context, partChanged, leaveLastAttachment);
      --context->depth;
      failed = "HrScanBodyParts";
    } else {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "MaxNestedLevel is exceeded\n");
      context->depthExceeded = 1;
    }
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "%s() Failed : 0x%08X\n", failed ? failed : "?", static_cast<unsigned>(hr));
      return hr;
    }
    if (partChanged) changed = true;
    return S_OK;
  });
}

HRESULT HrScanBodyParts(IMessage* message, IBodyParts* parts, SCAN_MESSAGE_CONTEXT* context, bool& changed,
                        bool leaveLastAttachment) {
  LONG count = 0;
  if (FAILED(parts->get_Count(count))) count = 0;
  for (LONG index = count; index >= 1; --index) {
    ComPtr<IBodyPart> part;
    if (HRESULT hr = parts->get_Item(index, part.put()); FAILED(hr) || !part) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pParts->get_Item() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      continue;
    }
    bool partChanged = false;
    HRESULT hr = HrScanBodyPart(message, std::move(part), parts, index, context, partChanged, leaveLastAttachment);
    if (partChanged) changed = true;
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanBodyPart(%u) Failed : 0x%08X\n", static_cast<unsigned>(index),
              static_cast<unsigned>(hr));
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT HrScanMessageEx(IMessage* message, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  changed = false;
  return GuardCall([&]() -> HRESULT {
    bool mime = false;
    message->get_MimeFormatted(mime);
    ComPtr<IBodyPart> main;
    LONG count = 0;
    ComPtr<IBodyParts> subParts;
    if (FAILED(message->get_BodyPart(main.put())) || !main || FAILED(main->get_BodyParts(subParts.put())) ||
        FAILED(subParts->get_Count(count))) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "err. lpMessage->GetBodyPart()->GetBodyParts()->GetCount()\n");
      count = 0;
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "MESSAGE IS %sMIME, %u parts\n", mime ? "" : "NOT ",
            static_cast<unsigned>(count));
    ComPtr<IBodyParts> parts;
    HRESULT hr = count == 0 ? message->get_Attachments(parts.put()) : S_OK;
    if (count != 0) parts = subParts;
    if (FAILED(hr) || !parts) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "IBodyParts interface can't be acquired : 0x%08X\n",
              static_cast<unsigned>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    LONG n = 0;
    parts->get_Count(n);
    if (n == 0) {
      if (!main) return S_OK;
      return HrScanBodyPart(message, main, nullptr, 0, context, changed, leaveLastAttachment);
    }
    return HrScanBodyParts(message, parts.get(), context, changed, leaveLastAttachment);
  });
}

HRESULT ItemScanner::HrODScanMessage(IMessage* message, bool allowStripping, uint32_t* pChanged,
                                     uint32_t* pQuarantined, HANDLE stopEvent, std::string itemUrl,
                                     uint32_t storageIndex, uint64_t, bool inMailbox) {
  if (pChanged) *pChanged = 0;
  if (pQuarantined) *pQuarantined = 0;
  if (!message) return E_INVALIDARG;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "HrODScanMessage()\n");
  return GuardCall([&]() -> HRESULT {
    const std::string container = m_env.containerName ? m_env.containerName(inMailbox, storageIndex) : "";
    SwitchOnMimeFormatted(message);
    std::string sender, subject;
    if (HRESULT hr = message->get_From(sender); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "lpMessage->get_From() ERROR : 0x%08X\n", static_cast<unsigned>(hr));
      sender.clear();
    }
    if (FAILED(message->get_Subject(subject))) subject.clear();
    ODSSettingsPtr task = m_env.taskSettings ? m_env.taskSettings() : ODSSettingsPtr();
    if (!task) return E_FAIL;
    auto strategy = std::make_unique<ODSScannerStrategy>(
        *task, m_env.attachmentShouldBeProcessed ? m_env.attachmentShouldBeProcessed : StoreScannersDecision);
    task = ODSSettingsPtr();
    auto results = std::make_unique<CScanResultList>();
    ODSSettings& s = strategy->Settings();
    if (!allowStripping) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "Stripping is disabled (object is not a message)\n");
      s.AttachFiltering.Enabled = false;
    }
    SCAN_MESSAGE_CONTEXT context;
    context.results = results.get();
    context.stopEvent = stopEvent;
    context.sender = sender.empty() ? Text(kTextUnknownSender) : sender;
    context.recipient = "<" + container + ">";
    context.subject = subject.empty() ? Text(kTextNone) : subject;
    context.itemUrl = itemUrl;
    context.attemptToDisinfect = s.VirusScanning.AttemptToDisinfect ? 1 : 0;
    context.virusReplacement = ViewOf(s.VirusScanning.Replacement);
    context.quarantineInfected = s.VirusScanning.Quarantine;
    context.infectionQuarantineExclusions = &s.VirusScanning.QuarantineExclusions;
    if (const CSettings::StorageGraywareScanningSettings* gray = s.GraywareSettings.get()) {
      context.graywareEnabled = gray->m_Enabled;
      context.graywareAction = static_cast<uint32_t>(gray->m_Action);
      context.graywareExclusions = &gray->m_GraywareExclusionList;
      context.quarantineGrayware = gray->m_Quarantine;
      context.graywareQuarantineExclusions = &gray->m_DoNotQuarantineList;
      context.graywareReplacement = ViewOf(gray->m_Replacement);
    }
    context.quarantineStripped = s.AttachFiltering.Quarantine;
    context.strippingReplacement = ViewOf(s.AttachFiltering.Replacement);
    context.alertKind = 0;
    context.attachmentsToStrip = &s.AttachFiltering.AttachmentsToStrip;
    context.strippingQuarantineExclusions = &s.AttachFiltering.QuarantineExclusions;
    context.strategy = strategy.get();
    context.heuristics = s.VirusScanning.HeuristicScanning ? 1 : 0;
    context.maxDepth = s.MaxNestedLevel;
    const std::string archiveOptions = BuildArchiveOptions(s.ArchiveProcessing);
    context.archiveOptions = archiveOptions.c_str();
    context.dropDisallowedArchives = s.ArchiveProcessing.ActionOnArchivesWithDisallowedFiles == 1;
    context.dropOverNestedArchives = s.ArchiveProcessing.ActionOnExceededNestLevels == 1;
    context.dropPasswordArchives = s.ArchiveProcessing.ActionOnPwdProtectedArchives == 1;
    context.quarantineDroppedArchives = s.ArchiveProcessing.QuarantineDropped;
    context.env = &m_env;

    bool changed = false;
    HRESULT hr = HrScanMessageEx(message, &context, changed, false);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanMessageEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
    if (changed && pChanged) *pChanged = 1;
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Scan result map size: %d, Infected: %d, Stripped=%d, Suspicious=%d\n",
            static_cast<int>(results->Count()), static_cast<int>(results->Infections()),
            static_cast<int>(results->Removed()), static_cast<int>(results->Suspicious()));
    if (m_env.statistics) {
      CStatistics::Locked record = m_env.statistics->Lock();
      ODSStoreCounters& group = record->counters(inMailbox);
      ++group.MessagesScanned;
      if (results->Count() > 0) {
        if (m_env.addReportItem) m_env.addReportItem(*results, itemUrl);
        group.AttachmentsStripped += results->Removed();
        if (results->Infections() != 0) {
          ++group.MessagesInfected;
          group.LastInfectionName = results->LastInfectionMessage();
          group.LastInfectionTime = static_cast<int32_t>(std::time(nullptr));
        } else if (results->Suspicious() != 0) {
          ++group.MessagesSuspicious;
        } else if (results->Grayware() != 0) {
          ++group.MessagesGrayware;
        }
      }
    } else if (results->Count() > 0 && m_env.addReportItem) {
      m_env.addReportItem(*results, itemUrl);
    }
    if (changed) RemoveFakeHtmlBody(message);
    return hr;
  });
}

}  // namespace velmoran::ods

#include "ondemand/item_scan/verdicts.h"

#include <unistd.h>

#include <memory>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/text/loaded_texts.h"
#include "lib/scan/protocol/suspicion_texts.h"
#include "ondemand/item_scan/message_edit.h"
#include "ondemand/item_scan/scan_common.h"
#include "platform/text.h"
#include "lib/templates/virus_info.h"
#include "lib/templates/warning_message.h"
#include "quarantine-client/work/ado_attachment.h"
#include "scan-client/manager/alerts.h"

namespace velmoran::ods {

namespace {

using plat::com::ComPtr;

std::string VerdictsText(uint32_t id) { return NvLocalisedText(id); }

std::string ComputerName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
  std::string name(buffer);
  return name.substr(0, kComputerNameChars - 1);
}

HRESULT Quarantine(const SCAN_MESSAGE_CONTEXT* context, exchange::ado::Stream* stream, const char* const* texts,
                   int reason, const char* details, std::string& quarantineId) {
  if (context->env && context->env->hooks.quarantine)
    return context->env->hooks.quarantine(stream, texts, reason, details, quarantineId);
  uint32_t size = 0;
  return quarantine::QuarantineADOAttachment(stream, texts, reason, details, quarantineId, size);
}

void RaiseAlert(const SCAN_MESSAGE_CONTEXT* context, const AlertDef& alert, const std::vector<std::string>& args) {
  if (context->env && context->env->raiseAlert) {
    context->env->raiseAlert(alert, args);
    return;
  }
  noqueue::report_event_list(alert, args);
}

bool Matches(const CMatchlistEntry* list, const std::string& name) { return list && list->Matches(name); }

// A name as an unstructured header text: control characters dropped.
std::string PlainText(const std::string& name) {
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

bool ScanClientsAttachmentDecision(scanclient::AttachmentRule rule, const std::string& fileName,
                                   const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                                   scanclient::FTR_EXTERNAL_IF* stream, bool useRecognition) {
  return scanclient::AttachmentRuleApplies(rule, fileName, include, exclude, useRecognition,
                                           [stream] { return scanclient::RecogniseStream(stream); });
}

HRESULT ODSScannerStrategy::AttachmentShouldBeScanned(exchange::ado::Stream* stream, const std::string& fileName,
                                                      bool& scan) {
  NVTRACE(kTraceModule, TRACE_INFO, 7, "ODSScannerStrategy::AttachmentShouldBeScanned() called\n");
  scan = false;
  if (!m_settings.VirusScanning.Enabled) {
    NVTRACE(kTraceModule, TRACE_INFO, 7, "Virus scanning is disabled\n");
    return S_OK;
  }
  CFTRWrap4Stream wrapper(stream);
  // A task whose scan list names no defined file list scans every attachment.
  scan = m_decide && m_decide(scanclient::AttachmentRule::kScan, fileName,
                              scanclient::ScanListOrEveryFile(m_settings.VirusScanning.AttachmentsToScan),
                              m_settings.VirusScanning.Exclusions, &wrapper, m_settings.UseFileTypeRecognition);
  return S_OK;
}

HRESULT ODSScannerStrategy::AttachmentShouldBeStripped(exchange::ado::Stream* stream, const std::string& fileName,
                                                       std::string*, bool& strip) {
  NVTRACE(kTraceModule, TRACE_INFO, 7, "ODSScannerStrategy::AttachmentShouldBeStripped() called\n");
  strip = false;
  if (!m_settings.AttachFiltering.Enabled) {
    NVTRACE(kTraceModule, TRACE_INFO, 7, "Attachment filtering is disabled\n");
    return S_OK;
  }
  CFTRWrap4Stream wrapper(stream);
  strip =
      m_decide && m_decide(scanclient::AttachmentRule::kStrip, fileName, m_settings.AttachFiltering.AttachmentsToStrip,
                           m_settings.AttachFiltering.Exclusions, &wrapper, m_settings.UseFileTypeRecognition);
  return S_OK;
}

void FillArchiveOptions(const ArchiveProcessingGroup& archive, scanclient::ScanRequestOptions& options) {
  options.scanArchive = archive.Enabled;
  // A level beyond the signed range is no limit, as 0 is.
  options.maxNestedArchive = static_cast<int32_t>(archive.MaxNestedLevel);
  options.suspectNestedArchive = archive.ActionOnExceededNestLevels != 0;
  options.suspectPasswordArchive = archive.ActionOnPwdProtectedArchives != 0;
  options.archiveIncluded = archive.AttachmentsToScan.m_filter;
  options.archiveExcluded = archive.Exclusions.m_filter;
  if (archive.DetectDisallowedFiles && archive.DisallowedFiles.m_active &&
      archive.ActionOnArchivesWithDisallowedFiles == 1)
    options.archiveDisallowed = archive.DisallowedFiles.m_filter;
}

bool IsMMW(const std::string& name, const CMatchlistEntry* list) {
  NVTRACE(kTraceModule, TRACE_INFO, 9, "IsMMW()\n");
  return !name.empty() && list && list->Matches(name);
}

uint32_t ScanStmQuarantineCallback::NeedQuarantine(int32_t result, const std::string& threatName, int& reason) {
  uint32_t answer = 1;
  GuardCall([&]() -> HRESULT {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "ScanStmQuarantineCallback::NeedQuarantine()\n");
    const SCAN_MESSAGE_CONTEXT& c = *m_context;
    auto no = [](const char* why) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "%s", why);
      return S_OK;
    };
    if (result == verdict::kGrayware) {
      if (c.graywareAction != kGraywareActionDrop)
        return no("Grayware is not configured to be dropped. Don't quarantine it.\n");
      if (!c.quarantineGrayware) return no("Quarantine grayware if OFF\n");
      if (Matches(c.graywareExclusions, threatName))
        return no("Grayware name matches GraywareExclutions. Don't quarantine it.\n");
      if (Matches(c.graywareQuarantineExclusions, threatName))
        return no("Grayware name matches GraywareQuarantineExclutions. Don't quarantine it.\n");
    } else {
      bool archive = false;
      if (result == verdict::kSuspicious) {
        if (nvavsd::suspicion::IsPasswordProtectedArchive(threatName)) {
          if (!c.dropPasswordArchives)
            return no("This is password protected archive. Such archives are configured to pass through. Don't "
                      "quarantine it.\n");
          archive = true;
        }
        if (nvavsd::suspicion::IsExceededNestingLevel(threatName)) {
          if (!c.dropOverNestedArchives)
            return no("This is overnetsed archive. Such archives are configured to pass through. Don't quarantine "
                      "it.\n");
          archive = true;
        }
        if (nvavsd::suspicion::IsDisallowedFileInArchive(threatName)) {
          reason = reason::kDisallowedAttachment;
          if (!c.dropDisallowedArchives)
            return no("This archive contains disallowed content. Such archives are configured to pass through. Don't "
                      "quarantine it.\n");
          archive = true;
        }
        if (archive && !c.quarantineDroppedArchives)
          return no("This is an archive that is going to be dropped. But 'quarantine archives'=Off. Don't quarantine "
                    "the archive.\n");
      }
      if (!archive && result != verdict::kSuspicious && result != verdict::kUnsafe) {
        if (!c.quarantineInfected) return no("Quarantine virues=false, Don't quarantine this attachment.\n");
        if (IsMMW(threatName, c.infectionQuarantineExclusions))
          return no("Virus name matches QuarantineExclusions list and should not be quarantined!\n");
      }
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "This attachment is to be quarantined!\n");
    answer = 0;
    return S_OK;
  });
  return answer;
}

HRESULT HrInterpretScanResult(SCAN_MESSAGE_CONTEXT* context, const std::string& threatName, int32_t result,
                              bool infected, bool, bool, bool& remove, std::string& action,
                              const TemplateView*& tmpl, uint32_t& type) {
  return GuardCall([&]() -> HRESULT {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "HrInterpretScanResult()\n");
    action = VerdictsText(kTextRemovedAction);
    tmpl = nullptr;
    type = 0;
    if (result == verdict::kGrayware) {
      tmpl = &context->graywareReplacement;
      if (Matches(context->graywareExclusions, threatName)) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "Grayware matches GraywareExclusions list\n");
        remove = false;
      } else if (context->graywareAction == kGraywareActionDrop) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "Grayware action = DropAttachment. Drop attachment.\n");
        type = kFindingGrayware;
      } else {
        // Report only, also for an action value that means nothing.
        NVTRACE(kTraceModule, TRACE_INFO, 5, "Grayware action = 'Repot Only'. Don't touch attachment.\n");
        remove = false;
        type = kFindingGrayware;
        action = VerdictsText(kTextReportedOnly);
      }
    } else {
      if (result == verdict::kSuspicious) {
        bool found = true, drop = false;
        if (nvavsd::suspicion::IsPasswordProtectedArchive(threatName)) {
          NVTRACE(kTraceModule, TRACE_INFO, 5, "This is a password protected archive.\n");
          type = kFindingSuspicious;
          drop = context->dropPasswordArchives;
        } else if (nvavsd::suspicion::IsExceededNestingLevel(threatName)) {
          NVTRACE(kTraceModule, TRACE_INFO, 5, "This is overnetsed archive.\n");
          type = kFindingSuspicious;
          drop = context->dropOverNestedArchives;
        } else if (nvavsd::suspicion::IsDisallowedFileInArchive(threatName)) {
          NVTRACE(kTraceModule, TRACE_INFO, 5, "This archive contains disallowed content.\n");
          type = kFindingDisallowed;
          drop = context->dropDisallowedArchives;
        } else {
          found = false;
        }
        if (found) {
          NVTRACE(kTraceModule, TRACE_INFO, 5, "Drop this type of arhives = %d.\n", drop ? 1 : 0);
          if (drop) {
            action = VerdictsText(kTextRemovedAction);
            remove = true;
            tmpl = &context->strippingReplacement;
          } else {
            action = VerdictsText(kTextReportedOnly);
            remove = false;
          }
        }
      }
      if (type == 0) {
        type = infected ? kFindingInfection : kFindingSuspicious;
        tmpl = &context->virusReplacement;
      }
    }
    if (remove) type |= kResultRemoved;
    return S_OK;
  });
}

bool InsertScanResult(uint32_t type, CScanResultList* list, const std::string& name, const std::string& threatName,
                      const std::string& action, const std::string& quarantineId, uint32_t size) {
  if (!list) return false;
  try {
    auto record = std::make_unique<CScanResult>();
    record->Fill(name.c_str(), threatName.c_str(), action.c_str(), quarantineId.c_str(), size, "", type);
    if (list->Insert(std::move(record))) return true;
  } catch (...) {
  }
  NVTRACE(kTraceModule, TRACE_ERROR, 1, "InsertScanResult() failed\n");
  return false;
}

bool ApplyStrippingCondition(exchange::ado::Stream* stream, const std::string& fileName,
                             SCAN_MESSAGE_CONTEXT* context, bool afterScan, uint32_t, std::string& text,
                             std::string& computerName, std::string& quarantineId) {
  bool stripped = false;
  GuardCall([&]() -> HRESULT {
    bool toQuarantine = afterScan || context->quarantineStripped;
    computerName.clear();
    quarantineId = VerdictsText(kTextNone);
    bool strip = afterScan;
    if (!afterScan && context->strategy &&
        FAILED(context->strategy->AttachmentShouldBeStripped(stream, fileName, nullptr, strip)))
      strip = false;
    if (!strip) return S_OK;
    if (toQuarantine && Matches(context->strippingQuarantineExclusions, fileName)) toQuarantine = false;
    computerName = ComputerName();
    LONG streamSize = 0;
    if (stream) stream->get_Size(streamSize);
    const std::string detail = text;
    if (afterScan) {
      text = VerdictsText(kTextScanFailure) + " ('" + detail + "')";
    } else {
      text = "Attachment '" + fileName + "' matches '" +
             (context->attachmentsToStrip ? context->attachmentsToStrip->name() : std::string()) +
             "' stripping condition";
    }
    const std::string objectName = fileName.empty() ? VerdictsText(kTextUnknown) : fileName;
    if (toQuarantine) {
      const std::string mailbox = MailboxNameOfUrl(context->itemUrl);
      const char* texts[] = {objectName.c_str(),       context->sender.c_str(), context->recipient.c_str(),
                             context->subject.c_str(), mailbox.c_str(),         context->itemUrl.c_str()};
      std::string id;
      const HRESULT hr = Quarantine(context, stream, texts,
                                    afterScan ? reason::kScanFailure : reason::kDisallowedAttachment, text.c_str(), id);
      if (hr != S_OK) {
        // Without its copy the attachment is not stripped: the walk ends and
        // a later task tries again.
        NVTRACE(kTraceModule, TRACE_ERROR, 1, "QuarantineADOAttachment() Failed : 0x%08X\n", static_cast<unsigned>(hr));
        context->quarantineFailure = FAILED(hr) ? hr : E_FAIL;
        text = detail;
        return S_OK;
      }
      quarantineId = id;
    }
    if (quarantineId.empty()) quarantineId = VerdictsText(kTextNone);
    InsertScanResult(kTypeStrippedAttachment, context->results, objectName, text, VerdictsText(kTextRemovedAction),
                     quarantineId, static_cast<uint32_t>(streamSize));
    if (afterScan)
      RaiseAlert(context, scanclient::kAlertObjectScanFailed,
                 {context->sender, context->recipient, context->subject, context->itemUrl, objectName,
                  std::to_string(streamSize), VerdictsText(kTextRemovedAction), quarantineId,
                  detail.empty() ? VerdictsText(kTextUnknown) : detail});
    stripped = true;
    return S_OK;
  });
  return stripped;
}

HRESULT ReplaceAttachByVirusInfo(const std::string& fileName, exchange::cdo::IBodyPart* part,
                                 exchange::ado::Stream* stream, SCAN_MESSAGE_CONTEXT* context, uint32_t size,
                                 const std::string& threatName, const std::string& serverName,
                                 const std::string& quarantineId, const TemplateView& tmpl, uint32_t type,
                                 std::string& mediaType) {
  return GuardCall([&]() -> HRESULT {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "ReplaceAttachByVirusInfo()\n");
    THROW_IF_FAILED(stream->put_Position(0));
    THROW_IF_FAILED(stream->put_Type(exchange::ado::adTypeBinary));
    THROW_IF_FAILED(part->put_ContentTransferEncoding("base64"));
    WarningMessageInfo record;
    record.set(fileName.empty() ? VerdictsText(kTextUnknown).c_str() : fileName.c_str(), threatName.c_str(),
               VerdictsText(kTextRemovedAction).c_str(), quarantineId.c_str(), size, serverName.c_str(), type);
    std::string text;
    MakeWarningMessageWithInfo(tmpl.body, text, record, context->sender.c_str(), context->recipient.c_str(),
                               context->subject.c_str(), kCreatorManualScan);
    ULONG written = 0;
    HRESULT hr = templates::write_bin_stream(stream, 0, text.data(), static_cast<ULONG>(text.size()), &written);
    if (SUCCEEDED(hr)) hr = stream->SetEOS();
    if (SUCCEEDED(hr)) hr = stream->Flush();
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "write_bin_stream() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
    mediaType = "text/plain;  " + FileNameAssignment("name", tmpl.fileName);
    ComPtr<exchange::cdo::Fields> fields;
    THROW_IF_FAILED(part->get_Fields(fields.put()));
    const std::pair<const char*, std::string> values[] = {
        {"urn:schemas:mailheader:content-type", mediaType},
        {"urn:schemas:mailheader:content-disposition", "attachment;  " + FileNameAssignment("filename", tmpl.fileName)},
        {"urn:schemas:mailheader:content-description", PlainText(tmpl.fileName)}};
    for (const auto& [name, value] : values) {
      ComPtr<exchange::cdo::Field> field;
      if (FAILED(fields->get_Item(name, field.put())) &&
          FAILED(fields->Append(name, exchange::ado::adBSTR, 0, 0, exchange::Variant::FromString(value)))) {
        NVTRACE(kTraceModule, TRACE_ERROR, 1, "get %s failed\n", name);
        continue;
      }
      if (field) field->put_Value(exchange::Variant::FromString(value));
    }
    if (HRESULT update = fields->Update(); FAILED(update))
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "raw_Update() failed : 0x%08X\n", static_cast<unsigned>(update));
    return S_OK;
  });
}

}  // namespace velmoran::ods

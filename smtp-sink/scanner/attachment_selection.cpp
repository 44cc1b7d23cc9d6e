#include "smtp-sink/scanner/attachment_selection.h"

#include <cstring>

#include "foundation/text/loaded_texts.h"
#include "foundation/text/pattern.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "mime/ops/message_ops.h"
#include "mime/tnef_attachment.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "quarantine-client/reasons.h"
#include "lib/templates/virus_info.h"
#include "smtp-sink/scanner/item_scanner.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr unsigned char kOleSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// A file name split at its last "."; without one the whole name is the base.
struct NameSplit {
  std::string_view base;
  std::string_view extension;
  bool hasDot = false;
};

NameSplit SplitName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

std::string FirstChars(std::string_view text, size_t maxChars) {
  std::u32string chars = NvDecodeUtf8(text);
  if (chars.size() <= maxChars) return std::string(text);
  chars.resize(maxChars);
  return NvEncodeUtf8(chars);
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return NvToLower(a) == NvToLower(b); }

// The quarantine reason a virus-information text's message stands for.
int VirusInfoKind(std::string_view message) {
  if (message.empty()) return reason::kInfection;
  if (StartsWithNoCase(message, NvLocalisedText(1013))) return reason::kScanFailure;
  if (StartsWithNoCase(message, NvLocalisedText(1011))) return reason::kDisallowedAttachment;
  if (StartsWithNoCase(message, NvLocalisedText(1017))) return reason::kSuspicious;
  if (StartsWithNoCase(message, "grayware") || StartsWithNoCase(message, "greyware")) return reason::kGrayware;
  return reason::kInfection;
}

const char* KindTraceName(int kind) {
  switch (kind) {
    case reason::kScanFailure: return "QUARANTINE_SCANFAILURE";
    case reason::kSuspicious: return "QUARANTINE_SUSPICIOUS";
    case reason::kDisallowedAttachment: return "QUARANTINE_DISALLOWED";
    case reason::kGrayware: return "QUARANTINE_GRAYWARE";
    default: return "QUARANTINE_INFECTED";
  }
}

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(text.substr(0, prefix.size()), prefix);
}

bool HasTnefSignature(const mime::CMfcString* text) {
  return text != nullptr && text->length() > 4 &&
         plat::LoadU32le(reinterpret_cast<const uint8_t*>(text->data())) == mime::kTnefSignature;
}

bool HasOleSignature(const mime::CMfcString* text) {
  return text != nullptr && text->length() > sizeof kOleSignature &&
         std::memcmp(text->data(), kOleSignature, sizeof kOleSignature) == 0;
}

bool MatchesExtension(std::string_view name, const char* pattern) {
  name = ComparableFileName(name);
  if (name.empty() || pattern == nullptr || *pattern == '\0') return false;
  if (std::strpbrk(pattern, "*?") != nullptr) return is_file_with_extension(std::string(name).c_str(), pattern);
  const NameSplit split = SplitName(name);
  if (!split.hasDot) return false;
  const std::string extension = FirstChars(split.extension, kComparedExtensionMaxChars);
  return EqualsNoCase(Trimmed(extension), pattern);
}

mime::CMfcString GetPartNameOrDefault(mime::CMfcMessage* message, int32_t index) {
  mime::CMfcString name;
  if (!mime::GetAttachmentName(message, index, name)) name.clear();
  return name;
}

bool IsItVirusInfoFile(NVItemScanner& item, std::string_view replacementName, VirusInfoRecord& record, int& kind) {
  record = {};
  kind = 0;
  const mime::CMfcString* content = item.GetInputContent();
  if (content == nullptr) return false;
  const std::string_view expected = replacementName.empty() ? kDefaultReplacementName : replacementName;
  const std::string& name = item.m_item.objectName;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "IsItVirusInfoFile('%s', replFile:'%s')\n", name.c_str(),
          std::string(expected).c_str());
  // Inside a TNEF message the text can come as an OLE package under another name.
  if (!HasOleSignature(content) && !plat::IEquals(name, expected)) return false;

  templates::VirInfoValues values;
  uint32_t checksum = 0;
  if (!templates::ExamineVirInfoBuffer(expected, content->data(), content->length(), values, checksum)) return false;
  record.fileName = std::move(values.fileName);
  record.fileSize = std::to_string(values.fileSize);
  record.type = std::move(values.type);
  record.message = std::move(values.message);
  record.server = std::move(values.server);
  record.quarantineId = std::move(values.quarantineId);
  record.creator = std::to_string(values.creator);
  kind = VirusInfoKind(record.message);
  record.valid = true;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "QTYPE            : %s\n", KindTraceName(kind));
  return true;
}

}  // namespace velmoran::smtpsink

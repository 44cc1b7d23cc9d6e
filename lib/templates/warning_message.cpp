#include "lib/templates/warning_message.h"

#include <array>
#include <string_view>

#include "foundation/text/crc32.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/text.h"

namespace {

enum Variable : int {
  kNameOfSender,
  kNameOfRecipient,
  kSubject,
  kAntiVirusServer,
  kPxsName,
  kNamesOfInfectedFiles,
  kNamesOfViruses,
  kActionTakenToRemoveVirus,
  kDirection,
  kReportBegin,
  kReportEnd,
  kAffectedFilename,
  kAffectedFilesize,
  kThreat,
  kTakenAction,
  kQuarantineFilename,
  kQuarantineId,
  kType,
};

constexpr std::array<std::string_view, 18> kVariables = {
    "$NAME-OF-SENDER",      "$NAME-OF-RECIPIENT", "$SUBJECT",
    "$ANTI-VIRUS-SERVER",   "$PXS-NAME",          "$NAMES-OF-INFECTED-FILES",
    "$NAMES-OF-VIRUSES",    "$ACTION-TAKEN-TO-REMOVE-VIRUS", "$DIRECTION",
    "$REPORT-BEGIN",        "$REPORT-END",        "$AFFECTED-FILENAME",
    "$AFFECTED-FILESIZE",   "$THREAT",            "$TAKEN-ACTION",
    "$QUARANTINE-FILENAME", "$QUARANTINE-ID",     "$TYPE",
};

// Room the computer-name call is given, terminating NUL included.
constexpr size_t kComputerNameCapacity = 31;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The variable that the text at `pos` (a '$') begins with, or -1.
int MatchVariable(std::string_view text, size_t pos) {
  for (size_t v = 0; v < kVariables.size(); ++v) {
    std::string_view name = kVariables[v];
    if (text.size() - pos < name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = AsciiUpper(text[pos + i]) == name[i];
    if (same) return static_cast<int>(v);
  }
  return -1;
}

// The expansion loop shared by the three kinds. `value` appends the value
// of variable v found at `pos` and may move `next` (set to the end of the
// variable's name) further on.
template <class Value>
void ExpandLoop(std::string_view in, std::string& out, Value&& value) {
  size_t pos = 0;
  while (pos < in.size()) {
    size_t dollar = in.find('$', pos);
    if (dollar == std::string_view::npos) {
      out.append(in.substr(pos));
      return;
    }
    out.append(in.substr(pos, dollar - pos));
    int v = MatchVariable(in, dollar);
    if (v < 0) {
      out.push_back('$');
      pos = dollar + 1;
      continue;
    }
    size_t next = dollar + kVariables[static_cast<size_t>(v)].size();
    value(v, in, next, out);
    pos = next;
  }
}

const std::string& Localised(uint32_t id) { return NvLocalisedText(id); }

std::string OrDefault(const char* value, uint32_t textId) {
  return value != nullptr ? std::string(value) : Localised(textId);
}

// The first `maximum` characters of the text (an invalid byte counts as one).
std::string_view FirstChars(std::string_view text, size_t maximum, bool& cut) {
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size() && chars < maximum) {
    size_t n = plat::Utf8SequenceAt(text, i, nullptr);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  cut = i < text.size();
  return text.substr(0, i);
}

// `text` := the source cut to `maximum` characters, "..." after a cut.
void TruncateChars(std::string& text, std::string_view source, size_t maximum) {
  bool cut = false;
  text = std::string(FirstChars(source, maximum, cut));
  if (cut) text.append("...");
}

std::string CutChars(const std::string& text, size_t maximum) {
  bool cut = false;
  return std::string(FirstChars(text, maximum, cut));
}

std::string ThisComputerName() {
  std::string name;
  if (plat::host::GetComputerName(name, kComputerNameCapacity) != ERROR_SUCCESS) name.clear();
  return name;
}

std::string SignedDecimal(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }

void AppendEntry(std::string& text, std::string_view entry) {
  if (!text.empty()) text.append(", ");
  text.append(entry);
}

// The values every kind shares, worked out once per expansion.
struct MessageValues {
  std::string sender;
  std::string recipient;
  std::string subject;
  std::string computer;
  std::string pxsName;
  uint32_t direction = 0;
};

const char* DirectionText(uint32_t direction) { return direction == 0 ? "inbound" : "outbound"; }

// The six list functions of a whole message.
struct ListContext {
  bool first = true;
};

void ListFileNames(const WarningMessageInfo& o, std::string& text, void*) { AppendEntry(text, o.getFileName()); }

void ListMessages(const WarningMessageInfo& o, std::string& text, void* context) {
  auto* state = static_cast<ListContext*>(context);
  bool first = state->first;
  state->first = false;
  if (!first && text.find(o.getMessage()) != std::string::npos) return;
  AppendEntry(text, o.getMessage());
}

void ListActions(const WarningMessageInfo& o, std::string& text, void*) {
  AppendEntry(text, o.getFileName() + " - " + o.getAction());
}

void ListQuarantineIds(const WarningMessageInfo& o, std::string& text, void*) {
  AppendEntry(text, o.getFileName() + " - " + o.getQuarantineId());
}

void ListSizes(const WarningMessageInfo& o, std::string& text, void*) {
  AppendEntry(text, o.getFileName() + ":" + SignedDecimal(o.getFileSize()));
}

void ListTypes(const WarningMessageInfo& o, std::string& text, void*) {
  AppendEntry(text, o.getFileName() + ":" + GetWarningTypeName(o.getType()));
}

// Values shared by the whole message and the report block; false when the
// variable is one of the per-object ones.
bool AppendSharedValue(int v, const MessageValues& values, std::string& out) {
  switch (v) {
    case kNameOfSender: out.append(values.sender); return true;
    case kNameOfRecipient: out.append(values.recipient); return true;
    case kSubject: out.append(values.subject); return true;
    case kAntiVirusServer: out.append(values.computer); return true;
    case kPxsName: out.append(values.pxsName); return true;
    case kDirection: out.append(DirectionText(values.direction)); return true;
    case kReportEnd: return true;
    default: return false;
  }
}

struct ReportContext {
  const MessageValues* values;
  std::string_view block;
};

// One object's expansion of a report block.
void ExpandReportEntry(const WarningMessageInfo& o, std::string& text, void* context) {
  const auto* report = static_cast<const ReportContext*>(context);
  ExpandLoop(report->block, text, [&](int v, std::string_view, size_t&, std::string& out) {
    if (AppendSharedValue(v, *report->values, out)) return;
    switch (v) {
      case kNamesOfInfectedFiles:
      case kAffectedFilename: out.append(o.getFileName()); break;
      case kNamesOfViruses:
      case kThreat: out.append(o.getMessage()); break;
      case kActionTakenToRemoveVirus:
      case kTakenAction: out.append(o.getAction()); break;
      case kAffectedFilesize: out.append(SignedDecimal(o.getFileSize())); break;
      case kQuarantineFilename:
      case kQuarantineId: out.append(o.getQuarantineId()); break;
      case kType: out.append(GetWarningTypeName(o.getType())); break;
      default: break;  // $REPORT-BEGIN inside a block: nothing
    }
  });
}

std::string ListValue(WarningMessageInfoList& list, WarningMessageInfoList::EntryFunction function) {
  std::string value;
  ListContext context;
  list.forEach(function, value, &context);
  return value;
}

}  // namespace

void WarningMessageInfo::set(const char* fileName, const char* message, const char* action,
                             const char* quarantineId, uint32_t fileSize, const char* server, uint32_t type) {
  m_fileName = OrDefault(fileName, kTextUnknown);
  m_message = OrDefault(message, kTextUnknown);
  m_action = OrDefault(action, kTextUnknown);
  m_quarantineId = OrDefault(quarantineId, kTextNone);
  m_server = server != nullptr ? server : "";
  m_fileSize = fileSize;
  m_type = type;
}

bool WarningMessageInfoList::add(std::unique_ptr<WarningMessageInfo> object) {
  if (!object) return false;
  FLockGuard guard(&m_lock);
  uint32_t kind = object->getType() & velmoran::kFindingKindMask;
  if (kind == velmoran::kFindingInfection) {
    ++m_infections;
    m_lastInfection = object->getMessage();
  } else if (kind == velmoran::kFindingSuspicious) {
    ++m_suspicious;
  } else if (kind == velmoran::kFindingGrayware) {
    ++m_grayware;
  }
  if (object->getType() & kWarningDisallowedFlag) ++m_disallowed;
  m_objects.push_back(std::move(object));
  return true;
}

void WarningMessageInfoList::clear() {
  FLockGuard guard(&m_lock);
  m_objects.clear();
}

void WarningMessageInfoList::forEach(EntryFunction function, std::string& text, void* context) {
  FLockGuard guard(&m_lock);
  for (const auto& object : m_objects) function(*object, text, context);
}

void WarningMessageInfoList::setServerName(const std::string& name) {
  FLockGuard guard(&m_lock);
  m_serverName = name;
}

std::string WarningMessageInfoList::getServerName() {
  FLockGuard guard(&m_lock);
  return m_serverName;
}

std::string WarningMessageInfoList::getLastInfection() {
  FLockGuard guard(&m_lock);
  return m_lastInfection;
}

uint32_t WarningMessageInfoList::getInfections() {
  FLockGuard guard(&m_lock);
  return m_infections;
}

uint32_t WarningMessageInfoList::getDisallowed() {
  FLockGuard guard(&m_lock);
  return m_disallowed;
}

uint32_t WarningMessageInfoList::getSuspicious() {
  FLockGuard guard(&m_lock);
  return m_suspicious;
}

uint32_t WarningMessageInfoList::getGrayware() {
  FLockGuard guard(&m_lock);
  return m_grayware;
}

size_t WarningMessageInfoList::size() {
  FLockGuard guard(&m_lock);
  return m_objects.size();
}

const char* GetWarningTypeName(uint32_t type) {
  switch (type & velmoran::kFindingKindMask) {
    case velmoran::kFindingInfection: return "Infection";
    case velmoran::kFindingSuspicious: return "Suspicious";
    case velmoran::kFindingGrayware: return "Grayware";
    case velmoran::kFindingDisallowed: return "Disallowed";
    default: return "Unknown";
  }
}

bool MakeWarningMessage(std::string& text, WarningMessageInfoList& list, uint32_t direction, const char* sender,
                        const char* recipient, const char* subject) {
  NVTRACE("", TRACE_INFO, 1, "MakeWarningMessage()\n");
  MessageValues values;
  // Bounded as in the expansion of one object: the texts of generated mail
  // (a notification's subject) must stay within what every MTA takes.
  values.sender = CutChars(OrDefault(sender, kTextUnknownSender), kWarningFieldMaxChars);
  values.recipient = CutChars(OrDefault(recipient, kTextUnknownRecipient), kWarningFieldMaxChars);
  values.subject = CutChars(OrDefault(subject, kTextNone), kWarningFieldMaxChars);
  values.computer = ThisComputerName();
  values.pxsName = list.getServerName();
  if (values.pxsName.empty()) values.pxsName = Localised(kTextUnknown);
  values.direction = direction;

  std::string out;
  ExpandLoop(text, out, [&](int v, std::string_view in, size_t& next, std::string& o) {
    if (AppendSharedValue(v, values, o)) return;
    switch (v) {
      case kNamesOfInfectedFiles:
      case kAffectedFilename: o.append(ListValue(list, ListFileNames)); break;
      case kNamesOfViruses:
      case kThreat: o.append(ListValue(list, ListMessages)); break;
      case kActionTakenToRemoveVirus:
      case kTakenAction: o.append(ListValue(list, ListActions)); break;
      case kAffectedFilesize: o.append(ListValue(list, ListSizes)); break;
      case kQuarantineFilename:
      case kQuarantineId: o.append(ListValue(list, ListQuarantineIds)); break;
      case kType: o.append(ListValue(list, ListTypes)); break;
      case kReportBegin: {
        constexpr std::string_view kEnd = "$REPORT-END";
        size_t end = in.find(kEnd, next);
        ReportContext report{&values, in.substr(next, end == std::string_view::npos ? std::string_view::npos
                                                                                    : end - next)};
        list.forEach(ExpandReportEntry, o, &report);
        next = end == std::string_view::npos ? in.size() : end + kEnd.size();
        break;
      }
      default: break;
    }
  });
  text = std::move(out);
  return true;
}

bool MakeWarningMessageWithInfo(const std::string& tmpl, std::string& text, const WarningMessageInfo& object,
                                const char* sender, const char* recipient, const char* subject,
                                uint32_t creator) {
  std::string sizeText = object.getFileSize() == 0 ? Localised(kTextNone) : std::to_string(object.getFileSize());
  std::string senderText = CutChars(OrDefault(sender, kTextUnknownSender), kWarningFieldMaxChars);
  std::string recipientText = CutChars(OrDefault(recipient, kTextUnknownRecipient), kWarningFieldMaxChars);
  std::string subjectText = CutChars(subject != nullptr ? subject : "", kWarningFieldMaxChars);
  std::string computer = ThisComputerName();
  const char* kind = GetWarningTypeName(object.getType());

  // Line feeds become CR LF; one already preceded by CR stays as it is.
  std::string crlf;
  crlf.reserve(tmpl.size() + tmpl.size() / 16);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '\n' && (i == 0 || tmpl[i - 1] != '\r')) crlf.push_back('\r');
    crlf.push_back(tmpl[i]);
  }

  std::string expanded;
  ExpandLoop(crlf, expanded, [&](int v, std::string_view, size_t&, std::string& out) {
    switch (v) {
      case kNameOfSender: out.append(senderText); break;
      case kNameOfRecipient: out.append(recipientText); break;
      case kSubject: out.append(subjectText); break;
      case kAntiVirusServer: out.append(computer); break;
      case kPxsName: out.append(object.getServer()); break;
      case kNamesOfInfectedFiles:
      case kAffectedFilename: out.append(object.getFileName()); break;
      case kNamesOfViruses:
      case kThreat: out.append(object.getMessage()); break;
      case kActionTakenToRemoveVirus:
      case kTakenAction: out.append(object.getFileName() + " - " + object.getAction()); break;
      case kAffectedFilesize: out.append(sizeText); break;
      case kQuarantineFilename:
      case kQuarantineId: out.append(object.getQuarantineId()); break;
      case kType: out.append(kind); break;
      default: break;  // $DIRECTION, $REPORT-BEGIN, $REPORT-END: nothing
    }
  });
  TruncateChars(text, expanded, kWarningTextMaxChars);

  text.append("\r\nOriginalFileName=").append(object.getFileName());
  text.append("\r\nOriginalFileSize=").append(sizeText);
  text.append("\r\nType=").append(kind);
  text.append("\r\nMessage=").append(object.getMessage());
  text.append("\r\nServer=").append(object.getServer());
  text.append("\r\nQuarantineID=").append(object.getQuarantineId());
  text.append("\r\nCreator=").append(SignedDecimal(creator));
  text.append("\r\n");

  if (!plat::IsValidUtf8(text)) text.clear();
  if (!text.empty()) {
    uint32_t crc = NvCrc32Update(text.data(), text.size(), 0);
    text.append("CheckSum=").append(std::to_string(crc)).append("\r\n");
  }
  return true;
}

void TruncateWithEllipsis(std::string& text, const char* source, size_t maximum) {
  text.clear();
  if (source == nullptr || maximum == 0) return;
  TruncateChars(text, source, maximum);
}

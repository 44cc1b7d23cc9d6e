#include "scan-server/engines/file_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/scip_messages.h"
#include "lib/scan/protocol/suspicion_texts.h"
#include "platform/text.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/engines/verdict_cache.h"
#include "scan-server/scan/file_helpers.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/containers/budget.h"

namespace nvavsd {
using namespace scip;
namespace ct = velmoran::containers;
namespace {

constexpr const char* kFileScanModule = "filescan";

constexpr uint8_t kOleSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

void Suspect(FScanRequest& request, const std::string& alert) {
  request.setResult(NVAVS_SRC_SUSPECTED);
  request.setAlert(alert);
}

// Characters of a UTF-8 name (a byte that starts no sequence counts as one).
size_t NameLength(const std::string& name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size(); ++n) {
    size_t len = plat::Utf8SequenceAt(name, i, nullptr);
    i += len ? len : 1;
  }
  return n;
}

// A framework handle of the walk: its member search is ended and the handle
// closed on every way out.
class WalkHandle {
 public:
  explicit WalkHandle(int32_t h) : m_h(h) {}
  ~WalkHandle() { close(); }
  WalkHandle(const WalkHandle&) = delete;
  WalkHandle& operator=(const WalkHandle&) = delete;
  int32_t get() const { return m_h; }
  void startedSearch(int32_t find) { m_find = find; }
  int32_t find() const { return m_find; }
  void endSearch() {
    if (m_find) theFileFramework().endMembers(std::exchange(m_find, 0));
  }
  void close() {
    endSearch();
    if (m_h) theFileFramework().close(std::exchange(m_h, 0));
  }
  // Hands the open handle on (to the engines' file record).
  int32_t release() {
    endSearch();
    return std::exchange(m_h, 0);
  }

 private:
  int32_t m_h;
  int32_t m_find = 0;
};

// Cleaning off for the walk of a top-level archive, back afterwards.
class CleaningOff {
 public:
  CleaningOff(FScanRequest& request, bool on) : m_request(request), m_on(on), m_saved(request.cleaning()) {
    if (m_on) m_request.setCleaning(0);
  }
  ~CleaningOff() {
    if (m_on) m_request.setCleaning(m_saved);
  }
  CleaningOff(const CleaningOff&) = delete;
  CleaningOff& operator=(const CleaningOff&) = delete;

 private:
  FScanRequest& m_request;
  bool m_on;
  int16_t m_saved;
};

// After an open or a step of a listing: whether the request's unpacking
// budget ended the walk. A size, member or depth limit makes the request
// suspected (*verdict true); a stop for a drop or a passed deadline fails it.
bool BudgetEndsWalk(FScanRequest& request, bool* verdict) {
  ct::ScanBudget* budget = CurrentRequestBudget();
  if (!budget || budget->Stopped() == ct::BudgetStop::kNone) return false;
  if (budget->Stopped() == ct::BudgetStop::kStopped) {
    if (!request.dropped()) request.isTimedOut();
    *verdict = false;
    return true;
  }
  NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Unpacking stopped: %s", budget->SuspicionText());
  Suspect(request, budget->SuspicionText());
  *verdict = true;
  return true;
}

// Framework depth of the object being walked on this thread (0 for the
// request's object): each level of the walk holds one.
thread_local uint32_t t_walkDepth = 0;

class WalkDepth {
 public:
  WalkDepth() : m_depth(t_walkDepth++) {}
  ~WalkDepth() { t_walkDepth = m_depth; }
  WalkDepth(const WalkDepth&) = delete;
  WalkDepth& operator=(const WalkDepth&) = delete;
  uint32_t depth() const { return m_depth; }

 private:
  uint32_t m_depth;
};

// Errors with which the framework gives up on an object it recognised: a
// damaged archive, a member it cannot unpack, a method it has no reader for.
bool CannotBeOpenedHere(uint32_t error) {
  return error == FM_ERR_CORRUPTED || error == FM_ERR_MEMBER_CORRUPTED || error == FM_ERR_NOT_IMPLEMENTED;
}

// What the engines may open of an object the walk gives them whole: what
// the request lets the walk open. The bytes of what they take out are asked
// for: the engines that cannot open containers look at them, and the
// verdict cache answers for those it knows (scan_engines.h).
EngineUnpacking UnpackingFor(FScanRequest& request) {
  const CScanOptions& o = request.options();
  EngineUnpacking u;
  u.archives = o.get(&ScanOptionValues::scanArchive) != 0;
  u.mails = u.archives && o.get(&ScanOptionValues::scanMime) != 0;
  u.innerData = u.archives;
  return u;
}

// A scan that opens nothing.
constexpr EngineUnpacking kWholeAsItIs{};

// Gives the object whole to the engines, which open of it what `unpacking`
// allows; the inner objects they take out draw on the request's budget,
// whose limit then makes the request suspected. `members` gets the names of
// the members the engines reached (the engines then read it even when the
// verdict cache knows it: a known verdict tells no members).
bool EnginesScanWhole(FScanRequest& request, uint16_t cleaning, const char* name, int32_t parent, int32_t handle,
                      EngineUnpacking unpacking, uint32_t depth, std::vector<std::string>* members = nullptr) {
  EngineUnpackScope scope(unpacking, depth);
  if (!plainScan(cleaning, name, &request, parent, handle, members == nullptr)) return false;
  if (members) *members = scope.members();
  bool verdict = true;
  if (BudgetEndsWalk(request, &verdict)) return verdict;
  return true;
}

// Whether the request already holds a verdict that an unscannable part does
// not change: an infection, or a suspicion other than a disallowed file.
bool VerdictStands(FScanRequest& request) {
  const uint32_t r = request.result();
  return r == NVAVS_SRC_INFECTED || r == NVAVS_SRC_DISINFECTED ||
         (r == NVAVS_SRC_SUSPECTED && !SuspicionLetsTheScanGoOn(request.alertText()));
}

// An object, or members of it, that neither the framework nor the engines
// could open: a verdict (suspected) the scanners act on by policy, never a
// failed scan that would be retried without end.
void Unscannable(FScanRequest& request, const char* name) {
  if (VerdictStands(request)) return;
  NVTRACE(kFileScanModule, TRACE_WARNING, 2, "'%s' cannot be opened by the framework or the engines",
          DebugEscaped(name).c_str());
  Suspect(request, kUnscannableAlert);
}

// An object the framework recognised but cannot open (`error`, one of
// CannotBeOpenedHere): given whole to the engines, which may open it; when
// they find nothing it is unscannable. A member whose data cannot be
// produced has nothing to give.
bool ScanUnopenedObject(FScanRequest& request, const char* name, int32_t parent, uint16_t cleaning, uint32_t error,
                        uint32_t depth, int32_t handle = 0) {
  NVTRACE(kFileScanModule, TRACE_WARNING, 2, "The framework cannot open '%s': %s", DebugEscaped(name).c_str(),
          FmFormatError(error).c_str());
  if (parent != 0 && handle == 0 && error != FM_ERR_CORRUPTED) {
    Unscannable(request, name);
    return true;
  }
  if (!EnginesScanWhole(request, cleaning, name, parent, handle, UnpackingFor(request), depth)) return false;
  Unscannable(request, name);
  return true;
}

bool ListIncludes(const char* name, const std::string& included, const std::string& excluded) {
  if (included.empty() || !name || !*name) return true;
  return match_mask_list(name, included.c_str()) && !(!excluded.empty() && match_mask_list(name, excluded.c_str()));
}

// Open errors of the walk; true with a verdict, false for a failed scan.
bool OpenFailed(FScanRequest& request, const char* name, uint32_t error, uint32_t extended) {
  const CScanOptions& o = request.options();
  if (error == FM_ERR_ENCRYPTED) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "The container seems to be password-protected");
    request.setPasswordProtectedSeen(true);
    if (o.get(&ScanOptionValues::suspectPwdArchive) != 1 || is_allowed_in_pwd_archives(&request, name)) {
      NVTRACE(kFileScanModule, TRACE_INFO, 3, "Treat as safe");
      if (request.result() == kScanResultNotSet) request.setResult(NVAVS_SRC_CLEAN);
    } else {
      NVTRACE(kFileScanModule, TRACE_INFO, 3, "Contains other than allowed extensions. Treat as suspicious");
      Suspect(request, suspicion::kPasswordProtectedArchive);
    }
    return true;
  }
  if (error == FM_ERR_MULTIVOLUME) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "The container seems to be multivolume archive");
    Suspect(request, "Multivolume archive");
    return true;
  }
  if (!request.dropped()) {
    char text[2048];
    if (IsInMemoryName(name))
      std::snprintf(text, sizeof(text), "File cannot be opened due to error: %s. Extended error code: %lu.",
                    FmFormatError(error).c_str(), static_cast<unsigned long>(extended));
    else
      std::snprintf(text, sizeof(text), "File '%s' cannot be opened due to error: %s. Extended error code: %lu.", name,
                    FmFormatError(error).c_str(), static_cast<unsigned long>(extended));
    NVTRACE(kFileScanModule, TRACE_ERROR, 1, "%s", DebugEscaped(text).c_str());
    request.setErrorText(text);
  }
  request.setResult(NVAVS_SRC_FAILED);
  request.setAlert("Scan failed");
  return false;
}

// The mail attribute rules of a mail object; true when the object is done
// (*verdict says how), false when it goes on to be scanned.
bool MailRulesEnd(FScanRequest& request, WalkHandle& h, const char* name, bool* verdict) {
  IFileFramework& fm = theFileFramework();
  const CScanOptions& o = request.options();
  FM_MAIL_ATTRIBUTES a{};
  a.dwSize = sizeof(a);
  if (!fm.query(h.get(), kFmQueryMailAttributes, &a)) a.dwFlags = 0;
  *verdict = true;
  if ((a.dwFlags & kFmMailMessageHeader) && o.get(&ScanOptionValues::scanMimeHeaders) == 0) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "Omit scanning the mail header");
    return true;
  }
  if ((a.dwFlags & kFmMailPartHeader) && o.get(&ScanOptionValues::scanMimeHeaders) < 2) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "Omit scanning the body part header");
    return true;
  }
  if ((a.dwFlags & kFmMailDecodeFailed) && o.get(&ScanOptionValues::stopOnDecompressionErrors)) {
    // Content that does not decode is a verdict, decided once: a failed
    // scan would be retried without end.
    NVTRACE(kFileScanModule, TRACE_WARNING, 2, "FML couldn't decode the MIME part");
    h.close();
    Suspect(request, kUndecodableAlert);
    return true;
  }
  if ((a.dwFlags & kFmMailPartial) && o.get(&ScanOptionValues::suspectPartialMails)) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "Partial messages are not allowed");
    Suspect(request, "Partial email messages are not allowed");
    return true;
  }
  if ((a.dwFlags & kFmMailMalformed) && o.get(&ScanOptionValues::suspectMalformedMails)) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "The mail object seems to be suspicious");
    handle_suspicious_mail(h.get(), &request);
    return true;
  }
  if (a.dwFlags & kFmMailAttachment) {
    const char* attachment = a.szAttachmentName[0] ? a.szAttachmentName : name;
    if (!is_mail_included(attachment, &request)) {
      NVTRACE(kFileScanModule, TRACE_INFO, 3, "Omit scanning attachment '%s'", DebugEscaped(attachment).c_str());
      return true;
    }
  }
  return false;
}

// The list and probe rules of a member of a non-mail container; true when
// the member is skipped.
bool MemberSkipped(FScanRequest& request, int32_t h, uint32_t packet, const char* name) {
  const CScanOptions& o = request.options();
  if (is_archive_disallowed(name, &request)) {
    Suspect(request, suspicion::DisallowedFileInArchive(name));
  }
  if (is_archive_included(name, &request)) return false;
  const uint32_t probes = (o.get(&ScanOptionValues::archiveLftrOle) ? kProbeOle : 0) |
                          (o.get(&ScanOptionValues::archiveLftrExe) ? kProbeExe : 0);
  if (probes && is_file_object(h, packet, probes)) return false;
  NVTRACE(kFileScanModule, TRACE_INFO, 3, "The entry '%s' doesn't seem to be OLE or EXE object. Skipping...",
          DebugEscaped(name).c_str());
  return true;
}

// Whether the walk stops after a member: *verdict true for a verdict, false
// for a failed scan.
bool StopAfterMember(FScanRequest& request, bool* verdict) {
  const uint32_t result = request.result();
  *verdict = true;
  if (result == NVAVS_SRC_INFECTED) return true;
  if (result == NVAVS_SRC_GREYWARE && !request.options().continueIfGreyware()) return true;
  if (result == NVAVS_SRC_SUSPECTED && !SuspicionLetsTheScanGoOn(request.alertText())) return true;
  *verdict = false;
  if (request.dropped()) return true;
  if (request.isTimedOut()) return true;
  return false;
}

// Members the framework cannot produce (and the listing when it broke off),
// for the engines to try on the whole container.
struct UnreadMembers {
  std::vector<std::string> names;
  bool listingBroken = false;
  bool any() const { return listingBroken || !names.empty(); }
};

// The members of an open container (step by step through the listing that
// `first` started); true with the walk to go on to the whole container,
// else *verdict is what the walk returns. Members that cannot be produced
// and a listing that breaks off are noted in `unread`.

bool WalkMembers(FScanRequest& request, WalkHandle& h, FM_MEMBER_INFO& member, bool isMail, uint32_t mask,
                 int32_t depth, bool total, UnreadMembers& unread, bool* verdict) {
  IFileFramework& fm = theFileFramework();
  const CScanOptions& o = request.options();
  for (bool more = true; more;) {
    const std::string name = member.name;
    const size_t length = NameLength(name);
    NVTRACE(kFileScanModule, TRACE_INFO, 4,
            "Type = %s, Name = '%s', Packed size = %ld, Unpacked size = %ld, FilenameLength = %d",
            member.kind == kFmMemberDirectory ? "Directory" : "File", DebugEscaped(name).c_str(),
            static_cast<long>(member.packedSize), static_cast<long>(member.unpackedSize), static_cast<int>(length));
    if (!isMail && length > kMaxArchiveMemberName) {
      NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Filename length = %ld", static_cast<long>(length));
      Suspect(request, "Too long filename inside archive");
      return *verdict = true, false;
    }
    if (static_cast<uint64_t>(member.unpackedSize) > o.get(&ScanOptionValues::acceptableUnpackedSize)) {
      NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Packing data: unpacked size = %ld",
              static_cast<long>(member.unpackedSize));
      Suspect(request, "Too high compression ratio. Archive might be broken");
      return *verdict = true, false;
    }
    if (BudgetEndsWalk(request, verdict)) return false;
    bool walk;
    if (!isMail) {
      walk = member.kind != kFmMemberDirectory &&
             (o.get(&ScanOptionValues::archiveLftrOle) || o.get(&ScanOptionValues::archiveLftrExe) ||
              is_archive_included(name.c_str(), &request)) &&
             !checkWhitelist(h.get(), name.c_str(), &request);
    } else {
      walk = member.unpackedSize > 0;
    }
    if (walk && !isMail && (member.error == FM_ERR_MEMBER_CORRUPTED || member.error == FM_ERR_NOT_IMPLEMENTED)) {
      NVTRACE(kFileScanModule, TRACE_WARNING, 2, "'%s' cannot be unpacked here: %s", DebugEscaped(name).c_str(),
              FmFormatError(member.error).c_str());
      unread.names.push_back(name);
    } else if (walk) {
      if (!scan_archive_file(&request, name.c_str(), mask, h.get(), depth + 1, total)) return *verdict = false, false;
    } else {
      NVTRACE(kFileScanModule, TRACE_INFO, 4, "Skip '%s'", DebugEscaped(name).c_str());
    }
    if (StopAfterMember(request, verdict)) return false;
    more = fm.nextMember(h.find(), &member);
    if (BudgetEndsWalk(request, verdict)) return false;
    if (!more && fm.lastError() != FM_ERR_NO_MORE_FILES) {
      // The rest of the container cannot be listed here.
      NVTRACE(kFileScanModule, TRACE_WARNING, 2, "The listing broke off: %s", FmFormatError(fm.lastError()).c_str());
      unread.listingBroken = true;
    }
  }
  return true;
}

// Whether the engines' scratch folder can take the request's scans (made
// again when it was removed); else the request fails, and the alert for a
// full disk is raised once until a scan finds room again.
bool ScratchFolderReady(FScanRequest& request) {
  static std::atomic<bool> s_lowSpaceRaised{false};
  std::string why;
  if (EngineScratchFolderReady(EngineWorkDirFreeSpaceLimit(), &why)) {
    s_lowSpaceRaised = false;
    return true;
  }
  NVTRACE(kFileScanModule, TRACE_ERROR, 1, "No scan: %s", why.c_str());
  if (!s_lowSpaceRaised.exchange(true)) RaiseEngineAlert(alerts::kWorkDirectoryLowSpace, {});
  request.setErrorText(why);
  request.setResult(NVAVS_SRC_FAILED);
  request.setAlert("Scan failed");
  return false;
}

}  // namespace

bool SuspicionLetsTheScanGoOn(const std::string& alert) {
  return suspicion::IsDisallowedFileInArchive(alert) || alert == kUnscannableAlert;
}

bool is_archive_included(const char* name, FScanRequest* request) {
  const CScanOptions& o = request->options();
  return ListIncludes(name, o.get(&ScanOptionValues::archiveIncluded), o.get(&ScanOptionValues::archiveExcluded));
}

bool is_archive_disallowed(const char* name, FScanRequest* request) {
  return match_mask_list(name, request->options().get(&ScanOptionValues::archiveDisallowed).c_str());
}

bool is_allowed_in_pwd_archives(FScanRequest* request, const char* name) {
  return match_mask_list(name, request->options().get(&ScanOptionValues::pwdArchiveAllowed).c_str());
}

bool is_mail_included(const char* name, FScanRequest* request) {
  const CScanOptions& o = request->options();
  return ListIncludes(name, o.get(&ScanOptionValues::mimeIncluded), o.get(&ScanOptionValues::mimeExcluded));
}

bool is_mime_container(int32_t handle) {
  uint32_t packet = kFmPacketPlain;
  if (!theFileFramework().objectInfo(handle, &packet)) return false;
  NVTRACE(kFileScanModule, TRACE_INFO, 5, "This is container of packet type id=%lu",
          static_cast<unsigned long>(packet));
  return packet == kFmPacketMail;
}

bool is_parent_and_child_of_same_type(int32_t parent, int32_t child) {
  if (parent == 0 || child == 0) return true;
  uint32_t p = kFmPacketPlain, c = kFmPacketPlain;
  IFileFramework& fm = theFileFramework();
  fm.objectInfo(parent, &p);
  fm.objectInfo(child, &c);
  return (p == kFmPacketMail) == (c == kFmPacketMail);
}

bool is_file_object(int32_t handle, uint32_t packetType, uint32_t probes) {
  bool result = false;
  if (packetType == kFmPacketPlain) {
    IFileFramework& fm = theFileFramework();
    int64_t saved = 0;
    if (fm.position(handle, &saved) && fm.seek(handle, 0, 0) == 0) {
      uint8_t head[8] = {};
      uint32_t got = 0;
      if (fm.read(handle, head, sizeof(head), &got)) {
        if ((probes & kProbeOle) && got >= 8 && std::memcmp(head, kOleSignature, 8) == 0) result = true;
        if ((probes & kProbeExe) && got >= 2 && head[0] == 'M' && head[1] == 'Z') result = true;
      }
      fm.seek(handle, saved, 0);
    }
  }
  NVTRACE(kFileScanModule, TRACE_INFO, 4, "is_file_object : %d (packet type id=%lu)", result ? 1 : 0,
          static_cast<unsigned long>(packetType));
  return result;
}

bool handle_suspicious_mail(int32_t handle, FScanRequest* request) {
  static const char* const kTexts[] = {
      "Email message is found suspicious. Conflicting content types",
      "Email message is found suspicious. Conflicting content dispositions",
      "Email message is found suspicious. Conflicting attachment names",
      "Email message is found suspicious. Conflicting content encodings",
      "Email message is found suspicious. Conflicting MIME boundaries",
      "Email message is found suspicious. Malformed header field",
      "Email message is found suspicious. Too long header field",
  };
  auto check = std::make_unique<FM_HEADER_CHECK>();
  *check = {};
  check->dwSize = sizeof(FM_HEADER_CHECK);
  if (theFileFramework().query(handle, kFmQueryHeaderCheck, check.get())) {
    for (uint32_t i = 0; i < check->dwCount && i < std::size(check->dwProblems); ++i) {
      const uint32_t type = check->dwProblems[i];
      const char* text = type >= 1 && type <= 7 ? kTexts[type - 1] : "Email message is found suspicious";
      request->setAlert(text);
      NVTRACE(kFileScanModule, TRACE_INFO, 3, "FML found this problem: '%s'", DebugEscaped(text).c_str());
    }
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "Number of anomalies found: %d", static_cast<int>(check->dwCount));
  } else {
    NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Failed to get header check info");
    request->setAlert("Email message is found suspicious");
  }
  request->setResult(NVAVS_SRC_SUSPECTED);
  return true;
}

bool scan_archive_file(FScanRequest* request, const char* name, uint32_t mask, int32_t parent, int32_t depth,
                       bool total) {
  IFileFramework& fm = theFileFramework();
  const CScanOptions& o = request->options();
  const WalkDepth walkDepth;
  uint16_t cleaningAtOpen = request->cleaning() == 1 ? 1 : 0;
  uint32_t packet = kFmPacketPlain;
  int32_t opened = fm.open(parent, name, cleaningAtOpen ? kFmModeReadWrite : kFmModeRead, mask, &packet);
  if (opened == 0 && cleaningAtOpen && fm.lastError() == FM_ERR_NOT_IMPLEMENTED) {
    NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Cannot open the container in read-write mode, trying read-only...");
    cleaningAtOpen = 0;
    opened = fm.open(parent, name, kFmModeRead, mask, &packet);
  }
  bool verdict = true;
  if (opened == 0) {
    // A limit reached while opening speaks for itself.
    if (BudgetEndsWalk(*request, &verdict)) return verdict;
    const uint32_t error = fm.lastError();
    if (CannotBeOpenedHere(error))
      return ScanUnopenedObject(*request, name, parent, cleaningAtOpen, error, walkDepth.depth());
    return OpenFailed(*request, name, error, fm.extendedError());
  }
  WalkHandle h(opened);
  if (BudgetEndsWalk(*request, &verdict)) return verdict;

  if (packet == kFmPacketMail) {
    if (MailRulesEnd(*request, h, name, &verdict)) return verdict;
  } else if (depth > 0) {
    if (MemberSkipped(*request, h.get(), packet, name)) return true;
  }

  FM_MEMBER_INFO member;
  int32_t find = packet != kFmPacketPlain ? fm.firstMember(h.get(), &member) : 0;
  if (BudgetEndsWalk(*request, &verdict)) return verdict;
  if (find == 0) {
    const uint32_t error = packet != kFmPacketPlain ? fm.lastError() : FM_ERR_NO_MORE_FILES;
    if (error == FM_ERR_ENCRYPTED || error == FM_ERR_MULTIVOLUME)
      return OpenFailed(*request, name, error, fm.extendedError());
    if (CannotBeOpenedHere(error))
      return ScanUnopenedObject(*request, name, parent, cleaningAtOpen, error, walkDepth.depth(), h.release());
    // What the framework does not take apart, the engines may.
    NVTRACE(kFileScanModule, TRACE_INFO, 4, "This is a plain file ");
    return EnginesScanWhole(*request, cleaningAtOpen, name, parent, h.release(), UnpackingFor(*request),
                            walkDepth.depth());
  }
  h.startedSearch(find);
  NVTRACE(kFileScanModule, TRACE_INFO, 4, "This is a container (packet type id=%lu)",
          static_cast<unsigned long>(packet));
  const bool isMail = packet == kFmPacketMail;
  CleaningOff cleaningOff(*request, parent == 0 && !isMail);

  if (total) {
    if (o.get(&ScanOptionValues::maxNestedMime) + o.get(&ScanOptionValues::maxNestedArchive) < depth + 1) {
      NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Exceeds total maximum nesting level ");
      Suspect(*request, suspicion::kExceededNestingLevel);
      return true;
    }
  } else if (!is_parent_and_child_of_same_type(parent, h.get())) {
    depth = 0;
    total = true;
  }
  if (!isMail && depth + 1 > o.get(&ScanOptionValues::maxNestedArchive)) {
    NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Exceeds maximum nesting level ");
    h.close();
    if (o.get(&ScanOptionValues::suspectNestedArchive) == 1) {
      Suspect(*request, suspicion::kExceededNestingLevel);
      return true;
    }
    return EnginesScanWhole(*request, cleaningAtOpen, name, parent, 0, kWholeAsItIs, walkDepth.depth());
  }
  if (isMail && depth + 1 > o.get(&ScanOptionValues::maxNestedMime)) {
    // Not walked here, yet never opaque: the engines open the mail with
    // their own parsing as far as the request lets the walk open
    // (max-nested-mime 0 with both switches on is the whole-mail scan under
    // a scanner's part walk).
    NVTRACE(kFileScanModule, TRACE_WARNING, 2, "Exceeds maximum email nesting level ");
    h.close();
    return EnginesScanWhole(*request, cleaningAtOpen, name, parent, 0, UnpackingFor(*request), walkDepth.depth());
  }

  UnreadMembers unread;
  if (!WalkMembers(*request, h, member, isMail, mask, depth, total, unread, &verdict)) return verdict;
  h.close();
  if (!unread.any()) return plainScan(cleaningAtOpen, name, request, parent, 0);
  // The engines get the whole container to open what the framework could
  // not; members of it they do not reach leave it unscannable.
  std::vector<std::string> reached;
  if (!EnginesScanWhole(*request, cleaningAtOpen, name, parent, 0, UnpackingFor(*request), walkDepth.depth(), &reached))
    return false;
  if (VerdictStands(*request)) return true;
  bool allReached = !unread.listingBroken;
  for (const std::string& n : unread.names)
    allReached = allReached && std::find(reached.begin(), reached.end(), n) != reached.end();
  if (!allReached) Unscannable(*request, name);
  return true;
}

bool scan_file_for_viruses(FScanRequest* request) {
  if (!request) return false;
  if (!request->options().get(&ScanOptionValues::virusCheck)) {
    NVTRACE(kFileScanModule, TRACE_INFO, 3, "Virus-check is disabled for this request. Return without service");
    return true;
  }
  // The engines unpack into their scratch folder: without it, nothing.
  if (!ScratchFolderReady(*request)) {
    request->finishVirusScan();
    return false;
  }
  const auto ends = [request] { return request->dropped() || request->isTimedOut(); };
  // Its share of the folder; a request dropped or past its deadline while it
  // waits for one ends there.
  EngineScratchShare share(request->sharePeer(), ends);
  if (!share.held()) {
    if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_FAILED);
    request->finishVirusScan();
    return false;
  }
  const std::string object = request->objectName();
  ct::BudgetLimits limits;
  limits.memberBytes = request->options().get(&ScanOptionValues::acceptableUnpackedSize);
  limits.workDirectory = GetEngineSettings().workDirectory;
  limits.stop = ends;
  ct::ScanBudget budget(std::move(limits));
  RequestBudgetScope scope(budget);
  VerdictSession verdicts;
  bool ok = true;
  // What a module or the framework throws, of any type, fails the scan; its
  // text, when it has one, goes into the alert.
  auto failed = [&](const std::string& what) {
    ok = false;
    EngineHooks hooks = GetEngineHooks();
    if (hooks.quarantine) hooks.quarantine({.objectName = object, .reason = "Caused system exception on scanning"});
    RaiseEngineAlert(alerts::kException, {what.empty() ? "scanning routine on '" + object + "' processing."
                                                       : "scanning routine on '" + object + "' processing. " + what});
    request->setErrorText("Exception has occurred on scanning '" + object + "'.");
    request->setResult(NVAVS_SRC_FAILED);
    request->setAlert("Scan failed");
  };
  try {
    if (!checkWhitelist(0, object.c_str(), request) && request->result() != NVAVS_SRC_FAILED) {
      const CScanOptions& o = request->options();
      if (o.get(&ScanOptionValues::scanArchive) || o.get(&ScanOptionValues::scanMime)) {
        NVTRACE(kFileScanModule, TRACE_INFO, 3, "File should be treated as a container.");
        const uint32_t mask = !o.get(&ScanOptionValues::scanArchive) ? kFmMaskAllButMail
                              : !o.get(&ScanOptionValues::scanMime)  ? kFmMaskMail
                                                                     : kFmMaskNone;
        ok = scan_archive_file(request, object.c_str(), mask, 0, 0, false);
      } else {
        NVTRACE(kFileScanModule, TRACE_INFO, 3, "File should be treated as plain.");
        ok = EnginesScanWhole(*request, request->cleaning() == 1 ? 1 : 0, object.c_str(), 0, 0, kWholeAsItIs, 0);
      }
    }
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed({});
  }
  if (request->result() == kScanResultNotSet) {
    request->setResult(NVAVS_SRC_FAILED);
    ok = false;
  }
  // Only a request that read everything it was given, and found nothing,
  // teaches the verdict cache.
  if (ok && request->result() == NVAVS_SRC_CLEAN && !request->scanFailed() && !request->dropped() &&
      budget.Stopped() == ct::BudgetStop::kNone)
    verdicts.learn();
  request->finishVirusScan();
  return ok;
}

}  // namespace nvavsd

#include "service/hooks/out_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/crash/crash_handler.h"
#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "mime/message.h"
#include "platform/host/host.h"
#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/internal_request.h"
#include "quarantine-client/paths.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/release/quarantine_plugin.h"
#include "quarantine-client/release/release_compose.h"
#include "quarantine-client/spool_request.h"
#include "service/hooks/smtp_watchdog.h"
#include "service/hooks/worker.h"
#include "standins/exchange/pickup/pickup_folder.h"

namespace velmoran::hooks {

std::atomic<HANDLE> g_hVltOutEvent{nullptr};

namespace {

constexpr const char* kOutSpoolModule = "";

constexpr size_t kDnsDomainBytes = 256;
// 100 ns intervals from 1601 to 1970.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull;

bool Signalled(HANDLE event) { return event == nullptr || plat::WaitForSingle(event, 0) != WAIT_TIMEOUT; }

const char* ObjectTypeName(uint32_t type) {
  if (type == SPOOL_OBJ_MAIL) return "SPOOL_OBJ_MAIL";
  if (type == SPOOL_OBJ_ATTACH) return "SPOOL_OBJ_ATTACH";
  return "???";
}

// One administrator address the mail may carry: a plain address without
// blanks or control characters.
bool UsableAdminAddress(const std::string& address) {
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  return release::IsPlainAddress(address);
}

// True when VLT_Out of `workingDir` holds a request file; ends early on
// `stop`.
bool HasRequestFile(const std::string& workingDir, HANDLE stop) {
  const std::string folder = JoinPath(workingDir, kSpoolOutFolder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    if (Signalled(stop)) return false;
    if (!IsSpoolFileName(entry->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

bool ClientWorkingDirectory(std::string& directory) {
  CQarantManagerGuard qm;
  return qm && qm->getWorkingDirectory(directory) && !directory.empty();
}

// The Message-ID text before its stamp: "<" time, process id, tick "@" domain.
std::string MessageIdText() {
  const auto since = plat::WallNow().time_since_epoch();
  const uint64_t fileTime =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
      kFileTimeEpochOffset;
  char text[80];
  std::snprintf(text, sizeof text, "<%llx%x%x@", static_cast<unsigned long long>(fileTime),
                static_cast<unsigned>(getpid()), static_cast<unsigned>(plat::TickCount()));
  return text + GetDnsDomainName();
}

mime::CMfcString M(std::string_view s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// The body with CR LF line ends.
std::string CrlfText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Composes the mail and drops it whole into the pickup folder.
HRESULT DropRequestMail(const std::string& address, const std::string& subject, const std::string& messageId) {
  mime::CMfcBasicMessage message;
  mime::CMfcHeaders* headers = message.Headers();
  if (headers == nullptr) return E_OUTOFMEMORY;
  message.SetFrom(M(address));
  message.SetTo(M(address));
  message.SetSubject(M(subject));
  message.SetDate(plat::WallSeconds());
  message.SetAutomaticFields();
  mime::SetFieldBodyText(headers, "Message-ID", M(messageId));
  mime::SetFieldBodyText(headers, "Content-Type", "text/plain; charset=\"us-ascii\"");
  mime::SetFieldBodyText(headers, "Content-Transfer-Encoding", "7bit");
  message.SetBody(M(CrlfText(release::kInternalRequestBody)));
  const mime::CMfcString& text = message.AsString();

  std::string configured;
  if (!GetPickupDirectory(configured, false)) {
    NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "The pickup folder is not configured\n");
    return kNoPickupDirectory;
  }
  const std::string folder = plat::MapPath(configured).string();
  std::string error;
  if (!pickup::CheckPickupFolder(folder, error)) {
    NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "Pickup folder '%s' refused: %s\n", folder.c_str(), error.c_str());
    return E_ACCESSDENIED;
  }
  std::string stem;
  MakeSpoolFileName(stem, false, 0);
  const std::string path = JoinPath(folder, stem + kPickupExtension);
  const HRESULT hr = WriteBufferListToFile(path.c_str(), {{text.data(), text.length()}});
  if (FAILED(hr))
    NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "Send() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  else
    NVTRACE(kOutSpoolModule, TRACE_INFO, 1, "Send() Succeeded.\n");
  return hr;
}

// The plug-in's checks before the request is written.
HRESULT Revert(const VLT_QUARANTINE_PROCESS_INFO* qInfo, bool reprocess) {
  if (qInfo == nullptr || !qInfo->storagePath || !qInfo->metaData) {
    NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "!qInfo->storagePath or !qInfo->metaData\n");
    return E_INVALIDARG;
  }
  if (qInfo->metaData->empty()) {
    NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "dwMetaData is 0\n");
    return E_INVALIDARG;
  }
  const bool started = g_bHookWorkerStarted.load(), registered = g_bSmtpHookRegistered.load();
  if (!started || !registered) {
    NVTRACE(kOutSpoolModule, TRACE_INFO, 1, "E_PENDING - %d %d\n", started ? 1 : 0, registered ? 1 : 0);
    return E_PENDING;
  }
  const std::vector<uint8_t>& meta = *qInfo->metaData;
  if (meta.size() > kMaxVltRequestBagSize) return kBadMetadataBag;
  return MakeRequestToRevertQuarantinedObject(static_cast<uint64_t>(qInfo->quarantineId), reprocess,
                                              qInfo->storagePath->c_str(),
                                              qInfo->recipients ? qInfo->recipients->c_str() : "", meta.data(),
                                              static_cast<uint32_t>(meta.size()));
}

}  // namespace

HRESULT MakeRequestToRevertQuarantinedObject(uint64_t quarantineId, bool reprocess, const char* storagePath,
                                             const char* forwardRecipients, const uint8_t* metaData,
                                             uint32_t metaDataLength) {
  NVTRACE(kOutSpoolModule, TRACE_INFO, 1, "MakeRequestToRevertQuarantinedObject()\n");
  NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "Object qid=%llu, dwMetaData=%u\n",
          static_cast<unsigned long long>(quarantineId), metaDataLength);
  NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "storagePath='%s'\n", storagePath != nullptr ? storagePath : "");
  NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "forwardRecipients='%s'\n",
          forwardRecipients != nullptr ? forwardRecipients : "");
  CQarantManagerGuard qm;
  return NvGuardedCall([&]() -> HRESULT {
    if (storagePath == nullptr || metaData == nullptr || metaDataLength == 0) return E_INVALIDARG;
    if (GetPathType(storagePath) != 1) {
      NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "Quarantined object does not exist\n");
      return kQuarantinedFileMissing;
    }
    if (!qm) {
      NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "qm.m_QMan is NULL\n");
      return E_PENDING;
    }
    // Refused before anything is copied: no request file may hold more.
    CPropertyBag bag;
    if (metaDataLength > kMaxVltRequestBagSize || !bag.AssignBag(metaData, metaDataLength)) {
      NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "Bad MetaData\n");
      return kBadMetadataBag;
    }
    const uint32_t type = static_cast<uint32_t>(bag.GetType());
    NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "Object type : %s\n", ObjectTypeName(type));
    if (type != SPOOL_OBJ_MAIL && type != SPOOL_OBJ_ATTACH) return kBadMetadataBag;
    qm->setQuarantineDirectory(false);
    // The working directory, made owner-only when missing.
    std::string workingDir;
    if (const HRESULT hr = qm->getWorkFileDirectory(workingDir); FAILED(hr)) return hr;
    const char* recipients = forwardRecipients != nullptr ? forwardRecipients : "";
    while (*recipients == ' ' || *recipients == '\t') ++recipients;
    const HRESULT hr = WriteOutSpoolRequest(workingDir, reprocess ? VLT_REQ_REPROCESS : VLT_REQ_RELEASE, quarantineId,
                                            metaData, metaDataLength, storagePath, recipients);
    if (SUCCEEDED(hr)) {
      if (const HANDLE wake = g_hVltOutEvent.load()) plat::SetEvent(wake);
      NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "SetEvent(VLTOUTEVENT) done\n");
    }
    return hr;
  });
}

HRESULT FHookQuarantinePlugIn::VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
  return Revert(qInfo, false);
}

HRESULT FHookQuarantinePlugIn::VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
  return Revert(qInfo, true);
}

std::string GetDnsDomainName() {
  static std::mutex lock;
  static std::string cached;
  std::lock_guard<std::mutex> guard(lock);
  if (!cached.empty()) return cached;
  std::string domain;
  if (plat::host::GetComputerNameDnsDomain(domain, kDnsDomainBytes) != ERROR_SUCCESS) domain = "X";
  cached = domain;
  return cached;
}

HRESULT sendSMTPReprocessRequest() {
  return SendInternalRequestMail(g_theSettings != nullptr ? g_theSettings->getNotificationSenderAddress() : "");
}

HRESULT SendInternalRequestMail(const std::string& address) {
  return NvGuardedCall([&]() -> HRESULT {
    const std::string clusterId = GetClusterInstanceId();
    if (!UsableAdminAddress(address)) {
      NVTRACE(kOutSpoolModule, TRACE_ERROR, 1,
              "The administrator's address is not one plain address: no request mail\n");
      return E_INVALIDARG;
    }
    std::string subject, messageId;
    if (!mark::MakeRequestSubject(clusterId, plat::TickCount(), mark::RequestMask(), subject) ||
        !mark::MakeRequestMessageId(clusterId, MessageIdText(), messageId)) {
      NVTRACE(kOutSpoolModule, TRACE_ERROR, 1, "The request stamp cannot be made\n");
      return E_FAIL;
    }
    return DropRequestMail(address, subject, messageId);
  });
}

DWORD VltOutManagerThread(SafeThreadStartInfo* info) {
  if (info == nullptr || info->hStopEvent == nullptr) return static_cast<DWORD>(E_INVALIDARG);
  static const OutSpoolHooks kNone;
  const OutSpoolHooks& hooks = info->lpParam != nullptr ? *static_cast<const OutSpoolHooks*>(info->lpParam) : kNone;
  const HANDLE stop = info->hStopEvent;
  const HANDLE wake = plat::CreateEvent(true, false);
  g_hVltOutEvent = wake;
  NVTRACE(kOutSpoolModule, TRACE_INFO, 1, "'VLT_OUT_MANAGER' thread running\n");
  plat::WaitForSingle(stop, kOutSpoolFirstWaitMs);

  while (!Signalled(stop)) {
    if (Signalled(g_hServStopEvent.load()) || !g_bHookWorkerStarted || !g_bSmtpHookRegistered) {
      plat::WaitForSingle(stop, kOutSpoolIdleWaitMs);
      continue;
    }
    NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "'VLT_OUT_MANAGER' start processing\n");
    bool failed = false;
    NvGuardedCall([&] {
      std::string workingDir;
      const bool haveDir = hooks.workingDirectory ? hooks.workingDirectory(workingDir) : ClientWorkingDirectory(workingDir);
      if (haveDir && HasRequestFile(workingDir, stop) && !Signalled(stop)) {
        const HRESULT hr = hooks.send ? hooks.send() : sendSMTPReprocessRequest();
        NVTRACE(kOutSpoolModule, TRACE_INFO, 1, "sendSMTPReprocessRequest() returned 0x%08X\n",
                static_cast<unsigned>(hr));
        failed = FAILED(hr);
      }
    });
    NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "'VLT_OUT_MANAGER' end processing\n");
    if (Signalled(stop)) break;
    const HANDLE events[] = {stop, wake};
    DWORD result = plat::WaitForMultiple(2, events, false, failed ? kRetryMs : INFINITE);
    if (result == WAIT_OBJECT_0 + 1) {
      NVTRACE(kOutSpoolModule, TRACE_INFO, 3, "Got VLTOUTEVENT signal\n");
      // A burst of requests gives one mail, once it has been quiet a while.
      while (result == WAIT_OBJECT_0 + 1) {
        plat::ResetEvent(wake);
        result = plat::WaitForMultiple(2, events, false, kQuietMs);
      }
    }
  }
  g_hVltOutEvent = nullptr;
  plat::CloseHandle(wake);
  return 0;
}

}  // namespace velmoran::hooks

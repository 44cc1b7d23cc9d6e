#include "smtp-sink/sink/reprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/named/named.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/internal_request.h"
#include "lib/pickup/pickup.h"
#include "smtp-sink/quarantine/revert.h"
#include "smtp-sink/settings/settings.h"
#include "smtp-sink/settings/trace_module.h"
#include "smtp-sink/sink/sink_module.h"

namespace velmoran::smtpsink {

namespace {

namespace fs = std::filesystem;

constexpr const char* kReprocessModule = kTraceModule;

// The process's run: busy while one runs; walkAgain asks the run for one
// more walk (set before trying to take busy, so a run that ends sees it).
std::atomic<bool> g_busy{false};
std::atomic<bool> g_walkAgain{false};

std::mutex g_revertLock;
test::RevertCall g_revertCall;

HRESULT Revert(const VltRequestHeader& header, CPropertyBag& bag, IMailMsgProperties* request, ISMTPServer* server,
               CQuarantineManager* manager) {
  test::RevertCall call;
  {
    std::lock_guard<std::mutex> lock(g_revertLock);
    call = g_revertCall;
  }
  if (call) return call(header, bag, request, server, manager);
  return RevertQuarantinedObject(header, bag, request, server, manager);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The address inside the last "<", up to the first ">", without blanks at
// either end.
std::string NormalisedAddress(std::string_view text) {
  const size_t open = text.rfind('<');
  if (open != std::string_view::npos) text.remove_prefix(open + 1);
  const size_t close = text.find('>');
  if (close != std::string_view::npos) text = text.substr(0, close);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A text property of at most kRequestFieldChars characters; false when it
// cannot be read or is empty.
bool ReadField(IMailMsgProperties* message, DWORD id, std::string& value, HRESULT& hr) {
  char buffer[kRequestFieldChars + 1] = {};
  hr = message->GetStringA(id, sizeof buffer, buffer);
  value = SUCCEEDED(hr) ? std::string(buffer) : std::string();
  return SUCCEEDED(hr) && !value.empty();
}

bool IsSignalled(plat::Handle event) {
  if (event == nullptr) return true;
  const DWORD wait = plat::WaitForSingle(event, 0);
  return wait != WAIT_TIMEOUT;  // signalled, or a handle that is no longer valid
}

// Moves a request file out of the walk into the refused folder (made owner
// only when missing); false when it stays where it is.
bool MoveAside(const fs::path& file, const fs::path& outFolder) {
  const fs::path refused = outFolder / kRefusedRequestsFolder;
  if (mkdir(refused.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(refused.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return rename(file.c_str(), (refused / file.filename()).c_str()) == 0;
}

// The request files of the folder in name order.
std::vector<fs::path> RequestFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsSpoolFileName(name)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One walk of VLT_Out: the number of files it took out of the folder, or
// -1 when the shutdown event ended it. Requests whose copies the host did
// not take stay, in `stuck` for the rest of the run, and make `waiting`.
int Walk(const fs::path& folder, IMailMsgProperties* request, ISMTPServer* server, CQuarantineManager* manager,
         plat::Handle shutdownEvent, std::set<std::string>& stuck, bool& waiting) {
  int handled = 0;
  for (const fs::path& file : RequestFiles(folder)) {
    if (IsSignalled(shutdownEvent)) return -1;
    if (stuck.count(file.string()) != 0) continue;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;

    // Only this account's own regular files, written by nobody else, are
    // carried out (the reader checks the opened file again).
    VltRequestHeader header;
    CPropertyBag bag;
    HRESULT hr = E_ACCESSDENIED;
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0)
      hr = loadVLTRequestFile(file.c_str(), header, bag);
    if (hr == E_ACCESSDENIED) {
      const bool moved = MoveAside(file, folder);
      NVTRACE(kReprocessModule, TRACE_ERROR, 1, "Request file '%s' refused (not a regular file of this account)%s\n",
              file.c_str(), moved ? ", moved aside" : "");
      if (moved)
        ++handled;
      else
        stuck.insert(file.string());
      continue;
    }
    if (FAILED(hr)) {
      NVTRACE(kReprocessModule, TRACE_ERROR, 1, "loadVLTRequestFile() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    } else if ((header.reqType == VLT_REQ_REPROCESS || header.reqType == VLT_REQ_RELEASE) &&
               Revert(header, bag, request, server, manager) == kRevertTryLater) {
      // The copy is not in the mail flow: the request stays for a retry.
      NVTRACE(kReprocessModule, TRACE_WARNING, 1, "Request file '%s' kept for a later run\n", file.c_str());
      stuck.insert(file.string());
      waiting = true;
      continue;
    }
    // A request is tried once, whatever came of it, once it is reported.
    if (unlink(file.c_str()) == 0 || errno == ENOENT) {
      ++handled;
    } else if (MoveAside(file, folder)) {
      NVTRACE(kReprocessModule, TRACE_ERROR, 1, "Request file '%s' could not be deleted, moved aside\n", file.c_str());
      ++handled;
    } else {
      NVTRACE(kReprocessModule, TRACE_ERROR, 1, "Request file '%s' could not be deleted\n", file.c_str());
      stuck.insert(file.string());
    }
  }
  return handled;
}

// The passes of one run over a confined VLT_Out; false when a request
// waits for a retry.
bool RunPasses(const fs::path& folder, IMailMsgProperties* request, ISMTPServer* server, CQuarantineManager* manager,
               plat::Handle shutdownEvent) {
  std::set<std::string> stuck;
  bool waiting = false;
  for (int pass = 0; pass < kMaxRequestPasses; ++pass) {
    g_walkAgain.store(false);
    const int handled = Walk(folder, request, server, manager, shutdownEvent, stuck, waiting);
    // Stopped before the last file: the rest waits for the retry.
    if (handled < 0) return false;
    if (IsSignalled(shutdownEvent)) return !waiting;
    if (handled == 0 && !g_walkAgain.load()) return !waiting;
  }
  NVTRACE(kReprocessModule, TRACE_WARNING, 1,
          "Requests still arriving after %d passes; the rest waits for the next request\n", kMaxRequestPasses);
  return !waiting;
}

// VLT_Out of the working directory, when it is there and confined.
bool OutFolder(CQuarantineManager* manager, fs::path& folder) {
  std::string workingDir;
  if (!manager->getWorkingDirectory(workingDir)) return false;
  folder = fs::path(workingDir) / kSpoolOutFolder;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return SUCCEEDED(CheckSpoolFolder(folder.string()));
}

}  // namespace

bool IsReprocessRequest(IMailMsgProperties* message) {
  if (message == nullptr) return false;
  try {
    std::string subject, sender, from, to;
    HRESULT hr = S_OK;
    if (!ReadField(message, IMMPID_MP_RFC822_MSG_SUBJECT, subject, hr)) return false;
    size_t start = 0;
    while (start < subject.size() && (subject[start] == ' ' || subject[start] == '\t')) ++start;
    NVTRACE(kReprocessModule, TRACE_INFO, 3, "SUBJECT : '%s'\n", subject.c_str() + start);
    // Most mail ends here, before the identity and the mask are read.
    const std::string_view prefix = mark::kInternalRequestSubject;
    if (!EqualIgnoringCase(std::string_view(subject).substr(start, prefix.size()), prefix)) return false;
    const std::string identity = GetClusterInstanceId();
    const mark::RequestSubject check =
        mark::CheckRequestSubject(subject, identity, plat::TickCount(), mark::RequestMask());
    if (check != mark::RequestSubject::kAccepted) {
      if (check != mark::RequestSubject::kNotARequest)
        NVTRACE(kReprocessModule, TRACE_WARNING, 1, "Internal request refused: %s\n",
                check == mark::RequestSubject::kTooOld ? "too old" : "stamp does not match");
      return false;
    }
    std::string messageId;
    if (!ReadField(message, IMMPID_MP_RFC822_MSG_ID, messageId, hr) ||
        !mark::CheckRequestMessageId(messageId, identity)) {
      NVTRACE(kReprocessModule, TRACE_WARNING, 1, "Internal request refused: %s\n", "Message-ID stamp does not match");
      return false;
    }
    const struct {
      DWORD id;
      std::string* value;
      const char* name;
      const char* padded;  // the name in a column of eight
    } fields[] = {
        {IMMPID_MP_SENDER_ADDRESS_SMTP, &sender, "SENDER", "SENDER  "},
        {IMMPID_MP_RFC822_FROM_ADDRESS, &from, "FROM", "FROM    "},
        {IMMPID_MP_RFC822_TO_ADDRESS, &to, "TO", "TO      "},
    };
    for (const auto& field : fields) {
      if (!ReadField(message, field.id, *field.value, hr)) {
        NVTRACE(kReprocessModule, TRACE_ERROR, 1, "%s err 0x%08X\n", field.name, static_cast<unsigned>(hr));
        return false;
      }
    }
    for (const auto& field : fields) {
      *field.value = NormalisedAddress(*field.value);
      NVTRACE(kReprocessModule, TRACE_INFO, 3, "%s: '%s'\n", field.padded, field.value->c_str());
    }
    if (!EqualIgnoringCase(from, to)) return false;
    CSettings* settings = Library().settings();
    if (settings == nullptr) return true;
    std::string notificationSender = settings->getNotificationSenderAddress();
    if (notificationSender.size() > kRequestFieldChars) notificationSender.resize(kRequestFieldChars);
    notificationSender = NormalisedAddress(notificationSender);
    return notificationSender.empty() || EqualIgnoringCase(from, notificationSender);
  } catch (...) {
    NVTRACE(kReprocessModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    return false;
  }
}

bool AccomplishReprocessRequests(IMailMsgProperties* request, ISMTPServer* server, plat::Handle shutdownEvent) {
  NVTRACE(kReprocessModule, TRACE_INFO, 1, "AccomplishReprocessRequests()\n");
  CQarantManagerGuard qm;
  if (!qm) {
    NVTRACE(kReprocessModule, TRACE_ERROR, 1, "qm.m_QMan is NULL\n");
    return true;
  }
  bool handedOn = true;
  // Asked for before the busy flag is tried: a run that is ending sees it.
  g_walkAgain.store(true);
  for (;;) {
    if (g_busy.exchange(true)) {
      NVTRACE(kReprocessModule, TRACE_INFO, 1, "Reprocess is in progress...\n");
      return handedOn;
    }
    plat::UniqueHandle event(plat::CreateNamedEvent(kReprocessEventName, true, true));
    if (!event) {
      NVTRACE(kReprocessModule, TRACE_ERROR, 1, "CreateEvent() Failed : %d\n", static_cast<int>(plat::GetLastError()));
      g_busy.store(false);
      return handedOn;
    }
    if (plat::GetLastError() == ERROR_ALREADY_EXISTS) {
      NVTRACE(kReprocessModule, TRACE_INFO, 1, "Reprocess is in progress...\n");
      g_busy.store(false);
      return handedOn;
    }
    // On a thread of its own, so that each copy is a mail of its own whose
    // submission answers with its outcome; this one waits for it.
    std::thread run([&] {
      try {
        fs::path folder;
        if (OutFolder(qm.get(), folder) && !RunPasses(folder, request, server, qm.get(), shutdownEvent))
          handedOn = false;
      } catch (...) {
        NVTRACE(kReprocessModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
        handedOn = false;
      }
    });
    run.join();
    event.reset();
    g_busy.store(false);
    NVTRACE(kReprocessModule, TRACE_INFO, 1, "Done.\n");
    // A request mail that found this run busy after its last walk.
    if (!g_walkAgain.exchange(false) || IsSignalled(shutdownEvent)) return handedOn;
  }
}

void test::SetRevertCall(RevertCall call) {
  std::lock_guard<std::mutex> lock(g_revertLock);
  g_revertCall = std::move(call);
}

}  // namespace velmoran::smtpsink

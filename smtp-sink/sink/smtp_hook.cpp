#include "smtp-sink/sink/smtp_hook.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/settings/product_key.h"
#include "foundation/trace/trace.h"
#include "mime/mechanism.h"
#include "mime/ops/message_ops.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/release_mark.h"
#include "quarantine-client/quarantine_client.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/submitted_content.h"
#include "smtp-sink/quarantine/revert.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/settings/settings.h"
#include "smtp-sink/sink/alerts.h"
#include "smtp-sink/sink/direction.h"
#include "smtp-sink/sink/quarantine_wrapper.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/reprocess.h"
#include "smtp-sink/sink/sink_module.h"
#include "smtp-sink/sink/statistics.h"

namespace velmoran::smtpsink {

std::atomic<int32_t> CSmtpHookFactory::s_locks{0};

namespace {

constexpr const char* kSmtpHookModule = kTraceModule;

CSmtpHookFactory g_factory;

const char* DirectionWord(int direction) {
  return direction == kOutbound ? "outbound" : direction == kInternal ? "internal" : "inbound";
}

// Content keys computed (test::ContentKeysComputed).
std::atomic<uint64_t> g_contentKeys{0};

// The key of a mail's content (an installation HMAC of it) and its size,
// read from the host's message once per scan, when first asked for: the
// records below and the scan's outcome share it.
class ContentKey {
 public:
  explicit ContentKey(IMailMsgProperties* message) : m_message(message) {}

  // The content's size; false when it cannot be read.
  bool Size(DWORD& size) {
    if (!m_sized) {
      m_sized = true;
      m_sizeRead = SUCCEEDED(m_message->GetContentSize(&m_size));
    }
    size = m_size;
    return m_sizeRead;
  }
  // The key and the size; false when the content cannot be read.
  bool Get(std::string& key, DWORD& size) {
    if (!m_keyed) {
      m_keyed = true;
      m_hashed = Hash();
    }
    key = m_key;
    size = m_size;
    return m_hashed;
  }

 private:
  bool Hash() {
    BYTE* content = nullptr;
    DWORD mapped = 0;
    if (FAILED(m_message->MapContent(false, &content, &mapped))) return false;
    ++g_contentKeys;
    uint8_t digest[mark::kInstallationHmacBytes];
    const bool hashed = mark::InstallationHmac(
        "deferred quarantine\n", std::string_view(reinterpret_cast<const char*>(content), mapped), digest);
    m_message->UnmapContent(content);
    if (!hashed) return false;
    m_key.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    m_size = mapped;
    m_sized = m_sizeRead = true;
    return true;
  }

  IMailMsgProperties* const m_message;
  bool m_sized = false, m_sizeRead = false, m_keyed = false, m_hashed = false;
  DWORD m_size = 0;
  std::string m_key;
};

// Records kept for mails by their content (by its key), in memory and in
// the registry (one value per record under the instance's key, "<content
// size> <text>", written only when a record is new or changed), so that a
// host that dies and starts again still knows them. At most
// kRememberedMails are kept: beyond it a table that may forget drops its
// oldest, one that may not refuses new records until old ones end or pass
// kRecordLifetimeSeconds. Only a mail of a remembered size has its content
// hashed, so other mail pays nothing.
constexpr size_t kRememberedMails = 1024;
// Longer than any MTA keeps a mail in its queue: a record this old belongs
// to no mail that can still come.
constexpr int64_t kRecordLifetimeSeconds = 7 * 24 * 3600;
std::atomic<size_t> g_recordLimit{kRememberedMails};

class ContentRecords {
 public:
  enum class WhenFull { ForgetOldest, Refuse };
  ContentRecords(const std::string& registryKey, WhenFull whenFull)
      : m_registryKey(registryKey), m_whenFull(whenFull) {}

  // Keeps `text` for the content of `key` (replacing what was kept); false
  // when a table that may not forget has no room for a new record.
  bool Put(const std::string& key, DWORD size, const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    LoadKept();
    auto it = m_records.find(key);
    if (it != m_records.end()) {
      if (it->second.text == text) return true;  // kept already, in the registry too
      it->second.text = text;
    } else if (!Add(key, Entry{text, size, plat::WallSeconds(), 0})) {
      return false;
    }
    plat::reg::Key kept;
    if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, m_registryKey, kept) != ERROR_SUCCESS ||
        kept.SetString(ValueName(key), std::to_string(size) + " " + text) != ERROR_SUCCESS)
      NVTRACE(kSmtpHookModule, TRACE_ERROR, 1, "Mail record not kept in the registry\n");
    return true;
  }
  // The text kept for the content, with the content's key and size; false
  // when none is kept (or the content cannot be read).
  bool Find(ContentKey& content, std::string& key, DWORD& size, std::string& text) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      LoadKept();
      if (m_records.empty()) return false;
    }
    if (!content.Size(size)) return false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_sizes.count(size) == 0) return false;
    }
    if (!content.Get(key, size)) return false;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_records.find(key);
    if (it == m_records.end()) return false;
    text = it->second.text;
    return true;
  }
  // Whether a new record would be kept.
  bool HasRoom() {
    std::lock_guard<std::mutex> g(m_lock);
    LoadKept();
    return MakeRoom();
  }
  // Drops the record of `key`, when there is one.
  void Forget(const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    LoadKept();
    Drop(key);
  }
  // Reads the registry again at the next use.
  void Reload() {
    std::lock_guard<std::mutex> g(m_lock);
    m_loaded = false;
    m_records.clear();
    m_sizes.clear();
    m_order.clear();
  }

 private:
  struct Entry {
    std::string text;
    DWORD size = 0;
    int64_t added = 0;   // wall seconds
    uint64_t order = 0;  // its place in m_order
  };

  // Adds an entry (under the lock); false when there is no room for it.
  bool Add(const std::string& key, Entry entry) {
    if (m_records.count(key) != 0) return true;
    if (!MakeRoom()) return false;
    entry.order = m_next++;
    m_order.emplace(entry.order, key);
    ++m_sizes[entry.size];
    m_records.emplace(key, std::move(entry));
    return true;
  }

  // Room for one record more (under the lock): the oldest is forgotten, or,
  // in a table that may not forget, only one past its lifetime.
  bool MakeRoom() {
    const int64_t now = plat::WallSeconds();
    while (!m_order.empty() && m_records.size() >= g_recordLimit.load()) {
      const std::string& oldest = m_order.begin()->second;
      if (m_whenFull == WhenFull::Refuse && now - m_records.at(oldest).added < kRecordLifetimeSeconds) break;
      Drop(std::string(oldest));
    }
    return m_records.size() < g_recordLimit.load();
  }

  // Drops a key's entry and its registry value (under the lock).
  void Drop(const std::string& key) {
    auto it = m_records.find(key);
    if (it == m_records.end()) return;
    auto size = m_sizes.find(it->second.size);
    if (size != m_sizes.end() && --size->second == 0) m_sizes.erase(size);
    m_order.erase(it->second.order);
    m_records.erase(it);
    plat::reg::Key kept;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, m_registryKey, kept) == ERROR_SUCCESS)
      kept.DeleteValue(ValueName(key));
  }

  // The entries an earlier run of the host kept, read once (under the lock).
  void LoadKept() {
    if (m_loaded) return;
    m_loaded = true;
    plat::reg::Key kept;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, m_registryKey, kept) != ERROR_SUCCESS) return;
    std::vector<std::string> names;
    std::string name;
    for (DWORD i = 0; names.size() < g_recordLimit.load() && kept.EnumValue(i, name, nullptr, nullptr) == ERROR_SUCCESS;
         ++i)
      names.push_back(name);
    for (const std::string& value : names) {
      std::string key, text;
      char* end = nullptr;
      const unsigned long size =
          kept.GetString(value, text) == ERROR_SUCCESS ? std::strtoul(text.c_str(), &end, 10) : 0;
      if (!KeyOfValueName(value, key) || end == nullptr || end == text.c_str() || *end != ' ' || size > 0xFFFFFFFFul ||
          end[1] == '\0') {
        kept.DeleteValue(value);
        continue;
      }
      Add(key, Entry{end + 1, static_cast<DWORD>(size), plat::WallSeconds(), 0});
    }
  }

  static std::string ValueName(const std::string& key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : key) {
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
    return name;
  }
  static bool KeyOfValueName(const std::string& name, std::string& key) {
    if (name.size() != 2 * mark::kInstallationHmacBytes) return false;
    key.clear();
    for (size_t i = 0; i < name.size(); i += 2) {
      const int high = HexDigit(name[i]), low = HexDigit(name[i + 1]);
      if (high < 0 || low < 0) return false;
      key += static_cast<char>(high * 16 + low);
    }
    return true;
  }
  static int HexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

  const std::string m_registryKey;
  const WhenFull m_whenFull;
  std::mutex m_lock;
  bool m_loaded = false;
  std::map<std::string, Entry> m_records;
  std::map<DWORD, size_t> m_sizes;          // content sizes of m_records, with their counts
  std::map<uint64_t, std::string> m_order;  // keys, oldest first
  uint64_t m_next = 0;
};

// Mails quarantined whole and then deferred (the scan server went away
// before the walk ended, or the host could not hand the mail on): the MTA
// brings the same content again, and its quarantine id goes back on it
// before the scan, so that the mail is not quarantined a second time.
ContentRecords g_deferredQuarantines(kDeferredQuarantinesKey, ContentRecords::WhenFull::ForgetOldest);

// Keeps the quarantine id of a mail that will come again.
void RememberQuarantineId(const std::string& key, DWORD size, const std::u16string& id) {
  g_deferredQuarantines.Put(key, size, plat::Utf16ToUtf8(id));
}

void RememberQuarantineId(IMailMsgProperties* message, ContentKey& content) {
  char16_t id[kQuarantineIdChars] = {};
  DWORD size = 0;
  std::string key;
  if (GetQuarantineIdProperty(message, kQuarantineIdChars, id, false) && content.Get(key, size))
    RememberQuarantineId(key, size, id);
}

// Puts the id kept for the message's content back on it. The record stays
// until the mail has been handed on (ScanOutcome).
void RestoreQuarantineId(IMailMsgProperties* message, ContentKey& content) {
  std::string key, id;
  DWORD size = 0;
  if (!g_deferredQuarantines.Find(content, key, size, id)) return;
  PutProductStringW(message, NVAV4MSE_MPROP_QID, plat::Utf8ToUtf16(id).c_str());
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Deferred mail already quarantined, QID : '%s'\n", id.c_str());
}

// The copy wait the administrator set, in seconds.
int64_t QuarantineCopyWaitSeconds() {
  plat::reg::Key key;
  DWORD value = 0;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, settings::kProductKey, key) != ERROR_SUCCESS ||
      key.GetDword(kQuarantineCopyWaitValue, value) != ERROR_SUCCESS || value == 0)
    return kDefaultQuarantineCopyWaitSeconds;
  return std::min<int64_t>(value, kRecordLifetimeSeconds);
}

// Mails deferred because their quarantine copy could not be made: how often
// and since when ("<tries> <first try, seconds since 1970>"). A record is
// never forgotten for room while its mail may still come: when the table is
// full, a mail without one is handled as one deferred as often as it may
// be, so that however many mails wait, none is deferred past the bound.
ContentRecords g_copyDeferrals(kCopyDeferralsKey, ContentRecords::WhenFull::Refuse);

struct CopyDeferrals {
  std::string key;
  DWORD size = 0;
  unsigned long tries = 0;
  int64_t first = 0;
  bool untracked = false;  // no record and no room for one

  static CopyDeferrals Of(ContentKey& content) {
    CopyDeferrals d;
    std::string text;
    if (!g_copyDeferrals.Find(content, d.key, d.size, text)) {
      d.key.clear();
      d.untracked = !g_copyDeferrals.HasRoom();
      return d;
    }
    char* end = nullptr;
    d.tries = std::strtoul(text.c_str(), &end, 10);
    d.first = end != nullptr && *end == ' ' ? std::strtoll(end + 1, nullptr, 10) : 0;
    return d;
  }
  // Waited as long (or deferred as often) as such a mail may be.
  bool Exhausted() const {
    return untracked || tries >= kQuarantineCopyTries ||
           (tries > 0 && plat::WallSeconds() - first >= QuarantineCopyWaitSeconds());
  }
  // One more deferral of the message. (Should the table have filled up
  // meanwhile, its next try finds no record and no room.)
  void Count(ContentKey& content) {
    if (key.empty() && !content.Get(key, size)) return;
    if (tries++ == 0) first = plat::WallSeconds();
    g_copyDeferrals.Put(key, size, std::to_string(tries) + " " + std::to_string(first));
  }
  void Forget() const {
    if (!key.empty()) g_copyDeferrals.Forget(key);
  }
};

// Alerts raised once per cause: when it first shows, and again only after
// it was seen to end.
class CauseAlert {
 public:
  // True the first time since the cause last ended.
  bool Shows() { return !m_raised.exchange(true); }
  void Ended() { m_raised.store(false); }

 private:
  std::atomic<bool> m_raised{false};
};

CauseAlert g_storeFull, g_commitsSpooled, g_mailsDeferred;
// Mails deferred since one last passed.
std::atomic<uint32_t> g_deferredInARow{0};

void NoteDeferral() {
  const uint32_t n = ++g_deferredInARow;
  if (n >= kDeferralsBeforeAlert && g_mailsDeferred.Shows()) {
    NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "%u mails deferred in a row\n", n);
    report_event(alerts::kMailsDeferred, std::to_string(n));
  }
}

void NotePassed() {
  g_deferredInARow.store(0);
  g_mailsDeferred.Ended();
}

// What became of a scanned mail's quarantine copy: none made, spooled, or
// committed.
void NoteQuarantineCopy(IMailMsgProperties* message, bool copyFailed) {
  if (copyFailed) {
    if (g_storeFull.Shows()) {
      NVTRACE(kSmtpHookModule, TRACE_ERROR, 1, "A quarantine copy could not be made\n");
      report_event(alerts::kQuarantineStoreFull);
    }
    return;
  }
  char16_t id[kQuarantineIdChars] = {};
  if (!GetQuarantineIdProperty(message, kQuarantineIdChars, id, false)) return;
  g_storeFull.Ended();
  if (GetQuarantineIdProperty(message, kQuarantineIdChars, id, true)) {
    g_commitsSpooled.Ended();
  } else if (g_commitsSpooled.Shows()) {
    NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "A quarantine commit was spooled\n");
    report_event(alerts::kCommitsSpooled);
  }
}

// The end of a scanned mail that the host goes on with: it is counted, its
// notifications go out and the record of its quarantine id is dropped once
// the host has handed it on; when the host could not (the mail comes
// again), the notifications are dropped, and its quarantine id is kept for
// the retry, which then makes neither a second copy nor a second
// notification.
class ScanOutcome final : public IHandOffReport {
 public:
  ScanOutcome(HeldMails notifications, int direction, const MessageScanSummary& summary, std::string key, DWORD size,
              std::u16string quarantineId)
      : m_notifications(std::move(notifications)),
        m_direction(direction),
        m_summary(summary),
        m_key(std::move(key)),
        m_size(size),
        m_quarantineId(std::move(quarantineId)) {}

  void HandedOn(bool handedOn) override {
    Guarded([&] {
      if (handedOn) {
        if (!m_key.empty()) g_deferredQuarantines.Forget(m_key);
        if (CStatistics* statistics = Library().statistics()) statistics->AddMessageStatistics(m_direction, m_summary);
        m_notifications.Send();
        NotePassed();
        return;
      }
      NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "The host did not hand the mail on: it comes again\n");
      if (!m_key.empty()) RememberQuarantineId(m_key, m_size, m_quarantineId);
      NoteDeferral();
    });
    delete this;
  }

 private:
  HeldMails m_notifications;
  const int m_direction;
  const MessageScanSummary m_summary;
  const std::string m_key;  // of the content as it came, when it has a quarantine id
  const DWORD m_size;
  const std::u16string m_quarantineId;
};

// Where a mail goes and who sent it.
struct MailClass {
  int direction = kInbound;
  bool senderInternal = false;
  bool clientInternal = false;
};

MailClass ClassifyMail(const MailMsgInfo& info, directory::INVRecipStorage* storage, const std::string& internalDomains,
                       const std::string& intranetHosts) {
  std::vector<std::string> recipients;
  for (const SmtpAddress& r : info.recipients) recipients.push_back(r.Ansi());
  MailClass mail;
  mail.direction = GetMessageDirection(recipients, info.connectionAddress, storage, internalDomains, intranetHosts);
  mail.senderInternal = CheckInnerRecipients(storage, {info.sender.Ansi()}, internalDomains) == 0;
  mail.clientInternal = IsOrganisationClient(info.connectionAddress, intranetHosts);
  return mail;
}

// The scan's settings: the direction's record of the current snapshot,
// which `transport` holds for the scan, and the general values it needs.
MessageScanSettings ScanSettingsFor(CSettings& settings, const MailClass& mail,
                                    CSettings::TransportSettingsRef& transport) {
  const std::string warningSender = settings.getNotificationSenderAddress();
  const CTemplateEntry replacement = settings.getRealtimeVirusScanReplacementTextTemplate();
  transport = settings.getTransportSettings();
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "messageType : %s\n", DirectionWord(mail.direction));
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Sender type : %s\n", mail.senderInternal ? "internal" : "external");
  MessageScanSettings scanSettings;
  if (transport) {
    scanSettings.settings = mail.direction == kOutbound   ? &transport->Outbound
                            : mail.direction == kInternal ? &transport->Internal
                                                          : &transport->Inbound;
    scanSettings.rescan = transport->Rescan;
  }
  scanSettings.clientInternal = mail.clientInternal;
  scanSettings.warningSender = warningSender;
  if (!replacement.m_subject.empty()) scanSettings.replacementName = replacement.m_subject;
  return scanSettings;
}

// What the message scanner made of the mail.
struct ScanRun {
  int action = kScanRetryLater;
  bool changed = false;     // the parsed mail was changed
  bool copyFailed = false;  // its quarantine copy could not be made
};

// Runs the message scanner on the mail the holder keeps (content kept
// whole as one object); a warning message that took the mail's place
// replaces it in the holder. False without a scanner: the mail would pass
// unscanned, so it waits instead.
bool RunScan(SubmittedMessage& holder, int direction, MessageScanSettings& scanSettings, MessageScanSummary& summary,
             MailMsgInfo& info, MQuarantineWrapper& wrapper, ScanRun& run) {
  NVMessageScanner* scanner =
      CreateMessageScanner(holder.Parsed(), direction, &scanSettings, &summary, Library().stopEvent(), &info, &wrapper);
  if (scanner == nullptr) return false;
  run.action = holder.IsRaw() ? scanner->scanWhole(holder.Raw()) : RunMessageScanner(scanner, run.changed);
  if (mime::CMfcMessage* warning = scanner->TakeReplacement()) holder.SetParsed(warning);
  run.copyFailed = scanner->quarantineFailed();
  DestroyMessageScanner(scanner);
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Scanning finished, action:%d\n", run.action);
  return true;
}

// A mail the scan lets go on or stops: its changes written back, a stopped
// one stopped, and its outcome registered with the host's hand-off. False
// when the changes cannot be written back (the mail waits).
bool WriteBackAndHandOn(IMailMsgProperties* message, bool reprocess, const ScanRun& run, SubmittedMessage& holder,
                        ContentKey& content, MQuarantineWrapper& wrapper, int direction,
                        const MessageScanSummary& summary, MailMsgInfo& info) {
  // The key of the content as it came (before the changes are written back)
  // for a mail that has a quarantine copy: should the host not hand it on,
  // its retry finds the copy's id by it.
  std::string contentKey;
  DWORD contentSize = 0;
  char16_t copyId[kQuarantineIdChars] = {};
  if (!reprocess && GetQuarantineIdProperty(message, kQuarantineIdChars, copyId, false) &&
      !content.Get(contentKey, contentSize))
    contentKey.clear();
  if (run.changed && run.action == kScanDeliver) {
    NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Save message changes...\n");
    // The content is replaced whole or not at all: after a failure it is
    // still the mail as received, threats included, so it waits.
    if (FAILED(UpdateSubmittedContentFromMessage(message, holder.Parsed()))) return false;
  }
  if (run.action == kScanStop) {
    NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Action : Delete (stop the message)\n");
    StopIMailMsgDelivery(message);
  }
  // The mail's outcome is final once the host has handed it on (at once
  // with a host that does not report it). Until then its quarantine id is
  // kept by its content, from before the host may hand it on, so that a
  // host that dies at any moment before its report does not have the retry
  // quarantine it again. A deferred mail is counted when it is scanned
  // again.
  auto outcome = std::make_unique<ScanOutcome>(wrapper.TakeHeld(), direction, summary, contentKey, contentSize, copyId);
  plat::com::ComPtr<ISMTPHandOff> handOff;
  if (info.server && SUCCEEDED(info.server->QueryInterface(IID_ISMTPHandOff, handOff.put_void()))) {
    if (!contentKey.empty()) RememberQuarantineId(contentKey, contentSize, copyId);
    // Once registered, the report is the host's to call.
    if (SUCCEEDED(handOff->ReportHandOff(message, outcome.get()))) {
      outcome.release();
      return true;
    }
  }
  outcome.release()->HandedOn(true);
  return true;
}

}  // namespace

void test::ReloadDeferredQuarantines() {
  g_deferredQuarantines.Reload();
  g_copyDeferrals.Reload();
}

void test::SetRememberedMails(size_t limit) { g_recordLimit.store(limit == 0 ? kRememberedMails : limit); }

uint64_t test::ContentKeysComputed() { return g_contentKeys.load(); }

CSmtpHook* CSmtpHook::Create() { return new CSmtpHook(); }

CSmtpHook::CSmtpHook() {
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "CSmtpHook::CSmtpHook(0x%08X)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  Library().holdSink();
  if (!start_up()) NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "Library isn't initialized!\n");
}

CSmtpHook::~CSmtpHook() {
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "CSmtpHook::~CSmtpHook(0x%08X)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  if (m_server != nullptr) Guarded([this] { m_server->Release(); });
  Library().releaseSink();
}

HRESULT CSmtpHook::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == plat::com::IID_IUnknown || iid == IID_IMailTransportRoutingEngine) {
    *out = static_cast<IMailTransportRoutingEngine*>(this);
  } else if (iid == IID_IEventIsCacheable) {
    *out = static_cast<IEventIsCacheable*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CSmtpHook::AddRef() { return ++m_refs; }

ULONG CSmtpHook::Release() {
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

HRESULT CSmtpHook::IsCacheable() {
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "IsCacheable()\n");
  return S_OK;
}

ISMTPServer* CSmtpHook::FindSmtpServerInterface(IMailMsgProperties* message) {
  std::lock_guard<std::mutex> lock(m_serverLock);
  if (m_server != nullptr) {
    m_server->AddRef();
    NVTRACE(kSmtpHookModule, TRACE_INFO, 258, "Cached QI2 : 0x%08X\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_server)));
    return m_server;
  }
  if (message == nullptr) return nullptr;
  void* server = nullptr;
  HRESULT hr = E_FAIL;
  Guarded([&] { hr = message->QueryInterface(IID_ISMTPServer, &server); });
  NVTRACE(kSmtpHookModule, TRACE_INFO, 258, "QI2 : 0x%08X 0x%08X\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(server)), static_cast<unsigned>(hr));
  if (FAILED(hr) || server == nullptr) {
    NVTRACE(kSmtpHookModule, TRACE_ERROR, 258, "I2 isn't found\n");
    return nullptr;
  }
  m_server = static_cast<ISMTPServer*>(server);
  m_server->AddRef();
  return m_server;
}

HRESULT CSmtpHook::GetMessageRouter(IMailMsgProperties* message, IMessageRouter*, IMessageRouter**) {
  NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "CSmtpHook::GetMessageRouter()\n");
  if (!start_up()) {
    NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "Library isn't initialized!\n");
    return kDeferMessage;
  }
  // The mail goes on only where a path below says so: an exception
  // anywhere, once the mail is in our hands, defers it.
  bool deliver = false, scanned = false;
  Guarded([&] {
    // While the protection service is down (or the module stops) nothing
    // is scanned: the MTA keeps the mail until it is back.
    if (IsServiceDown()) {
      NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "g_hStopEvent is signaled!\n");
      return;
    }
    if (IsReprocessRequest(message)) {
      NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "ReprocessRequest has been detected!\n");
      StopIMailMsgDelivery(message);
      message->Commit();
      plat::com::ComPtr<ISMTPServer> server = plat::com::ComPtr<ISMTPServer>::Adopt(FindSmtpServerInterface(message));
      // Requests whose copies the host did not take wait in VLT_Out: the
      // request mail is deferred, and its retry carries them out.
      deliver = AccomplishReprocessRequests(message, server.get(), Library().stopEvent());
      return;
    }
    std::string quarantineId;
    bool reprocess = false;
    DWORD released = 0, mark = 0, kind = 0;
    uint64_t releasedId = 0;
    // Only an item the sink re-created carries its id: a mail that only
    // bears a release mark is scanned as any other.
    char16_t idText[kQuarantineIdChars] = {};
    if (IsReleasedFromQuarantine(message, kind, true, releasedId) &&
        GetQuarantineIdProperty(message, kQuarantineIdChars, idText, true)) {
      quarantineId = std::to_string(releasedId);
      if (GetProductDWORD(message, kPropReleased, &released) && released != 0) {
        NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "Quarantine: RELEASE obj. qid:'%s'\n", quarantineId.c_str());
        if (!HoldReport(releasedId, true, 0, nullptr)) NotifyVLT(releasedId, true, 0, nullptr);
        deliver = true;
        return;
      }
      reprocess = true;
    }
    if (GetProductDWORD(message, kPropPassMark, &mark) && mark == kPassMarkValue) {
      NVTRACE(kSmtpHookModule, TRACE_INFO, 1, "passthru\n");
      deliver = true;
      return;
    }
    scanned = true;
    deliver = Scan(message, reprocess, quarantineId);
  });
  if (!deliver) {
    NoteDeferral();
    return kDeferMessage;
  }
  // A scanned mail has passed once the host has handed it on (ScanOutcome).
  if (!scanned) NotePassed();
  return kRoutingNoRouter;
}

bool CSmtpHook::Scan(IMailMsgProperties* message, bool reprocess, const std::string& quarantineId) {
  SinkLibrary& library = Library();
  CSettings* settings = library.settings();
  std::string internalDomains = settings->getInternalDomains();
  std::string intranetHosts = settings->getIntranetHosts();
  std::unique_ptr<directory::INVRecipStorage> storage = m_recipientTable.WaitForSmtpAddrTable(library.stopEvent());
  if (IsServiceDown()) {
    NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "g_hStopEvent is signaled!\n");
    return false;
  }
  MailMsgInfo info(message);
  info.server = plat::com::ComPtr<ISMTPServer>::Adopt(FindSmtpServerInterface(message));
  const MailClass mail = ClassifyMail(info, storage.get(), internalDomains, intranetHosts);
  storage.reset();
  CSettings::TransportSettingsRef transport;
  MessageScanSettings scanSettings = ScanSettingsFor(*settings, mail, transport);
  MessageScanSummary summary;
  summary.senderInternal = mail.senderInternal;
  if (reprocess) {
    summary.reprocess = true;
    summary.quarantineId = quarantineId;
  }
  bool ownRecent = false;
  SubmittedMessage holder;
  if (FAILED(MakeMessageFromSubmittedContent(message, ownRecent, &holder))) return false;
  // The sink's own notification carries outside text (the subject and the
  // file names it reports): it is scanned like any mail, and what is found
  // in it stops it without a notification about it.
  scanSettings.ownMail = ownRecent;
  // The content as it came is keyed at most once, by the first of the steps
  // below that needs it.
  ContentKey content(message);
  RestoreQuarantineId(message, content);
  // A mail that comes with its copy's id makes no copy this time.
  char16_t restoredId[kQuarantineIdChars] = {};
  const bool hadCopy = GetQuarantineIdProperty(message, kQuarantineIdChars, restoredId, false);
  // A mail that has waited for its quarantine copy as long (or been
  // deferred as often) as it may is handled without the copy this time,
  // should it still fail.
  CopyDeferrals copyDeferrals = reprocess ? CopyDeferrals{} : CopyDeferrals::Of(content);
  scanSettings.withoutQuarantineCopy = copyDeferrals.Exhausted();
  // The mail's quarantine copy is made of what the sink holds: the content
  // and the envelope's texts as read, the recipients as the mail message
  // has them after the scan's recipient split.
  MQuarantineWrapper wrapper(message, info.envelope, holder.Content());
  ScanRun run;
  if (!RunScan(holder, mail.direction, scanSettings, summary, info, wrapper, run)) return false;
  if (!reprocess && !hadCopy) NoteQuarantineCopy(message, run.copyFailed);
  if (run.action == kScanRetryLater) {
    NVTRACE(kSmtpHookModule, TRACE_WARNING, 1, "Action : Retry later (defer the message)\n");
    if (run.copyFailed) copyDeferrals.Count(content);
    // A reprocessed item is never quarantined again: nothing to remember.
    if (!reprocess) RememberQuarantineId(message, content);
    return false;
  }
  copyDeferrals.Forget();
  return WriteBackAndHandOn(message, reprocess, run, holder, content, wrapper, mail.direction, summary, info);
}

HRESULT CSmtpHookFactory::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!(iid == plat::com::IID_IUnknown) && !(iid == plat::com::IID_IClassFactory)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<plat::com::IClassFactory*>(this);
  return S_OK;
}

HRESULT CSmtpHookFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return plat::com::CLASS_E_NOAGGREGATION;
  CSmtpHook* hook = CSmtpHook::Create();
  HRESULT hr = hook->QueryInterface(iid, out);
  hook->Release();
  return hr;
}

HRESULT CSmtpHookFactory::LockServer(BOOL lock) {
  if (lock)
    ++s_locks;
  else
    --s_locks;
  return S_OK;
}

HRESULT GetSmtpHookClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_SmtpHook)) return plat::com::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

HRESULT CanUnloadNow() {
  return Library().sinkInstances() == 0 && CSmtpHookFactory::s_locks.load() == 0 ? S_OK : S_FALSE;
}

}  // namespace velmoran::smtpsink

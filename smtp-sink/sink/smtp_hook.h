#pragma once
// CSmtpHook: the routing sink the SMTP service host calls once per message
// (IMailTransportRoutingEngine::GetMessageRouter), on many threads at once,
// and its class factory (what DllGetClassObject hands out).
//
// The sink never routes: it answers kRoutingNoRouter, so the host goes on
// with the message as the sink left it (scanned, changed or stopped), except
// while the module is not started, while the protection service is down
// (its stop event signalled, until the watcher sees it back), when the
// message's content cannot be read, when the message scanner asks to retry
// later (the mail could not be scanned in time, the protection service
// stopped during the scan, or a quarantine copy could not be made), when the
// scanned mail's changes (a removed threat) cannot be written back, or when
// an exception ends the handling: then it answers kDeferMessage and the host
// defers the mail (SMTP 451) rather than passing it unscanned. Before any
// scan the message passes untouched when it is a released quarantine item
// (the quarantine manager is told), when it carries the pass mark 888, and
// when it is a recent single-part text mail of the sink's own. An internal
// request mail (reprocess.h) is stopped and the release and reprocess
// requests waiting in VLT_Out are carried out on its thread.
//
// A scanned mail's outcome is final only once the host has handed it on
// (its hand-off report, mailmsg.h): then it is counted and its
// notifications go out. Until then its quarantine id is kept by its content
// (kDeferredQuarantinesKey); when the host could not hand it on (the mail
// comes again, or the host died), the notifications are dropped and the
// retry finds the id, so that it makes neither a second quarantine copy nor
// a second notification. The sink's alerts of
// the mail flow (alerts.h) are raised once per cause: quarantine copies
// that cannot be made, commits spooled, mail deferred in a row.
//
// Objects: reference-counted; the first one starts the module, the release
// of the last one runs its clean-up. Per object a server-interface lock
// (FindSmtpServerInterface) and the recipient-table wait (recipient_table.h);
// neither is held while the other is taken.
#include <atomic>
#include <mutex>
#include <string>

#include "foundation/settings/product_key.h"
#include "platform/com/unknown.h"
#include "smtp-sink/quarantine/whole_message.h"
#include "smtp-sink/sink/recipient_table.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

// The host defers the mail.
constexpr HRESULT kDeferMessage = E_PENDING;
// Where the quarantine ids of mails quarantined whole and then deferred (or
// not yet handed on) are kept (HKLM), so that their retry is not
// quarantined a second time.
inline const std::string kDeferredQuarantinesKey = std::string(settings::kProductKey) + "\\DeferredQuarantines";
// A mail whose quarantine copy cannot be made (neither the quarantine
// manager nor its spool takes it) is deferred until it has waited for the
// copy wait since the sink first tried it: the REG_DWORD
// kQuarantineCopyWaitValue of the product key, in seconds (the default
// when unset or 0, at most a week). When its tries come is the MTA's
// affair (back-off, queue runs, load), so the bound is the mail's age: any
// try after it settles the mail, and an MTA whose queue lifetime is longer
// never gives the mail up and returns it whole. The default, half an hour,
// is far below the lifetimes sites set (Postfix's default is five days),
// leaves room for Postfix's longest back-off (4000 s by default) before
// the try that settles the mail, and gives an administrator the first
// failure alerted time to act. kQuarantineCopyTries deferrals also settle
// it: a second limit, for a clock set back or a host that retries every
// few seconds. Then the scan's action (remove the object, stop the mail)
// is carried out without the copy, with an alert
// (scanner/message_scanner.h, withoutQuarantineCopy). Its tries are kept
// (HKLM) by its content, and a record is not dropped for room while its
// mail may still come: when every place is taken, a mail that has none is
// handled without the copy at once.
constexpr char kQuarantineCopyWaitValue[] = "QuarantineCopyWaitSeconds";
constexpr uint32_t kDefaultQuarantineCopyWaitSeconds = 1800;
constexpr unsigned long kQuarantineCopyTries = 10;
inline const std::string kCopyDeferralsKey = std::string(settings::kProductKey) + "\\QuarantineCopyDeferrals";
// Mails deferred in a row (none passed between them) that raise the alert
// of deferred mail, once until a mail passes again.
constexpr uint32_t kDeferralsBeforeAlert = 10;

class CSmtpHook final : public IMailTransportRoutingEngine, public IEventIsCacheable {
 public:
  // A new object with one reference; the module is started (a failure only
  // traces).
  static CSmtpHook* Create();

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetMessageRouter(IMailMsgProperties* message, IMessageRouter* currentRouter,
                           IMessageRouter** router) override;
  HRESULT IsCacheable() override;

  // The message's server object with one reference for the caller, or null;
  // the first one found is kept.
  ISMTPServer* FindSmtpServerInterface(IMailMsgProperties* message);

 private:
  CSmtpHook();
  ~CSmtpHook();
  // The scan's road: direction and sender type, parse, own-mail exit, the
  // message scanner, write-back and stop. False when the mail must be
  // deferred.
  bool Scan(IMailMsgProperties* message, bool reprocess, const std::string& quarantineId);

  std::atomic<ULONG> m_refs{1};
  std::mutex m_serverLock;
  ISMTPServer* m_server = nullptr;
  RecipientTableWait m_recipientTable;
};

// The class object of SmtpHook.
class CSmtpHookFactory final : public plat::com::IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(BOOL lock) override;

  // Live objects and server locks: the library may be unloaded at 0.
  static std::atomic<int32_t> s_locks;
};

namespace test {
// The deferred quarantines are read from the registry again by the next
// mail (as by a host that starts).
void ReloadDeferredQuarantines();
// The most mail records kept per table (0: the default).
void SetRememberedMails(size_t limit);
// How often a mail's content has been keyed, since the start.
uint64_t ContentKeysComputed();
}  // namespace test

// DllGetClassObject's work: the factory for CLSID_SmtpHook.
HRESULT GetSmtpHookClassObject(const CLSID& clsid, const IID& iid, void** out);
// DllCanUnloadNow's: S_OK when no object and no lock is left.
HRESULT CanUnloadNow();

}  // namespace velmoran::smtpsink

#pragma once
// The road of one accepted mail through the host: the mail message is made
// (MessageMaker) over the content as the server read it (in memory, or in
// an unnamed file: never copied whole), handed to every routing sink of the
// virtual server in order (RoutingSinks), then re-injected, read in pieces;
// the end of DATA is answered 250 only once every re-injection was
// accepted, else 451 4.3.0 and the MTA keeps the mail. While the sinks have
// it, a mail holds its size of the routing budget (routing_budget.h,
// RoutingMemoryBytes); one that finds no room within CommandTimeoutMs, or
// while the host stops, is answered 451 too.
//
// Per mail (a transaction):
//   1. The message: envelope sender and recipients, the properties of
//      message_fields.h, the content; the host's own properties (below).
//   2. Each sink's GetMessageRouter(message), once the mail's size was taken
//      from the routing budget (given back after the last sink of step 3):
//      S_OK or kRoutingNoRouter go on; any other answer defers the mail.
//   3. Messages the sinks submit meanwhile on the thread that routes the
//      mail (ISMTPServer::SubmitMessage of the server object, which
//      QueryInterface of a message answers) join the transaction and pass
//      the sinks the same way, as new mail, in the order they came; a
//      message more than MaxGenerations submissions away from the mail, or
//      more than MaxMessagesPerMail of them, is refused (SubmitMessage
//      fails).
//   4. Re-injection of the mail to its recipients not marked RP_DELIVERED,
//      then of each submitted message to its own; a message without such
//      recipients is not re-injected. Each goes with the original MAIL FROM
//      parameters and XFORWARD; a submitted message's sender is its 0x1002.
//   5. The hand-off reports the sinks registered for the messages of the
//      transaction (mailmsg.h, ISMTPHandOff) are called: handed on when
//      every re-injection of step 4 was accepted, else not.
// A message submitted outside a transaction (the transaction ended, from
// another thread than the one routing its mail, or with a message the host
// never made) passes the sinks as a transaction of its own, on the calling
// thread, and SubmitMessage answers S_OK only once it was re-injected: a
// sink that needs each copy's own outcome submits it from a thread of its
// own. Such a message, when it was made for a mail the sinks have now (it
// carries that mail's transaction number: a fork of it), comes in within
// that mail's share of the routing budget: its size is counted at once,
// without waiting behind other mail, since the mail waits for it.
//
// The host's own properties, in the range AllocPropIDRange gives for
// kHostPropertyGuid (they travel into forks, and nothing in a mail's text
// can set them): base+0 the transaction's number, base+1 the message's
// generation (0 for the mail, one more per submission).
//
// Threads: Deliver runs on many connection threads at once, each with its
// own transaction; the transaction table has one lock, each transaction
// another (taken after the table's, never the other way round). Sinks are
// called without any lock held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "standins/exchange/mailmsg/mailmsg.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/message_fields.h"
#include "standins/exchange/smtp/reinject.h"
#include "standins/exchange/smtp/routing_budget.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::exchange::smtp {

constexpr plat::com::GUID kHostPropertyGuid = plat::com::MakeGuid("{5E0C7A41-9B1D-4F3A-8C2E-6D7B1A90C3F5}");
constexpr DWORD kHostPropertyCount = 2;

// What a message is made of.
struct NewMessage {
  std::string sender;  // empty for the null sender
  std::vector<std::string> recipients;
  MessageProperties properties;
  std::shared_ptr<mailmsg::ContentBytes> content;
};

// Makes a mail message whose QueryInterface answers `server` for
// IID_ISMTPServer.
using MessageMaker =
    std::function<HRESULT(NewMessage message, ISMTPServer* server, plat::com::ComPtr<IMailMsgProperties>& out)>;

// The routing sinks of the virtual server, in the order they are called; a
// failure (with the reason in `why`) defers the mail.
class RoutingSinks {
 public:
  virtual ~RoutingSinks() = default;
  virtual HRESULT Current(std::vector<plat::com::ComPtr<IMailTransportRoutingEngine>>& sinks, std::string& why) = 0;
};

class MailPipeline final : public MailHandler, private ISMTPServer, private ISMTPHandOff {
 public:
  MailPipeline(const HostSettings& settings, RoutingSinks& sinks, MessageMaker maker);
  ~MailPipeline() override = default;

  Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) override;
  void Stopping() override { m_budget.Close(); }
  // The virtual server's object, as messages hand it out.
  ISMTPServer* server() { return this; }

 private:
  struct Transaction;
  // The transaction this thread routes now (whose mail holds its share of
  // the budget), or null.
  static thread_local Transaction* t_current;

  // ISMTPServer (the pipeline outlives every message and sink, so the
  // reference count only counts).
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SubmitMessage(IMailMsgProperties* message) override;
  // ISMTPHandOff: for a message of the transaction this thread routes.
  HRESULT ReportHandOff(IMailMsgProperties* message, IHandOffReport* report) override;

  // Steps 2 to 5 for `first` and what the sinks submit; an empty text when
  // every message was re-injected, else why not. `withinShare`: `first`
  // was made for a mail the sinks have now (see above).
  std::string Process(Transaction& t, plat::com::ComPtr<IMailMsgProperties> first, bool withinShare = false);
  // Steps 2 and 3: the messages that passed the sinks, in order.
  std::string RouteAll(Transaction& t, plat::com::ComPtr<IMailMsgProperties> first,
                       std::vector<plat::com::ComPtr<IMailMsgProperties>>& routed);
  std::string Route(IMailMsgProperties* message);
  std::string Reinjected(const Transaction& t, IMailMsgProperties* message, bool isMail);
  // Step 5.
  static void Report(Transaction& t, bool handedOn);
  uint32_t Open(Transaction& t);
  void Close(Transaction& t);

  const HostSettings m_settings;
  RoutingSinks& m_sinks;
  const MessageMaker m_maker;
  Reinjector m_reinjector;
  RoutingBudget m_budget;
  std::mutex m_lock;  // the transaction table
  std::map<uint32_t, Transaction*> m_open;
  uint32_t m_next = 1;
};

}  // namespace velmoran::exchange::smtp

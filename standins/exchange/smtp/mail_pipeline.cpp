#include "standins/exchange/smtp/mail_pipeline.h"

#include <syslog.h>

#include <cstdio>
#include <deque>
#include <thread>

namespace velmoran::exchange::smtp {
namespace {

using plat::com::ComPtr;

constexpr DWORD kAddressCapacity = 2048;

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The base of the host's property range of `message`.
bool HostBase(IMailMsgProperties* message, DWORD& base) {
  ComPtr<IMailMsgPropertyManagement> pm;
  return SUCCEEDED(message->QueryInterface(IID_IMailMsgPropertyManagement, pm.put_void())) &&
         SUCCEEDED(pm->AllocPropIDRange(kHostPropertyGuid, kHostPropertyCount, &base));
}

// The recipients not marked delivered; false when they cannot be read.
bool PendingRecipients(IMailMsgProperties* message, std::vector<std::string>& out) {
  ComPtr<IMailMsgRecipientsBase> recipients;
  DWORD count = 0;
  if (FAILED(message->QueryInterface(IID_IMailMsgRecipientsBase, recipients.put_void())) ||
      FAILED(recipients->Count(&count)))
    return false;
  for (DWORD i = 0; i < count; ++i) {
    DWORD flags = 0;
    if (FAILED(recipients->GetDWORD(i, IMMPID_RP_RECIPIENT_FLAGS, &flags))) flags = 0;
    if ((flags & RP_DELIVERED) == RP_DELIVERED) continue;
    char address[kAddressCapacity] = {};
    if (FAILED(recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, kAddressCapacity, address)) || address[0] == 0)
      return false;
    out.emplace_back(address);
  }
  return true;
}

}  // namespace

struct MailPipeline::Transaction {
  Envelope envelope;
  uint32_t id = 0;
  std::thread::id thread = std::this_thread::get_id();  // the one routing its messages
  std::mutex lock;
  bool open = true;
  uint32_t submissions = 0;
  std::deque<ComPtr<IMailMsgProperties>> submitted;  // not routed yet
  std::vector<IHandOffReport*> reports;              // called by Report
};

thread_local MailPipeline::Transaction* MailPipeline::t_current = nullptr;

MailPipeline::MailPipeline(const HostSettings& settings, RoutingSinks& sinks, MessageMaker maker)
    : m_settings(settings),
      m_sinks(sinks),
      m_maker(std::move(maker)),
      m_reinjector(settings),
      m_budget(settings.routingMemoryBytes) {}

HRESULT MailPipeline::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == plat::com::IID_IUnknown || iid == IID_ISMTPServer) {
    *out = static_cast<ISMTPServer*>(this);
    return S_OK;
  }
  if (iid == IID_ISMTPHandOff) {
    *out = static_cast<ISMTPHandOff*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t MailPipeline::Open(Transaction& t) {
  std::lock_guard<std::mutex> g(m_lock);
  do t.id = m_next++;
  while (t.id == 0 || m_open.count(t.id) != 0);
  m_open[t.id] = &t;
  return t.id;
}

void MailPipeline::Close(Transaction& t) {
  std::lock_guard<std::mutex> g(m_lock);
  m_open.erase(t.id);
  std::lock_guard<std::mutex> tg(t.lock);
  t.open = false;
}

Reply MailPipeline::Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) {
  Transaction t;
  t.envelope = envelope;
  std::string why;
  ComPtr<IMailMsgProperties> message;
  if (std::shared_ptr<const BYTE> view = content->View()) {
    // Of a mail in a file, only the header block's pages are read (and
    // unmapped with the view).
    MessageProperties properties =
        PropertiesOf(envelope, std::string_view(reinterpret_cast<const char*>(view.get()), content->size()));
    NewMessage made{envelope.mailFrom, envelope.recipients, std::move(properties), std::move(content)};
    if (HRESULT hr = m_maker(std::move(made), server(), message); FAILED(hr))
      why = "cannot make the message: " + HrText(hr);
  } else {
    why = "cannot read the message";
  }
  DWORD base = 0;
  if (why.empty() && (!HostBase(message.get(), base) || FAILED(message->PutDWORD(base, Open(t))) ||
                      FAILED(message->PutDWORD(base + 1, 0))))
    why = "cannot mark the message";
  if (why.empty()) why = Process(t, message);
  Close(t);
  if (why.empty()) return {250, "2.0.0 Ok: passed the routing sinks and re-injected"};
  syslog(LOG_MAIL | LOG_WARNING, "mail from <%s> deferred: %s", envelope.mailFrom.c_str(), why.c_str());
  return {451, "4.3.0 Error: " + why};
}

HRESULT MailPipeline::SubmitMessage(IMailMsgProperties* message) {
  if (message == nullptr) return E_POINTER;
  DWORD base = 0, id = 0, generation = 0;
  if (!HostBase(message, base)) return E_FAIL;
  if (FAILED(message->GetDWORD(base + 1, &generation))) generation = 0;
  if (generation + 1 > m_settings.maxGenerations || FAILED(message->PutDWORD(base + 1, generation + 1))) return E_FAIL;
  bool forRoutedMail = false;
  if (SUCCEEDED(message->GetDWORD(base, &id))) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_open.find(id);
    if (it != m_open.end()) {
      Transaction& t = *it->second;
      std::lock_guard<std::mutex> tg(t.lock);
      if (t.open && t.thread == std::this_thread::get_id()) {
        if (t.submissions + 1 > m_settings.maxMessagesPerMail) return E_FAIL;
        ++t.submissions;
        message->AddRef();
        t.submitted.push_back(ComPtr<IMailMsgProperties>::Adopt(message));
        return S_OK;
      }
      forRoutedMail = true;
    }
  }
  // Outside a transaction: the message is a mail of its own.
  Transaction own;
  char sender[kAddressCapacity] = {};
  if (SUCCEEDED(message->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, kAddressCapacity, sender)))
    own.envelope.mailFrom = sender;
  std::string why;
  if (FAILED(message->PutDWORD(base, Open(own)))) {
    why = "cannot mark the message";
  } else {
    message->AddRef();
    why = Process(own, ComPtr<IMailMsgProperties>::Adopt(message), forRoutedMail);
  }
  Close(own);
  if (why.empty()) return S_OK;
  syslog(LOG_MAIL | LOG_WARNING, "submitted message from <%s> refused: %s", own.envelope.mailFrom.c_str(), why.c_str());
  return E_FAIL;
}

std::string MailPipeline::Process(Transaction& t, ComPtr<IMailMsgProperties> first, bool withinShare) {
  DWORD size = 0;
  if (FAILED(first->GetContentSize(&size))) return "cannot read the content";
  // A message a sink submits on the thread that routes a mail (outside
  // that mail's transaction) passes within the mail's share: waiting for
  // the budget there would wait for itself. So does one made for a mail
  // the sinks have now, submitted from another thread: that mail waits for
  // it, holding its own share, so it is counted at once.
  Transaction* const outer = t_current;
  if (outer == nullptr) {
    if (withinShare)
      m_budget.Join(size);
    else if (!m_budget.Take(size, m_settings.commandTimeoutMs))
      return "no room with the routing sinks now";
  }
  t_current = &t;
  std::vector<ComPtr<IMailMsgProperties>> routed;
  std::string why = RouteAll(t, std::move(first), routed);
  t_current = outer;
  if (outer == nullptr) m_budget.Give(size);
  for (size_t i = 0; why.empty() && i < routed.size(); ++i) why = Reinjected(t, routed[i].get(), i == 0);
  Report(t, why.empty());
  return why;
}

void MailPipeline::Report(Transaction& t, bool handedOn) {
  std::vector<IHandOffReport*> reports;
  {
    std::lock_guard<std::mutex> g(t.lock);
    reports.swap(t.reports);
  }
  for (IHandOffReport* report : reports) report->HandedOn(handedOn);
}

HRESULT MailPipeline::ReportHandOff(IMailMsgProperties* message, IHandOffReport* report) {
  Transaction* const t = t_current;
  DWORD base = 0, id = 0;
  if (message == nullptr || report == nullptr || t == nullptr || !HostBase(message, base) ||
      FAILED(message->GetDWORD(base, &id)) || id != t->id)
    return E_FAIL;
  std::lock_guard<std::mutex> g(t->lock);
  t->reports.push_back(report);
  return S_OK;
}

std::string MailPipeline::RouteAll(Transaction& t, ComPtr<IMailMsgProperties> first,
                                   std::vector<ComPtr<IMailMsgProperties>>& routed) {
  std::string why = Route(first.get());
  if (!why.empty()) return why;
  routed.push_back(std::move(first));
  while (true) {
    ComPtr<IMailMsgProperties> next;
    {
      std::lock_guard<std::mutex> g(t.lock);
      if (t.submitted.empty()) {
        if (!t.open) break;
      } else {
        next = std::move(t.submitted.front());
        t.submitted.pop_front();
      }
    }
    // Nothing waits: no more joins once closed, then what joined meanwhile.
    if (!next) {
      Close(t);
      continue;
    }
    why = Route(next.get());
    if (!why.empty()) return why;
    routed.push_back(std::move(next));
  }
  return {};
}

std::string MailPipeline::Route(IMailMsgProperties* message) {
  std::vector<ComPtr<IMailTransportRoutingEngine>> sinks;
  std::string why;
  if (FAILED(m_sinks.Current(sinks, why))) return why;
  for (const ComPtr<IMailTransportRoutingEngine>& sink : sinks) {
    IMessageRouter* router = nullptr;
    HRESULT hr = sink->GetMessageRouter(message, nullptr, &router);
    if (FAILED(hr) && hr != kRoutingNoRouter) return "a routing sink answered " + HrText(hr);
  }
  return {};
}

std::string MailPipeline::Reinjected(const Transaction& t, IMailMsgProperties* message, bool isMail) {
  std::vector<std::string> recipients;
  if (!PendingRecipients(message, recipients)) return "cannot read the recipients";
  if (recipients.empty()) return {};
  DWORD size = 0;
  if (FAILED(message->GetContentSize(&size))) return "cannot read the content";
  Envelope envelope = t.envelope;
  if (!isMail) {
    char sender[kAddressCapacity] = {};
    envelope.mailFrom =
        SUCCEEDED(message->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, kAddressCapacity, sender)) ? sender : "";
  }
  // Read in pieces: a mail in a file is never held whole in memory.
  auto read = [message](size_t offset, char* out, size_t length) {
    DWORD got = 0;
    return SUCCEEDED(message->ReadContent(static_cast<DWORD>(offset), static_cast<DWORD>(length), &got,
                                          reinterpret_cast<BYTE*>(out))) &&
           got == length;
  };
  std::string why;
  return m_reinjector.Reinject(envelope, recipients, size, read, why) ? std::string() : why;
}

}  // namespace velmoran::exchange::smtp

#pragma once
// The SMTP service host's in-memory mail message: the object behind the
// interfaces of mailmsg.h (IMailMsgProperties, IMailMsgRecipients and its
// base, IMailMsgPropertyManagement, and IID_ISMTPServer answering the
// server object the message was made with), and the recipient lists
// (IMailMsgRecipientsAdd) that AllocNewList and ForkForRecipients hand out.
//
// Properties: each id holds one kind, the kind it was last written with
// (8-bit text, UTF-16 text or 32-bit); reading it as another kind gives
// E_INVALIDARG, an absent one MAILMSG_E_PROPNOTFOUND. A failed text read
// leaves a buffer of non-zero capacity empty.
//
// Content: one shared, immutable ContentBytes (content_bytes.h), in memory
// or, past the limits' file threshold, in an unnamed file. MapContent hands
// out a view of the current text that stays valid until its UnmapContent,
// whatever is written meanwhile (a write to mapped content copies it first,
// into memory); ReplaceContent swaps the whole text at once (into a file
// when it is long: a failure to make it changes nothing and gives
// E_OUTOFMEMORY); ReadContent reads a range without mapping anything.
//
// What outside mail controls is bounded by the MessageLimits the maker
// gives: a text longer than maxTextUnits, more than maxRecipients
// recipients or content above maxContentBytes fail with E_OUTOFMEMORY and
// change nothing. Malformed calls (null pointers E_POINTER, an index, offset
// or property id outside what the object holds E_INVALIDARG) change nothing
// either.
//
// Forks: ForkForRecipients copies content, every property and the
// AllocPropIDRange table (so a GUID keeps its base) into a new message with
// no recipients, the same server object and limits, one generation more,
// holding a reference to the message it was forked from.
//
// Ownership and threads: reference counted (platform/com/unknown.h); every
// method may be called from any thread. Each message and each recipient
// list has its own lock; no call holds two of them at once.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/unknown.h"
#include "standins/exchange/mailmsg/content_bytes.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::exchange::mailmsg {

// Bounds of what a message holds. The defaults suit the host's SMTP relay:
// Postfix's own default recipient limit and a content size well above its
// default message size limit.
struct MessageLimits {
  size_t maxTextUnits = 65536;                // characters (or UTF-16 units) of one text property, without the zero
  size_t maxRecipients = 1000;                // recipients of a message or a new list
  size_t maxContentBytes = 64 * 1024 * 1024;  // content size
  ContentStore contentStore;                  // where long replaced content goes (memory when it has no folder)
};

// The first id AllocPropIDRange hands out; the service's own ids lie below.
constexpr DWORD kFirstAllocatedPropId = 0x10000;

// Raw bytes (PutProperty) are read as whichever kind they hold.
using PropertyValue = std::variant<DWORD, std::string, std::u16string, std::vector<BYTE>>;
using PropertyMap = std::map<DWORD, PropertyValue>;

// One recipient as the host reads it back.
struct RecipientInfo {
  std::string smtpAddress;  // IMMPID_RP_ADDRESS_SMTP; empty when absent
  std::string x500Address;  // IMMPID_RP_ADDRESS_X500; empty when absent
  DWORD flags = 0;          // IMMPID_RP_RECIPIENT_FLAGS; 0 when absent
};

// What the host knows of a mail when it makes the message.
struct Envelope {
  std::string sender;                                     // IMMPID_MP_SENDER_ADDRESS_SMTP
  std::vector<std::string> recipients;                    // IMMPID_RP_ADDRESS_SMTP each, in order
  std::vector<std::pair<DWORD, std::string>> properties;  // further 8-bit text message properties
};

using Recipient = PropertyMap;

// A recipient list to fill with AddPrimary and hand to WriteList.
class RecipientList final : public IMailMsgRecipientsAdd {
 public:
  explicit RecipientList(const MessageLimits& limits) : m_limits(limits) {}

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT AddPrimary(DWORD count, const char* const* names, const DWORD* propIds, DWORD* index) override;
  HRESULT Count(DWORD* count) override;

  std::vector<Recipient> recipients() const;

 private:
  ~RecipientList() = default;

  const MessageLimits m_limits;
  std::atomic<ULONG> m_refs{1};
  mutable std::mutex m_lock;
  std::vector<Recipient> m_recipients;
};

class MailMessage final : public IMailMsgProperties, public IMailMsgRecipients, public IMailMsgPropertyManagement {
 public:
  // A message of `content` for `envelope`; `server` (may be null) is what
  // QueryInterface answers for IID_ISMTPServer. E_OUTOFMEMORY when the
  // envelope or content exceed `limits`, E_INVALIDARG for an empty text.
  static HRESULT Create(const Envelope& envelope, std::vector<BYTE> content, ISMTPServer* server,
                        const MessageLimits& limits, plat::com::ComPtr<MailMessage>* out);
  // The same with content the host already holds (not copied; null is
  // E_INVALIDARG).
  static HRESULT CreateFromContent(const Envelope& envelope, std::shared_ptr<ContentBytes> content, ISMTPServer* server,
                                   const MessageLimits& limits, plat::com::ComPtr<MailMessage>* out);

  // IUnknown
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IMailMsgProperties
  HRESULT GetStringA(DWORD propId, DWORD capacity, char* value) override;
  HRESULT PutStringA(DWORD propId, const char* value) override;
  HRESULT GetStringW(DWORD propId, DWORD capacity, char16_t* value) override;
  HRESULT PutStringW(DWORD propId, const char16_t* value) override;
  HRESULT GetDWORD(DWORD propId, DWORD* value) override;
  HRESULT PutDWORD(DWORD propId, DWORD value) override;
  HRESULT PutProperty(DWORD propId, DWORD size, const BYTE* value) override;
  HRESULT GetContentSize(DWORD* size) override;
  HRESULT MapContent(BOOL write, BYTE** content, DWORD* size) override;
  HRESULT UnmapContent(BYTE* content) override;
  HRESULT ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* out) override;
  HRESULT SetContentSize(DWORD size) override;
  HRESULT WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* data) override;
  HRESULT ReplaceContent(const BYTE* data, DWORD size) override;
  HRESULT Commit() override;
  HRESULT ForkForRecipients(IMailMsgProperties** newMessage, IMailMsgRecipientsAdd** newRecipients) override;
  HRESULT RebindAfterFork(IMailMsgProperties* original, IUnknown* storeDriver) override;

  // IMailMsgRecipientsBase, IMailMsgRecipients
  HRESULT Count(DWORD* count) override;
  HRESULT GetStringA(DWORD index, DWORD propId, DWORD capacity, char* value) override;
  HRESULT GetDWORD(DWORD index, DWORD propId, DWORD* value) override;
  HRESULT PutDWORD(DWORD index, DWORD propId, DWORD value) override;
  HRESULT AllocNewList(IMailMsgRecipientsAdd** list) override;
  HRESULT WriteList(IMailMsgRecipientsAdd* list) override;

  // IMailMsgPropertyManagement
  HRESULT AllocPropIDRange(const plat::com::GUID& guid, DWORD count, DWORD* base) override;

  // For the host: snapshots of the current state (content() copies content
  // held in a file).
  std::shared_ptr<const std::vector<BYTE>> content() const;
  std::shared_ptr<const ContentBytes> contentBytes() const;
  std::vector<RecipientInfo> recipients() const;
  PropertyMap properties() const;
  bool committed() const;
  // The message this one was forked from (kept alive by this one), or null.
  MailMessage* forkedFrom() const { return m_forkedFrom.get(); }
  // 0 for a message the host made, 1 for its forks, 2 for theirs, ...
  unsigned generation() const { return m_generation; }
  // For tests: every later ReplaceContent fails with `failure` (S_OK: none)
  // and changes nothing, as a host out of room would.
  void FailContentReplacement(HRESULT failure) { m_replaceFailure = failure; }

 private:
  struct Range {
    DWORD base;
    DWORD count;
  };
  // One GUID's range; the GUIDs are few, so a list serves.
  using RangeTable = std::vector<std::pair<plat::com::GUID, Range>>;

  MailMessage(const MessageLimits& limits, ISMTPServer* server, plat::com::ComPtr<MailMessage> forkedFrom,
              unsigned generation);
  ~MailMessage() = default;

  // The content for writing: copied first when a view or snapshot shares it.
  std::vector<BYTE>& writableContent();

  const MessageLimits m_limits;
  const plat::com::ComPtr<ISMTPServer> m_server;
  const plat::com::ComPtr<MailMessage> m_forkedFrom;
  const unsigned m_generation;
  std::atomic<ULONG> m_refs{1};
  std::atomic<HRESULT> m_replaceFailure{S_OK};

  mutable std::mutex m_lock;
  std::shared_ptr<ContentBytes> m_content;
  std::multimap<const BYTE*, std::shared_ptr<const BYTE>> m_views;  // mapped, by their address
  PropertyMap m_properties;
  std::vector<Recipient> m_recipients;
  RangeTable m_ranges;
  DWORD m_nextRangeBase = kFirstAllocatedPropId;
  bool m_committed = false;
};

}  // namespace velmoran::exchange::mailmsg

#pragma once
// The SMTP service's objects as a routing sink sees them: the mail message
// (properties, recipients, property store, content), the server object that
// takes new messages, and the interfaces a routing sink implements.
//
// The SMTP service host (inetinfo) makes one mail message per accepted mail
// and hands it to every enabled routing sink of its virtual server, on many
// threads at once (one message per thread). A message and everything it
// hands out stay valid while the caller holds a reference.
//
// Properties: message properties and per-recipient properties are keyed by
// 32-bit ids (the kProp* constants below). Texts are 8-bit (GetStringA:
// `capacity` bytes with the terminating zero; HRESULT_FROM_WIN32
// (ERROR_INSUFFICIENT_BUFFER) when the value does not fit, which leaves the
// buffer empty) or UTF-16 (GetStringW, `capacity` units). An absent property
// gives MAILMSG_E_PROPNOTFOUND. Ids from a range that AllocPropIDRange handed
// out hold any kind; they are kept in the host's memory only, travel into
// forks, and nothing in a mail's text can set them.
//
// Content: the message's RFC 5322 text as received (CRLF line ends).
// MapContent gives a read-only view valid until UnmapContent; ReplaceContent
// swaps in a whole new text at once, so a failure leaves the old text as it
// was. SetContentSize and WriteContent change it in place.
//
// Recipient flags: a recipient whose kPropRecipientFlags holds
// kRecipientDelivered is done: the host does not re-inject the message to
// it.
//
// The routing call's answer: kRoutingNoRouter (or S_OK) lets the host go on
// with the message as the sink left it; any other failure makes the host
// defer the mail (SMTP 451), so the MTA keeps it and tries again.
//
// Forks and new messages: ForkForRecipients copies the message (content and
// every property, recipients excepted) into a new one with an empty
// recipient list to fill through the returned IMailMsgRecipientsAdd;
// IMailMsgRecipients::WriteList gives the new message those recipients;
// Commit and then ISMTPServer::SubmitMessage hand it to the host, which
// routes it through the sinks like any mail (within a bounded number of
// generations) and re-injects it with the mail it came from. SubmitMessage
// fails when the host cannot take the message; S_OK means that it will be
// re-injected before the original mail is acknowledged, or the whole mail is
// deferred. Submitted from another thread than the one routing the mail, a
// message is a mail of its own: S_OK then means that it was re-injected.
//
// The server object of a message's virtual server: QueryInterface of the
// message for IID_ISMTPServer.
//
// Hand-off reports: a sink whose work on a message is final only once the
// host has handed the message on asks the server object for
// IID_ISMTPHandOff and, while it routes the message (on the routing
// thread), registers a report for it. The host calls the report exactly
// once, when the message's transaction ends: true when every re-injection
// of the transaction was accepted (or nothing was left to re-inject), false
// when the mail is deferred and the MTA brings it again. From that call on
// the report is its own. A registration that fails (another thread, a
// message the host is not routing) is never called; neither is anything on
// a host without the interface: the sink's work is then final at once.
#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

using plat::com::CLSID;
using plat::com::IID;
using plat::com::IUnknown;

// Message properties.
constexpr DWORD IMMPID_MP_SENDER_ADDRESS_SMTP = 0x1002;     // text: MAIL FROM
constexpr DWORD IMMPID_MP_CONNECTION_IP_ADDRESS = 0x1009;   // text: the client's address (XFORWARD ADDR)
constexpr DWORD IMMPID_MP_HELO_DOMAIN = 0x100A;             // text: the client's HELO (XFORWARD HELO)
constexpr DWORD IMMPID_MP_MESSAGE_STATUS = 0x1014;          // 32-bit
constexpr DWORD IMMPID_MP_HR_CAT_STATUS = 0x101A;           // 32-bit
constexpr DWORD IMMPID_MP_RFC822_MSG_ID = 0x101F;           // text: the Message-ID field
constexpr DWORD IMMPID_MP_RFC822_MSG_SUBJECT = 0x1020;      // text: the Subject field
constexpr DWORD IMMPID_MP_RFC822_FROM_ADDRESS = 0x1021;     // text: the From field
constexpr DWORD IMMPID_MP_RFC822_TO_ADDRESS = 0x1022;       // text: the To field
constexpr DWORD IMMPID_MP_RFC822_CC_ADDRESS = 0x1023;       // text: the Cc field
constexpr DWORD IMMPID_MP_NUM_RECIPIENTS = 0x1029;          // 32-bit

// Recipient properties.
constexpr DWORD IMMPID_RP_ADDRESS_SMTP = 0x2009;     // text: RCPT TO
constexpr DWORD IMMPID_RP_ADDRESS_X500 = 0x200B;     // text
constexpr DWORD IMMPID_RP_LEGACY_EX_DN = 0x200C;     // text: the Exchange legacy DN
constexpr DWORD IMMPID_RP_RECIPIENT_FLAGS = 0x200D;  // 32-bit

constexpr DWORD MP_STATUS_SUBMITTED = 4;
constexpr DWORD RP_DELIVERED = 0x110;

constexpr HRESULT MAILMSG_E_PROPNOTFOUND = MakeHr(0x800300FDu);
constexpr HRESULT kRoutingNoRouter = MakeHr(0x80041000u);

constexpr IID IID_IMailMsgProperties = plat::com::MakeGuid("{7E1A5C01-3B2D-4C8E-9F10-56A0B1C2D301}");
constexpr IID IID_IMailMsgRecipientsBase = plat::com::MakeGuid("{D1A97920-A891-11D1-AA91-00AA006BC80B}");
constexpr IID IID_IMailMsgRecipients = plat::com::MakeGuid("{19507FE0-A892-11D1-AA91-00AA006BC80B}");
constexpr IID IID_IMailMsgRecipientsAdd = plat::com::MakeGuid("{7E1A5C01-3B2D-4C8E-9F10-56A0B1C2D302}");
constexpr IID IID_IMailMsgPropertyManagement = plat::com::MakeGuid("{A2F196C0-A351-11D1-AA8A-00AA006BC80B}");
constexpr IID IID_ISMTPServer = plat::com::MakeGuid("{22625594-D822-11D1-9FF7-00C04FA37348}");
constexpr IID IID_IMailTransportRoutingEngine = plat::com::MakeGuid("{7E1A5C01-3B2D-4C8E-9F10-56A0B1C2D303}");
constexpr IID IID_IEventIsCacheable = plat::com::MakeGuid("{7E1A5C01-3B2D-4C8E-9F10-56A0B1C2D304}");
constexpr IID IID_ISMTPHandOff = plat::com::MakeGuid("{7E1A5C01-3B2D-4C8E-9F10-56A0B1C2D305}");

class IMailMsgRecipientsAdd;

class IMailMsgProperties : public IUnknown {
 public:
  virtual HRESULT GetStringA(DWORD propId, DWORD capacity, char* value) = 0;
  virtual HRESULT PutStringA(DWORD propId, const char* value) = 0;
  virtual HRESULT GetStringW(DWORD propId, DWORD capacity, char16_t* value) = 0;
  virtual HRESULT PutStringW(DWORD propId, const char16_t* value) = 0;
  virtual HRESULT GetDWORD(DWORD propId, DWORD* value) = 0;
  virtual HRESULT PutDWORD(DWORD propId, DWORD value) = 0;
  // Stores `size` raw bytes; they read back as whatever kind they hold: 4
  // bytes as a 32-bit value (little-endian), bytes ending in a zero byte as
  // 8-bit text, an even count ending in a zero unit as UTF-16 text.
  virtual HRESULT PutProperty(DWORD propId, DWORD size, const BYTE* value) = 0;

  virtual HRESULT GetContentSize(DWORD* size) = 0;
  virtual HRESULT MapContent(BOOL write, BYTE** content, DWORD* size) = 0;  // write must be false
  virtual HRESULT UnmapContent(BYTE* content) = 0;
  virtual HRESULT ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* out) = 0;
  virtual HRESULT SetContentSize(DWORD size) = 0;
  virtual HRESULT WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* data) = 0;
  virtual HRESULT ReplaceContent(const BYTE* data, DWORD size) = 0;
  virtual HRESULT Commit() = 0;

  virtual HRESULT ForkForRecipients(IMailMsgProperties** newMessage, IMailMsgRecipientsAdd** newRecipients) = 0;
  virtual HRESULT RebindAfterFork(IMailMsgProperties* original, IUnknown* storeDriver) = 0;

 protected:
  ~IMailMsgProperties() = default;
};

class IMailMsgRecipientsBase : public IUnknown {
 public:
  virtual HRESULT Count(DWORD* count) = 0;
  virtual HRESULT GetStringA(DWORD index, DWORD propId, DWORD capacity, char* value) = 0;
  virtual HRESULT GetDWORD(DWORD index, DWORD propId, DWORD* value) = 0;
  virtual HRESULT PutDWORD(DWORD index, DWORD propId, DWORD value) = 0;

 protected:
  ~IMailMsgRecipientsBase() = default;
};

class IMailMsgRecipientsAdd : public IUnknown {
 public:
  // Adds one recipient named by `count` (property id, text) pairs
  // (IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500, IMMPID_RP_LEGACY_EX_DN);
  // its index in the new list in *index.
  virtual HRESULT AddPrimary(DWORD count, const char* const* names, const DWORD* propIds, DWORD* index) = 0;
  virtual HRESULT Count(DWORD* count) = 0;

 protected:
  ~IMailMsgRecipientsAdd() = default;
};

class IMailMsgRecipients : public IMailMsgRecipientsBase {
 public:
  virtual HRESULT AllocNewList(IMailMsgRecipientsAdd** list) = 0;
  // Makes `list` the message's recipients.
  virtual HRESULT WriteList(IMailMsgRecipientsAdd* list) = 0;

 protected:
  ~IMailMsgRecipients() = default;
};

class IMailMsgPropertyManagement : public IUnknown {
 public:
  // The first of `count` property ids kept for `guid`; the same base for the
  // same GUID and message (and its forks).
  virtual HRESULT AllocPropIDRange(const plat::com::GUID& guid, DWORD count, DWORD* base) = 0;

 protected:
  ~IMailMsgPropertyManagement() = default;
};

class ISMTPServer : public IUnknown {
 public:
  virtual HRESULT SubmitMessage(IMailMsgProperties* message) = 0;

 protected:
  ~ISMTPServer() = default;
};

// A sink's report of a message's hand-off (see above).
class IHandOffReport {
 public:
  virtual void HandedOn(bool handedOn) = 0;

 protected:
  ~IHandOffReport() = default;
};

class ISMTPHandOff : public IUnknown {
 public:
  // S_OK: `report` is called once the transaction of `message` ends.
  virtual HRESULT ReportHandOff(IMailMsgProperties* message, IHandOffReport* report) = 0;

 protected:
  ~ISMTPHandOff() = default;
};

class IMessageRouter;  // the service's own routers; a sink never touches them

class IMailTransportRoutingEngine : public IUnknown {
 public:
  virtual HRESULT GetMessageRouter(IMailMsgProperties* message, IMessageRouter* currentRouter,
                                   IMessageRouter** router) = 0;

 protected:
  ~IMailTransportRoutingEngine() = default;
};

class IEventIsCacheable : public IUnknown {
 public:
  virtual HRESULT IsCacheable() = 0;

 protected:
  ~IEventIsCacheable() = default;
};

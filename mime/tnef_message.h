#pragma once
// CMfcTnefMessage: a TNEF stream (an application/ms-tnef part, usually
// "winmail.dat", or a whole message in that form) as a message of the
// object model. Its parts are the message text and the attachments; the
// message operations count, read, replace and remove them, read and set the
// subject, body, sender and recipients and any MAPI property, and write the
// stream back.
//
// Stream: signature 0x223E9F78 (4 bytes), key (2), then attribute records to
// the end (tnef_props.h), little-endian. Level-1 records belong to the
// message; level-2 records to the attachment that the last attAttachRenddata
// record started.
//
// Part numbers: while the message text is there, part 0 is the text and part
// k (1..n) is live attachment k - 1; after the text was removed part k is
// attachment k. A removed attachment stays in the written stream as an
// empty placeholder at its place.
//
// Ownership and lifecycle: records read from the stream point into the input
// text, which stays unchanged until the next FromString; records made by
// setters own their data. Parsing is lazy and happens once per text: a
// stream that cannot be read to its end is parsed as far as it goes and
// reported through ParseFailed and the kDefectMalformedTnef defect. An
// unchanged stream is written back as given; after a change, records the
// change did not touch (other than property lists) are written byte for
// byte, their stored checksums included. One thread per message.
#include <cstdint>
#include <vector>

#include "mime/body.h"
#include "mime/tnef_attachment.h"
#include "mime/tnef_props.h"

namespace velmoran::mime {

// MAPI property tags of the message.
inline constexpr uint32_t kPrSubject = 0x0037001E;
inline constexpr uint32_t kPrSubjectPrefix = 0x003D001E;
inline constexpr uint32_t kPrConversationTopic = 0x0070001E;
inline constexpr uint32_t kPrNormalizedSubject = 0x0E1D001E;
inline constexpr uint32_t kPrBody = 0x1000001E;
inline constexpr uint32_t kPrBodyHtml = 0x1013001E;
inline constexpr uint32_t kPrRtfCompressed = 0x10090102;
inline constexpr uint32_t kPrRtfSyncBodyCount = 0x10070003;
inline constexpr uint32_t kPrRtfSyncBodyCrc = 0x10060003;
inline constexpr uint32_t kPrRtfSyncBodyTag = 0x1008001E;
inline constexpr uint32_t kPrRtfSyncPrefixCount = 0x10100003;
inline constexpr uint32_t kPrRtfSyncTrailingCount = 0x10110003;
inline constexpr uint32_t kPrBodyCrc = 0x0E1C0003;
inline constexpr uint32_t kPrRtfInSync = 0x0E1F000B;
inline constexpr uint32_t kPrStoreSupportMask = 0x340D0003;
inline constexpr uint32_t kPrMessageCodepage = 0x3FFD0003;
inline constexpr uint32_t kPrTransportMessageHeaders = 0x007D001E;
inline constexpr uint32_t kPrTnefCorrelationKey = 0x007F0102;
inline constexpr uint32_t kPrSenderEmailAddress = 0x0C1F001E;
inline constexpr uint32_t kPrSenderSearchKey = 0x0C1D0102;
inline constexpr uint32_t kPrSentRepresentingEmailAddress = 0x0065001E;
inline constexpr uint32_t kPrSentRepresentingSearchKey = 0x003B0102;
inline constexpr uint32_t kPrRcvdRepresentingEmailAddress = 0x0078001E;
inline constexpr uint32_t kPrRcvdRepresentingSearchKey = 0x00520102;
inline constexpr uint32_t kPrMessageRecipients = 0x0E12000D;

// The key a new stream gets.
inline constexpr uint16_t kDefaultTnefKey = 0x0C1C;

class CMfcTnefMessage : public CMfcMessage {
 public:
  // An empty stream to build from nothing (default signature and key).
  CMfcTnefMessage();
  CMfcTnefMessage(const CMfcString& text, CMfcMessageComponent* parent);
  CMfcTnefMessage(const CMfcTnefMessage& other);
  CMfcTnefMessage& operator=(const CMfcTnefMessage& other);
  ~CMfcTnefMessage() override;

  // A new message over the text, null when memory runs out.
  static CMfcTnefMessage* Create(const CMfcString& text, CMfcMessageComponent* parent);

  CMfcMessageComponent* Clone() const override;
  void FromString(const char* text) override;
  void FromString(const CMfcString& text) override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  bool WriteTo(FILE* stream) override;
  void AppendTo(CMfcString& out) override;
  int32_t CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) override;
  uint32_t Length() override;
  // The headers of PR_TRANSPORT_MESSAGE_HEADERS, made again on every call;
  // changes to them do not reach the stream.
  CMfcHeaders* Headers() override;
  int32_t PartCount() override { return TnefPartCount(); }
  MfcDefects Defects() override;

  int32_t TnefPartCount();
  // Whether the last parse stopped at a record it could not read (or the
  // text is no TNEF stream).
  bool ParseFailed();

  void PartData(int32_t part, CMfcString& out);
  void SetPart(const CMfcString& text, int32_t part);
  // The attachment's name in 8 bits (up to its zero byte) / as UTF-16LE
  // bytes with their zero character; empty (two zero bytes) for the message
  // text and numbers out of range.
  void PartName(int32_t part, CMfcString& out);
  void PartNameWide(int32_t part, CMfcString& out);
  void SetPartName(int32_t part, const CMfcString& name);
  // Attachment number from 1; true also for numbers out of range.
  bool IsEmbeddedMessage(int32_t attachment);
  void RemovePart(int32_t part);

  void BodyText(CMfcString& out);
  void SetBody(const CMfcString& text);
  const CMfcString& Subject();
  void SetSubject(const CMfcString& text);
  const CMfcString& SenderAddress();
  const CMfcString& RecipientAddresses();
  const CMfcString& CorrelationKey();

  void GetProperty(uint32_t tag, CMfcString& out);
  int32_t SetProperty(uint32_t tag, const CMfcString& value, int32_t size);
  int32_t SetProperty(uint32_t tag, const void* bytes, uint32_t length);
  void AddAttribute(const CMfcTnefAttribute& record);
  void AddAttachment(const CMfcTnefAttachment& attachment);
  uint16_t Key() const { return m_key; }
  void SetKey(uint16_t key);
  uint32_t Signature() const { return m_signature; }
  uint32_t MessageCodePage();

  // The records and live attachments as read (parsing first).
  const std::vector<CMfcTnefAttribute>& MessageAttributes() {
    ParseIfUnparsed();
    return m_attributes;
  }
  const std::vector<CMfcTnefAttachment>& Attachments() {
    ParseIfUnparsed();
    return m_attachments;
  }

 private:
  bool ReadRecord(uint32_t& cursor, CMfcTnefAttribute& record) const;
  bool RecordLoop(uint32_t cursor);
  void CopyFrom(const CMfcTnefMessage& other);
  // Attachment behind a part number, or null.
  CMfcTnefAttachment* AttachmentOfPart(int32_t part);
  CMfcTnefProperty* FindProperty(uint32_t tag);
  CMfcTnefAttribute* FindRecord(uint32_t id);
  void RemoveProperty(uint32_t tag);
  // The bytes as a string sharing the input text when they lie inside it.
  CMfcString Bytes(const uint8_t* data, uint32_t length) const;
  CMfcString PropertyText(uint32_t tag);
  void SetMessageProperty(uint32_t tag, const void* bytes, uint32_t length, bool text, int32_t n);

  CMfcString m_input;
  CMfcString m_subject;
  CMfcHeaders m_transportHeaders;
  std::vector<CMfcTnefAttribute> m_attributes;
  std::vector<CMfcTnefPropertyList> m_lists;
  std::vector<CMfcTnefAttachment> m_attachments;
  uint32_t m_signature = 0;
  uint16_t m_key = 0;
  bool m_bodyRemoved = false;
  bool m_failed = false;
  CMfcString m_correlationKey;
  CMfcString m_sender;
  CMfcString m_recipients;
  std::vector<CMfcTnefAttachment> m_removed;
};

}  // namespace velmoran::mime
